#include "service_connections/tool_endpoint.h"

#include "async.h"
#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "strict_json.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace quillon {

namespace {

namespace text {
const QString closed = QStringLiteral("Инструменты сервисов закрыты");
const QString tooLarge = QStringLiteral("Слишком большой вызов сервиса");
const QString incomplete = QStringLiteral("Неполный вызов");
const QString oneCall = QStringLiteral("Допустим один вызов");
const QString notObject = QStringLiteral("Некорректный вызов");
const QString replyTooLarge = QStringLiteral("Ответ слишком большой; уменьшите размер страницы");
const QString unknown = QStringLiteral("Вызов сервиса не завершён. Проверьте результат перед повтором");
} // namespace text

[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

QByteArray line(const Json &reply) { return QByteArray::fromStdString(reply.dump()) + '\n'; }

QByteArray failureLine(const QString &message)
{
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = message.toStdString();
    return line(reply);
}

} // namespace

QString serviceToolNonce() { return toHex(secureRandom(32)); }

Json serviceToolCallLine(const QByteArray &bytes)
{
    if (bytes.size() > kServiceRequestBytes)
        refuse(text::tooLarge);
    const qsizetype end = bytes.indexOf('\n');
    if (end < 0)
        refuse(text::incomplete);
    if (end != bytes.size() - 1)
        refuse(text::oneCall);
    const std::string_view body(bytes.constData(), std::size_t(end));
    Json call = parseStrictJson(body, std::size_t(kServiceRequestBytes));
    if (!call.is_object())
        refuse(text::notObject);
    return call;
}

// One accepted connection: read the line, dispatch it, answer once.
class ServiceToolEndpoint::Exchange : public QObject {
public:
    Exchange(ServiceToolEndpoint &endpoint, QTcpSocket *socket)
        : _endpoint(&endpoint), _socket(socket), _timer(endpoint._clock.createTimer())
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { read(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            if (_reading)
                fail(std::make_exception_ptr(FormatError(text::incomplete, text::incomplete)));
        });
        connect(_timer.get(), &Timer::timeout, this, [this] {
            // A busy loop may see the bound before the line that came in
            // time: what has arrived is read first, so a slow machine
            // answers as a fast one.
            if (_reading) {
                _socket->waitForReadyRead(0);
                read();
                if (!_reading)
                    return;
            }
            fail(std::make_exception_ptr(TimeoutFailure(text::unknown)));
        });
    }

    void begin()
    {
        _timer->start(kServiceReadMs, false);
        read();
    }

