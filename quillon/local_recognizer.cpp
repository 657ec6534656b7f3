#include "local_recognizer.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "json_types.h"
#include "strict_json.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <memory>

namespace quillon {

namespace {

constexpr qint64 kMaxReplyBytes = 1'048'576;

const QString kUnavailable = QStringLiteral("Локальное распознавание недоступно");
const QString kLate = QStringLiteral("Локальное распознавание не ответило вовремя");
const QString kFailed = QStringLiteral("Ошибка локального распознавания");

// Limits of one exchange; 0 leaves a limit out. The connection counts as
// made once the request's first bytes went out.
struct Limits {
    qint64 connectMs = 0;
    qint64 headMs = 0;
    qint64 wholeMs = 0;
};

struct Reply {
    int status = 0;
    QByteArray body;
};

// One request on a client of its own, closed as soon as it settles.
class RecognizerCall : public QObject {
    Q_OBJECT
public:
    RecognizerCall(Clock &clock, Limits limits)
        : _limits(limits), _client(std::make_unique<QNetworkAccessManager>()), _stage(clock.createTimer()),
          _whole(clock.createTimer())
    {
        _client->setAutoDeleteReplies(false);
        _client->setCookieJar(nullptr);
        connect(_stage.get(), &Timer::timeout, this, [this] { fail(kLate); });
        connect(_whole.get(), &Timer::timeout, this, [this] { fail(kLate); });
    }
    ~RecognizerCall() override { close(); }

    void start(QNetworkRequest request, const QByteArray &method, std::unique_ptr<QIODevice> body)
    {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        _body = std::move(body);
        _reply = _body ? _client->sendCustomRequest(request, method, _body.get())
                       : _client->sendCustomRequest(request, method);
        connect(_reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
            if (sent > 0)
                connected();
        });
        connect(_reply, &QNetworkReply::requestSent, this, [this] { connected(); });
        connect(_reply, &QNetworkReply::metaDataChanged, this, [this] {
            connected();
            _headArrived = true;
            _stage->stop();
        });
        connect(_reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
            if (received > kMaxReplyBytes)
                fail(kFailed);
        });
        connect(_reply, &QNetworkReply::finished, this, [this] { finished(); });
        if (_limits.connectMs > 0)
            _stage->start(_limits.connectMs, false);
        if (_limits.wholeMs > 0)
            _whole->start(_limits.wholeMs, false);
    }

    QCoro::Task<Reply> result()
    {
        QPointer<RecognizerCall> self(this);
        if (!_done) {
            SignalWait wait(this, &RecognizerCall::settled);
            co_await wait;
        }
        if (!self)
            throw UserError(kUnavailable);
        if (_failure)
            throw UserError(*_failure);
        co_return Reply(_result); // a copy: QCoro moves from an lvalue it is given
    }

Q_SIGNALS:
    void settled();

private:
    void connected()
    {
        if (_connected)
            return;
        _connected = true;
        _stage->stop();
        if (_limits.headMs > 0 && !_headArrived)
            _stage->start(_limits.headMs, false);
    }

    void finished()
    {
        if (_done || !_reply)
            return;
        const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            fail(kUnavailable);
            return;
        }
        _result.status = status.toInt();
        _result.body = _reply->readAll();
        if (_result.body.size() > kMaxReplyBytes) {
            fail(kFailed);
            return;
        }
        settle();
    }

    void fail(const QString &text)
    {
        if (_done)
            return;
        _failure = text;
        settle();
    }

    void settle()
    {
        _done = true;
        close();
        Q_EMIT settled();
    }

    void close()
    {
        _stage->stop();
        _whole->stop();
        if (_reply) {
            disconnect(_reply, nullptr, this, nullptr);
            // Queued: the reply may be in the middle of emitting.
            if (!_reply->isFinished())
                QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
            _reply->deleteLater();
            _reply = nullptr;
        }
        if (_client) {
            _client->clearConnectionCache();
            _client.release()->deleteLater();
        }
        if (_body) {
            // The reply may still read from it until its abort has run.
            _body.release()->deleteLater();
        }
    }

    Limits _limits;
    std::unique_ptr<QNetworkAccessManager> _client;
    std::unique_ptr<Timer> _stage;
    std::unique_ptr<Timer> _whole;
    std::unique_ptr<QIODevice> _body;
    QPointer<QNetworkReply> _reply;
    bool _connected = false;
    bool _headArrived = false;
    bool _done = false;
    Reply _result;
    std::optional<QString> _failure;
};

