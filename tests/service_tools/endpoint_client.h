#pragma once

// A client of the service tool endpoint, as the service-tools program (or
// any other local program) connects to it.

#include "quillon/json_types.h"

#include <QHostAddress>
#include <QString>
#include <QTcpSocket>
#include <QTest>

namespace zelvora::test {

using quillon::Json;

inline const QString kUnknown = QStringLiteral("Вызов сервиса не завершён. Проверьте результат перед повтором");

inline quint16 portOf(const QString &address) { return address.section(QLatin1Char(':'), 2).toUShort(); }

// A client of the endpoint that sends its bytes and collects what comes back.
class Client {
public:
    explicit Client(quint16 port)
    {
        _socket.connectToHost(QHostAddress::LocalHost, port);
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _received += _socket.readAll(); });
        QObject::connect(&_socket, &QTcpSocket::disconnected, [this] { _ended = true; });
        QObject::connect(&_socket, &QTcpSocket::errorOccurred, [this] { _ended = true; });
    }
    bool connected() { return QTest::qWaitFor([this] { return _socket.state() == QAbstractSocket::ConnectedState; }, 5000); }
    void send(const QByteArray &bytes)
    {
        _socket.write(bytes);
        _socket.flush();
    }
    // The reply object, after the endpoint has closed the connection.
    Json reply()
    {
        if (!QTest::qWaitFor([this] { return _ended; }, 20000))
            return Json("no end");
        if (!_received.endsWith('\n') || _received.count('\n') != 1)
            return Json(_received.toStdString());
        return Json::parse(_received.toStdString());
    }
    bool endedSilently() { return QTest::qWaitFor([this] { return _ended; }, 20000) && _received.isEmpty(); }
    const QByteArray &received() const { return _received; }

private:
    QTcpSocket _socket;
    QByteArray _received;
    bool _ended = false;
};

inline Json failure(const QString &text) { return Json{{"ok", false}, {"error", text.toStdString()}}; }

} // namespace zelvora::test
