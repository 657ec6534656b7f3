#pragma once

#include "json_types.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

class NetworkLink;

// The flow's page must be the server's own: the base's scheme (https),
// host and port, no user information or fragment, the path the base
// resolves "api/auth/browser/<flow id>" to and at most a "state" query.
bool isTrustedIdentityBrowserUrl(const QString &address, const QUrl &serverBase, const QString &flowId);

// The journal's bytes: protected for the current user at rest. A journal
// written before the protection (plain JSON) is still read.
QByteArray protectIdentityJournal(const Json &journal);
Json readIdentityJournal(const QByteArray &bytes);

// Sign-in, method linking and re-confirmation finished in the system
// browser. A created flow is journalled in the profile until it ends, so it
// survives a restart and its result is taken over once.
class IdentityLogin : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPollIntervalMs = 3'000;
    static const QString kJournalFile; // "identity-flow.private.json"

    using BrowserOpener = std::function<QCoro::Task<>(QString)>;
    using Wait = std::function<QCoro::Task<>(qint64)>;

    // Without an opener the system browser opens (DesktopPlatform.openUrl);
    // without a wait the link's clock times the pauses.
    explicit IdentityLogin(NetworkLink &link, BrowserOpener openIdentityBrowser = {},
                           qint64 pollIntervalMs = kPollIntervalMs, Wait wait = {}, QObject *parent = nullptr);
    ~IdentityLogin() override;

    const Json &methods() const { return _methods; }
    const Json &account() const { return _account; }
    const std::optional<QString> &status() const { return _status; }
    // The card writes its own outcome here (a password change) and notifies.
    void setStatus(const std::optional<QString> &status);
    bool busy() const { return _busy; }
    bool waiting() const { return _waiting; }
    // A started flow is journalled (also one an earlier run left): its
    // result can be checked or the flow cancelled.
    bool flowPending() const { return _flowPending; }
    bool disposed() const { return _disposed; }
    QString journal() const;

    QCoro::Task<> refresh();
    QCoro::Task<> start(QString method, bool link = false, std::optional<QString> password = std::nullopt,
                        bool reauthenticate = false);
    QCoro::Task<> resume();
    QCoro::Task<> cancel();
    void dispose();

    // Tests only: runs after each write of the journal, as a crash point.
    std::function<void()> journalWritten;

Q_SIGNALS:
    void changed();

private:
    void notify();
    QCoro::Task<> _begin(QString method, bool link, std::optional<QString> password, bool reauthenticate);
    // Awaits the steps of a busy flow; it is idle again, and says so, before
    // their failure goes on.
    QCoro::Task<> _idleAfter(QCoro::Task<> steps);
    QCoro::Task<> _poll();
    Json _readJournal() const;
    void _writeJournal(const Json &journal);
    void _deleteJournal();
    double _now() const;

    NetworkLink &_link;
    BrowserOpener _openIdentityBrowser;
    qint64 _pollIntervalMs;
    Wait _wait;
    Json _methods = Json::object();
    Json _account = Json::object();
    std::optional<QString> _status;
    bool _busy = false;
    bool _waiting = false;
    bool _flowPending = false;
    bool _disposed = false;
};

} // namespace quillon
