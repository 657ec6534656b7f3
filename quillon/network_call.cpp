#include "network.h"

#include "clock.h"
#include "encrypted_memory_mirror.h"
#include "errors.h"
#include "go_json.h"
#include "json_members.h"
#include "peer_signer.h"
#include "relay_client.h"

#include <QPointer>

namespace quillon {

namespace {

const QString kGone = QStringLiteral("Связь с сервером закрыта");

Json memberOr(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return Json();
    return object.at(key);
}

// The segment that follows the prefix, up to the next "/".
QString segmentAfter(const QString &path, const QString &prefix)
{
    const QString rest = path.mid(prefix.size());
    const qsizetype slash = rest.indexOf(u'/');
    return slash < 0 ? rest : rest.left(slash);
}

QString pathSegment(const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

// Microseconds since the epoch, never the same twice in one run.
qint64 commandMicros(const Clock &clock)
{
    static qint64 last = 0;
    qint64 micros = clock.wallMillis() * 1000;
    if (micros <= last)
        micros = last + 1;
    last = micros;
    return micros;
}

} // namespace

QCoro::Task<Json> NetworkLink::call(QString path, std::optional<Json> body)
{
    QPointer<NetworkLink> self(this);
    if (_sessionRemembered && _renewalDue()) {
        co_await _renewRemembered();
        if (!self || _disposed)
            throw UserError(kGone);
    }
    QCoro::Task<Json> sending = _callUnrenewed(std::move(path), std::move(body));
    co_return co_await std::move(sending);
}

QCoro::Task<Json> NetworkLink::_callUnrenewed(QString path, std::optional<Json> body)
{
    QPointer<NetworkLink> self(this);
    std::optional<QByteArray> payload;
    if (body) {
        // Every post needs the vault of this base, signed or not.
        { const std::unique_ptr<PeerSigner> signer = _security(); }
        Json out = *body;
        const bool unsigned_ = !body->contains("security") || (*body)["security"].is_null();
        if (unsigned_ && isCommandPath(path)) {
            QCoro::Task<Json> signing = _signedBody(path, *body);
            out = co_await std::move(signing);
            if (!self || _disposed)
                throw UserError(kGone);
        }
        payload = QByteArray::fromStdString(out.dump());
    }

    const QUrl url = relayUrl(_base, path);
    if (!relayTransportAllowed(url))
        throw UserError(QStringLiteral("Для удалённого сервера нужен HTTPS"));

    RelayRequest request;
    request.method = payload ? QByteArray("POST") : QByteArray("GET");
    request.url = url;
    request.bearer = _token;
    request.jsonBody = payload;
    request.followRedirects = !path.startsWith(QLatin1String("/api/memory/v1/"))
                              && !path.startsWith(QLatin1String("/api/emergency/"));
    request.timeouts = RelayTimeouts{_connectMs, _requestMs, _requestMs};
    // A post's echo carries the packet whole, so it is read under a cap of
    // its own: a packet at its size limit must be confirmable.
    if (path.startsWith(QLatin1String("/api/memory/v1/")))
        boundMemoryResponse(request, payload.has_value());
    QCoro::Task<RelayReply> exchange = relayExchange(clock(), std::move(request));
    RelayReply reply;
    try {
        reply = co_await std::move(exchange);
    } catch (const RelayTransportError &) {
        if (self)
            _relayUnreachable = true;
        throw;
    }
    if (self)
        _relayUnreachable = false;
    co_return decodeRelayReply(reply);
}

QCoro::Task<Json> NetworkLink::_signedBody(QString path, Json body)
{
    QPointer<NetworkLink> self(this);
    Json intent = body;
    Json view = Json::object();
    std::optional<QString> host = jsonQString(intent, "host_id");

    const QString conversations = QStringLiteral("/api/conversations/");
    const QString jobs = QStringLiteral("/api/jobs/");
    if (path.startsWith(conversations)) {
        const QString id = segmentAfter(path, conversations);
        QCoro::Task<Json> reading = call(conversations + id);
        view = co_await std::move(reading);
        if (!self || _disposed)
            throw UserError(kGone);
        host = jsonQString(view, "host_id");
        intent["conversation_id"] = id.toStdString();
        intent["project_id"] = memberOr(view, "selected_id");
        intent["native_thread_id"] = memberOr(view, "thread_id");
    } else if (path.startsWith(jobs)) {
        const QString id = segmentAfter(path, jobs);
        QCoro::Task<Json> listing = call(QStringLiteral("/api/jobs"));
        const Json list = co_await std::move(listing);
        if (!self || _disposed)
            throw UserError(kGone);
        host.reset();
        const Json items = memberOr(list, "items");
        if (items.is_array()) {
            for (const Json &job : items) {
                if (job.is_object() && job.contains("id") && job["id"] == id.toStdString()) {
                    host = jsonQString(job, "host_id");
                    break;
                }
            }
        }
        const char *type = path.endsWith(QLatin1String("/stop"))             ? "stop"
                           : path.endsWith(QLatin1String("/question-reply")) ? "question_answer"
                                                                              : "approval";
        intent["type"] = type;
        intent["job_id"] = id.toStdString();
        if (!intent.contains("command_id") || intent["command_id"].is_null())
            intent["command_id"] = "security-" + std::to_string(commandMicros(clock()));
    }
    if (!host)
        throw UserError(QStringLiteral("Не определено устройство для подписи"));
    if (view.empty()) {
        QCoro::Task<Json> viewing = call(QStringLiteral("/api/hosts/") + pathSegment(*host) + QStringLiteral("/view"));
        view = co_await std::move(viewing);
        if (!self || _disposed)
            throw UserError(kGone);
    }
    const bool required = view.is_object() && view.contains("security_core_required")
                          && view["security_core_required"] == true;
    if (host != _deviceId && !required)
        co_return body;
    if (!_networkId || !_deviceId)
        throw UserError(QStringLiteral("Нет привязки локального ключа"));
    const Json security = securityIntent(intent, *_networkId, *_deviceId, *host);
    const std::unique_ptr<PeerSigner> signer = _security();
    QCoro::Task<Json> preparing = signer->prepare(security);
    const Json envelope = co_await std::move(preparing);
    if (!self || _disposed)
        throw UserError(kGone);
    Json out = body;
    out["security"] = goJson(envelope);
    const Json type = memberOr(intent, "type");
    if (type == "stop" || type == "approval" || type == "question_answer")
        out["command_id"] = memberOr(intent, "command_id");
    co_return out;
}

QCoro::Task<> NetworkLink::callDelete(QString path)
{
    const QUrl url = relayUrl(_base, path);
    if (!relayTransportAllowed(url))
        throw UserError(QStringLiteral("Нужен HTTPS"));
    RelayRequest request;
    request.method = "DELETE";
    request.url = url;
    request.bearer = _token;
    request.followRedirects = false;
    // A stalled relay must not keep the files page busy for good.
    request.timeouts = RelayTimeouts{_connectMs, _requestMs, _requestMs};
    QCoro::Task<RelayReply> exchange = relayExchange(clock(), std::move(request));
    const RelayReply reply = co_await std::move(exchange);
    if (reply.status != 200)
        throw UserError(QStringLiteral("Удаление не выполнено (") + QString::number(reply.status) + u')');
}

} // namespace quillon
