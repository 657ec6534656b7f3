#include "device_resources.h"

#include "remote_wake_host.h"
#include "remote_wake_settings.h"

#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "go_json.h"
#include "network.h"
#include "network_devices.h"
#include "network_power_trust.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quillon {

namespace {

constexpr qint64 kMaxJournalBytes = 4'194'304;
const QString kGone = QStringLiteral("Связь с сервером закрыта");

[[noreturn]] void refuse(const QString &code) { throw FormatError(code, code); }

std::string utf8(const QString &text) { return text.toStdString(); }

QString textOf(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return QString();
    return QString::fromStdString(object[key].get<std::string>());
}

Json parseObject(const std::string &text, std::size_t cap)
{
    Json parsed = parseStrictJson(text, cap);
    if (!parsed.is_object())
        throw FormatError(QStringLiteral("not a JSON object"));
    return parsed;
}

Json readJournal(const QString &path, const QString &root)
{
    const std::optional<QByteArray> bytes = readFileNoLinks(path, kMaxJournalBytes, root);
    if (!bytes)
        throw FormatError(QStringLiteral("journal missing"));
    return parseObject(bytes->toStdString(), kMaxJournalBytes);
}

void writeJournal(const QString &path, const Json &journal, const QString &root)
{
    AtomicWriteOptions options;
    options.root = root;
    writeFileAtomically(path, QByteArray::fromStdString(journal.dump()), options);
}

// Claims the journal's name; false when it is taken already.
bool createExclusively(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
}

bool isPower(const QString &action) { return action.startsWith(QLatin1String("power.")); }

} // namespace

ResourceActionFailure::ResourceActionFailure(const QString &text, bool uncertain)
    : FormatError(text, text), _uncertain(uncertain)
{
}

DeviceResources::DeviceResources(NetworkLink &link, QObject *parent) : QObject(parent), _link(&link) {}

DeviceResources &NetworkLink::resourceService()
{
    if (!_resourceService)
        _resourceService = new DeviceResources(*this, this);
    return *_resourceService;
}

LocalResourceStore DeviceResources::local() const
{
    if (!_link)
        throw UserError(kGone);
    return LocalResourceStore(_link->controller().profileDirectory(), _link->networkId().value_or(QString()),
                              _link->deviceId().value_or(QString()));
}

bool DeviceResources::validCommandId(const QString &id)
{
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-]{16,100}"));
    return pattern.matches(id);
}

QString DeviceResources::requestDigest(const Json &intent, const std::string &security)
{
    Json pair = Json::object();
    pair["intent"] = intent;
    pair["security"] = security;
    return resourceHash(QByteArray::fromStdString(goJson(pair)));
}

void DeviceResources::ensureScope(const QString &network, const QString &device) const
{
    if (!_link || _link->disposed() || _link->networkId().value_or(QString()) != network
        || _link->deviceId().value_or(QString()) != device)
        refuse(QStringLiteral("resource_scope_changed"));
}

QCoro::Task<QString> DeviceResources::peerKey(QString device)
{
    if (!_link)
        throw UserError(kGone);
    QCoro::Task<QString> keying = quillon::peerKey(*_link, device);
    co_return co_await std::move(keying);
}

QCoro::Task<QString> DeviceResources::powerPeerKey(QString device)
{
    if (!_link)
        throw UserError(kGone);
    QCoro::Task<QString> keying = quillon::powerPeerKey(*_link, device);
    co_return co_await std::move(keying);
}

QCoro::Task<Json> DeviceResources::sign(Json intent)
{
    QPointer<DeviceResources> self(this);
    const QString target = textOf(intent, "target");
    if (isPower(textOf(intent, "action"))) {
        QCoro::Task<QString> keying = powerPeerKey(target);
        co_await std::move(keying);
    } else {
        QCoro::Task<QString> keying = peerKey(target);
        co_await std::move(keying);
    }
    if (!self || !_link)
        throw UserError(kGone);
    QCoro::Task<Json> signing = _link->deviceVault().sign(intent);
    co_return co_await std::move(signing);
}

