/*
 * Brings the link's picture of the network up to date from the relay, asking first for this
 * device's own record and trust, then for the device list, then for the network profile.
 * Overlapping runs share one ticket counter, so an answer replaces kept state only if it was asked
 * for later than the answer already kept. Once trust stands, the host is started, and newly gained
 * trust may also turn the relay connection on. The lifecycle and approval calls post one change
 * and then run the whole refresh, so the kept list comes from the relay and not from a local
 * guess.
 */
#include "network.h"

#include "async.h"
#include "auto_host.h"
#include "device_vault.h"
#include "errors.h"
#include "pairing_runtime.h"
#include "peer_signer.h"
#include "platform/platform_words.h"
#include "relay_client.h"

#include <QFileInfo>
#include <QPointer>

namespace quillon {

namespace {

const QString kGone = QStringLiteral("Связь с сервером закрыта");

QString segment(const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

// An absent key, a null and the word "unknown" all count as unknown. The key is tested first
// because reading an absent key of a const JSON object is undefined.
bool unknownPlatform(const Json &device)
{
    if (!device.contains("platform"))
        return true;
    const Json &platform = device["platform"];
    return platform.is_null() || platform == "unknown";
}

// Only an absent or null value takes the fallback; a value of another type is passed on as it is.
Json textOr(const Json &device, const char *key, const char *fallback)
{
    if (device.contains(key) && !device[key].is_null())
        return device[key];
    return Json(fallback);
}

} // namespace

QCoro::Task<> NetworkLink::refresh()
{
    QPointer<NetworkLink> self(this);
    // Read before the first wait, so that the end of the run can tell newly gained trust from
    // trust that already stood.
    const bool wasTrusted = _trusted;

    // The ticket is taken before the request goes out, so runs are ordered by asking, not by
    // answering. If one run holds 1 and a later run holds 2, and 2 is answered first, then 1 > 2
    // fails and the older answer is not stored.
    const quint64 meAsked = ++_refreshOrder.asked;
    QCoro::Task<Json> readingMe = call(QStringLiteral("/api/me"));
    const Json me = co_await std::move(readingMe);
    if (!self || _disposed)
        throw UserError(kGone);
    const bool meFresh = meAsked > _refreshOrder.me;
    if (meFresh) {
        _refreshOrder.me = meAsked;
        // The network id is believed only from an answer that names this very device; a fresh
        // answer without that clears the id instead of keeping the previous one.
        const bool namesThisDevice = _deviceId && me.contains("id") && me["id"].is_string()
                                     && QString::fromStdString(me["id"].get<std::string>()) == *_deviceId;
        if (namesThisDevice && me.contains("network_id") && me["network_id"].is_string())
            _networkId = QString::fromStdString(me["network_id"].get<std::string>());
        else
            _networkId.reset();
        if (me.contains("username") && me["username"].is_string())
            _username = QString::fromStdString(me["username"].get<std::string>());
    }
    if (!me.contains("trusted") || !me["trusted"].is_boolean())
        throw FormatError(QStringLiteral("/api/me: trusted"), QStringLiteral("Некорректный ответ сервера"));
    // Gaining trust lifts the access stop; losing it here does not set one.
    if (meFresh) {
        _trusted = me["trusted"].get<bool>();
        if (_trusted)
            _accessStopped = false;
    }

    const quint64 devicesAsked = ++_refreshOrder.asked;
    QCoro::Task<Json> listing = call(QStringLiteral("/api/devices"));
    const Json listed = co_await std::move(listing);
    if (!self || _disposed)
        throw UserError(kGone);
    // An absent list becomes null and fails the array test below, while an empty array passes and
    // empties the kept list.
    const Json items = listed.contains("items") ? listed["items"] : Json();
    if (!items.is_array())
        throw FormatError(QStringLiteral("/api/devices: items"), QStringLiteral("Некорректный ответ сервера"));
    // Items are gathered aside, so one bad item throws before the kept list is touched.
    std::vector<Json> devices;
    for (const Json &item : items) {
        if (!item.is_object())
            throw FormatError(QStringLiteral("/api/devices: item"), QStringLiteral("Некорректный ответ сервера"));
        devices.push_back(item);
    }
    if (devicesAsked > _refreshOrder.devices) {
        _refreshOrder.devices = devicesAsked;
        _devices = std::move(devices);
    }

    const quint64 profileAsked = ++_refreshOrder.asked;
    try {
        QCoro::Task<Json> profiling = call(QStringLiteral("/api/network/profile"));
        Json profile = co_await std::move(profiling);
        if (!self || _disposed)
            throw UserError(kGone);
        if (profileAsked > _refreshOrder.profile) {
            _refreshOrder.profile = profileAsked;
            _networkProfile = std::move(profile);
        }
        // This reads the kept profile, which may come from a later run than this one.
        const Json version = _networkProfile.contains("directory_version") ? _networkProfile["directory_version"] : Json();
        const bool directory = version == 1 || version == 2;
        if (_controlOnly && _trusted && version == 2) {
            QCoro::Task<Json> granting = call(QStringLiteral("/api/security/restored-grants"));
            const Json grants = co_await std::move(granting);
            if (!self || _disposed)
                throw UserError(kGone);
            const Json list = grants.contains("items") && grants["items"].is_array() ? grants["items"] : Json::array();
            for (const Json &item : list) {
                DeviceVault &vault = deviceVault();
                // The closure is a named local because a coroutine lambda keeps its captures in
                // the closure, which must live until the section has finished.
                auto adopt = [&vault, item]() -> QCoro::Task<> {
                    PeerSigner signer(vault);
                    co_await signer.adoptRestored(item);
                };
                QCoro::Task<> section = vault.exclusive(adopt);
                co_await std::move(section);
                if (!self || _disposed)
                    throw UserError(kGone);
            }
        }
        if (directory && _deviceId) {
            for (std::size_t i = 0; i < _devices.size(); ++i) {
                if (_devices[i].value("id", Json()) != _deviceId->toStdString())
                    continue;
                // The settings are posted only while the platform is unknown, with the listed
                // name, usage and form sent along.
                if (unknownPlatform(_devices[i])) {
                    Json settings = Json::object();
                    settings["name"] = _devices[i].value("name", Json());
                    settings["usage"] = textOr(_devices[i], "usage", "personal");
                    settings["platform"] = std::string(platform::kPlatformName.data(),
                                                       std::size_t(platform::kPlatformName.size()));
                    settings["form"] = textOr(_devices[i], "form", "unknown");
                    QCoro::Task<Json> posting = call(
                        QStringLiteral("/api/devices/") + segment(*_deviceId) + QStringLiteral("/settings"), settings);
                    const Json reply = co_await std::move(posting);
                    if (!self || _disposed)
                        throw UserError(kGone);
                    // Another run may have replaced the list during the post, so the device is
                    // looked up again by id instead of through the old index.
                    for (std::size_t j = 0; j < _devices.size(); ++j) {
                        if (_devices[j].value("id", Json()) == _deviceId->toStdString()) {
                            for (const auto &[key, value] : reply.items())
                                _devices[j][key] = value;
                            break;
                        }
                    }
                }
                break;
            }
        }
    } catch (const RelayFailure &failure) {
        // The failure may come after the link is gone.
        if (!self || _disposed)
            throw UserError(kGone);
        // Only 404 is accepted, as a network without a profile. If it came from a later call in
        // this block, the ticket already equals the kept one and the profile just stored stays.
        if (failure.status() != 404)
            throw;
        if (profileAsked > _refreshOrder.profile) {
            _refreshOrder.profile = profileAsked;
            _networkProfile = Json::object();
        }
    }
    if (!self || _disposed)
        throw UserError(kGone);

    if (_trusted)
        autoHost().start();
    if (_pairingContext())
        pairing().start();

    // The relay is switched on only when this run saw trust appear and no choice is saved; an
    // existing file prevents it whatever it holds.
    if (!wasTrusted && _trusted && !_controlOnly && !_relayEnabled
        && !QFileInfo::exists(profilePath(kRelayEnabledFile))) {
        _relayEnabled = true;
        _saveIntent();
        _startWatchdog();
        runDetached(recoverConnection(true));
    }
    notifyListeners();
}

QCoro::Task<> NetworkLink::deviceLifecycle(QString id, QString action)
{
    QPointer<NetworkLink> self(this);
    Json body = Json::object();
    body["action"] = action.toStdString();
    if (action == QLatin1String("restore") || action == QLatin1String("unblock")) {
        // The pointer into the list is used up before the first wait, after which the list may be
        // replaced.
        const Json *device = nullptr;
        for (const Json &entry : _devices) {
            if (entry.value("id", Json()) == id.toStdString()) {
                device = &entry;
                break;
            }
        }
        if (!device)
            throw UserError(QStringLiteral("Сначала обновите список устройств"));
        // An absent or non-integer generation is sent as 0.
        const Json generation = device->value("lifecycle_generation", Json());
        body["expected_generation"] = generation.is_number_integer() ? generation : Json(0);
    }
    QCoro::Task<Json> posting = call(QStringLiteral("/api/devices/") + segment(id) + QStringLiteral("/lifecycle"), body);
    co_await std::move(posting);
    if (!self || _disposed)
        throw UserError(kGone);
    co_await refresh();
}

QCoro::Task<> NetworkLink::approve(QString id)
{
    QPointer<NetworkLink> self(this);
    QCoro::Task<Json> posting = call(QStringLiteral("/api/devices/") + segment(id) + QStringLiteral("/approve"),
                                     Json::object());
    co_await std::move(posting);
    if (!self || _disposed)
        throw UserError(kGone);
    co_await refresh();
}

} // namespace quillon
