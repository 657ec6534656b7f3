#include "test_support.h"

#include "endpoint_client.h"

#include "await_task.h"

#include "quillon/async.h"
#include "quillon/clock.h"
#include "quillon/service_connections/tool_endpoint.h"

#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

using quillon::Json;
using quillon::ServiceToolEndpoint;
using zelvora::test::Client;
using zelvora::test::portOf;

namespace {

const std::string kLease(64, 'a');

QByteArray callLine(const std::string &lease, bool hold = false)
{
    Json call = Json::object();
    call["version"] = 1;
    call["lease"] = lease;
    call["hold"] = hold;
    return QByteArray::fromStdString(call.dump()) + '\n';
}

Json success(const Json &result) { return Json{{"ok", true}, {"result", result}}; }

} // namespace

// Another local program holding the endpoint's few places open must not
// cost the tool program its call.
class ToolEndpointPlacesTest : public QObject {
    Q_OBJECT

    quillon::TestClock _clock;
    QTimer _gate; // held calls resume on its timeout
    int _calls = 0;

    quillon::ServiceToolDispatch dispatch()
    {
        return [this](Json call) -> QCoro::Task<Json> {
            ++_calls;
            if (call.value("hold", false)) {
                quillon::SignalWait opened(&_gate, &QTimer::timeout);
                co_await opened;
            }
            co_return Json{{"lease", call["lease"]}};
        };
    }
    static quillon::ServiceToolLeaseCheck leaseCheck()
    {
        return [](const Json &call) { return call.value("lease", std::string()) == kLease; };
    }

private Q_SLOTS:
    void init()
    {
        _calls = 0;
        _gate.setSingleShot(true);
    }

    // Holders that send nothing, or one byte each, fill every place; a tool
    // program that connects after them and writes seconds later is served,
    // and the oldest holder gave its place up.
    void holdersGiveWayToACall_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("no holders") << 0 << QByteArray();
        QTest::newRow("idle") << quillon::kServiceConnections << QByteArray();
        QTest::newRow("one byte each") << quillon::kServiceConnections << QByteArray("{");
    }
    void holdersGiveWayToACall()
    {
        QFETCH(int, count);
        QFETCH(QByteArray, sent);
        ServiceToolEndpoint endpoint(dispatch(), leaseCheck(), _clock);
        const quint16 port = portOf(zelvora::test::awaitTask(endpoint.start()));
        std::vector<std::unique_ptr<Client>> holders;
        for (int i = 0; i < count; ++i) {
            holders.push_back(std::make_unique<Client>(port));
            QVERIFY(holders.back()->connected());
            if (!sent.isEmpty())
                holders.back()->send(sent);
            QTRY_COMPARE(endpoint.openConnections(), i + 1);
        }
        Client caller(port);
        QVERIFY(caller.connected());
        if (count > 0)
            QVERIFY(holders[0]->endedSilently());
        QTRY_COMPARE(endpoint.openConnections(), std::max(count, 1));
        // Descheduled between connect and write for most of the read bound.
        _clock.advance(quillon::kServiceReadMs - 1);
        caller.send(callLine(kLease));
        QCOMPARE(QString::fromStdString(caller.reply().dump()),
                 QString::fromStdString(success(Json{{"lease", kLease}}).dump()));
        QCOMPARE(_calls, 1);
        for (std::size_t i = 1; i < holders.size(); ++i)
            QVERIFY(holders[i]->received().isEmpty());
    }

    // A call with the current lease keeps its place while it runs; one
    // without it, even whole, gives its place to a newcomer.
    void onlyALeaseKeepsAPlace_data()
    {
        QTest::addColumn<bool>("lastLeaseValid");
        QTest::newRow("all leases valid") << true;
        QTest::newRow("the last lease wrong") << false;
    }
    void onlyALeaseKeepsAPlace()
    {
        QFETCH(bool, lastLeaseValid);
        ServiceToolEndpoint endpoint(dispatch(), leaseCheck(), _clock);
        const quint16 port = portOf(zelvora::test::awaitTask(endpoint.start()));
        std::vector<std::unique_ptr<Client>> running;
        for (int i = 0; i < quillon::kServiceConnections; ++i) {
            running.push_back(std::make_unique<Client>(port));
            QVERIFY(running.back()->connected());
            const bool valid = lastLeaseValid || i + 1 < quillon::kServiceConnections;
            running.back()->send(callLine(valid ? kLease : std::string(64, 'b'), true));
            QTRY_COMPARE(_calls, i + 1);
        }
        Client newcomer(port);
        QVERIFY(newcomer.connected());
        newcomer.send(callLine(kLease));
        if (lastLeaseValid) {
            QVERIFY(newcomer.endedSilently());
            QCOMPARE(_calls, quillon::kServiceConnections);
        } else {
            QVERIFY(running.back()->endedSilently());
            QCOMPARE(QString::fromStdString(newcomer.reply().dump()),
                     QString::fromStdString(success(Json{{"lease", kLease}}).dump()));
            running.pop_back();
        }
        _gate.start(0);
        for (const std::unique_ptr<Client> &call : running)
            QCOMPARE(QString::fromStdString(call->reply().dump()),
                     QString::fromStdString(success(Json{{"lease", kLease}}).dump()));
        QTRY_COMPARE(endpoint.openConnections(), 0);
    }
};

ZELVORA_TEST(ToolEndpointPlacesTest)
#include "tool_endpoint_places_test.moc"
