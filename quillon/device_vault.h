#pragma once

#include "json_types.h"

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace desktop_host {
class BinaryMessenger;
}

namespace quillon {

// The host program's protected per-user store, one text value per key.
// Host errors come back unchanged as desktop_host::ChannelException.
class OSDeviceStore {
public:
    static constexpr char kChannel[] = "pellicor_pult/device_vault";

    explicit OSDeviceStore(desktop_host::BinaryMessenger &messenger);
    virtual ~OSDeviceStore();
    OSDeviceStore(const OSDeviceStore &) = delete;
    OSDeviceStore &operator=(const OSDeviceStore &) = delete;

    // Nothing when the key has no record.
    virtual QCoro::Task<std::optional<QString>> read(const QString &key);
    // Replaces the record.
    virtual QCoro::Task<> write(const QString &key, const QString &value);

protected:
    OSDeviceStore() = default;

private:
    desktop_host::BinaryMessenger *_messenger = nullptr;
};

// Values kept in memory, with the host's key rule and error codes; for tests
// and for tools that have no host program.
class MemoryDeviceStore final : public OSDeviceStore {
public:
    MemoryDeviceStore() = default;

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<> write(const QString &key, const QString &value) override;

    const QHash<QString, QString> &values() const { return _values; }
    void remove(const QString &key) { _values.remove(key); }
    int writes() const { return _writes; }

private:
    QHash<QString, QString> _values;
    int _writes = 0;
};

// "pellicor-device-v1-" and the resourceHash of the namespace text; a store
// key is this followed by ".seed" or ".state".
QString deviceKeyAlias(const QString &namespaceText);
bool isDeviceStoreKey(const QString &key);

// True when the record {"body", "signature"} carries a valid Ed25519
// signature over its decoded body for the Base64 public key; false on any defect.
bool verifySignedRecord(const Json &record, const QString &publicKey);
// The JSON object carried as Base64 of UTF-8 in a record's "body" text;
// FormatError for anything else.
Json decodeRecordBody(const Json &body);

// The installation's Ed25519 key and vault state for one profile folder and
// one relay server. The caller keeps the vault alive while its tasks run.
class DeviceVault {
public:
    static constexpr char kProfileFile[] = "installation-profile.json";
    static constexpr char kLockFile[] = ".remembered-session.lock";

    DeviceVault(QString profileFolder, QString serverBase, std::shared_ptr<OSDeviceStore> store);

    const QString &profileFolder() const { return _profileFolder; }
    const QString &serverBase() const { return _serverBase; }
    OSDeviceStore &store() const { return *_store; }

    // Creates the installation profile and the seed on first use.
    QCoro::Task<QString> alias();
    // Base64 of the 32-byte public key.
    QCoro::Task<QString> publicKey();
    // {"body": Base64 of goJson(value), "signature": Base64 of the signature}.
    QCoro::Task<Json> sign(Json value);
    QCoro::Task<bool> verify(Json record, QString publicKey) const;
    // The whole vault state (an empty object when none is stored).
    QCoro::Task<Json> state();
    QCoro::Task<> save(Json state);
    // Removes the remembered session, refused while its renewal is pending.
    QCoro::Task<> endLogin();
    // The stored 32-byte device seed; none when absent or malformed. For the
    // owner runtime's credentials only: the seed never leaves the process.
    QCoro::Task<std::optional<QByteArray>> seedRecord();

    // Runs `action` (returning a QCoro::Task) alone: after every section of
    // this profile folder entered before it in this process, and holding a
    // lock that makes another process fail at once. Not re-entrant: an
    // action that enters it again for the same folder waits for itself.
    // Pass a named lambda and await the returned task in a statement of its
    // own: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    template <typename Action>
    std::invoke_result_t<Action> exclusive(Action action)
    {
        const auto section = co_await _enterExclusive();
        co_return co_await action();
    }

private:
    class Section;
    QCoro::Task<std::shared_ptr<Section>> _enterExclusive();
    QCoro::Task<QString> _initialize();
    QCoro::Task<QByteArray> _key();

    QString _profileFolder;
    QString _serverBase;
    std::shared_ptr<OSDeviceStore> _store;
    std::optional<QString> _alias;
};

} // namespace quillon
