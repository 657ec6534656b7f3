#pragma once

// The settings card where the owner checks for, downloads and installs a
// desktop update and sees what the updater last reported.

#include "desktop_updates.h"

#include <QFrame>
#include <QPointer>

#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillon {

class BrennikController;
class Timer;

constexpr qint64 kUpdatesRefreshMs = 3000;

// The status line for the state of an updater result record; empty when
// the state has none.
QString desktopUpdateStateText(const Json &record);

class DesktopUpdatesCard : public QFrame {
    Q_OBJECT
public:
    DesktopUpdatesCard(BrennikController &controller, bool controlOnly, QWidget *parent = nullptr);
    ~DesktopUpdatesCard() override;

    bool busy() const { return _busy; }
    QString status() const { return _status; }
    void refresh();

private:
    static QCoro::Task<> operate(QPointer<DesktopUpdatesCard> self, bool check);
    static QCoro::Task<> checkOperation(QPointer<DesktopUpdatesCard> self);
    static QCoro::Task<> downloadOrInstall(QPointer<DesktopUpdatesCard> self);
    std::shared_ptr<DesktopUpdateService> service();
    void start(bool check);
    void redraw();

    BrennikController &_controller;
    bool _controlOnly;
    std::shared_ptr<DesktopUpdateService> _service;
    std::optional<DesktopRelease> _release;
    std::optional<QString> _archive;
    bool _busy = false;
    bool _bridge = false;
    QString _status;
    std::unique_ptr<Timer> _refresh;
    // What the updater reports, looked at on every refresh and read only when it changed.
    std::unique_ptr<ActiveUpdateWatch> _record;

    QLabel *_bridgeLine;
    QLabel *_statusLine;
    QProgressBar *_progress;
    QPushButton *_check;
    QPushButton *_action;
    QLabel *_blocked;
};

} // namespace quillon
