// The memory mirror over the owner runtime stand-in and the relay stand-in's
// memory store: 1,000 own events to upload and 10,000 store events to read
// and apply (9,000 of another device, then the 1,000 just uploaded, so the
// log ends at the 10,000 events a mirror takes), against the same packets
// parsed and checked without the mirror.
//
//   bench_network_memory_mirror [another device's events] [own events]
//
// "pass": the mirror's syncs from the first until every own event is up and
// the store is read and applied to its end (a sync reads a few pages each
// way, so the whole exchange takes many); its
// wall time, and this process's CPU time, which leaves out the stand-ins'
// own work (the owner runtime applying, the relay storing). "bare": the
// same packets in this process, parsed as the store's pages and the outbox
// give them and checked as the mirror and the owner runtime check them (shape,
// order, the event's header, the signature's digest). "bare client": a
// plain client over a second pair of the same stand-ins in the same state,
// making the same owner round trips (one line each way) and the same HTTP
// requests, each reply parsed, and nothing else. "stall": the loop thread's
// CPU in the longest turn of the event loop while the pass ran (a turn waits
// without CPU, then handles what came); no timer of the benchmark's own runs
// meanwhile, as one would wake the loop hundreds of times a second and charge
// the pass for it.

#include "bench_rig.h"

#include "../../tests/network/link_rig.h"
#include "owner_runtime_stand_in.h"

#include "crypto.h"
#include "encrypted_memory_mirror.h"
#include "local_owner_signer.h"
#include "owner_transport.h"
#include "strict_json.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>

#include <ctime>

using namespace zelvora::bench;
using quillon::Json;

namespace {

constexpr char kToken[] = "token-memory-0123456789abcdef";

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

class TransportChannel final : public quillon::NativeOwnerChannel {
public:
    explicit TransportChannel(std::shared_ptr<quillon::ProcessOwnerTransport> transport) : _transport(std::move(transport)) {}
    QCoro::Task<Json> sessionCall(Json request) override
    {
        const std::shared_ptr<quillon::ProcessOwnerTransport> transport = _transport;
        co_return co_await transport->call(std::move(request));
    }
    const std::shared_ptr<quillon::ProcessOwnerTransport> &transport() const { return _transport; }

private:
    std::shared_ptr<quillon::ProcessOwnerTransport> _transport;
};

std::string agent() { return "agent-" + quillon::resourceHash(QByteArrayLiteral("net-1")).left(24).toStdString(); }

// A packet as the owner runtime stand-in signs it.
Json packet(const std::string &author, const std::string &eventId)
{
    Json event{{"header", {{"network", "net-1"}, {"agent", agent()}, {"author", author}, {"event_id", eventId}, {"conversation", "conv-1"}}},
               {"payload", {{"kind", "fact"}, {"text", "Событие " + eventId + ": владелец предпочитает короткие ответы по утрам"}}}};
    const std::string body = quillon::toBase64(QByteArray::fromStdString(event.dump())).toStdString();
    return Json{{"body", body}, {"signature", "standin-" + quillon::resourceHash(QByteArray::fromStdString(body)).toStdString()}};
}

// What the mirror and the owner runtime check of one packet; false when any fails.
bool checked(const Json &value, const char *author)
{
    if (!quillon::isMemoryPacket(value))
        return false;
    const std::string &body = value["body"].get_ref<const std::string &>();
    if (value["signature"] != "standin-" + quillon::resourceHash(QByteArray::fromStdString(body)).toStdString())
        return false;
    const QByteArray text = quillon::fromBase64(QByteArrayView(body.data(), qsizetype(body.size())));
    const Json event = quillon::parseStrictJson(std::string_view(text.constData(), std::size_t(text.size())), 1 << 20);
    const Json header = event.value("header", Json());
    return header.is_object() && header.value("network", Json()) == "net-1" && header.value("agent", Json()) == agent()
           && (!author || header.value("author", Json()) == author);
}

// The loop thread's CPU in the loop's longest turn.
struct Turns {
    double longestCpu = 0;
};

// The task run to its end by turning the loop with no timer but its limit,
// each turn timed.
void runTimed(QCoro::Task<> task, Turns &turns)
{
    bool done = false;
    std::exception_ptr failure;
    auto runner = [](QCoro::Task<> t, std::exception_ptr *f, bool *d) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            *f = std::current_exception();
        }
        *d = true;
    }(std::move(task), &failure, &done);
    bool late = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&late] { late = true; });
    limit.start(600'000);
    while (!done && !late) {
        const double before = threadCpuMs();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        turns.longestCpu = std::max(turns.longestCpu, threadCpuMs() - before);
    }
    if (failure)
        std::rethrow_exception(failure);
    if (!done) {
        std::fprintf(stderr, "a sync did not finish in time\n");
        std::exit(2);
    }
}

