#include "marlevet_rig.h"

#include "json_metatype.h"

#include "platform/processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <memory>

using namespace marlevet_test;
using namespace std::chrono_literals;
using quillon::Json;
using quillon::Marlevet;

namespace {

const QString kStatus = QStringLiteral("/api/runtime/status");

std::optional<Json> status(const Rig &rig) { return zelvora::test::awaitTask(Marlevet::_api(rig.browser(), kStatus)); }

QString connectionFile(const Rig &rig) { return rig.browser() + QStringLiteral("/local-connection.json"); }

Json connection(const Rig &rig)
{
    const QByteArray bytes = zelvora::test::readFile(connectionFile(rig));
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// The paths of the runtime API calls the hosts received, in order.
QStringList runtimeCalls(const Rig &rig)
{
    QStringList calls;
    for (const Json &event : rig.host.events("request"))
        calls << QString::fromStdString(event["path"].get<std::string>());
    return calls;
}

Json only(const char *key, Json value)
{
    Json control = Json::object();
    control[key] = std::move(value);
    return control;
}

// Controls that apply only to the host of one kit.
Json forKit(const QString &digest, Json control)
{
    Json wrapped = Json::object();
    wrapped["by_digest"][digest.toStdString()] = std::move(control);
    return wrapped;
}

// A host of release 1 that serves the folder, then release 2 installed.
std::pair<QString, QString> runOldThenInstallNew(Rig &rig)
{
    const QString old = rig.host.layKit(1);
    zelvora::test::awaitTask(Marlevet::ensure(rig.browser()));
    const QString current = rig.host.layKit(2);
    return {old, current};
}

} // namespace

class EnsureTest : public QObject {
    Q_OBJECT
    std::unique_ptr<Rig> _shared;
    QByteArray _connection;
private slots:
    void init()
    {
        if (qstrcmp(QTest::currentTestFunction(), "aConnectionOrReplyThatFailsAnyCheckIsNoHost") != 0)
            _shared.reset();
    }
    void cleanupTestCase() { _shared.reset(); }
    void startsTheStagedHostAndThenFindsItRunning();
    void aLauncherSwappedInBeforeTheHostStartsNeverRuns();
    void callsForOneFolderShareOneSequence();
    void aConnectionOrReplyThatFailsAnyCheckIsNoHost_data();
    void aConnectionOrReplyThatFailsAnyCheckIsNoHost();
    void theProbeDecidesBeforeAnyReplacement_data();
    void theProbeDecidesBeforeAnyReplacement();
    void aRunningHostThatCannotBeReplacedIsLeftRunning_data();
    void aRunningHostThatCannotBeReplacedIsLeftRunning();
    void replacesAnIdleOlderHost();
    void theOldHostCountsAsStoppedOnlyOnceItIsGone_data();
    void theOldHostCountsAsStoppedOnlyOnceItIsGone();
    void aNewHostThatNeverComesUpGivesWayToTheOldOne();
    void aNewHostServingAnotherKitGivesWayToTheOldOne_data();
    void aNewHostServingAnotherKitGivesWayToTheOldOne();
    void withoutAKitTheServicesAreRefused();
};

void EnsureTest::startsTheStagedHostAndThenFindsItRunning()
{
    Rig rig;
    const QString digest = rig.host.layKit();
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
    const std::optional<Json> running = status(rig);
    QVERIFY(running);
    QCOMPARE(digestOf(*running), digest);
    const QString staged = rig.host.stagedParent() + QLatin1Char('/') + digest;
    QCOMPARE(Marlevet::launcherPath.value_or(QString()), staged + QStringLiteral("/marlevet"));
    // The host runs from the staged copy, detached; from that copy it first
    // protected the copies' folder, then the browser data folder.
    const auto starts = rig.host.events("start");
    QCOMPARE(starts.size(), std::size_t(1));
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(starts[0]["pid"].get<qint64>())).symLinkTarget(),
             staged + QStringLiteral("/marlevet"));
    QStringList protectedFolders;
    for (const Json &event : rig.host.events("protect"))
        protectedFolders << QString::fromStdString(event["folder"].get<std::string>());
    QCOMPARE(protectedFolders, (QStringList{rig.host.stagedParent(), rig.browser()}));
    QCOMPARE(rig.host.events("probe").size(), std::size_t(1));

    // The next call re-verifies everything and finds the host current.
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
    QCOMPARE(rig.host.events("probe").size(), std::size_t(1));
    QCOMPARE(rig.host.events("start").size(), std::size_t(1));
    QCOMPARE(rig.host.events("protect").size(), std::size_t(4));
    QCOMPARE(rig.host.runningHosts().size(), 1);
}

