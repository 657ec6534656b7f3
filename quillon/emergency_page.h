#pragma once

#include "json_types.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include <QPushButton>

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class FixedRecoveryClient;
class NetworkLink;
class Timer;

// The status line of an emergency recovery attempt.
QString emergencyStatus(const std::optional<Json> &result, bool requestKnown);
bool emergencyTerminal(const std::optional<Json> &result);

// "Аварийное управление": one recovery request of a host's control client
// through the relay's independent recovery service, followed every 3 s on
// the link's clock (at most 600 ticks).
class EmergencyPage : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kPollMs = 3'000;
    static constexpr int kMaxTicks = 600;
    static constexpr int kDetailTicks = 20;

    EmergencyPage(NetworkLink &link, std::optional<QString> target, bool startAtOnce, QWidget *parent = nullptr);
    ~EmergencyPage() override;

    // The page's one exchange.
    void recover(bool newAttempt = false, bool poll = false);

    const std::optional<QString> &target() const { return _target; }
    const std::optional<QString> &requestId() const { return _requestId; }
    const std::optional<Json> &result() const { return _result; }
    const std::optional<QString> &errorText() const { return _errorText; }
    bool sending() const { return _sending; }
    bool pollTimerRunning() const { return _pollTimer != nullptr; }
    int pollCount() const { return _pollCount; }
    QString status() const;
    // The progress column's lines, top to bottom.
    QStringList trace() const;
    bool terminal() const;

private:
    FixedRecoveryClient client() const;
    QString scopeKey() const;
    void start();
    void tick();
    void stopPolling();
    void chooseHost(const QString &id);
    void pressMain();
    void redraw();

    QPointer<NetworkLink> _link;
    std::optional<QString> _target;
    bool _startAtOnce;
    std::optional<QString> _requestId;
    std::optional<Json> _result;
    std::optional<QString> _errorText;
    bool _sending = false;
    bool _inPoll = false;
    std::unique_ptr<Timer> _pollTimer;
    int _pollCount = 0;
    std::optional<qint64> _lastCheck; // Unix milliseconds
    bool _exchanged = false;

    QComboBox *_hosts;
    QLabel *_status;
    QVBoxLayout *_traceColumn;
    QPointer<QWidget> _traceContent;
    QLabel *_error;
    QPushButton *_main;
    QToolButton *_refresh;
};

// The settings' tile "Аварийное управление": opens the page with no host
// chosen and nothing sent.
class EmergencyTile : public QPushButton {
    Q_OBJECT
public:
    explicit EmergencyTile(NetworkLink &link, QWidget *parent = nullptr);

Q_SIGNALS:
    void pageRequested(QWidget *page);

private:
    QPointer<NetworkLink> _link;
};

} // namespace quillon