Json replyJson(const QByteArray &body)
{
    try {
        return parseStrictJson(std::string_view(body.constData(), std::size_t(body.size())), std::size_t(kMaxReplyBytes));
    } catch (const std::exception &) {
        return Json();
    }
}

} // namespace

QUrl recognizerBase()
{
    if (!qEnvironmentVariableIsSet("BRENNIK_ASR_URL"))
        return QUrl(QStringLiteral("http://127.0.0.1:18741/"));
    return QUrl(qEnvironmentVariable("BRENNIK_ASR_URL"), QUrl::StrictMode);
}

bool recognizerBaseAccepted(const QUrl &base)
{
    if (!base.isValid() || base.scheme() != QLatin1String("http"))
        return false;
    const QString host = base.host();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
}

std::optional<QString> recognizerTokenFile()
{
    if (!qEnvironmentVariableIsSet("BRENNIK_ASR_TOKEN_FILE"))
        return std::nullopt;
    return qEnvironmentVariable("BRENNIK_ASR_TOKEN_FILE");
}

QString readRecognizerToken(const QString &file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Не удалось прочитать ключ локального распознавания"));
    const QByteArray bytes = input.read(65'536);
    const QString token = QString::fromUtf8(bytes).trimmed();
    // A line break inside would start another header of the request.
    for (const QChar c : token) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw UserError(QStringLiteral("Ключ локального распознавания повреждён"));
    }
    return token;
}

QCoro::Task<bool> LocalRecognizer::healthy()
{
    try {
        RecognizerCall call(_clock, Limits{kHealthConnectMs, kHealthHeadMs, 0});
        call.start(QNetworkRequest(_base.resolved(QUrl(QStringLiteral("health")))), "GET", nullptr);
        QCoro::Task<Reply> waiting = call.result();
        const Reply reply = co_await std::move(waiting);
        if (reply.status != 200)
            co_return false;
        const Json body = replyJson(reply.body);
        co_return body.is_object() && body.contains("ok") && body["ok"] == true && body.contains("local")
            && body["local"] == true;
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<QString> LocalRecognizer::transcribe(QString audioFile, QString token)
{
    auto audio = std::make_unique<QFile>(audioFile);
    if (!audio->open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Не удалось прочитать запись"));
    QNetworkRequest request(_base.resolved(QUrl(QStringLiteral("transcribe"))));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setRawHeader("Content-Type", "audio/mp4");
    request.setHeader(QNetworkRequest::ContentLengthHeader, audio->size());
    RecognizerCall call(_clock, Limits{kTranscribeConnectMs, 0, kTranscribeWholeMs});
    call.start(request, "POST", std::move(audio));
    QCoro::Task<Reply> waiting = call.result();
    const Reply reply = co_await std::move(waiting);
    const Json body = replyJson(reply.body);
    if (reply.status != 200) {
        const bool detailed = body.is_object() && body.contains("detail") && body["detail"].is_string()
                              && !body["detail"].get<std::string>().empty();
        throw UserError(detailed ? QString::fromStdString(body["detail"].get<std::string>()) : kFailed);
    }
    if (!body.is_object())
        throw UserError(kFailed);
    const auto text = body.find("text");
    if (text == body.end() || text->is_null())
        co_return QString();
    co_return text->is_string() ? QString::fromStdString(text->get<std::string>()) : QString::fromStdString(text->dump());
}

} // namespace quillon

#include "local_recognizer.moc"
