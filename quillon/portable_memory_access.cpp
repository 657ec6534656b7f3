// The access half of the notes controller: which devices may pass the
// network's memory to each other.
#include "portable_memory.h"

#include "errors.h"
#include "memory_json.h"

#include <QPointer>

namespace quillon {

namespace {

const QString kAccountChanged = QStringLiteral("Изменился аккаунт памяти");
const QString kNoSharing = QStringLiteral("Передача памяти не разрешена на этом устройстве");
const QString kNotConfirmed = QStringLiteral("Устройство не подтверждено локально");
const QString kNoAccess = QStringLiteral("Разрешения памяти недоступны");
const QString kBadPeers = QStringLiteral("Некорректный список устройств");
const QString kBadReceive = QStringLiteral("Некорректное разрешение памяти");

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

bool receiveStateKnown(const Json &state)
{
    for (const char *known : {"none", "pending", "expired", "cancelled", "received", "revoked"})
        if (state == known)
            return true;
    return false;
}

// The loaded peer record of that device whose flag is true.
bool peerAllows(const Json &peers, const QString &peer, const char *flag)
{
    for (const Json &record : peers)
        if (jsonTextIs(jsonMember(record, "peer"), peer) && jsonMember(record, flag) == true)
            return true;
    return false;
}

} // namespace

QCoro::Task<> PortableMemoryController::_access(QString op, Json extra)
{
    _guard();
    QPointer<PortableMemoryController> self(this);
    Json request = memoryRequest(op, _network, extra);
    const std::shared_ptr<BrokerMemory> broker = _broker;
    Json reply;
    std::exception_ptr failure;
    try {
        QCoro::Task<Json> asking = broker->call(std::move(request));
        reply = co_await std::move(asking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        refuse(kAccountChanged);
    if (failure) {
        _accessLoaded = false;
        std::rethrow_exception(failure);
    }
    _guard();
    const Json peers = jsonMember(reply, "peers");
    const Json receive = jsonMember(reply, "receive");
    if (jsonMember(reply, "allowed") != true || !jsonTextIs(jsonMember(reply, "network"), _network)
        || !peers.is_array() || peers.size() > kMaxPeers || !receive.is_object()) {
        _clearAccess();
        refuse(kNoAccess);
    }
    for (const Json &peer : peers)
        if (!peer.is_object() || !jsonMember(peer, "peer").is_string() || !jsonMember(peer, "can_receive").is_boolean())
            refuse(kBadPeers);
    if (!receiveStateKnown(jsonMember(receive, "state")))
        refuse(kBadReceive);
    _peers = peers;
    _receive = receive;
    _accessLoaded = true;
}

QCoro::Task<> PortableMemoryController::loadAccess()
{
    return _run([this] { return _access(QStringLiteral("memory.access.status"), Json::object()); });
}

QCoro::Task<> PortableMemoryController::setSharing(QString peer, QString value)
{
    return _run([this, peer, value] { return _setSharing(peer, value); });
}

QCoro::Task<> PortableMemoryController::_setSharing(QString peer, QString value)
{
    const bool known = value == QLatin1String("off") || value == QLatin1String("read_only")
                       || value == QLatin1String("writer");
    if (!known || !_accessLoaded || !peerAllows(_peers, peer, "can_share"))
        refuse(kNoSharing);
    Json extra = Json::object();
    extra["peer"] = peer.toStdString();
    extra["value"] = value.toStdString();
    QCoro::Task<> changing = _access(QStringLiteral("memory.share.set"), std::move(extra));
    co_await std::move(changing);
}

QCoro::Task<> PortableMemoryController::allowReceive(QString peer, bool writer)
{
    return _run([this, peer, writer] { return _allowReceive(peer, writer); });
}

QCoro::Task<> PortableMemoryController::_allowReceive(QString peer, bool writer)
{
    if (!_accessLoaded || !peerAllows(_peers, peer, "can_receive"))
        refuse(kNotConfirmed);
    Json extra = Json::object();
    extra["peer"] = peer.toStdString();
    extra["value"] = writer ? "writer" : "read_only";
    QCoro::Task<> preparing = _access(QStringLiteral("memory.receive.prepare"), std::move(extra));
    co_await std::move(preparing);
}

QCoro::Task<> PortableMemoryController::cancelReceive()
{
    return _run([this] { return _access(QStringLiteral("memory.receive.cancel"), Json::object()); });
}

} // namespace quillon
