#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

class Clock;
class DeviceVault;

// A console's side of pairing with a host and of signing the commands it
// sends there under the owner's grant. Made afresh over the link's vault for
// each use; the vault and the clock outlive it.
class PeerSigner {
public:
    static constexpr int kCommandValiditySeconds = 45;
    static constexpr int kMaxLinkChars = 8192;
    static constexpr int kMaxLinkLifetimeSeconds = 660;
    static constexpr int kMaxPreviousPairings = 4;

    explicit PeerSigner(DeviceVault &vault);
    PeerSigner(DeviceVault &vault, Clock &clock);
    virtual ~PeerSigner();

    DeviceVault &vault() const { return _vault; }

    // Pairing (inside the vault's exclusive section unless said otherwise).
    QCoro::Task<> acceptLink(QString link);
    QCoro::Task<Json> request(QString peer, QString network);
    QCoro::Task<> adopt(Json packet);
    // The caller holds the exclusive section.
    QCoro::Task<> adoptRestored(Json item);
    // Reads without the section.
    QCoro::Task<std::optional<Json>> pending();
    QCoro::Task<> cancelPending();
    QCoro::Task<> finishPending(QString id);

    // The signed command envelope {"request": {"grant", "command"}, "payload"}
    // of a security intent, inside the exclusive section.
    QCoro::Task<Json> prepare(Json intent);
    // A host never executes a command from the bridge: always refused.
    [[noreturn]] void dispatch(const Json &intent, const std::optional<QString> &security);

    // {"body": body, "mac": Base64 of HMAC-SHA256 under the decoded secret}.
    static Json _mac(const QString &secret, const QString &body);

private:
    qint64 now() const;

    DeviceVault &_vault;
    Clock &_clock;
};

// The normalised intent of a console's command-like message, with the fixed
// key order the signature is taken over. Follow-ups are checked and turned
// into task commands first (their refusals pass through).
Json securityIntent(const Json &message, const QString &network, const QString &sender, const QString &target);

// The command action a grant must allow for an intent action; empty when none.
QString commandAction(const QString &intentAction);

} // namespace quillon
