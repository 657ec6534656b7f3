#pragma once

#include "json_types.h"
#include "remote_wake_native.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace quillon {

class NetworkLink;

// The remote-wake server of one network link: the handlers of the power
// actions that other devices send in resource actions. This installation
// has no remote wake yet, so every handler fails with a clear format error
// that the signed answer carries back; nothing is ever reported as done.
// The remote-wake subsystem (and tests) put a host of their own in place by
// making it a child of the link before the first use.
class RemoteWakeHost : public QObject {
    Q_OBJECT
public:
    // The native executor hook, the key of a device for power actions and
    // the device-resource access settings.
    using Broker = std::function<QCoro::Task<Json>(Json value)>;
    using PeerKeySource = std::function<QCoro::Task<QString>(QString device)>;
    using SettingsReader = std::function<Json()>;

    // The one host of the link, made on first use; it goes with the link.
    static RemoteWakeHost &forLink(Broker broker, const NativeWakeInspector &inspector, NetworkLink &link,
                                   PeerKeySource peerKey, SettingsReader settings);

    // Each gives the action's result object or fails with a format error.
    virtual QCoro::Task<Json> prepareShutdown(Json value, Json intent);
    virtual QCoro::Task<Json> signal(Json value, Json intent, Json signedIntent);
    virtual QCoro::Task<Json> reserve(Json value, Json intent, Json signedIntent);
    virtual QCoro::Task<Json> offer(Json intent);
    virtual QCoro::Task<Json> configure(Json value, Json intent, Json signedIntent);
    virtual QCoro::Task<Json> routes(Json intent, Json signedIntent);
    virtual QCoro::Task<Json> prepare(Json value, Json intent);
    // The inspection completed with the host's boot, sleep and hibernate counters.
    virtual QCoro::Task<Json> augment(Json inspection);
    virtual QCoro::Task<bool> readyProof();
    // The reply of the prepared power test went out / did not go out.
    virtual void afterReply(QString testId);
    virtual void cancelBeforeReply();

protected:
    explicit RemoteWakeHost(NetworkLink &link);
    NetworkLink *link() const { return _link; }

private:
    QPointer<NetworkLink> _link;
};

} // namespace quillon
