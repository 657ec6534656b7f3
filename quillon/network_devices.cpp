#include "network_devices.h"

#include "platform/platform_words.h"

#include <QDateTime>

#include <cmath>

namespace quillon {

namespace {

QString textOf(const Json &record, const char *key)
{
    if (!record.is_object())
        return {};
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

bool isTrue(const Json &record, const char *key)
{
    if (!record.is_object())
        return false;
    const auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

} // namespace

bool deviceBlocked(const Json &record) { return textOf(record, "access_state") == QLatin1String("blocked"); }
bool deviceForgotten(const Json &record) { return textOf(record, "access_state") == QLatin1String("forgotten"); }
bool deviceIsShared(const Json &record) { return textOf(record, "usage") == QLatin1String("shared"); }

bool isKnownDevice(const Json &record)
{
    return !isTrue(record, "revoked") && !deviceBlocked(record) && !deviceForgotten(record);
}

bool isArchivedDevice(const Json &record)
{
    if (deviceForgotten(record))
        return true;
    return isTrue(record, "revoked") && !deviceBlocked(record);
}

QString deviceCode(const Json &record)
{
    if (record.is_object() && record.contains("display_id") && record["display_id"].is_string())
        return QString::fromStdString(record["display_id"].get<std::string>());
    QString id = textOf(record, "id");
    if (id.startsWith(QLatin1String("install-")))
        id.remove(0, 8);
    id.remove(QLatin1Char('-'));
    return id.toUpper().left(12);
}

QString devicePlatform(const Json &record)
{
    const QString platform = textOf(record, "platform");
    if (platform == QLatin1String("android"))
        return QStringLiteral("Android");
    if (platform == QLatin1String("linux"))
        return QStringLiteral("Linux");
    if (platform == QLatin1String("windows"))
        return QStringLiteral("Windows");
    if (platform == QLatin1String("macos"))
        return QStringLiteral("macOS");
    if (platform == QLatin1String("ios"))
        return QStringLiteral("iOS");
    return QStringLiteral("Платформа не указана");
}

QString devicePresence(const Json &record, qint64 nowMs)
{
    if (deviceBlocked(record))
        return QStringLiteral("Заблокировано");
    if (deviceForgotten(record))
        return QStringLiteral("Забыто");
    if (isTrue(record, "revoked") || textOf(record, "access_state") == QLatin1String("signed_out"))
        return QStringLiteral("Вход отключён");
    if (isTrue(record, "online"))
        return textOf(record, "presence_source") == QLatin1String("recent_contact") ? QStringLiteral("Недавно на связи")
                                                                                   : QStringLiteral("Онлайн");
    const Json seen = record.is_object() ? record.value("last_seen", Json()) : Json();
    if (!seen.is_number() || !(seen.get<double>() > 0) || !std::isfinite(seen.get<double>()))
        return QStringLiteral("Не в сети · время неизвестно");
    const qint64 ms = std::llround(seen.get<double>() * 1000.0);
    const qint64 elapsed = nowMs - ms;
    if (elapsed < 60'000)
        return QStringLiteral("Было на связи только что");
    if (elapsed < 3'600'000)
        return QStringLiteral("Было на связи %1 мин. назад").arg(elapsed / 60'000);
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms);
    const QDate date = at.date();
    const QTime time = at.time();
    return QStringLiteral("Было на связи ") + twoDigits(date.day()) + u'.' + twoDigits(date.month()) + u'.' +
           QString::number(date.year()) + QStringLiteral(" в ") + twoDigits(time.hour()) + u':' +
           twoDigits(time.minute());
}

bool devicePresenceActive(const Json &record)
{
    return !deviceBlocked(record) && !deviceForgotten(record) && !isTrue(record, "revoked") &&
           textOf(record, "access_state") != QLatin1String("signed_out") && isTrue(record, "online");
}

QString deviceIcon(const Json &record)
{
    const QString form = textOf(record, "form");
    if (form == QLatin1String("phone") || form == QLatin1String("tablet") || form == QLatin1String("laptop") ||
        form == QLatin1String("desktop"))
        return form;
    return textOf(record, "kind") == QLatin1String("host") ? QStringLiteral("computer") : QStringLiteral("device");
}

LifecycleWording lifecycleWording(const QString &action)
{
    if (action == QLatin1String("disconnect"))
        return {QStringLiteral("Отключить вход?"),
                QStringLiteral("Соединение и текущий вход завершатся. Ключ и доверие сохранятся; для возврата нужно "
                               "войти на этом устройстве.")};
    if (action == QLatin1String("block"))
        return {QStringLiteral("Заблокировать устройство?"),
                QStringLiteral("Вход и соединение будут запрещены до разблокировки. Для запрета прямых команд на "
                               "других устройствах нужно также отозвать их локальные разрешения.")};
    if (action == QLatin1String("unblock"))
        return {QStringLiteral("Разблокировать устройство?"),
                QStringLiteral("Снова станет доступен вход. Отозванные локальные разрешения восстанавливаются "
                               "отдельно.")};
    if (action == QLatin1String("restore"))
        return {QStringLiteral("Восстановить устройство?"),
                QStringLiteral("Устройство вернётся с прежним номером. На нём нужно войти снова. На устройстве "
                               "владельца восстановится прежнее подписанное разрешение; новые права не добавятся.")};
    if (action == QLatin1String("forget"))
        return {QStringLiteral("Забыть устройство?"),
                QStringLiteral("Устройство уйдёт в забытые, текущий вход и разрешение команд будут отозваны. Его "
                               "можно вернуть кнопкой «Восстановить». Это не бан. История сохранится.")};
    return {};
}

QString middleLifecycleAction(const Json &record)
{
    if (deviceBlocked(record))
        return QStringLiteral("unblock");
    if (deviceForgotten(record))
        return QStringLiteral("restore");
    return QStringLiteral("block");
}

Json deviceSettingsBody(const QString &name, const QString &usage, const QString &form)
{
    Json body = Json::object();
    body["name"] = name.trimmed().toStdString();
    body["usage"] = usage.toStdString();
    body["form"] = form.toStdString();
    // This build's own platform word.
    body["platform"] = QString(platform::kPlatformName).toStdString();
    return body;
}

QString initialDeviceForm(const Json &record)
{
    const QString form = textOf(record, "form");
    if (form == QLatin1String("phone") || form == QLatin1String("tablet") || form == QLatin1String("laptop") ||
        form == QLatin1String("desktop"))
        return form;
    return QStringLiteral("desktop");
}

} // namespace quillon
