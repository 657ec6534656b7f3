#include "remote_wake_native.h"

#include "errors.h"
#include "strict_json.h"
#include "toolkit_errors.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace quillon {

namespace {

std::optional<quint32> ipv4Number(const QString &text)
{
    static const TextPattern dotted(QStringLiteral("(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){3}"));
    if (!dotted.matches(text))
        return std::nullopt;
    quint32 value = 0;
    for (const QString &part : text.split(u'.')) {
        const uint octet = part.toUInt();
        if (octet > 255)
            return std::nullopt;
        value = (value << 8) | octet;
    }
    return value;
}

std::optional<quint32> ipv4Of(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return ipv4Number(QString::fromStdString(value.get<std::string>()));
}

bool isPrivate(quint32 number)
{
    return (number >> 24) == 10 || (number >> 20) == 0xAC1 || (number >> 16) == 0xC0A8;
}

QString dottedText(quint32 number)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(number >> 24)
        .arg((number >> 16) & 0xFF)
        .arg((number >> 8) & 0xFF)
        .arg(number & 0xFF);
}

QString prefixMask(qint64 prefix)
{
    return dottedText(quint32(0xFFFFFFFFull << (32 - prefix)));
}

QString textOf(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

QByteArray wakeMagicPacket(const QString &mac)
{
    static const TextPattern form(QStringLiteral("[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}"));
    if (!form.matches(mac))
        throw FormatError(QStringLiteral("wake_mac_invalid"));
    QByteArray octets;
    for (const QString &part : mac.split(u':'))
        octets.append(char(part.toUInt(nullptr, 16)));
    if ((quint8(octets[0]) & 1) || octets == QByteArray(6, '\0'))
        throw FormatError(QStringLiteral("wake_mac_invalid"));
    QByteArray packet(6, char(0xFF));
    for (int i = 0; i < 16; ++i)
        packet += octets;
    return packet;
}

QString wakeBroadcast(const QString &address, const QString &mask)
{
    const auto d = ipv4Number(address);
    const auto m = d ? ipv4Number(mask) : std::nullopt;
    if (!d || !m)
        throw FormatError(QStringLiteral("wake_ipv4_required"));
    const quint32 host = ~*m;
    if (*m == 0 || host < 3 || (host & (host + 1)) != 0)
        throw FormatError(QStringLiteral("wake_netmask_invalid"));
    const quint32 first = *d >> 24;
    if (first == 0 || first == 127 || first >= 224)
        throw FormatError(QStringLiteral("wake_address_denied"));
    return dottedText(*d | host);
}

std::optional<Json> selectWakeLANPair(const Json &local, const Json &targets)
{
    if (!local.is_array() || !targets.is_array())
        return std::nullopt;
    for (const Json &entry : local) {
        if (!entry.is_object())
            continue;
        std::vector<Json> candidates;
        if (entry.contains("address") && entry["address"].is_string() && entry.contains("mask") && entry["mask"].is_string())
            candidates.push_back(entry);
        if (entry.contains("addresses")) {
            const Json &addresses = entry["addresses"];
            if (!addresses.is_array())
                throw FormatError(QStringLiteral("wake_interfaces_invalid"));
            for (const Json &element : addresses) {
                if (!element.is_object() || !element.contains("prefix") || !element["prefix"].is_number_integer())
                    continue;
                const qint64 prefix = element["prefix"].get<qint64>();
                if (prefix < 8 || prefix > 30)
                    continue;
                Json candidate = entry;
                candidate["address"] = element.contains("address") ? element["address"] : Json();
                candidate["mask"] = prefixMask(prefix).toStdString();
                candidates.push_back(std::move(candidate));
            }
        }
        for (const Json &candidate : candidates) {
            const auto d = ipv4Of(candidate["address"]);
            const auto m = ipv4Of(candidate["mask"]);
            if (!d || !m || !isPrivate(*d))
                continue;
            for (const Json &target : targets) {
                if (!target.is_object())
                    continue;
                const auto t = target.contains("address") ? ipv4Of(target["address"]) : std::nullopt;
                if (!t || *t == *d || !isPrivate(*t) || (*d & *m) != (*t & *m))
                    continue;
                try {
                    const QString broadcast = wakeBroadcast(textOf(candidate["address"]), textOf(candidate["mask"]));
                    if (textOf(target["address"]) == broadcast || *t == (*d & *m))
                        continue;
                    if (!target.contains("mac") || !target["mac"].is_string())
                        continue;
                    wakeMagicPacket(textOf(target["mac"]));
                } catch (const FormatError &) {
                    continue;
                }
                Json pair = Json::object();
                pair["interface"] = candidate.contains("name") ? candidate["name"] : Json();
                pair["address"] = candidate["address"];
                pair["mask"] = candidate["mask"];
                pair["target_address"] = target["address"];
                pair["target_mac"] = target["mac"];
                return pair;
            }
        }
    }
    return std::nullopt;
}

qint64 sendUdpWakeDatagram(const QString &from, const QString &to, quint16 port, const QByteArray &datagram)
{
    QUdpSocket socket;
    // Qt allows broadcast on its UDP sockets; the bind picks the interface.
    if (!socket.bind(QHostAddress(from), 0))
        throw UserError(QStringLiteral("Отправка сигнала не подтверждена: ") + socketErrorWording(socket.error()));
    const qint64 sent = socket.writeDatagram(datagram, QHostAddress(to), port);
    socket.close();
    return sent;
}

void sendWakePacket(const QString &address, const QString &mask, const QString &mac, const WakeDatagramSender &send)
{
    const QString broadcast = wakeBroadcast(address, mask);
    const QByteArray packet = wakeMagicPacket(mac);
    if (send(address, broadcast, kWakePort, packet) != packet.size())
        throw UserError(QStringLiteral("Отправка сигнала не подтверждена"));
}

} // namespace quillon