// Another program renamed over the staged launcher once it was opened and
// proved: the host that starts is the proved one; the other never runs.
void EnsureTest::aLauncherSwappedInBeforeTheHostStartsNeverRuns()
{
    Rig rig;
    const QString digest = rig.host.layKit();
    const QString marker = rig.home.file(QStringLiteral("swapped-launcher-ran"));
    const QString other = rig.home.file(QStringLiteral("other-launcher"));
    zelvora::test::writeFile(other, "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
    QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    int swaps = 0;
    Marlevet::startHook = [&](const QString &path, const QStringList &arguments) {
        if (arguments.value(0) != QLatin1String("--root"))
            return;
        ++swaps;
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    };
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
    QCOMPARE(swaps, 1);
    const std::optional<Json> running = status(rig);
    QVERIFY(running);
    QCOMPARE(digestOf(*running), digest);
    QVERIFY(!QFileInfo::exists(marker));
}

void EnsureTest::callsForOneFolderShareOneSequence()
{
    Rig rig;
    rig.host.layKit();
    zelvora::test::Outcome<bool> first;
    zelvora::test::Outcome<bool> second;
    zelvora::test::Outcome<bool> third;
    auto one = zelvora::test::captureVoid(Marlevet::ensure(rig.browser()), &first);
    auto two = zelvora::test::captureVoid(Marlevet::ensure(rig.browser()), &second);
    const QString working = QDir::currentPath();
    QDir::setCurrent(QFileInfo(rig.browser()).absolutePath());
    // Spelled alike once made absolute: the same folder.
    auto three = zelvora::test::captureVoid(Marlevet::ensure(QStringLiteral("browser")), &third);
    QDir::setCurrent(working);
    zelvora::test::finish(first);
    zelvora::test::finish(second);
    zelvora::test::finish(third);
    QCOMPARE(rig.host.events("probe").size(), std::size_t(1));
    QCOMPARE(rig.host.events("start").size(), std::size_t(1));
    // Once done, a call starts afresh.
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
    QCOMPARE(rig.host.events("protect").size(), std::size_t(4));
}

void EnsureTest::aConnectionOrReplyThatFailsAnyCheckIsNoHost_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("answers");
    QTest::newRow("as written") << "" << true;
    QTest::newRow("reply of 65,536 bytes") << "reply 65536" << true;
    QTest::newRow("reply of 65,537 bytes") << "reply 65537" << false;
    QTest::newRow("status 500") << "status" << false;
    QTest::newRow("slow reply") << "slow" << false;
    QTest::newRow("linked connection file") << "link" << false;
    QTest::newRow("connection file of 4096 bytes") << "size 4096" << true;
    QTest::newRow("connection file of 4097 bytes") << "size 4097" << false;
    QTest::newRow("port 0") << "port 0" << false;
    QTest::newRow("port 65536") << "port 65536" << false;
    QTest::newRow("port as text") << "port text" << false;
    QTest::newRow("token not a text") << "token" << false;
    QTest::newRow("wrong token") << "wrong token" << false;
    QTest::newRow("not JSON") << "garbage" << false;
    QTest::newRow("no connection file") << "remove" << false;
}

