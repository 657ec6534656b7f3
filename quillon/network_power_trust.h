#pragma once

#include "json_types.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quillon {

class NetworkLink;
class SharedFlight;

// The owner's signed list of the network's devices that may take part in
// power actions, kept per link: pinned to the owner key of this device's
// grants, fetched from the relay, checked strictly and kept in the vault.
class NetworkPowerTrust : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRefreshSpacingSeconds = 30;
    static constexpr qint64 kMaxBodyChars = 40'000;
    static constexpr qint64 kMaxLifetimeSeconds = 604'800;
    static constexpr qint64 kIssuedLeadSeconds = 5;
    static constexpr std::size_t kMaxMembers = 64;

    // The link's one trust, made on first use; it goes with the link.
    static NetworkPowerTrust &forLink(NetworkLink &link);

    QCoro::Task<> refresh(bool force = false);
    // The Base64 key of a device the kept membership allows now.
    QCoro::Task<QString> peerKey(QString device);
    QCoro::Task<> enable(bool on);
    bool ready() const;
    bool closed() const { return _closed; }
    void close() { _closed = true; }

    // The steps, open for the link's users and tests.
    QString scope() const;
    QString slot() const;
    static QString rootID(const QString &key);
    QCoro::Task<QString> pinnedRoot();
    void check(const QString &scope) const;
    QCoro::Task<Json> accept(Json packet, QString root);
    QCoro::Task<Json> validate(Json packet, QString root);

private:
    explicit NetworkPowerTrust(NetworkLink &link);
    QCoro::Task<> _sync(QString scope);
    qint64 now() const;

    QPointer<NetworkLink> _link;
    std::shared_ptr<SharedFlight> _syncing;
    bool _closed = false;
    qint64 _nextRefresh = 0;
    std::optional<QString> _lastScope;
    std::optional<QString> _readyScope;
};

// The key of a peer device from this device's stored grant for it; this
// device's own key for its own id.
QCoro::Task<QString> peerKey(NetworkLink &link, QString device);
// peerKey, or the power membership's key when the grant is refused as data.
QCoro::Task<QString> powerPeerKey(NetworkLink &link, QString device);

} // namespace quillon
