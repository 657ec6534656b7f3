#pragma once

#include "json_types.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillon {

class Clock;
class NetworkLink;
class Timer;

// An owner-recovery status reply that belongs to this installation: its
// device and network, the self-membership scope and no inherited grants.
bool ownerRecoveryReplyMatches(const Json &reply, const QString &deviceId, const QString &networkId);
QString ownerRecoveryExplanation(const std::optional<Json> &status);

// "Восстановить подключение": shown while the device is signed in but not
// trusted; re-enrols this installation when the relay offers it.
class OwnerRecoveryCard : public QWidget {
    Q_OBJECT
public:
    // Asks the owner to confirm; true for yes.
    using Confirm = std::function<QCoro::Task<bool>()>;

    static const QString kCheckFailed;
    static const QString kRecovered;
    static const QString kRecoveryFailed;

    // confirm empty: the card's own dialog.
    explicit OwnerRecoveryCard(NetworkLink &link, Confirm confirm = {}, QWidget *parent = nullptr);
    ~OwnerRecoveryCard() override;

    const std::optional<Json> &status() const { return _status; }
    bool busy() const { return _busy; }
    const std::optional<QString> &message() const { return _message; }

    QCoro::Task<> check();
    QCoro::Task<> recover();
    void redraw();

private:
    QPointer<NetworkLink> _link;
    Confirm _confirm;
    std::optional<Json> _status;
    bool _busy = false;
    std::optional<QString> _message;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QWidget *_body = nullptr;
    QLabel *_explanation = nullptr;
    QPushButton *_recover = nullptr;
    QPushButton *_check = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_messageLine = nullptr;
};

// The console's "Восстановить управление" button: shown once the selected
// host has been unreachable for 5 s in a row.
class RecoveryStatusEntry : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kDelayMs = 5'000;

    // clock null: the system clock.
    explicit RecoveryStatusEntry(Clock *clock = nullptr, QWidget *parent = nullptr);
    ~RecoveryStatusEntry() override;

    // The owner's parameters at every redraw.
    void setParameters(bool unreachable, const std::optional<QString> &targetId, std::function<void()> onRecover);
    bool eligible() const;
    bool shownButton() const { return _visible && eligible(); }
    bool waiting() const { return _delay != nullptr; }

private:
    void update();
    void redraw();

    Clock &_clock;
    bool _unreachable = false;
    std::optional<QString> _targetId;
    std::function<void()> _onRecover;
    std::unique_ptr<Timer> _delay;
    bool _visible = false;
    QPushButton *_button = nullptr;
};

} // namespace quillon
