#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

class QDebug;

namespace quillon {

class Clock;
class DeviceVault;

// Where the owner runtime's keys are kept: a reference the owner program
// prints and returns, and the app matches against its stored credentials.
struct NativeCredentialReference {
    QString device;
    QString deviceKey; // Base64 of the device's 32-byte public key
    QString digest;    // SHA-256 hex of the credentials text

    // FormatError "Некорректная локальная привязка ключей" (or
    // "Некорректный ключ" for a device key that is not canonical Base64).
    static NativeCredentialReference parse(const Json &value);
    // {"version", "kind", "device", "device_key", "digest"} in this order.
    Json json() const;
    bool matches(const NativeCredentialReference &other) const;
};

// The first-time setup of the owner runtime on this device. Holds key
// material: only its placeholder is ever printed.
struct NativeJoiningSetup {
    NativeCredentialReference reference;
    QString network;
    QString audience;
    qint64 created = 0;
    QString credentials; // the credentials text

    // {"version", "device", "network", "audience", "created", "credentials"}.
    Json frame() const;
    QString constructorFrame() const;
    QString toString() const { return QStringLiteral("<protected-native-setup>"); }
};

// A setup together with the enrollment read from the pairing grant.
struct NativeAccountJoiningSetup {
    NativeJoiningSetup setup;
    Json enrollment; // {"version", "network", "peer", "owner_key", "peer_key", "grant"}

    QString peer() const;
    QString network() const;
    // {"setup": the setup frame, "enrollment"} as one line of JSON text.
    QString constructorFrame() const;
    QString toString() const { return QStringLiteral("<protected-account-setup>"); }
};

QDebug operator<<(QDebug debug, const NativeJoiningSetup &setup);
QDebug operator<<(QDebug debug, const NativeAccountJoiningSetup &setup);

// The owner runtime's credentials and setups inside the device vault state
// ("native_owner_credentials_v1", "native_owner_setup_v1"), keyed by device
// id. Made on demand over a vault; it keeps no state of its own.
class NativeCredentialVault {
public:
    static constexpr int kMaxEntries = 32;

    NativeCredentialVault(DeviceVault &vault, Clock &clock);

    // The credentials text of a reference, checked against it.
    QCoro::Task<QString> load(NativeCredentialReference reference);
    // The device's setup; made and stored with fresh owner keys the first time.
    QCoro::Task<NativeJoiningSetup> prepareJoining(QString device);
    // The setup with the enrollment of the pairing grant for the network,
    // read before and after preparing the setup and required unchanged.
    QCoro::Task<NativeAccountJoiningSetup> prepareAccountJoining(QString device, QString network);

    // Checks of a credentials object against a reference; the credentials text.
    static QString validate(const NativeCredentialReference &reference, const Json &credentials);

private:
    QCoro::Task<Json> _state();
    QCoro::Task<> _ready(NativeCredentialReference reference);
    QCoro::Task<NativeJoiningSetup> _joining(Json state, QString device);
    QCoro::Task<NativeJoiningSetup> _prepareInside(QString device);
    QCoro::Task<Json> _accountEnrollment(QString device, QString network);

    DeviceVault &_vault;
    Clock &_clock;
};

} // namespace quillon