    // Cut without a reply.
    void cut()
    {
        _done = true;
        _timer->stop();
        _socket->disconnect(this);
        _socket->abort();
        deleteLater();
    }

private:
    void read()
    {
        if (!_reading)
            return;
        const QByteArray chunk = _socket->readAll();
        if (_buffer.size() + chunk.size() > kServiceRequestBytes) {
            fail(std::make_exception_ptr(FormatError(text::tooLarge, text::tooLarge)));
            return;
        }
        _buffer += chunk;
        const qsizetype end = _buffer.indexOf('\n');
        if (end < 0)
            return;
        _reading = false;
        _timer->stop();
        Json call;
        try {
            call = serviceToolCallLine(_buffer);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        if (_endpoint->leaseShown(call))
            _endpoint->_places.keep(this);
        dispatch(std::move(call));
    }

    void dispatch(Json call)
    {
        if (_endpoint->_closed) {
            cut();
            return;
        }
        _timer->start(kServiceDispatchMs, false);
        // The dispatch is not cancelled by the time limit; a late result is dropped.
        runDetached(run(QPointer<Exchange>(this), _endpoint->_dispatch, std::move(call)));
    }

    static QCoro::Task<> run(QPointer<Exchange> self, ServiceToolDispatch dispatch, Json call)
    {
        std::exception_ptr failure;
        Json result;
        try {
            result = co_await dispatch(std::move(call));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure)
            self->fail(failure);
        else
            self->succeed(std::move(result));
    }

    void succeed(Json result)
    {
        if (_done)
            return;
        QByteArray bytes;
        try {
            Json reply = Json::object();
            reply["ok"] = true;
            reply["result"] = std::move(result);
            bytes = line(reply);
            if (bytes.size() > kServiceReplyBytes)
                refuse(text::replyTooLarge);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        answer(bytes);
    }

    void fail(std::exception_ptr failure)
    {
        if (_done)
            return;
        // A format error keeps its sentence; any other failure leaves the outcome open.
        answer(failureLine(formatTextOr(failure, text::unknown)));
    }

    void answer(const QByteArray &bytes)
    {
        _done = true;
        _reading = false;
        _timer->stop();
        ServiceToolEndpoint *endpoint = _endpoint;
        if (endpoint->_closed) {
            cut();
            return;
        }
        endpoint->finished(this);
        _socket->disconnect(this);
        if (_socket->state() == QAbstractSocket::ConnectedState) {
            _socket->write(bytes);
            _socket->flush();
        }
        // The reply is written out before the connection goes.
        connect(_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(_socket, &QTcpSocket::errorOccurred, this, &QObject::deleteLater);
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
        else
            _socket->disconnectFromHost();
    }

    ServiceToolEndpoint *_endpoint;
    QTcpSocket *_socket;
    std::unique_ptr<Timer> _timer;
    QByteArray _buffer;
    bool _reading = true;
    bool _done = false;
};

ServiceToolEndpoint::ServiceToolEndpoint(ServiceToolDispatch dispatch, ServiceToolLeaseCheck leaseShown, Clock &clock,
                                         QObject *parent)
    : QObject(parent), _dispatch(std::move(dispatch)), _leaseShown(std::move(leaseShown)), _clock(clock)
{
}

ServiceToolEndpoint::ServiceToolEndpoint(ServiceToolDispatch dispatch, Clock &clock, QObject *parent)
    : ServiceToolEndpoint(std::move(dispatch), nullptr, clock, parent)
{
}

ServiceToolEndpoint::~ServiceToolEndpoint()
{
    _closed = true;
    for (Exchange *exchange : _places.takeAll())
        exchange->cut();
}

bool ServiceToolEndpoint::leaseShown(const Json &call) const
{
    if (!_leaseShown)
        return true;
    try {
        return _leaseShown(call);
    } catch (...) {
        return false;
    }
}

QCoro::Task<QString> ServiceToolEndpoint::start()
{
    if (_closed)
        refuse(text::closed);
    if (!_address.isEmpty())
        co_return QString(_address); // a copy: the task's result is moved from
    auto *server = new QTcpServer(this);
    server->setMaxPendingConnections(64);
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        const QString reason = server->errorString();
        delete server;
        throw UserError(QStringLiteral("Не удалось открыть адрес инструментов сервисов: ") + reason);
    }
    _server = server;
    connect(server, &QTcpServer::newConnection, this, &ServiceToolEndpoint::accept);
    _address = QStringLiteral("tcp:127.0.0.1:") + QString::number(server->serverPort());
    co_return QString(_address); // a copy: the task's result is moved from
}

void ServiceToolEndpoint::accept()
{
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        if (_closed) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *exchange = new Exchange(*this, socket);
        exchange->setParent(this);
        const ConnectionPlaces<Exchange>::Admission admission = _places.admit(exchange);
        // The connection that gives its place up is cut without a reply.
        if (admission.dropped)
            admission.dropped->cut();
        if (!admission.admitted) {
            exchange->cut();
            continue;
        }
        exchange->begin();
    }
}

void ServiceToolEndpoint::finished(Exchange *exchange) { _places.release(exchange); }

QCoro::Task<> ServiceToolEndpoint::close()
{
    _closed = true;
    for (Exchange *exchange : _places.takeAll())
        exchange->cut();
    if (_server) {
        _server->close();
        _server->deleteLater();
        _server = nullptr;
    }
    _address.clear();
    co_return;
}

} // namespace quillon
