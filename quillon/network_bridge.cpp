// The bridge channel: the one WebSocket between a host's link and the relay.

#include "network.h"
#include "toolkit_errors.h"
#include "network_bridge.h"

#include "device_resources.h"

#include "async.h"
#include "bridge_message.h"
#include "device_vault.h"
#include "errors.h"
#include "relay_client.h"
#include "remembered_session.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QTimer>

#include <chrono>

namespace quillon {

namespace {

constexpr int kAccessOff = 4003;
constexpr int kChannelBusy = 4009;
constexpr int kBackoffSeconds[] = {2, 4, 8, 16, 30};

const QString kServerClosed = QStringLiteral("Сервер закрыл подключение");

// A timer may be dropped from inside its own tick.
void dropTimer(std::unique_ptr<Timer> &timer)
{
    if (!timer)
        return;
    timer->stop();
    timer.release()->deleteLater();
}

// Closes the socket in the background: at most the close time, errors ignored.
void releaseSocket(QWebSocket *socket)
{
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(NetworkLink::kBridgeCloseMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->close();
}

std::optional<int> relayStatus(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RelayFailure &relay) {
        return relay.status();
    } catch (...) {
    }
    return std::nullopt;
}

QString textOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        return currentFailureText();
    }
}

} // namespace

NetworkLink::Bridge &NetworkLink::bridge()
{
    if (!_bridge)
        _bridge = std::make_shared<Bridge>();
    return *_bridge;
}

qint64 NetworkLink::bridgeEpoch() const { return _bridge ? _bridge->epoch : 0; }
bool NetworkLink::resourceProtocol() const { return _bridge && _bridge->resourceProtocol; }
int NetworkLink::bridgeFailures() const { return _bridge ? _bridge->failures : 0; }
std::optional<qint64> NetworkLink::nextBridgeAttempt() const
{
    return _bridge ? _bridge->nextAttempt : std::nullopt;
}
bool NetworkLink::questionCapability() const { return _bridge && _bridge->questionCapability; }

