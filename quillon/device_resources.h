#pragma once

#include "errors.h"
#include "json_types.h"
#include "local_resource_store.h"
#include "remote_wake_native.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

class NetworkLink;
class RemoteWakeHost;
class ServiceOwnerBridge;
class VaultWakeJournal;

// The detail of the refusal for a target the server sees offline.
inline const QString kDeviceOffline = QStringLiteral("Устройство не в сети");

// An outcome of a resource action the caller must not repeat on its own.
// `uncertain`: the request may have reached the target and no signed answer
// proves what happened (the journal keeps the request).
class ResourceActionFailure : public FormatError {
public:
    ResourceActionFailure(const QString &text, bool uncertain);
    bool uncertain() const noexcept { return _uncertain; }

private:
    bool _uncertain;
};

// Plays one canonical voice recording and tells whether it was played. The
// call blocks; it runs on a worker thread of its own and shares nothing.
using WavePlayer = std::function<bool(const QString &path)>;
// This machine's player: `aplay` on the default output device.
WavePlayer systemWavePlayer();
// Tests put a recording fake in place of the speakers.
void useWavePlayer(WavePlayer player);

// Signed resource actions between the owner's devices: the requester side
// (request, journalled before it goes out, never repeated automatically) and
// the target side (receive). Every piece of state lives in files of the
// device-resource store, in the device vault or in the link, so any number
// of instances may exist; the link's own one answers the bridge's events.
class DeviceResources : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kIssuedLeadSeconds = 2;
    static constexpr qint64 kLifetimeSeconds = 40;
    static constexpr qint64 kPollMs = 700;
    static constexpr qint64 kPollDeadlineMs = 85'000;
    static constexpr qint64 kMaxValiditySeconds = 45;
    static constexpr qint64 kMaxIssuedAheadSeconds = 5;

    explicit DeviceResources(NetworkLink &link, QObject *parent = nullptr);

    NetworkLink *link() const { return _link; }
    bool busy() const { return _busy; }

    // The store of the link's current network and device.
    LocalResourceStore local() const;

    // The requester side: the result object of the target's completed answer.
    QCoro::Task<Json> request(QString target, QString action, Json value,
                              std::optional<QString> commandId = std::nullopt);
    // The target side of one "resource_command" event; `send` puts one
    // message on the bridge.
    QCoro::Task<> receive(Json event, std::function<void(const Json &)> send);

    QCoro::Task<QString> peerKey(QString device);
    QCoro::Task<QString> powerPeerKey(QString device);
    QCoro::Task<Json> sign(Json intent);
    // Whether a request with this command id was journalled (on this device
    // itself: whether its local power journal holds it).
    QCoro::Task<bool> hasRequest(QString commandId, QString target);
    // The native resource-executor hook of the wake host; this installation
    // has none, so it always fails.
    QCoro::Task<Json> broker(Json value);
    // The link's remote-wake host, made on first use.
    RemoteWakeHost &wakeHost();
    // The bridge of the consoles' services commands, made on first use
    // (service_connections/remote_owner.cpp).
    ServiceOwnerBridge &servicesOwner();
    // The journal of power actions run on this device itself.
    VaultWakeJournal localPowerJournal() const;
    // Switches this computer's power control from the network, publishes
    // the owner's wake choice and gives the system's wake configuration.
    QCoro::Task<Json> configureNetworkPower(bool enabled);

    // Voice messages: upload one recording to a device and have it played.
    QCoro::Task<Json> uploadVoice(QString target, QString file);
    // One raw exchange with the relay (the voice recordings' endpoints).
    QCoro::Task<QByteArray> binary(QByteArray method, QString path, std::optional<QByteArray> body = std::nullopt);
    QCoro::Task<> play(QString file);

    // The request digest both sides compute over an intent and its signed record's text.
    static QString requestDigest(const Json &intent, const std::string &security);
    // The bridge's "job_state" message of a resource command.
    static Json jobState(const Json &jobId, const QString &state, const QString &detail);
    static bool validCommandId(const QString &id);

private:
    QCoro::Task<Json> _resourceResult(QString journal, Json record, Json intent, QString key, QString network,
                                      QString device);
    QCoro::Task<Json> _execute(Json intent, Json value, Json record, bool powerTrusted, bool *effect);
    QCoro::Task<Json> _inspectPower(QString action, Json value);
    QCoro::Task<Json> _localPower(QString action, Json value, std::optional<QString> commandId);
    void _finishAction();
    // The steps of receive.
    using JobStatus = std::function<void(const QString &state, const QString &detail)>;
    struct AdmittedAction;
    QCoro::Task<std::optional<AdmittedAction>> _admitAction(Json event, JobStatus status);
    bool _journalAction(AdmittedAction &action, const QString &security, const JobStatus &status);
    QCoro::Task<bool> _answerAction(const AdmittedAction &action, QString state, Json result, QString error,
                                    JobStatus status);
    QCoro::Task<Json> _voicePlay(Json intent, Json value, bool *effect);
    void ensureScope(const QString &network, const QString &device) const;

    QPointer<NetworkLink> _link;
    QPointer<ServiceOwnerBridge> _servicesOwner;
    NativeWakeInspector _inspector;
    bool _busy = false;
};

// The "desktop-command" intent in its signed key order; valid from two
// seconds before `now` for 40 s.
Json desktopCommandIntent(const QString &network, const QString &sender, const QString &target, const QString &id,
                          const QString &action, const std::string &valueText, qint64 now);

// The voice recording every target accepts: 16 kHz mono 16-bit PCM with the
// one 44-byte header, at most 60 s.
constexpr qint64 kMaxVoiceBytes = 1'920'044;
QByteArray canonicalVoiceRecording(const QByteArray &bytes);
void validateVoiceWav(const QByteArray &bytes);

} // namespace quillon