void EnsureTest::aConnectionOrReplyThatFailsAnyCheckIsNoHost()
{
    QFETCH(QString, change);
    QFETCH(bool, answers);
    // One host serves every row; each row puts back what it changed.
    if (!_shared) {
        _shared = std::make_unique<Rig>();
        _shared->host.layKit();
        zelvora::test::awaitTask(Marlevet::ensure(_shared->browser()));
        _connection = zelvora::test::readFile(connectionFile(*_shared));
    }
    Rig &rig = *_shared;
    const QString path = connectionFile(rig);
    QFile::remove(path);
    zelvora::test::writeFile(path, _connection);
    rig.host.setControl(Json::object());
    Marlevet::timings.apiResponse = 1s;
    Json file = connection(rig);
    if (change.startsWith(QLatin1String("reply "))) {
        rig.host.setControl(only("reply_size", change.mid(6).toInt()));
    } else if (change == QLatin1String("status")) {
        rig.host.setControl(only("reply_status", 500));
    } else if (change == QLatin1String("slow")) {
        Marlevet::timings.apiResponse = 200ms;
        rig.host.setControl(only("reply_delay", 1.0));
    } else if (change == QLatin1String("link")) {
        const QString elsewhere = rig.home.file(QStringLiteral("connection.json"));
        QFile::rename(path, elsewhere);
        QVERIFY(QFile::link(elsewhere, path));
    } else if (change.startsWith(QLatin1String("size "))) {
        QByteArray bytes = QByteArray::fromStdString(file.dump());
        bytes.append(QByteArray(change.mid(5).toInt() - bytes.size(), ' '));
        zelvora::test::writeFile(path, bytes);
    } else if (change.startsWith(QLatin1String("port "))) {
        file["port"] = change == QLatin1String("port text") ? Json(std::to_string(file["port"].get<int>()))
                                                            : Json(change.mid(5).toInt());
        zelvora::test::writeFile(path, QByteArray::fromStdString(file.dump()));
    } else if (change == QLatin1String("token")) {
        file["token"] = 7;
        zelvora::test::writeFile(path, QByteArray::fromStdString(file.dump()));
    } else if (change == QLatin1String("wrong token")) {
        file["token"] = "guessed";
        zelvora::test::writeFile(path, QByteArray::fromStdString(file.dump()));
    } else if (change == QLatin1String("garbage")) {
        zelvora::test::writeFile(path, "port=1");
    } else if (change == QLatin1String("remove")) {
        QFile::remove(path);
    }
    QCOMPARE(status(rig).has_value(), answers);
}

void EnsureTest::theProbeDecidesBeforeAnyReplacement_data()
{
    QTest::addColumn<Json>("control");
    QTest::addColumn<QString>("failure");
    Json unavailable = Json::object();
    unavailable["browser_available"] = false;
    QTest::newRow("no browser") << only("probe", unavailable)
                                << QStringLiteral("Не найден поддерживаемый Chrome или Edge для Linux");
    Json open = Json::object();
    open["isolated"] = false;
    QTest::newRow("not isolated") << only("probe", open) << QStringLiteral("Компоненты службы не согласованы");
    Json other = Json::object();
    other["runtime_digest"] = std::string(64, 'b');
    QTest::newRow("other digest") << only("probe", other) << QStringLiteral("Компоненты службы не согласованы");
    QTest::newRow("exit code 4") << only("probe_exit", 4) << QStringLiteral("Не удалось проверить компонент браузера");
    QTest::newRow("not JSON") << only("probe_output", "ready") << QStringLiteral("Некорректный формат данных");
}

void EnsureTest::theProbeDecidesBeforeAnyReplacement()
{
    QFETCH(Json, control);
    QFETCH(QString, failure);
    for (const bool oldRunning : {false, true}) {
        Rig rig;
        if (oldRunning)
            runOldThenInstallNew(rig);
        else
            rig.host.layKit();
        rig.host.setControl(control);
        QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), failure);
        QCOMPARE(rig.host.events("start").size(), std::size_t(oldRunning ? 1 : 0));
        QVERIFY(!runtimeCalls(rig).contains(QStringLiteral("/api/runtime/drain")));
    }
}

void EnsureTest::aRunningHostThatCannotBeReplacedIsLeftRunning_data()
{
    QTest::addColumn<bool>("newKit");
    QTest::addColumn<Json>("control");
    QTest::addColumn<QString>("failure");
    const QString wait = QStringLiteral("Дождитесь завершения работы сервиса");
    QTest::newRow("current host draining") << false << only("draining", true) << wait;
    QTest::newRow("older host busy") << true << only("busy", true) << wait;
    QTest::newRow("older host draining") << true << only("draining", true) << wait;
    const QString unknown = QStringLiteral("Прежняя служба требует сверки");
    QTest::newRow("capital hex digest") << false << Json() << unknown;
    QTest::newRow("no digest") << true << only("status_digest", nullptr) << unknown;
    QTest::newRow("digest as a number") << true << only("status_digest", 7) << unknown;
    QTest::newRow("drain refused") << true << only("refuse_drain", true) << QStringLiteral("Сервис занят, обновление отложено");
    QTest::newRow("shutdown refused") << true << only("refuse_stopping", true)
                                      << QStringLiteral("Прежняя служба сохранена: остановка не подтверждена");
}

