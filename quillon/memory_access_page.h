#pragma once

// The page "Доступ к памяти": receiving the network's memory from a
// confirmed source device, a pending permission and its cancelling, and how
// this device passes the memory to each possible recipient. It borrows the
// protected memory page's controller.

#include "json_types.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class PortableMemoryController;

// The status line of the page, first match wins.
QString memoryAccessStatus(bool accessLoaded, const QString &receiveState, bool isSource);
// A recipient's sharing mode and key delivery, as the page reads them.
QString shareModeText(const Json &mode);
QString deliveryText(const Json &state);
QString sharingSubtitle(const Json &peer);

class MemoryAccessPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPollMs = 3000;

    explicit MemoryAccessPage(PortableMemoryController &controller, QWidget *parent = nullptr);
    ~MemoryAccessPage() override;

    PortableMemoryController *c() const { return _controller; }
    bool isSource() const;
    QString status() const;
    QString receiveState() const;
    bool receiveAsWriter() const { return _receiveAsWriter; }
    bool polling() const;

    QCoro::Task<> run(std::function<QCoro::Task<>()> action);
    void start(std::function<QCoro::Task<>()> action);
    void startPoll();
    // One poll tick, as the timer runs it.
    void refresh();
    void applicationStateChanged(Qt::ApplicationState state);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void build();
    void redraw();
    void drawPeers();
    void paintIcons();
    void loadAccess();

    QPointer<PortableMemoryController> _controller;
    bool _receiveAsWriter = false;
    bool _disposed = false;
    bool _firstShown = false;
    QTimer *_poll = nullptr;

    QToolButton *_reload = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_status = nullptr;
    QWidget *_source = nullptr;
    QLabel *_sourceLine = nullptr;
    QPushButton *_toNotes = nullptr;
    QLabel *_error = nullptr;
    QWidget *_pending = nullptr;
    QPushButton *_cancel = nullptr;
    QWidget *_receiving = nullptr;
    QCheckBox *_writer = nullptr;
    QVBoxLayout *_sources = nullptr;
    QWidget *_sharing = nullptr;
    QVBoxLayout *_recipients = nullptr;
    QLabel *_unloaded = nullptr;
    bool _drawn = false;
    bool _anyRecipient = false;
    Json _peersShown;
};

} // namespace quillon