QUrl NetworkLink::bridgeAddress(const QUrl &base)
{
    QUrl address = base.resolved(QUrl(QStringLiteral("bridge")));
    address.setScheme(base.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    return address;
}

QCoro::Task<> NetworkLink::recoverConnection(bool force)
{
    Bridge &b = bridge();
    // While the session restore waits to retry, the restore owns the status
    // and reconnects once it succeeds.
    if (_controlOnly || _disposed || !_relayEnabled || b.reconnecting || _accessStopped || _restoreRetry)
        co_return;
    const qint64 now = clock().monotonicMillis();
    if (_bridgeReady && b.lastMessage && now - *b.lastMessage > kBridgeSilenceMs) {
        _closeTransport();
        _connectionStatus = QStringLiteral("Канал не отвечает. Восстанавливаем связь…");
    }
    if (_bridgeReady)
        co_return;
    if (!force && b.nextAttempt && now < *b.nextAttempt)
        co_return;

    QPointer<NetworkLink> self(this);
    const std::shared_ptr<Bridge> held = _bridge;
    b.reconnecting = true;
    _connectionStatus = QStringLiteral("Восстанавливаем подключение…");
    notifyListeners();

    std::exception_ptr failure;
    try {
        co_await refresh();
        if (!self)
            co_return;
        if (!_trusted)
            throw RelayFailure(403, QStringLiteral("Подтвердите компьютер на доверенном устройстве"));
        co_await _connectTransport();
        if (!self)
            co_return;
        if (_disposed || !_relayEnabled || !_bridgeReady) {
            b.reconnecting = false;
            notifyListeners();
            co_return;
        }
        b.failures = 0;
        b.nextAttempt.reset();
        _statusDetail.clear();
        if (_controller.wanted() && !_controller.connected() && !_controller.connecting() && !_controller.busy())
            runDetached(_controller.connect(_controller.codexPath()), [](const QString &) {});
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // An attempt that the owner's switch, a sign-out or a restore waiting to
    // retry overtook leaves their status alone.
    if (failure && (_disposed || !_relayEnabled || !_signedIn || _restoreRetry))
        failure = nullptr;
    if (failure) {
        const QString text = textOf(failure);
        const std::optional<int> status = relayStatus(failure);
        if (_accessStopped) {
            _statusDetail = text;
        } else if (status == 401 || status == 403) {
            _accessStopped = true;
            _connectionStatus = *status == 401 ? QStringLiteral("Сессия истекла — войдите в сеть заново")
                                               : QStringLiteral("Доступ к сети отозван или не подтверждён");
            _statusDetail = text;
        } else {
            const int delay = kBackoffSeconds[std::min(b.failures, 4)];
            ++b.failures;
            b.nextAttempt = clock().monotonicMillis() + delay * 1000;
            _connectionStatus = QStringLiteral("Связь потеряна. Повтор через ") + QString::number(delay)
                                + QStringLiteral(" с");
            _statusDetail = text;
        }
    }
    b.reconnecting = false;
    notifyListeners();
}

QCoro::Task<> NetworkLink::_connectTransport()
{
    QPointer<NetworkLink> self(this);
    const std::shared_ptr<Bridge> held = _bridge;
    Bridge &b = bridge();
    b.resourceProtocol = !_controlOnly;
    const qint64 epoch = ++b.epoch;

    QUrl http = _base.resolved(QUrl(QStringLiteral("bridge")));
    // The bearer token goes out in the first frame: never in the clear to
    // another computer.
    if (!relayTransportAllowed(http))
        throw UserError(QStringLiteral("Для удалённого сервера нужен HTTPS"));
    const QUrl address = bridgeAddress(_base);

    auto *socket = new QWebSocket();
    socket->setMaxAllowedIncomingMessageSize(kMaxBridgeMessageBytes);
    // The opening is waited for the way the server's ready is: the link's
    // close ends the wait at once, so no attempt and no socket outlive it.
    const auto opened = std::make_shared<BridgeReadyWaiter>();
    b.waiter = opened;
    BridgeReadyWaiter *openRaw = opened.get();
    connect(socket, &QWebSocket::connected, openRaw, [openRaw] { openRaw->complete(); });
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), openRaw,
            [openRaw, socket] {
                const QAbstractSocket::SocketError error = socket->error();
                openRaw->fail(error == QAbstractSocket::UnknownSocketError ? QString() : socketErrorWording(error));
            });
    connect(socket, &QWebSocket::disconnected, openRaw, [openRaw] { openRaw->fail(QString()); });
    QTimer openTimer;
    openTimer.setSingleShot(true);
    connect(&openTimer, &QTimer::timeout, openRaw,
            [openRaw] { openRaw->fail(socketErrorWording(QAbstractSocket::SocketTimeoutError)); });
    openTimer.start(std::chrono::milliseconds(kBridgeOpenMs));
    socket->open(QNetworkRequest(address));
    co_await *opened;
    openTimer.stop();
    disconnect(socket, nullptr, openRaw, nullptr);
    if (!self || _disposed) {
        // The link is going: nothing is left to close the socket later.
        socket->abort();
        delete socket;
        co_return;
    }
    if (!_relayEnabled || b.epoch != epoch) {
        releaseSocket(socket);
        co_return;
    }
    if (const std::optional<QString> failed = opened->failure();
        failed || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        const QString reason = failed.value_or(QString());
        throw UserError(reason.isEmpty() ? QStringLiteral("Канал связи не открыт")
                                         : QStringLiteral("Канал связи не открыт: ") + reason);
    }

    b.socket = socket;
    b.lastMessage.reset();
    b.protocolPing = clock().createTimer();
    connect(b.protocolPing.get(), &Timer::timeout, socket, [socket] { socket->ping(); });
    b.protocolPing->start(kBridgeDutyMs, true);
    const auto waiter = std::make_shared<BridgeReadyWaiter>();
    b.waiter = waiter;
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, epoch](const QString &text) { _bridgeMessage(epoch, text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, epoch](const QByteArray &) { _bridgeMessage(epoch, QString()); });
    connect(socket, &QWebSocket::disconnected, this, [this, epoch] { _bridgeLost(epoch, false); });
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, epoch] { _bridgeLost(epoch, false); });

    Json first = Json::object();
    first["token"] = _token.value_or(QString()).toStdString();
    _send(first);

    std::unique_ptr<Timer> readyTimer = clock().createTimer();
    BridgeReadyWaiter *raw = waiter.get();
    connect(readyTimer.get(), &Timer::timeout, raw,
            [raw] { raw->fail(QStringLiteral("Сервер не подтвердил подключение вовремя")); });
    readyTimer->start(kBridgeReadyMs, false);
    co_await *waiter;
    readyTimer->stop();
    if (!self)
        throw UserError(kServerClosed);
    if (const std::optional<QString> failed = waiter->failure()) {
        if (b.epoch == epoch)
            _closeTransport();
        throw UserError(*failed);
    }
    if (b.epoch != epoch || !_bridgeReady)
        co_return;

    // Incoming files, dictations and the editor-history tick start here
    // once their subsystems join the link.
    b.dutyTimer = clock().createTimer();
    connect(b.dutyTimer.get(), &Timer::timeout, this, [this] {
        Json ping = Json::object();
        ping["type"] = "ping";
        _send(ping);
        publish();
    });
    b.dutyTimer->start(kBridgeDutyMs, true);
    _startVscodeTicks();
    b.dictationsTimer = clock().createTimer();
    connect(b.dictationsTimer.get(), &Timer::timeout, this, [this] { runDetached(receiveDictations()); });
    b.dictationsTimer->start(kReceiveDictationsMs, true);
    b.filesTimer = clock().createTimer();
    connect(b.filesTimer.get(), &Timer::timeout, this, [this] { runDetached(receiveFiles()); });
    b.filesTimer->start(kReceiveFilesMs, true);
    runDetached(receiveDictations());
    runDetached(receiveFiles());
}

