#pragma once

#include "json_types.h"
#include "remote_wake_native.h"
#include "remote_wake_vault.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class NativePowerTransition;
class NetworkLink;
class SharedFlight;
class Timer;
class WindowsAMTAdapter;

// The remote-wake server of one network link. As a target it offers
// itself, arms the attended power test and the shutdown and publishes its
// signed wake permission; as a mediator it keeps wake profiles for its LAN
// and sends the one power-on signal. Every record lives in the wake journal
// of the device vault; every handler re-checks its scope after each wait.
class RemoteWakeHost : public QObject {
    Q_OBJECT
public:
    using PeerKeySource = std::function<QCoro::Task<QString>(QString device)>;
    using SettingsReader = std::function<Json()>;

    static constexpr qint64 kReservationSeconds = 40;
    static constexpr qint64 kCooldownMs = 15'000;
    static constexpr qint64 kOfferLifetimeSeconds = 60;
    static constexpr qint64 kOfferWindowSeconds = 65;
    static constexpr qint64 kOfferAheadSeconds = 5;
    static constexpr int kMaxOfferInterfaces = 16;
    static constexpr int kMaxProfiles = 64;
    static constexpr qsizetype kMaxOfferBody = 16'384;
    static constexpr qint64 kStartDelayMs = 700;
    static constexpr qint64 kEngineRequestMs = 6'000;
    static constexpr qint64 kArmedSeconds = 30;
    static constexpr qint64 kPublishIntervalMs = 30'000;
    static constexpr int kMaxActionRecords = 10'000;
    static constexpr qint64 kSignatureReuseSeconds = 86'400;
    static constexpr qint64 kPermissionSeconds = 604'800;

    // The one host of the link, made on first use. A host (or a test's own)
    // that is already a child of the link is returned unchanged.
    static RemoteWakeHost &forLink(const NativeWakeInspector &inspector, NetworkLink &link, PeerKeySource peerKey,
                                   SettingsReader settings);

    RemoteWakeHost(const NativeWakeInspector &inspector, NetworkLink &link, PeerKeySource peerKey,
                   SettingsReader settings);
    ~RemoteWakeHost() override;

    // The relay base, network id and device id joined by "|".
    QString scope() const;
    VaultWakeJournal journal() const;
    QString physicalSlot() const;
    // "Аккаунт или устройство изменились" unless the scope holds and the link is signed in and trusted.
    void check(const QString &scope) const;

    QCoro::Task<QString> _checkedPeerKey(QString device);
    bool _mediatorAllowed(const Json &intent) const;
    QCoro::Task<qint64> _cooldownSeconds(QString profileId, Json record);

    // The handlers of the power actions; each gives the reply or throws a
    // format error whose text the signed answer carries.
    virtual QCoro::Task<Json> configure(Json payload, Json intent, Json signedIntent);
    virtual QCoro::Task<Json> routes(Json intent, Json signedIntent);
    virtual QCoro::Task<Json> reserve(Json payload, Json intent, Json signedIntent);
    virtual QCoro::Task<Json> signal(Json payload, Json intent, Json signedIntent);
    virtual QCoro::Task<Json> offer(Json intent);
    virtual QCoro::Task<Json> prepare(Json payload, Json intent);
    virtual QCoro::Task<Json> prepareShutdown(Json payload, Json request);
    // The inspection with this computer's power-test fields.
    virtual QCoro::Task<Json> augment(Json status);
    // Whether a task sent now would start at once in the selected chat.
    virtual QCoro::Task<bool> readyProof();
    // The reply of an armed test went out / the action ended.
    virtual void afterReply(QString testId);
    virtual void cancelBeforeReply();

    bool idle() const;
    void _requireKnownResourceOutcomes(const QString &actionId) const;

    // The owner's wake permission and its publication.
    QCoro::Task<> setOwnerPermission(bool enabled);
    QCoro::Task<bool> publishPermission();
    QCoro::Task<bool> _publishPermission();
    void _syncPermission();

    // The power test and the shutdown.
    QCoro::Task<> _runTransition(QString testId);
    QCoro::Task<> _runShutdown(QString testId, Json record);
    QCoro::Task<> recoverShutdownAfterBoot();
    QCoro::Task<> reconcileLocal();

    // Validates and stores an AMT profile of this mediator.
    QCoro::Task<Json> configureLocalAMT(QString target, QStringList allowed, Json amt);

    NativePowerTransition &transition() const { return *_transition; }
    WindowsAMTAdapter &amtAdapter() const { return *_amt; }
    const std::optional<QString> &pendingTestId() const { return _pendingTestId; }
    bool transitionScheduled() const { return _transitionScheduled; }
    bool recoveringShutdown() const { return _recoveringShutdown; }
    // Where the Wake-on-LAN packet goes out; tests record it.
    WakeDatagramSender datagramSender;
    // The waits between inspections after a power transition.
    qint64 inspectionPauseMs = 500;

protected:
    // A bare host for tests' own handlers: no listener, guard or publication.
    explicit RemoteWakeHost(NetworkLink &link);
    NetworkLink *link() const { return _link; }

private:
    // A stored profile that lets a sender reach its target, with both keys.
    struct AllowedProfile {
        Json profile;
        QString senderKey;
        QString targetKey;
    };
    QCoro::Task<AllowedProfile> _allowedProfile(QString profileId, Json intent,
                                                std::function<bool(const Json &)> sameRevision, QString denied);
    QCoro::Task<> _checkSignalRoute(Json profile);
    QCoro::Task<> _spendReservation(VaultWakeJournal journal, QString profileId, Json &profile);
    QCoro::Task<> _recheckBeforeSignal(QString scope, VaultWakeJournal journal, QString profileId, Json intent,
                                       AllowedProfile allowed);
    QCoro::Task<> _powerOn(Json profile, qint64 deadline);
    QCoro::Task<Json> _inspect() const;
    QCoro::Task<Json> _augmentedInspection();
    QCoro::Task<> _armTransition(QString testId, QString scope, Json record);
    Json _settings() const;
    qint64 _nowSeconds() const;
    qint64 _nowMillis() const;
    QCoro::Task<bool> _engineReady();
    void _startTransitionLater(const QString &testId);

    QPointer<NetworkLink> _link;
    NativeWakeInspector _inspector;
    PeerKeySource _peerKey;
    SettingsReader _settingsReader;
    std::unique_ptr<NativePowerTransition> _transition;
    std::unique_ptr<WindowsAMTAdapter> _amt;
    std::shared_ptr<SharedFlight> _publication;
    std::shared_ptr<bool> _publicationResult;
    qint64 _nextPublicationMs = 0;
    std::optional<QString> _pendingTestId;
    bool _transitionScheduled = false;
    bool _recoveringShutdown = false;
    std::unique_ptr<Timer> _startTimer;
    bool _serving = false;
};

} // namespace quillon