void EnsureTest::aRunningHostThatCannotBeReplacedIsLeftRunning()
{
    QFETCH(bool, newKit);
    QFETCH(Json, control);
    QFETCH(QString, failure);
    Rig rig;
    const QString old = rig.host.layKit(1);
    zelvora::test::awaitTask(Marlevet::ensure(rig.browser()));
    if (newKit)
        rig.host.layKit(2);
    if (control.is_null())
        control = only("status_digest", old.toUpper().toStdString());
    rig.host.setControl(control);
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), failure);

    const QList<qint64> running = rig.host.runningHosts();
    QCOMPARE(running.size(), 1);
    QCOMPARE(rig.host.events("start").size(), std::size_t(1));
    QCOMPARE(rig.host.events("probe").size(), std::size_t(2));
    rig.host.setControl(Json::object());
    const std::optional<Json> after = status(rig);
    QVERIFY(after);
    QCOMPARE(digestOf(*after), old);
    const QStringList calls = runtimeCalls(rig);
    if (control.contains("refuse_stopping")) {
        // Resumed, so it serves again.
        QCOMPARE(calls.mid(calls.size() - 4, 3), (QStringList{QStringLiteral("/api/runtime/drain"),
                                                              QStringLiteral("/api/runtime/shutdown"),
                                                              QStringLiteral("/api/runtime/resume")}));
        QVERIFY(after->value("draining", true) == false);
    } else if (!control.contains("refuse_drain")) {
        QVERIFY(!calls.contains(QStringLiteral("/api/runtime/drain")));
    }
}

void EnsureTest::replacesAnIdleOlderHost()
{
    Rig rig;
    const auto [old, current] = runOldThenInstallNew(rig);
    const qint64 oldHost = rig.host.events("start").front()["pid"].get<qint64>();
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
    const std::optional<Json> after = status(rig);
    QVERIFY(after);
    QCOMPARE(digestOf(*after), current);
    QVERIFY(!platform::processRunning(oldHost));
    QCOMPARE(rig.host.runningHosts().size(), 1);
    // The old copy stays beside the new one.
    QVERIFY(QFileInfo(rig.host.stagedParent() + QLatin1Char('/') + old).isDir());
    const QStringList calls = runtimeCalls(rig);
    QVERIFY(calls.contains(QStringLiteral("/api/runtime/drain")));
    QVERIFY(calls.contains(QStringLiteral("/api/runtime/shutdown")));
}

void EnsureTest::theOldHostCountsAsStoppedOnlyOnceItIsGone_data()
{
    QTest::addColumn<QString>("stoppingReply");
    QTest::newRow("slow replies while stopping") << "slow";
    QTest::newRow("errors while stopping") << "error";
}

void EnsureTest::theOldHostCountsAsStoppedOnlyOnceItIsGone()
{
    QFETCH(QString, stoppingReply);
    Rig rig;
    // Short enough that the stopping host's slow replies time out while it
    // is going, long enough for its prompt ones on a loaded machine.
    Marlevet::timings.apiResponse = 1000ms;
    const auto [old, current] = runOldThenInstallNew(rig);
    Json control = Json::object();
    control["stop_delay"] = 1.5;
    control["stopping_reply"] = stoppingReply.toStdString();
    rig.host.setControl(forKit(old, control));
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
    // The new host was started only after the old one had gone.
    qint64 stopped = -1;
    qint64 started = -1;
    const std::vector<Json> events = rig.host.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i]["event"] == "stopped" && events[i]["digest"] == Json(old.toStdString()))
            stopped = qint64(i);
        if (events[i]["event"] == "start" && events[i]["digest"] == Json(current.toStdString()))
            started = qint64(i);
    }
    QVERIFY(stopped >= 0);
    QVERIFY(started > stopped);
    QCOMPARE(rig.host.runningHosts().size(), 1);

    // One that never goes leaves the replacement unfinished and nothing new started.
    Rig second;
    Marlevet::timings.apiResponse = 200ms;
    Marlevet::timings.stopLimit = 1500ms;
    const auto [stuck, next] = runOldThenInstallNew(second);
    control["stop_delay"] = 3600;
    second.host.setControl(forKit(stuck, control));
    QCOMPARE(failureOf(Marlevet::ensure(second.browser())), QStringLiteral("Остановка службы не завершена. Повтор не выполнен"));
    QCOMPARE(second.host.events("start").size(), std::size_t(1));
}

