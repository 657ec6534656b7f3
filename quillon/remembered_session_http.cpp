// The exchange's own HTTP client: one new client per step, bounded waits and
// a bounded reply.

#include "remembered_session.h"
#include "toolkit_errors.h"

#include "clock.h"
#include "strict_json.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <qcoro/qcorosignal.h>

namespace quillon {

namespace {

struct HttpConfig {
    QUrl base;
    bool allowed = false;
    RememberedHttpOptions options;
};

bool isLoopbackHost(const QString &host)
{
    return host == QStringLiteral("127.0.0.1") || host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0;
}

bool baseAllowed(const QUrl &base)
{
    if (!base.isValid() || base.host().isEmpty() || !base.userInfo().isEmpty() || base.hasQuery()
        || base.hasFragment())
        return false;
    const QString scheme = base.scheme().toLower();
    return scheme == QStringLiteral("https") || (scheme == QStringLiteral("http") && isLoopbackHost(base.host()));
}

// Follows one reply: the time-outs of its stages and the size of its body.
// Aborts are queued so the reply never finishes inside one of these slots
// (the awaiting code would then destroy the watch while it runs).
class ReplyWatch {
public:
    ReplyWatch(QNetworkReply *reply, Clock &clock, const RememberedHttpOptions &options)
        : _reply(reply), _timer(clock.createTimer()), _options(options)
    {
        QObject::connect(_timer.get(), &Timer::timeout, &_context, [this] { stop(true, false); });
        QObject::connect(reply, &QNetworkReply::requestSent, &_context,
                         [this] { arm(_options.headTimeoutMs); });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &_context, [this] { arm(_options.bodyPauseMs); });
        QObject::connect(reply, &QIODevice::readyRead, &_context, [this] {
            if (_stopped)
                return;
            take();
            if (!_stopped)
                arm(_options.bodyPauseMs);
        });
        arm(_options.connectTimeoutMs);
    }

    // Reads what is left once the reply has finished.
    void finish()
    {
        _timer->stop();
        if (!_stopped)
            take();
    }

    bool timedOut() const { return _timedOut; }
    bool tooLarge() const { return _tooLarge; }
    const QByteArray &body() const { return _body; }

private:
    void arm(qint64 ms)
    {
        if (!_stopped)
            _timer->start(ms, false);
    }

    void take()
    {
        _body += _reply->readAll();
        if (_body.size() > kRememberedReplyMaxBytes)
            stop(false, true);
    }

    void stop(bool timedOut, bool tooLarge)
    {
        if (_stopped)
            return;
        _stopped = true;
        _timedOut = timedOut;
        _tooLarge = tooLarge;
        _timer->stop();
        QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    QObject _context;
    QNetworkReply *_reply;
    std::unique_ptr<Timer> _timer;
    const RememberedHttpOptions &_options;
    QByteArray _body;
    bool _stopped = false;
    bool _timedOut = false;
    bool _tooLarge = false;
};

// The client and its reply go when the call ends, whatever the outcome;
// later, since the reply may be the one whose signal resumed the call.
struct CallEnd {
    std::unique_ptr<QNetworkAccessManager> client;
    QNetworkReply *reply = nullptr;
    ~CallEnd()
    {
        if (reply) {
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            if (!reply->isFinished())
                reply->abort();
            reply->deleteLater();
        }
        if (client)
            client.release()->deleteLater();
    }
};

bool isTransportFailure(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && int(error) < 200; // network layer and proxy errors
}

bool isPassingTrouble(int status)
{
    return status == 429 || status >= 500;
}

QCoro::Task<Json> rememberedRequest(std::shared_ptr<const HttpConfig> config, QString path, std::optional<Json> body,
                                    std::optional<QString> bearer)
{
    if (!config->allowed)
        throw UserError(QStringLiteral("Нужен защищённый адрес PELLICOR"));
    if (!path.startsWith(u'/'))
        throw UserError(QStringLiteral("Некорректный адрес запроса входа"));
    const RememberedHttpOptions &options = config->options;
    Clock &clock = options.clock ? *options.clock : systemClock();

    QNetworkRequest request(config->base.resolved(QUrl(path.mid(1))));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!options.extraCaCertificates.isEmpty())
        tls.addCaCertificates(options.extraCaCertificates);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    if (bearer)
        request.setRawHeader("Authorization", "Bearer " + bearer->toUtf8());

    CallEnd end;
    end.client = options.newClient ? options.newClient() : std::make_unique<QNetworkAccessManager>();
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        end.reply = end.client->post(request, QByteArray::fromStdString(body->dump()));
    } else {
        end.reply = end.client->get(request);
    }
    QNetworkReply *reply = end.reply;
    ReplyWatch watch(reply, clock, options);
    if (!reply->isFinished())
        co_await qCoro(reply, &QNetworkReply::finished);
    watch.finish();

    if (watch.tooLarge())
        throw UserError(QStringLiteral("Слишком большой ответ авторизации"));
    if (watch.timedOut())
        throw RememberedTransportError(QStringLiteral("Сервер входа не ответил вовремя"), true);
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid() || isTransportFailure(reply->error()))
        throw RememberedTransportError(QStringLiteral("Нет связи с сервером входа: ") + networkErrorWording(reply->error()));
    const int status = statusValue.toInt();

    const QByteArray &bytes = watch.body();
    Json reply_ = Json();
    bool decoded = false;
    try {
        reply_ = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                 std::size_t(kRememberedReplyMaxBytes));
        decoded = reply_.is_object();
    } catch (const FormatError &) {
    }
    if (!decoded) {
        // A proxy's error page in place of the server's answer: the server
        // is in trouble, which passes; not a reply of the exchange.
        if (isPassingTrouble(status))
            throw RememberedError(status, QStringLiteral("Вход не подтверждён"));
        throw FormatError(QStringLiteral("reply is not a JSON object (status %1)").arg(status),
                          QStringLiteral("Сервер входа вернул некорректный ответ"));
    }
    if (status >= 400) {
        const auto detail = reply_.find("detail");
        throw RememberedError(status, detail != reply_.end() && detail->is_string()
                                          ? QString::fromStdString(detail->get<std::string>())
                                          : QStringLiteral("Вход не подтверждён"));
    }
    co_return reply_;
}

} // namespace

RememberedHttp rememberedHttp(const QString &serverBase, RememberedHttpOptions options)
{
    auto config = std::make_shared<HttpConfig>();
    config->base = QUrl(serverBase, QUrl::StrictMode);
    config->allowed = baseAllowed(config->base);
    config->options = std::move(options);
    std::shared_ptr<const HttpConfig> shared = std::move(config);
    // Not a coroutine itself: the call's frame holds the configuration, so
    // the operation may be dropped while a call runs.
    return [shared](QString path, std::optional<Json> body, std::optional<QString> bearer) {
        return rememberedRequest(shared, std::move(path), std::move(body), std::move(bearer));
    };
}

} // namespace quillon
