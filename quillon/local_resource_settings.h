#pragma once

#include "json_types.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quillon {

class DeviceResources;

// The owner's text for a failure of a resource screen (the exception in flight).
QString resourceMessage(std::exception_ptr error);
// The code table alone, over a failure's own text.
QString resourceMessageForText(const QString &text);

// "Доступ к этому компьютеру": what the owner's other devices may do here,
// edited on the local resource store of the link's device.
class LocalResourceSettings : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;
    // The folder chooser of the resources channel; answers a path or none.
    using ChooseFolder = std::function<QCoro::Task<std::optional<QString>>()>;

    // chooseFolder empty: the desktop's channel, which has no handler here.
    explicit LocalResourceSettings(DeviceResources &resources, ChooseFolder chooseFolder = {},
                                   QWidget *parent = nullptr);
    ~LocalResourceSettings() override;

    const Json &settings() const { return _settings; }
    bool busy() const { return _busy; }
    const std::optional<QString> &errorText() const { return _error; }

    QCoro::Task<> refresh();
    QCoro::Task<> change(Action action);
    // The card's own changes, as its controls run them.
    QCoro::Task<> setVoiceMessages(bool on);
    QCoro::Task<> removeRoot(int index);
    QCoro::Task<> addFolder();

    static const QString kUnsupported;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void redraw();
    void saveSettings(const Json &settings);

    QPointer<DeviceResources> _resources;
    ChooseFolder _chooseFolder;
    Json _settings;
    bool _busy = false;
    bool _read = false;
    std::optional<QString> _error;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QProgressBar *_progress = nullptr;
    QCheckBox *_voice = nullptr;
    QVBoxLayout *_roots = nullptr;
    QPushButton *_add = nullptr;
    QLabel *_errorLine = nullptr;
};

} // namespace quillon