void EnsureTest::aNewHostThatNeverComesUpGivesWayToTheOldOne()
{
    Rig rig;
    Marlevet::timings.readyLimit = 3s;
    const auto [old, current] = runOldThenInstallNew(rig);
    rig.host.setControl(forKit(current, only("never_ready", true)));
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QStringLiteral("Новая служба браузера не подтвердила готовность"));

    const std::optional<Json> after = status(rig);
    QVERIFY(after);
    QCOMPARE(digestOf(*after), old);
    // Only the restarted old host serves the folder: the new one was ended.
    const QList<qint64> running = rig.host.runningHosts();
    QCOMPARE(running.size(), 1);
    const auto starts = rig.host.events("start");
    QCOMPARE(starts.size(), std::size_t(3));
    QVERIFY(starts[1]["digest"] == Json(current.toStdString()));
    QVERIFY(!platform::processRunning(starts[1]["pid"].get<qint64>()));
    QVERIFY(starts[2]["digest"] == Json(old.toStdString()));
    QCOMPARE(running.front(), starts[2]["pid"].get<qint64>());
}

void EnsureTest::aNewHostServingAnotherKitGivesWayToTheOldOne_data()
{
    QTest::addColumn<Json>("control");
    QTest::newRow("another digest") << only("status_digest", Json(std::string(64, 'f')));
    QTest::newRow("stays draining") << only("draining", true);
}

// A new host that answers, but not for the staged kit, is as failed as one
// that never answers: it is ended and the old one serves the folder again.
void EnsureTest::aNewHostServingAnotherKitGivesWayToTheOldOne()
{
    QFETCH(Json, control);
    Rig rig;
    Marlevet::timings.readyLimit = 3s;
    const auto [old, current] = runOldThenInstallNew(rig);
    rig.host.setControl(forKit(current, control));
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QStringLiteral("Новая служба браузера не подтвердила готовность"));

    const std::optional<Json> after = status(rig);
    QVERIFY(after);
    QCOMPARE(digestOf(*after), old);
    const auto starts = rig.host.events("start");
    QCOMPARE(starts.size(), std::size_t(3));
    QVERIFY(starts[1]["digest"] == Json(current.toStdString()));
    QVERIFY(!platform::processRunning(starts[1]["pid"].get<qint64>()));
    QVERIFY(starts[2]["digest"] == Json(old.toStdString()));
    const QList<qint64> running = rig.host.runningHosts();
    QCOMPARE(running.size(), 1);
    QCOMPARE(running.front(), starts[2]["pid"].get<qint64>());
}

void EnsureTest::withoutAKitTheServicesAreRefused()
{
    Rig rig;
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())),
             QStringLiteral("Для сервисов нужен полный комплект Зельворы для Linux со службой браузера"));
    // As installed: the launcher and its standard library, no host package and
    // no manifest, is no kit either.
    zelvora::test::BrowserHostStandIn::layRuntime(rig.host.kitFolder(), false);
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())),
             QStringLiteral("Для сервисов нужен полный комплект Зельворы для Linux со службой браузера"));
    // A manifest whose files are not all there was tampered with.
    zelvora::test::BrowserHostStandIn::layKit(rig.host.kitFolder());
    QVERIFY(QFile::remove(rig.host.kitFolder() + QStringLiteral("/marlevet")));
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QStringLiteral("Файл компонента браузера подменён или отсутствует"));
    // So was a manifest replaced by a link that leads nowhere.
    const QString manifest = rig.host.kitFolder() + QStringLiteral("/runtime.json");
    QVERIFY(QFile::remove(manifest));
    QVERIFY(QFile::link(rig.host.kitFolder() + QStringLiteral("/gone.json"), manifest));
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QStringLiteral("Файл компонента браузера подменён или отсутствует"));
    // The assets' kit comes first.
    const QString assets = rig.host.installFolder() + QStringLiteral("/data/app_assets/assets/marlevet");
    const QString digest = zelvora::test::BrowserHostStandIn::layKit(assets);
    QCOMPARE(Marlevet::kitFolder(), assets);
    QCOMPARE(failureOf(Marlevet::ensure(rig.browser())), QString());
    QCOMPARE(digestOf(status(rig).value_or(Json::object())), digest);
}

ZELVORA_TEST(EnsureTest)
#include "ensure_test.moc"