// Named on their own, so a profiler can count them alone (valgrind --tool=callgrind
// --collect-atstart=no --toggle-collect='*runPass*' --toggle-collect='*bareCheck*').
[[gnu::noinline]] bool runPass(quillon::EncryptedMemoryMirror &mirror, const QElapsedTimer &wall, std::vector<double> &syncs,
                               qint64 own, qint64 stored, Turns &turns)
{
    qint64 before = -1, beforeCursor = -1;
    // Until every own event is up and the store is read to its end; the
    // outbox's later entries are the applied events, which a sync only skips.
    while ((mirror.outboxOffset() < own || mirror.nextCursor() < stored)
           && (mirror.outboxOffset() != before || mirror.nextCursor() != beforeCursor)) {
        before = mirror.outboxOffset();
        beforeCursor = mirror.nextCursor();
        const qint64 start = wall.nsecsElapsed();
        runTimed(mirror.sync(), turns);
        syncs.push_back(msSince(wall, start));
        if (mirror.lastFailure()) {
            std::fprintf(stderr, "the pass failed: %s\n", qPrintable(*mirror.lastFailure()));
            return false;
        }
    }
    return true;
}

[[gnu::noinline]] std::size_t bareCheck(const std::vector<std::string> &outbox, const std::vector<std::string> &pages)
{
    std::size_t good = 0;
    for (const std::string &text : outbox) {
        const Json page = quillon::parseStrictJson(text, std::size_t(quillon::kMemoryReplyMaxBytes));
        for (const Json &item : page["items"])
            good += checked(item, "dev-1");
    }
    for (const std::string &text : pages) {
        const Json page = quillon::parseStrictJson(text, std::size_t(quillon::kMemoryReplyMaxBytes));
        qint64 previous = 0;
        for (const Json &record : page["items"]) {
            const qint64 at = record["cursor"].get<qint64>();
            good += at > previous && checked(record["packet"], nullptr);
            previous = at;
        }
    }
    return good;
}

// The owner runtime's lines and the relay's HTTP, one request at a time.
class BareClient {
public:
    BareClient(const QString &program, const QString &profile, const QUrl &base) : _base(base)
    {
        _owner.start(program, {QStringLiteral("--directory"), profile});
        if (!_owner.waitForStarted())
            qFatal("the owner runtime did not start");
    }
    ~BareClient()
    {
        _owner.closeWriteChannel();
        _owner.waitForFinished();
    }