void NetworkLink::_bridgeMessage(qint64 epoch, const QString &text)
{
    Bridge &b = bridge();
    if (b.epoch != epoch || _disposed)
        return;
    b.lastMessage = clock().monotonicMillis();
    const std::optional<Json> read = readBridgeMessage(text);
    if (!read) {
        _bridgeLost(epoch, true);
        return;
    }
    const Json &message = *read;
    switch (bridgeMessageKind(message)) {
    case BridgeMessageKind::Ready:
        _bridgeReady = true;
        _connectionStatus = QStringLiteral("Пульт подключён");
        if (b.waiter)
            b.waiter->complete();
        publish();
        notifyListeners();
        break;
    case BridgeMessageKind::Challenge: {
        const Json context = message.contains("context") ? message["context"] : Json();
        runDetached(_answerChallenge(epoch, context));
        break;
    }
    case BridgeMessageKind::SecureEvent:
        runDetached(_secureEvent(message));
        break;
    case BridgeMessageKind::ResourceCommand: {
        QPointer<NetworkLink> self(this);
        runDetached(resourceService().receive(message, [self](const Json &reply) {
            if (self && !self->_disposed)
                self->_send(reply);
        }));
        break;
    }
    case BridgeMessageKind::Ignored:
        break;
    }
}