QCoro::Task<Json> DeviceResources::request(QString target, QString action, Json value, std::optional<QString> commandId)
{
    QPointer<DeviceResources> self(this);
    if (commandId && !validCommandId(*commandId))
        refuse(QStringLiteral("resource_id_invalid"));
    if (!_link)
        throw UserError(kGone);
    NetworkLink &link = *_link;
    const QString network = link.networkId().value_or(QString());
    const QString device = link.deviceId().value_or(QString());
    if (!device.isEmpty() && target == device) {
        if (action.startsWith(QLatin1String("file.")))
            co_return local().browse(action, value);
        if (isPower(action)) {
            QCoro::Task<Json> running = _localPower(action, value, commandId);
            co_return co_await std::move(running);
        }
    }
    const auto check = [self, network, device] {
        if (!self)
            refuse(QStringLiteral("resource_scope_changed"));
        self->ensureScope(network, device);
    };

    const QString id = commandId ? *commandId : QStringLiteral("resource-") + deviceRandom(18);
    const LocalResourceStore store = local();
    const QString outbox = store.root() + QStringLiteral("/outbox");
    const QString journal = outbox + u'/' + id + QStringLiteral(".json");
    if (QFileInfo(journal).isSymLink())
        refuse(QStringLiteral("resource_journal_link"));
    const std::string valueText = value.dump();

    if (commandId && QFileInfo::exists(journal)) {
        Json record = readJournal(journal, store.profileFolder());
        const Json packet = record.value("packet", Json::object());
        const Json intent = parseObject(textOf(packet, "intent").toStdString(), kMaxJournalBytes);
        QCoro::Task<QString> keying = isPower(action) ? powerPeerKey(target) : peerKey(target);
        const QString key = co_await std::move(keying);
        check();
        if (textOf(intent, "id") != id || textOf(intent, "network") != network || textOf(intent, "sender") != device
            || textOf(intent, "target") != target || textOf(intent, "action") != action
            || intent.value("value", Json()) != valueText || textOf(record, "key") != key
            || textOf(packet, "command_id") != id || textOf(packet, "host_id") != target)
            refuse(QStringLiteral("resource_id_changed"));
        QCoro::Task<Json> polling = _resourceResult(journal, record, intent, key, network, device);
        co_return co_await std::move(polling);
    }

    QCoro::Task<Json> asking = link.call(QStringLiteral("/api/resource-capabilities/") + target);
    const Json capabilities = co_await std::move(asking);
    check();
    if (!capabilities.is_object() || capabilities.value("online", Json()) != true) {
        // The list's state is older than the server's answer: the list is
        // read anew, so the row and this refusal tell the same thing.
        const auto listed = std::find_if(link.devices().begin(), link.devices().end(), [&](const Json &record) {
            return textOf(record, "id") == target;
        });
        if (listed == link.devices().end() || !devicePresenceActive(*listed))
            refuse(kDeviceOffline);
        try {
            QCoro::Task<> reading = link.refresh();
            co_await std::move(reading);
        } catch (...) {
        }
        check();
        throw FormatError(kDeviceOffline, QStringLiteral("Устройство не в сети: сервер сейчас не видит его подключения, "
                                                         "хотя в списке оно было на связи. Список устройств обновлён; "
                                                         "проверьте, что устройство включено и вошло в сеть."));
    }
    const Json protocol = capabilities.value("protocol", Json());
    const Json transport = capabilities.value("wake_transport", Json());
    const bool speaks = (protocol.is_number_integer() && protocol.get<qint64>() == 1)
                        || (isPower(action) && transport.is_number_integer() && transport.get<qint64>() == 2);
    if (!speaks)
        refuse(isPower(action) ? QStringLiteral("Обновите принимающий компьютер для удалённого запуска")
                               : QStringLiteral("Обновите принимающее устройство для папок и голоса"));

    QCoro::Task<QString> keying = isPower(action) ? powerPeerKey(target) : peerKey(target);
    const QString key = co_await std::move(keying);
    check();

    const qint64 now = link.controller().clock().unixSeconds();
    const Json intent = desktopCommandIntent(network, device, target, id, action, valueText, now);
    QCoro::Task<Json> signing = sign(intent);
    const Json security = co_await std::move(signing);
    check();

    Json packet = Json::object();
    packet["command_id"] = utf8(id);
    packet["host_id"] = utf8(target);
    packet["intent"] = fromBase64(QByteArray::fromStdString(security.at("body").get<std::string>())).toStdString();
    packet["security"] = security.dump();
    if (!QDir().mkpath(outbox))
        throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось сохранить запрос"), outbox);
    if (!createExclusively(journal))
        throw UserError(QStringLiteral("Запрос уже сохранён, проверьте результат"));
    Json record = Json::object();
    record["phase"] = "attempted";
    record["packet"] = packet;
    record["key"] = utf8(key);
    writeJournal(journal, record, store.profileFolder());
    check();

    try {
        QCoro::Task<Json> posting = link.call(QStringLiteral("/api/resource-actions"), packet);
        const Json accepted = co_await std::move(posting);
        check();
        record["job"] = accepted.is_object() ? accepted.value("id", Json()) : Json();
        writeJournal(journal, record, store.profileFolder());
    } catch (...) {
        throw ResourceActionFailure(QStringLiteral("Доставка не подтверждена. Запрос сохранён; повторного исполнения нет."), true);
    }
    QCoro::Task<Json> polling = _resourceResult(journal, record, intent, key, network, device);
    co_return co_await std::move(polling);
}