    Json ask(const Json &request)
    {
        const std::string line = request.dump() + "\n";
        _owner.write(line.data(), qint64(line.size()));
        for (;;) {
            const qsizetype end = _buffer.indexOf('\n');
            if (end >= 0) {
                Json reply = quillon::parseStrictJson(std::string_view(_buffer.constData(), std::size_t(end)), 1 << 24);
                _buffer.remove(0, end + 1);
                return reply;
            }
            if (!_owner.waitForReadyRead(30'000))
                qFatal("the owner runtime did not answer");
            _buffer += _owner.readAllStandardOutput();
        }
    }

    Json http(const QString &path, const std::optional<Json> &body)
    {
        QNetworkRequest request(_base.resolved(QUrl(path)));
        request.setRawHeader("Authorization", QByteArray("Bearer ") + kToken);
        QNetworkReply *reply;
        if (body) {
            request.setRawHeader("Content-Type", "application/json; charset=utf-8");
            reply = _client.post(request, QByteArray::fromStdString(body->dump()));
        } else {
            reply = _client.get(request);
        }
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const QByteArray bytes = reply->readAll();
        const bool ok = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        reply->deleteLater();
        if (!ok)
            qFatal("the relay refused a request of the bare client");
        return quillon::parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                        std::size_t(quillon::kMemoryReplyMaxBytes));
    }

private:
    QProcess _owner;
    QByteArray _buffer;
    QUrl _base;
    QNetworkAccessManager _client;
};

// The mirror's syncs, their requests and nothing of their checks; the
// number of packets applied and uploaded.
[[gnu::noinline]] std::pair<qint64, qint64> bareClientPass(BareClient &client, qint64 own, qint64 stored)
{
    using Mirror = quillon::EncryptedMemoryMirror;
    qint64 offset = 0, cursor = 0, posted = 0, applied = 0;
    qint64 before = -1, beforeCursor = -1;
    while ((offset < own || cursor < stored) && (offset != before || cursor != beforeCursor)) {
        before = offset;
        beforeCursor = cursor;
        client.ask(Json{{"op", "status"}});
        client.ask(Json{{"op", "memory.status"}, {"network", "net-1"}});
        for (int page = 0; page < Mirror::kPagesPerDirection; ++page) {
            const Json reply = client.ask(Json{{"op", "memory.outbox"}, {"network", "net-1"}, {"offset", offset}});
            for (const Json &item : reply["items"]) {
                const std::string &body = item["body"].get_ref<const std::string &>();
                const QByteArray text = quillon::fromBase64(QByteArrayView(body.data(), qsizetype(body.size())));
                if (quillon::parseStrictJson(std::string_view(text.constData(), std::size_t(text.size())), 1 << 20)["header"]["author"]
                    != "dev-1")
                    continue;
                client.http(QString::fromLatin1(quillon::kMemoryEventsPath), item);
                ++posted;
            }
            offset = reply["next_offset"].get<qint64>();
            if (reply["done"] == true)
                break;
        }
        for (int page = 0; page < Mirror::kPagesPerDirection; ++page) {
            const Json reply = client.http(QLatin1String(quillon::kMemoryEventsPath) + QStringLiteral("?network=net-1&after=")
                                               + QString::number(cursor),
                                           std::nullopt);
            if (reply["items"].empty())
                break;
            for (const Json &record : reply["items"]) {
                client.ask(Json{{"op", "memory.apply"}, {"network", "net-1"}, {"signed", record["packet"]}});
                ++applied;
            }
            cursor = reply["next_cursor"].get<qint64>();
        }
        client.ask(Json{{"op", "memory.status"}, {"network", "net-1"}});
    }
    return {posted, applied};
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int incoming = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9'000;
    const int own = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1'000;

    zelvora::test::TempHome home;
    quillon::TestClock clock;
    zelvora::test::RelayStandIn relay;
    zelvora::test::OwnerRuntimeStandIn owner(home.file(QStringLiteral("owner")));
    owner.setScenario(Json{{"status", {{"device", "dev-1"}, {"networks", Json::array({"net-1"})}}}, {"memory_unsaved", true}});
    QDir().mkpath(owner.profile());

    // The store holds the other device's events.
    Json records = Json::array();
    for (int i = 0; i < incoming; ++i)
        records.push_back(Json{{"cursor", i + 1}, {"packet", packet("dev-2", "remote-" + std::to_string(i))}});
    Json state = Json::object();
    state["devices_by_token"][kToken] = zelvora::test::meReply();
    state["memory"]["net-1"] = records;
    relay.setState(state);
    relay.setRoutes(Json::array({Json{{"method", "GET"}, {"path", quillon::kMemoryEventsPath}, {"action", "memory_events"}},
                                 Json{{"method", "POST"}, {"path", quillon::kMemoryEventsPath}, {"action", "memory_events"}}}));

    // The bare client's own pair of stand-ins, in the same state.
    zelvora::test::RelayStandIn bareRelay;
    bareRelay.setState(state);
    bareRelay.setRoutes(Json::array({Json{{"method", "GET"}, {"path", quillon::kMemoryEventsPath}, {"action", "memory_events"}},
                                     Json{{"method", "POST"}, {"path", quillon::kMemoryEventsPath}, {"action", "memory_events"}}}));
    const QString bareProfile = home.file(QStringLiteral("owner-bare"));
    QDir().mkpath(bareProfile);
    auto bareClient = std::make_unique<BareClient>(owner.program(), bareProfile, bareRelay.base());
    for (int i = 0; i < own; ++i)
        bareClient->ask(Json{{"op", "memory.append"}, {"network", "net-1"}, {"conversation", "conv-1"}, {"event_id", "own-" + std::to_string(i)},
                             {"memory_payload", {{"kind", "fact"}, {"text", "Заметка " + std::to_string(i)}}}});

    auto channel = std::make_shared<TransportChannel>(
        runToEnd(quillon::ProcessOwnerTransport::open(owner.program(), owner.digest(), owner.profile(), std::nullopt, clock)));
    // This device's own events, waiting in the runtime's outbox.
    std::vector<std::string> outbox; // the outbox's packets as the mirror reads them
    for (int i = 0; i < own; ++i) {
        const Json reply = runToEnd(channel->sessionCall(Json{{"op", "memory.append"}, {"network", "net-1"}, {"conversation", "conv-1"},
                                                              {"event_id", "own-" + std::to_string(i)},
                                                              {"memory_payload", {{"kind", "fact"}, {"text", "Заметка " + std::to_string(i)}}}}));
        if (reply.value("appended", false) != true) {
            std::fprintf(stderr, "the runtime took no event: %s\n", reply.dump().c_str());
            return 2;
        }
    }
    for (int offset = 0; offset < own; offset += 6)
        outbox.push_back(runToEnd(channel->sessionCall(Json{{"op", "memory.outbox"}, {"network", "net-1"}, {"offset", offset}})).dump());

    const quillon::MemoryMirrorSession session{relay.base().toString() + QStringLiteral("|net-1|dev-1"), QStringLiteral("net-1"),
                                               QStringLiteral("dev-1"), QString::fromLatin1(kToken), relay.base()};
    auto mirror = std::make_shared<quillon::EncryptedMemoryMirror>(
        channel, [session] { return std::optional(session); }, [] { return true; }, [] {}, clock);

    Turns turns;

    std::vector<double> syncs;
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = cpuMs();
    const double threadStart = threadCpuMs();
    if (!runPass(*mirror, wall, syncs, own, incoming + own, turns))
        return 2;
    const double passCpu = cpuMs() - cpuStart;
    const double passThread = threadCpuMs() - threadStart;
    const double passWall = double(wall.nsecsElapsed()) / 1e6;
    const qint64 uploaded = mirror->outboxOffset();
    const qint64 cursor = mirror->nextCursor();

    QElapsedTimer bareWall;
    bareWall.start();
    const double bareStart = cpuMs();
    const auto [posted, applied] = bareClientPass(*bareClient, own, incoming + own);
    const double bareClientCpu = cpuMs() - bareStart;
    const double bareClientWall = double(bareWall.nsecsElapsed()) / 1e6;
    bareClient.reset();
    if (posted != own || applied != incoming + own) {
        std::fprintf(stderr, "the bare client uploaded %lld and applied %lld packets\n", (long long)posted, (long long)applied);
        return 2;
    }

    // The store's pages as the mirror read them: the other device's events, then this one's.
    std::vector<std::string> pages;
    const Json stored = relay.state()["memory"]["net-1"];
    for (std::size_t at = 0; at < stored.size(); at += quillon::EncryptedMemoryMirror::kStorePageItems) {
        Json items = Json::array();
        for (std::size_t i = at; i < std::min(stored.size(), at + quillon::EncryptedMemoryMirror::kStorePageItems); ++i)
            items.push_back(stored[i]);
        pages.push_back(Json{{"network", "net-1"}, {"items", items}, {"next_cursor", items.back()["cursor"]}}.dump());
    }
    // The same packets, parsed and checked in this process alone.
    std::vector<double> bare;
    for (int round = 0; round < 5; ++round) {
        const double start = cpuMs();
        const std::size_t good = bareCheck(outbox, pages);
        bare.push_back(cpuMs() - start);
        if (good != std::size_t(own + incoming + own)) {
            std::fprintf(stderr, "the bare check passed %zu packets\n", good);
            return 2;
        }
    }
    mirror->close();
    runToEnd(channel->transport()->close());

    const qint64 walk = own + incoming - uploaded;
    const qint64 perSync = qint64(quillon::EncryptedMemoryMirror::kPagesPerDirection * quillon::EncryptedMemoryMirror::kOutboxPageItems);
    std::printf("memory mirror: %d own events uploaded (outbox read to %lld), %lld store events read (%d another device's), "
                "%zu syncs; %lld applied events left in the outbox for %lld more syncs to skip, not run here\n",
                own, (long long)uploaded, (long long)cursor, incoming, syncs.size(), (long long)walk,
                (long long)((walk + perSync - 1) / perSync));
    printHeader();
    printRow("one sync, wall", syncs);
    printRow("pass, wall (stand-ins included)", {passWall});
    printRow("pass, CPU of this process", {passCpu});
    printRow("pass, CPU of the loop thread", {passThread});
    printRow("bare parse and check, CPU", bare);
    printRow("bare client, wall (stand-ins too)", {bareClientWall});
    printRow("bare client, CPU of this process", {bareClientCpu});
    std::printf("%-34s %.2f ms of the loop thread's CPU (limit 16 ms): %s\n", "longest event-loop stall", turns.longestCpu,
                turns.longestCpu <= 16.0 ? "holds" : "MISSED");
    const double ratio = passCpu / statsOf(bare).median;
    std::printf("%-34s %.2fx (limit 3.0x): %s\n", "pass CPU / bare CPU", ratio, ratio <= 3.0 ? "holds" : "MISSED");
    std::printf("%-34s %.2fx\n", "pass wall / bare CPU", passWall / statsOf(bare).median);
    const double clientRatio = passCpu / bareClientCpu;
    std::printf("%-34s %.2fx (limit 2.0x): %s\n", "pass CPU / bare client CPU", clientRatio, clientRatio <= 2.0 ? "holds" : "MISSED");
    std::printf("%-34s %.2fx\n", "pass wall / bare client wall", passWall / bareClientWall);
    return 0;
}
