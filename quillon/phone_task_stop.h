#pragma once

#include "json_types.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

class QToolButton;

namespace quillon {

// The stop button in place of send. One press sends one request; a failed
// one leaves only a state check, never a second stop.
class PhoneTaskStop : public QWidget {
    Q_OBJECT
public:
    using OnStop = std::function<QCoro::Task<>(QString jobId)>;
    using OnRefresh = std::function<QCoro::Task<>()>;

    explicit PhoneTaskStop(QWidget *parent = nullptr);
    // The page's parameters at every rebuild; another job resets the stage.
    void setParameters(std::optional<QString> stopJob, bool enabled, OnStop onStop, OnRefresh onRefresh);

    const QString &stage() const { return _stage; }
    const std::optional<QString> &stopJob() const { return _stopJob; }
    QToolButton *button() const { return _button; }
    QCoro::Task<> press();

private:
    void redraw();

    std::optional<QString> _stopJob;
    bool _enabled = false;
    OnStop _onStop;
    OnRefresh _onRefresh;
    QString _stage = QStringLiteral("ready");
    QToolButton *_button = nullptr;
};

} // namespace quillon
