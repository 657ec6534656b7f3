#include "test_support.h"

#include "endpoint_client.h"

#include "await_task.h"

#include "quillon/async.h"
#include "quillon/clock.h"
#include "quillon/errors.h"
#include "quillon/service_connections/tool_endpoint.h"
#include "quillon/strict_json.h"

#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <thread>

using quillon::Json;
using quillon::ServiceToolEndpoint;
using zelvora::test::Client;
using zelvora::test::failure;
using zelvora::test::kUnknown;
using zelvora::test::portOf;

namespace {

// Timers that fire only when told, with no turn of the loop before: the
// bound seen by a loop that comes to it before the socket.
class HeldClock final : public quillon::Clock {
public:
    class HeldTimer final : public quillon::Timer {
    public:
        void start(qint64, bool) override { active = true; }
        void stop() override { active = false; }
        bool isActive() const override { return active; }
        bool active = false;
    };
    qint64 wallMillis() const override { return 0; }
    qint64 monotonicMillis() const override { return 0; }
    std::unique_ptr<quillon::Timer> createTimer() override
    {
        auto timer = std::make_unique<HeldTimer>();
        _timers.emplace_back(timer.get());
        return timer;
    }
    void fire()
    {
        for (const QPointer<HeldTimer> &timer : std::vector(_timers)) {
            if (timer && timer->active) {
                timer->active = false;
                Q_EMIT timer->timeout();
            }
        }
    }

private:
    std::vector<QPointer<HeldTimer>> _timers;
};

QByteArray paddedLine(qsizetype total)
{
    // {"p":"xxx"} followed by a line feed, `total` bytes in all.
    return "{\"p\":\"" + QByteArray(total - 9, 'x') + "\"}\n";
}

} // namespace

class ToolEndpointTest : public QObject {
    Q_OBJECT

private:
    quillon::TestClock _clock;
    std::vector<Json> _calls;
    Json _result = Json::object();
    std::exception_ptr _failure;
    QTimer _gate; // a hanging dispatch resumes on its timeout
    bool _hang = false;

    quillon::ServiceToolDispatch dispatch()
    {
        return [this](Json call) -> QCoro::Task<Json> {
            _calls.push_back(call);
            if (_hang) {
                quillon::SignalWait opened(&_gate, &QTimer::timeout);
                co_await opened;
            }
            if (_failure)
                std::rethrow_exception(_failure);
            co_return _result;
        };
    }

private Q_SLOTS:
    void init()
    {
        _calls.clear();
        _result = Json::object();
        _failure = nullptr;
        _hang = false;
        _gate.setSingleShot(true);
    }

    void oneCallOneReply()
    {
        ServiceToolEndpoint endpoint(dispatch(), _clock);
        const QString address = zelvora::test::awaitTask(endpoint.start());
        QVERIFY(address.startsWith(QStringLiteral("tcp:127.0.0.1:")));
        QCOMPARE(zelvora::test::awaitTask(endpoint.start()), address);
        _result = Json{{"rows", Json::array({"Письмо"})}};
        Client client(portOf(address));
        QVERIFY(client.connected());
        // Sent in two chunks, joined.
        client.send("{\"version\":1,");
        QTest::qWait(20);
        client.send("\"lease\":\"x\"}\n");
        QCOMPARE(QString::fromStdString(client.reply().dump()),
                 QString::fromStdString(Json{{"ok", true}, {"result", _result}}.dump()));
        QCOMPARE(_calls.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(_calls[0].dump()), QStringLiteral(R"({"version":1,"lease":"x"})"));
        QCOMPARE(endpoint.openConnections(), 0);
    }

