// Power actions: the wake host's hooks, the local power journal and the
// power actions this device runs on itself.

#include "device_resources.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "go_json.h"
#include "network.h"
#include "network_power_trust.h"
#include "remote_wake_host.h"
#include "remote_wake_vault.h"
#include "workspace.h"

#include <QFileInfo>

namespace quillon {

namespace {

const QString kGone = QStringLiteral("Связь с сервером закрыта");

[[noreturn]] void refuse(const QString &code) { throw FormatError(code, code); }

QString part(const std::optional<QString> &value) { return value.value_or(QStringLiteral("null")); }

// The server, network and device of the link, joined by "|".
QString identityOf(const NetworkLink &link)
{
    const QString base = link.serverBase();
    return (base.isEmpty() ? QStringLiteral("null") : base) + u'|' + part(link.networkId()) + u'|'
           + part(link.deviceId());
}

QString localPowerSlot(const QString &commandId) { return QStringLiteral("local-") + resourceHash(commandId.toUtf8()); }

// The hooks outlive any one façade: they hold the link only.
QCoro::Task<QString> powerKeyOf(QPointer<NetworkLink> link, QString device)
{
    if (!link)
        throw UserError(kGone);
    QCoro::Task<QString> keying = powerPeerKey(*link, device);
    co_return co_await std::move(keying);
}

} // namespace

Json desktopCommandIntent(const QString &network, const QString &sender, const QString &target, const QString &id,
                          const QString &action, const std::string &valueText, qint64 now)
{
    Json intent = Json::object();
    intent["version"] = 1;
    intent["kind"] = "desktop-command";
    intent["network"] = network.toStdString();
    intent["sender"] = sender.toStdString();
    intent["target"] = target.toStdString();
    intent["id"] = id.toStdString();
    intent["action"] = action.toStdString();
    intent["value"] = valueText;
    intent["issued"] = now - DeviceResources::kIssuedLeadSeconds;
    intent["expires"] = now + DeviceResources::kLifetimeSeconds;
    return intent;
}

QCoro::Task<Json> DeviceResources::broker(Json)
{
    if (!_link)
        throw UserError(kGone);
    QCoro::Task<Json> reading = _link->deviceVault().state();
    co_await std::move(reading);
    refuse(QStringLiteral("Нативный ресурсный исполнитель этой установки ещё не готов"));
}

RemoteWakeHost &DeviceResources::wakeHost()
{
    if (!_link)
        throw UserError(kGone);
    QPointer<NetworkLink> link(_link);
    RemoteWakeHost::PeerKeySource keys = [link](QString device) { return powerKeyOf(link, std::move(device)); };
    RemoteWakeHost::SettingsReader settings = [link]() {
        if (!link)
            throw UserError(kGone);
        return DeviceResources(*link).local().settings();
    };
    return RemoteWakeHost::forLink(_inspector, *_link, std::move(keys), std::move(settings));
}

VaultWakeJournal DeviceResources::localPowerJournal() const
{
    if (!_link)
        throw UserError(kGone);
    return VaultWakeJournal(_link->deviceVault(), identityOf(*_link) + QStringLiteral("|local-power-v2"));
}

QCoro::Task<bool> DeviceResources::hasRequest(QString commandId, QString target)
{
    if (!_link)
        co_return false;
    if (target == _link->deviceId().value_or(QString())) {
        VaultWakeJournal journal = localPowerJournal();
        QCoro::Task<std::optional<Json>> reading = journal.read(localPowerSlot(commandId));
        const std::optional<Json> record = co_await std::move(reading);
        co_return record.has_value();
    }
    // The id names a file: only ids of our own form can be there.
    if (!validCommandId(commandId))
        co_return false;
    co_return QFileInfo::exists(local().root() + QStringLiteral("/outbox/") + commandId + QStringLiteral(".json"));
}

QCoro::Task<Json> DeviceResources::_localPower(QString action, Json value, std::optional<QString> commandId)
{
    QPointer<DeviceResources> self(this);
    // The owner's own shutdown, asked on this computer, takes the host's
    // shutdown path like one asked from the network.
    static const QStringList allowed = {QStringLiteral("power.configure"), QStringLiteral("power.routes"),
                                        QStringLiteral("power.reserve"), QStringLiteral("power.signal"),
                                        QStringLiteral("power.shutdown")};
    if (!_link || !allowed.contains(action) || !_link->signedIn() || !_link->trusted())
        refuse(QStringLiteral("Недопустимое локальное действие питания"));
    QPointer<NetworkLink> link(_link);
    const QString scope = identityOf(*link);
    const auto current = [self, link, scope] {
        if (!self || !link || link->disposed() || identityOf(*link) != scope || !link->signedIn() || !link->trusted())
            refuse(QStringLiteral("Аккаунт или устройство изменились"));
    };

    const QString id = commandId ? *commandId : QStringLiteral("local-") + deviceRandom(24);
    const QString slot = localPowerSlot(id);
    Json step = Json::array();
    step.push_back(action.toStdString());
    step.push_back(value);
    const QString digest = resourceHash(QByteArray::fromStdString(goJson(step)));
    VaultWakeJournal journal = localPowerJournal();

    QCoro::Task<std::optional<Json>> reading = journal.read(slot);
    const std::optional<Json> stored = co_await std::move(reading);
    current();
    if (stored) {
        if (stored->value("digest", Json()) != digest.toStdString())
            refuse(QStringLiteral("resource_id_changed"));
        if (stored->value("phase", Json()) != "completed")
            refuse(QStringLiteral("Результат прежнего сигнала неизвестен. Автоматического повтора нет"));
        co_return stored->value("result", Json::object());
    }

    const QString device = link->deviceId().value_or(QString());
    const Json intent = desktopCommandIntent(link->networkId().value_or(QString()), device, device, id, action,
                                             value.dump(), link->controller().clock().unixSeconds());
    QCoro::Task<Json> signing = sign(intent);
    const Json signedIntent = co_await std::move(signing);
    current();

    Json claimed = Json::object();
    claimed["phase"] = "unknown";
    claimed["digest"] = digest.toStdString();
    claimed["signed"] = signedIntent;
    QCoro::Task<std::optional<Json>> claiming = journal.claim(slot, claimed);
    const std::optional<Json> existing = co_await std::move(claiming);
    if (existing)
        refuse(QStringLiteral("Запрос уже сохранён, проверьте результат"));
    current();

    RemoteWakeHost &host = wakeHost();
    const bool shutdown = action == QLatin1String("power.shutdown");
    QPointer<RemoteWakeHost> armed(&host);
    QCoro::Task<Json> handling = action == QLatin1String("power.configure") ? host.configure(value, intent, signedIntent)
                                 : action == QLatin1String("power.routes")  ? host.routes(intent, signedIntent)
                                 : action == QLatin1String("power.reserve") ? host.reserve(value, intent, signedIntent)
                                 : shutdown                                  ? host.prepareShutdown(value, intent)
                                                                            : host.signal(value, intent, signedIntent);
    Json result;
    try {
        result = co_await std::move(handling);
        current();
        Json completed = Json::object();
        completed["phase"] = "completed";
        completed["digest"] = digest.toStdString();
        completed["result"] = result;
        QCoro::Task<> writing = journal.write(slot, completed);
        co_await std::move(writing);
    } catch (...) {
        // An armed shutdown whose outcome was not recorded must not run.
        if (shutdown && armed)
            armed->cancelBeforeReply();
        throw;
    }
    if (shutdown && armed) {
        const Json testId = result.is_object() ? result.value("test_id", Json()) : Json();
        if (result.value("prepared", Json()) == true && testId.is_string())
            armed->afterReply(QString::fromStdString(testId.get<std::string>()));
        armed->cancelBeforeReply();
    }
    co_return result;
}

} // namespace quillon