QCoro::Task<Json> DeviceResources::_resourceResult(QString journal, Json record, Json intent, QString key,
                                                   QString network, QString device)
{
    QPointer<DeviceResources> self(this);
    if (!_link)
        throw UserError(kGone);
    Clock &clock = _link->controller().clock();
    const QString root = _link->controller().profileDirectory();
    const QString id = textOf(intent, "id");
    const std::string security = record.value("packet", Json::object()).value("security", std::string());
    const qint64 deadline = clock.monotonicMillis() + kPollDeadlineMs;
    while (clock.monotonicMillis() < deadline) {
        ensureScope(network, device);
        QCoro::Task<Json> asking = _link->call(QStringLiteral("/api/resource-actions/") + id);
        const Json reply = co_await std::move(asking);
        if (!self)
            refuse(QStringLiteral("resource_scope_changed"));
        ensureScope(network, device);
        const QString state = textOf(reply, "state");
        if (state == QLatin1String("completed") || state == QLatin1String("failed") || state == QLatin1String("unknown")
            || state == QLatin1String("interrupted")) {
            record["phase"] = utf8(state);
            writeJournal(journal, record, root);
            if (state == QLatin1String("unknown"))
                throw ResourceActionFailure(QStringLiteral("Результат неизвестен. Автоматического повтора нет."), true);
            const QString detail = textOf(reply, "detail");
            Json decoded;
            try {
                decoded = parseObject(detail.toStdString(), kMaxJournalBytes);
            } catch (const std::exception &) {
                throw ResourceActionFailure(QStringLiteral("Устройство отказало: ") + detail, true);
            }
            const Json answer = decoded.value("signed_resource_result", Json());
            if (!answer.is_object() || !verifySignedRecord(answer, key))
                refuse(QStringLiteral("Подпись результата не подтверждена"));
            ensureScope(network, device);
            const Json body = decodeRecordBody(answer.at("body"));
            if (textOf(body, "kind") != QLatin1String("resource-result") || textOf(body, "network") != network
                || textOf(body, "sender") != textOf(intent, "target") || textOf(body, "target") != device
                || textOf(body, "id") != id || textOf(body, "request_sha256") != requestDigest(intent, security))
                refuse(QStringLiteral("Результат другой команды"));
            record["result"] = body;
            writeJournal(journal, record, root);
            if (textOf(body, "state") == QLatin1String("completed")) {
                Json result = body.value("result", Json::object());
                if (!result.is_object())
                    result = Json::object();
                if (textOf(intent, "action") == QLatin1String("power.offer"))
                    result["offer_proof"] = answer;
                co_return result;
            }
            throw ResourceActionFailure(QStringLiteral("Устройство отказало: ") + textOf(body, "error"), false);
        }
        QCoro::Task<> pausing = clock.sleep(kPollMs);
        co_await std::move(pausing);
        if (!self)
            refuse(QStringLiteral("resource_scope_changed"));
    }
    throw ResourceActionFailure(QStringLiteral("Ответ пока не получен. Запрос сохранён, автоматического повтора нет."), true);
}

QCoro::Task<Json> DeviceResources::configureNetworkPower(bool enabled)
{
    QPointer<DeviceResources> self(this);
    if (!_link)
        throw UserError(kGone);
    NetworkLink &link = *_link;
    const QString scope = link.serverBase() + u'|' + link.networkId().value_or(QString()) + u'|'
                          + link.deviceId().value_or(QString());
    const LocalResourceStore store = local();
    // A damaged settings file fails here, before the power trust is told.
    store.settings();
    static const char *const flags[] = {"power_network_enabled", "power_shutdown_enabled", "wake_enabled", "wake_mediator"};
    if (!enabled)
        store.update([](Json &settings) {
            for (const char *flag : flags)
                settings[flag] = false;
        });
    QCoro::Task<> telling = NetworkPowerTrust::forLink(link).enable(enabled);
    co_await std::move(telling);
    if (!self || !_link
        || scope != _link->serverBase() + u'|' + _link->networkId().value_or(QString()) + u'|'
                        + _link->deviceId().value_or(QString()))
        throw FormatError(QStringLiteral("Изменилась сеть устройства"), QStringLiteral("Изменилась сеть устройства"));
    // Written over a fresh reading: what other screens saved during the wait stays.
    store.update([enabled](Json &settings) {
        for (const char *flag : flags)
            settings[flag] = enabled;
        if (enabled)
            settings["wake_diagnostics"] = true;
    });
    QCoro::Task<> permitting = wakeHost().setOwnerPermission(enabled);
    co_await std::move(permitting);
    if (!self)
        throw UserError(kGone);
    const NativeWakeSettings settings(_inspector);
    QCoro::Task<Json> configuring = settings.configure(enabled);
    co_return co_await std::move(configuring);
}

} // namespace quillon