    void refusedRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one byte too many") << paddedLine(102'401) << QStringLiteral("Слишком большой вызов сервиса");
        QTest::newRow("two lines") << QByteArray("{}\n{}\n") << QStringLiteral("Допустим один вызов");
        QTest::newRow("an array") << QByteArray("[1]\n") << QStringLiteral("Некорректный вызов");
        QTest::newRow("bad json") << QByteArray("{\"a\":\n") << QStringLiteral("Некорректный формат данных");
        QTest::newRow("bad utf-8") << QByteArray("{\"a\":\"\xff\"}\n") << QStringLiteral("Некорректный формат данных");
    }

    void refusedRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, expected);
        ServiceToolEndpoint endpoint(dispatch(), _clock);
        Client client(portOf(zelvora::test::awaitTask(endpoint.start())));
        QVERIFY(client.connected());
        client.send(request);
        QCOMPARE(QString::fromStdString(client.reply().dump()), QString::fromStdString(failure(expected).dump()));
        QVERIFY(_calls.empty());
    }

    void fullSizeRequestIsRead()
    {
        ServiceToolEndpoint endpoint(dispatch(), _clock);
        Client client(portOf(zelvora::test::awaitTask(endpoint.start())));
        QVERIFY(client.connected());
        client.send(paddedLine(102'400));
        QVERIFY(client.reply()["ok"] == Json(true));
        QCOMPARE(_calls.size(), std::size_t(1));
    }

    void aConnectionEndingMidLineIsDropped()
    {
        ServiceToolEndpoint endpoint(dispatch(), _clock);
        auto client = std::make_unique<Client>(portOf(zelvora::test::awaitTask(endpoint.start())));
        QVERIFY(client->connected());
        client->send("{\"version\":");
        QTRY_COMPARE(endpoint.openConnections(), 1);
        client.reset();
        QTRY_COMPARE(endpoint.openConnections(), 0);
        QVERIFY(_calls.empty());
    }

    // Nothing, or a line begun but never ended: the read bound answers.
    void silentConnectionTimesOut_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("a line begun") << QByteArray("{");
    }
    void silentConnectionTimesOut()
    {
        QFETCH(QByteArray, sent);
        ServiceToolEndpoint endpoint(dispatch(), _clock);
        Client client(portOf(zelvora::test::awaitTask(endpoint.start())));
        QVERIFY(client.connected());
        QTRY_COMPARE(endpoint.openConnections(), 1);
        if (!sent.isEmpty())
            client.send(sent);
        _clock.advance(quillon::kServiceReadMs - 1);
        QTest::qWait(20);
        QVERIFY(client.received().isEmpty());
        _clock.advance(1);
        QCOMPARE(QString::fromStdString(client.reply().dump()), QString::fromStdString(failure(kUnknown).dump()));
        QCOMPARE(endpoint.openConnections(), 0);
    }

    // The line was in before the bound, but the loop comes to the bound
    // first (a loaded machine): it is answered as on an idle one.
    void theBoundReadsWhatHasArrived_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("answered");
        QTest::newRow("whole line") << QByteArray("{\"version\":1}\n") << true;
        QTest::newRow("half a line") << QByteArray("{\"version\":") << false;
    }
    void theBoundReadsWhatHasArrived()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, answered);
        const Json result = Json{{"rows", Json::array()}};
        _result = result;
        HeldClock clock;
        ServiceToolEndpoint endpoint(dispatch(), clock);
        Client client(portOf(zelvora::test::awaitTask(endpoint.start())));
        QVERIFY(client.connected());
        QTRY_COMPARE(endpoint.openConnections(), 1);
        client.send(sent);
        // No turn of the loop: the bytes wait in the endpoint's socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clock.fire();
        const Json expected = answered ? Json{{"ok", true}, {"result", result}} : failure(kUnknown);
        QCOMPARE(QString::fromStdString(client.reply().dump()), QString::fromStdString(expected.dump()));
        QCOMPARE(_calls.size(), std::size_t(answered ? 1 : 0));
    }

    void dispatchFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("format error keeps its text") << 0 << QStringLiteral("Нет текущего допуска к сервисам. Старое поручение остановлено");
        QTest::newRow("other failure") << 1 << kUnknown;
        QTest::newRow("time-out") << 2 << kUnknown;
        QTest::newRow("reply too large") << 3 << QStringLiteral("Ответ слишком большой; уменьшите размер страницы");
    }

    void dispatchFailures()
    {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        if (kind == 0)
            _failure = std::make_exception_ptr(quillon::FormatError(expected, expected));
        else if (kind == 1)
            _failure = std::make_exception_ptr(quillon::UserError(QStringLiteral("Связь с Codex закрылась (1)")));
        else if (kind == 2)
            _hang = true;
        else
            _result = Json{{"text", std::string(131'072, 'x')}};
        ServiceToolEndpoint endpoint(dispatch(), _clock);
        Client client(portOf(zelvora::test::awaitTask(endpoint.start())));
        QVERIFY(client.connected());
        client.send("{}\n");
        if (kind == 2) {
            QTRY_COMPARE(_calls.size(), std::size_t(1));
            _clock.advance(quillon::kServiceDispatchMs);
        }
        QCOMPARE(QString::fromStdString(client.reply().dump()), QString::fromStdString(failure(expected).dump()));
        if (kind == 2) {
            // The late result finds no connection to answer.
            _gate.start(0);
            QTest::qWait(20);
            QCOMPARE(endpoint.openConnections(), 0);
        }
    }

    // Four calls running hold every place: a fifth connection is closed without a reply.
    void fifthConnectionIsCut()
    {
        _hang = true;
        ServiceToolEndpoint endpoint(dispatch(), _clock);
        const quint16 port = portOf(zelvora::test::awaitTask(endpoint.start()));
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            QVERIFY(clients.back()->connected());
            clients.back()->send("{}\n");
            QTRY_COMPARE(_calls.size(), std::size_t(i + 1));
        }
        QCOMPARE(endpoint.openConnections(), 4);
        Client fifth(port);
        fifth.connected();
        fifth.send("{}\n");
        QVERIFY(fifth.endedSilently());
        QCOMPARE(_calls.size(), std::size_t(4));
        QCOMPARE(endpoint.openConnections(), 4);
        _hang = false;
        _gate.start(0);
        for (const std::unique_ptr<Client> &client : clients)
            QVERIFY(client->reply()["ok"] == Json(true));
    }

    void closeCutsOpenConnections()
    {
        _hang = true;
        ServiceToolEndpoint endpoint(dispatch(), _clock);
        Client client(portOf(zelvora::test::awaitTask(endpoint.start())));
        QVERIFY(client.connected());
        client.send("{}\n");
        QTRY_COMPARE(_calls.size(), std::size_t(1));
        zelvora::test::awaitTask(endpoint.close());
        QVERIFY(client.endedSilently());
        QString refusal;
        try {
            zelvora::test::awaitTask(endpoint.start());
        } catch (const quillon::UserError &e) {
            refusal = e.text();
        }
        QCOMPARE(refusal, QStringLiteral("Инструменты сервисов закрыты"));
        _gate.start(0);
        QTest::qWait(20);
    }

    void nonces()
    {
        static const quillon::TextPattern hex(QStringLiteral("[0-9a-f]{64}"));
        const QString first = quillon::serviceToolNonce();
        QVERIFY(hex.matches(first));
        QVERIFY(hex.matches(quillon::serviceToolNonce()));
        QVERIFY(first != quillon::serviceToolNonce());
    }
};

ZELVORA_TEST(ToolEndpointTest)
#include "tool_endpoint_test.moc"