void NetworkLink::_bridgeLost(qint64 epoch, bool malformed)
{
    Bridge &b = bridge();
    if (b.epoch != epoch || _disposed)
        return;
    std::optional<int> code;
    if (!malformed && b.socket) {
        const int received = int(b.socket->closeCode());
        if (received != int(QWebSocketProtocol::CloseCodeAbnormalDisconnection))
            code = received;
    }
    _closeTransport();
    if (code == kAccessOff) {
        _accessStopped = true;
        _connectionStatus = QStringLiteral("Доступ отключён — проверьте вход и доверие");
    } else {
        _connectionStatus = code == kChannelBusy
                                ? QStringLiteral("Прежний канал ещё занят. Ждём и подключаемся автоматически…")
                                : QStringLiteral("Связь потеряна. Переподключаемся автоматически…");
        b.nextAttempt = clock().monotonicMillis() + kBridgeRetryMs;
    }
    const QString retry = _accessStopped ? QStringLiteral("false")
                                         : (_relayEnabled ? QStringLiteral("true") : QStringLiteral("false"));
    qDebug().noquote() << QStringLiteral("Сеть устройств: канал закрыт, code=")
                              + (code ? QString::number(*code) : QStringLiteral("null"))
                              + QStringLiteral(", epoch=") + QString::number(epoch) + QStringLiteral(", повтор=")
                              + retry + QStringLiteral(", time=") + clock().isoUtcMillis();
    notifyListeners();
}

QCoro::Task<> NetworkLink::_answerChallenge(qint64 epoch, Json context)
{
    QPointer<NetworkLink> self(this);
    try {
        deviceVault();
        const std::shared_ptr<DeviceVault> vault = _vault;
        BridgeChallengeLink link;
        link.identity = [self] {
            BridgeChallengeIdentity identity;
            if (self) {
                identity.serverBase = self->_base.toString();
                identity.deviceId = self->_deviceId.value_or(QString());
                identity.networkId = self->_networkId.value_or(QString());
                identity.bearerToken = self->_token;
            }
            return identity;
        };
        link.connectionCurrent = [self, epoch] { return self && !self->_disposed && self->bridgeEpoch() == epoch; };
        QCoro::Task<std::optional<Json>> answering = answerRememberedChallenge(context, vault, link, clock());
        const std::optional<Json> answer = co_await std::move(answering);
        if (!self || !answer || _disposed || bridgeEpoch() != epoch)
            co_return;
        _send(*answer);
    } catch (...) {
        if (self && !_disposed && bridgeEpoch() == epoch)
            _closeTransport();
    }
}

void NetworkLink::_closeTransport()
{
    Bridge &b = bridge();
    ++b.epoch;
    _bridgeReady = false;
    dropTimer(b.dutyTimer);
    dropTimer(b.protocolPing);
    dropTimer(b.filesTimer);
    dropTimer(b.dictationsTimer);
    QPointer<QWebSocket> socket = b.socket;
    b.socket = nullptr;
    // Kept until the next attempt: the wait it ends may still be waiting for
    // the loop when the link goes away.
    const std::shared_ptr<BridgeReadyWaiter> waiter = b.waiter;
    if (socket) {
        disconnect(socket, nullptr, this, nullptr);
        releaseSocket(socket);
    }
    // Disposing: the attempt that waits ends before the link does.
    if (waiter && _disposed)
        waiter->abandon(kServerClosed);
    else if (waiter)
        waiter->fail(kServerClosed);
}

void NetworkLink::_send(const Json &message)
{
    Bridge &b = bridge();
    if (!b.socket)
        return;
    try {
        const std::string text = message.dump();
        if (b.socket->state() != QAbstractSocket::ConnectedState)
            throw UserError(kServerClosed);
        const QString frame = QString::fromUtf8(text.data(), qsizetype(text.size()));
        if (b.socket->sendTextMessage(frame) <= 0)
            throw UserError(kServerClosed);
    } catch (const std::exception &) {
        _closeTransport();
        _connectionStatus = QStringLiteral("Канал закрыт. Переподключаемся…");
    }
}

void NetworkLink::_changed()
{
    if (_disposed)
        return;
    Bridge &b = bridge();
    dropTimer(b.changeTimer);
    b.changeTimer = clock().createTimer();
    connect(b.changeTimer.get(), &Timer::timeout, this, [this] {
        dropTimer(bridge().changeTimer);
        publish();
        notifyListeners();
    });
    b.changeTimer->start(kChangeDebounceMs, false);
}

void NetworkLink::_cancelChanged()
{
    if (_bridge)
        dropTimer(_bridge->changeTimer);
}

} // namespace quillon
