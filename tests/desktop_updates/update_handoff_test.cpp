#include "update_rig.h"

#include "await_task.h"
#include "crypto.h"
#include "desktop_updates.h"
#include "errors.h"
#include "update_handoff.h"

#include "platform/updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

const QString kPrefix = QStringLiteral("Обновление не установлено. Прежняя программа сохранена. ");
const QString kBlocked = QStringLiteral("Обновление уже ожидает завершения или требует проверки. Повтор не запущен.");

QString failureOf(QCoro::Task<> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const quillon::UserError &e) {
        return e.text();
    }
    return QString();
}

// A verified release with its archive already in the cache.
struct Prepared {
    quillon::DesktopRelease release;
    QString archive;
};

Prepared prepare(UpdateRig &rig, const QString &role = QStringLiteral("host"), const QByteArray &bytes = "the archive")
{
    const Json payload = rig.payload(bytes, role);
    Prepared prepared;
    prepared.release = quillon::verifyDesktopRelease(rig.manifestText(payload), rig.base(), rig.clock.unixSeconds(),
                                                     role, UpdateKeys::shared().key.publicKey);
    QDir().mkpath(rig.cache());
    prepared.archive = rig.cache() + u'/' + prepared.release.sha + QStringLiteral(".zip");
    writeFile(prepared.archive, bytes);
    return prepared;
}

Json record(const char *state, const char *code = nullptr)
{
    Json r = Json::object();
    if (state)
        r["state"] = state;
    if (code)
        r["failure_code"] = code;
    return r;
}

} // namespace

class UpdateHandoffTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { UpdateKeys::shared(); }

    void failureCodes_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("code");
        QTest::newRow("word") << "refused: reparse_path\n" << "reparse_path";
        QTest::newRow("at the edges") << "reparse_path" << "reparse_path";
        QTest::newRow("after punctuation") << "[reparse_path]." << "reparse_path";
        QTest::newRow("glued to a letter") << "xreparse_path" << "validation_failed";
        QTest::newRow("glued to a digit") << "reparse_path1" << "validation_failed";
        QTest::newRow("glued to _") << "reparse_path_" << "validation_failed";
        QTest::newRow("second occurrence whole") << "reparse_paths and reparse_path" << "reparse_path";
        QTest::newRow("earlier in the table wins") << "archive_changed actor_changed" << "actor_changed";
        QTest::newRow("last of the table") << "schedule_requires_review" << "schedule_requires_review";
        QTest::newRow("nothing") << "" << "validation_failed";
        QTest::newRow("unknown") << "disk full" << "validation_failed";
    }

    void failureCodes()
    {
        QFETCH(QString, output);
        QFETCH(QString, code);
        QCOMPARE(quillon::desktopUpdateFailureCode(output), code);
    }

    void failureTableKeepsItsOrder()
    {
        const auto &table = quillon::desktopUpdateFailureTable();
        QCOMPARE(table.size(), std::size_t(24));
        QCOMPARE(table.front().code, QStringLiteral("pending_native_turn"));
        QCOMPARE(table[7].code, QStringLiteral("reparse_path"));
        QCOMPARE(table.back().code, QStringLiteral("schedule_requires_review"));
        QCOMPARE(quillon::desktopUpdateFailureMessage(record("failed_before_stop", "reparse_path")),
                 kPrefix + QStringLiteral("Папка обновления содержит файловую ссылку. Безопасная установка остановлена."));
        const QString validation = kPrefix + QStringLiteral("Проверка установки не прошла. Для точной причины нужна "
                                                            "диагностика устройства.");
        QCOMPARE(quillon::desktopUpdateFailureMessage(record("failed_before_stop", "no_such_code")), validation);
        QCOMPARE(quillon::desktopUpdateFailureMessage(record("failed_before_stop")), validation);
    }

    void blocking_data()
    {
        QTest::addColumn<QString>("state"); // "-": no record, "": no state
        QTest::addColumn<bool>("blocks");
        QTest::newRow("no record") << "-" << true;
        QTest::newRow("no state") << "" << true;
        for (const char *settled : {"verified_after_updater_exit", "installed_window_alive", "rolled_back",
                                    "failed_original_retained", "failed_before_stop"})
            QTest::newRow(settled) << settled << false;
        for (const char *open : {"waiting_for_current_turn", "waiting_for_application_exit", "requires_review", "new"})
            QTest::newRow(open) << open << true;
    }

    void blocking()
    {
        QFETCH(QString, state);
        QFETCH(bool, blocks);
        std::optional<Json> r;
        if (state != QLatin1String("-"))
            r = state.isEmpty() ? Json::object() : record(state.toUtf8().constData());
        QCOMPARE(quillon::desktopUpdateBlocksAnother(r), blocks);
    }

    void installHandsOverToTheUpdater()
    {
        UpdateRig rig;
        const Prepared p = prepare(rig);
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        QCOMPARE(failureOf(service.install(p.release, p.archive)), QString());

        const QStringList attempts = attemptFolders(rig.cache());
        QCOMPARE(attempts.size(), 1);
        const QString folder = attempts.first();
        QCOMPARE(QFileInfo(folder).fileName(),
                 QStringLiteral("install-") + QString::number(rig.clock.wallMillis() * 1000));
        for (const QString &name : quillon::desktopUpdaterScripts())
            QCOMPARE(readFile(folder + u'/' + name), readFile(rig.scripts() + u'/' + name));

        const QString requestPath = folder + QStringLiteral("/request.json");
        const Json request = readJson(requestPath);
        QStringList keys;
        for (const auto &[key, value] : request.items())
            keys.append(QString::fromStdString(key));
        QCOMPARE(keys, QStringList({"release", "archive", "target", "profile", "pid", "old_version",
                                    "host_wait_for_exit"}));
        QVERIFY(request["release"] == p.release.payload);
        QCOMPARE(QString::fromStdString(request["archive"]), p.archive);
        QCOMPARE(QString::fromStdString(request["target"]), rig.installation());
        QCOMPARE(QString::fromStdString(request["profile"]), rig.profile());
        QCOMPARE(request["pid"].get<qint64>(), QCoreApplication::applicationPid());
        QCOMPARE(QString::fromStdString(request["old_version"]), QStringLiteral("0.28.9+320"));
        QVERIFY(request["host_wait_for_exit"] == Json(true));

        // The validation run, then the scheduling run, each with the request.
        const QList<Json> calls = readJsonLines(folder + QStringLiteral("/calls.jsonl"));
        QCOMPARE(calls.size(), 2);
        const QString entry = folder + QStringLiteral("/apply_linux.py");
        for (int i = 0; i < 2; ++i) {
            QStringList argv;
            for (const Json &word : calls[i]["argv"])
                argv.append(QString::fromStdString(word));
            QCOMPARE(argv, QStringList({entry, "--request", requestPath, i == 0 ? "--validate-only" : "--schedule"}));
            QVERIFY(calls[i]["ignore_environment"] == Json(true));
            QVERIFY(calls[i]["no_user_site"] == Json(true));
        }
        QCOMPARE(platform::updaterArguments(folder, requestPath, platform::UpdaterStep::ValidateOnly),
                 QStringList({"-E", "-s", entry, "--request", requestPath, "--validate-only"}));

        const Json active = readJson(rig.cache() + QStringLiteral("/active.json"));
        QCOMPARE(QString::fromStdString(active["result"]), folder + QStringLiteral("/result.json"));
        QVERIFY(readJson(folder + QStringLiteral("/result.json"))["state"] == Json("waiting_for_application_exit"));

        // The updater owns it now: a further install waits for its record.
        QCOMPARE(failureOf(service.install(p.release, p.archive)), kBlocked);
        QCOMPARE(attemptFolders(rig.cache()).size(), 1);
    }

    void consoleRoleDoesNotWaitForTheHost()
    {
        UpdateRig rig;
        const Prepared p = prepare(rig, "control");
        quillon::DesktopUpdateService service(rig.profile(), "control", rig.clock);
        QCOMPARE(failureOf(service.install(p.release, p.archive)), QString());
        QVERIFY(readJson(attemptFolders(rig.cache()).first() + QStringLiteral("/request.json"))["host_wait_for_exit"]
                == Json(false));
    }

    void refusedValidationSettlesTheAttempt()
    {
        UpdateRig rig;
        rig.scenario(Json::parse(R"({"validate": {"exit": 3, "stderr": "stop: reparse_path under target\n"}})"));
        const Prepared p = prepare(rig);
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        QCOMPARE(failureOf(service.install(p.release, p.archive)),
                 QStringLiteral("Обновление не установлено. Прежняя программа сохранена. Папка обновления содержит "
                                "файловую ссылку. Безопасная установка остановлена."));
        const QString folder = attemptFolders(rig.cache()).first();
        QCOMPARE(readJsonLines(folder + QStringLiteral("/calls.jsonl")).size(), 1);
        const Json result = readJson(folder + QStringLiteral("/result.json"));
        QVERIFY(result == record("failed_before_stop", "reparse_path"));

        // Settled: the next attempt may start, in a folder of its own.
        rig.scenario(Json::object());
        QCOMPARE(failureOf(service.install(p.release, p.archive)), QString());
        QCOMPARE(attemptFolders(rig.cache()).size(), 2);
        const Json active = readJson(rig.cache() + QStringLiteral("/active.json"));
        QCOMPARE(QString::fromStdString(active["result"]), attemptFolders(rig.cache()).last() + QStringLiteral("/result.json"));
    }

    void refusedSchedulingNeedsReview()
    {
        UpdateRig rig;
        rig.scenario(Json::parse(R"({"schedule": {"exit": 1, "state": null}})"));
        const Prepared p = prepare(rig);
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        QCOMPARE(failureOf(service.install(p.release, p.archive)),
                 QStringLiteral("Система не подтвердила запуск установщика. Сначала проверьте состояние обновления; "
                                "повтор не выполнен."));
        const QString folder = attemptFolders(rig.cache()).first();
        QVERIFY(readJson(folder + QStringLiteral("/result.json")) == record("requires_review", "schedule_requires_review"));
        rig.scenario(Json::object());
        QCOMPARE(failureOf(service.install(p.release, p.archive)), kBlocked);
        QCOMPARE(attemptFolders(rig.cache()).size(), 1);
    }

    void activeRecordDecides_data()
    {
        QTest::addColumn<QByteArray>("active");
        QTest::addColumn<QByteArray>("result"); // empty: no result.json
        QTest::addColumn<QString>("failure");
        QTest::newRow("missing result blocks") << QByteArray("{\"result\": \"%1\"}") << QByteArray() << kBlocked;
        QTest::newRow("settled result lets it start")
            << QByteArray("{\"result\": \"%1\"}") << QByteArray("{\"state\": \"rolled_back\"}") << QString();
        QTest::newRow("damaged active record") << QByteArray("{\"result\": ") << QByteArray()
                                               << QStringLiteral("Запись текущего обновления повреждена");
        QTest::newRow("result not text") << QByteArray("{\"result\": 5}") << QByteArray()
                                         << QStringLiteral("Запись текущего обновления повреждена");
        QTest::newRow("damaged result") << QByteArray("{\"result\": \"%1\"}") << QByteArray("{\"state\"")
                                        << QStringLiteral("Результат обновления повреждён");
    }

    void activeRecordDecides()
    {
        QFETCH(QByteArray, active);
        QFETCH(QByteArray, result);
        QFETCH(QString, failure);
        UpdateRig rig;
        const Prepared p = prepare(rig);
        const QString resultPath = rig.cache() + QStringLiteral("/install-1/result.json");
        QDir().mkpath(rig.cache() + QStringLiteral("/install-1"));
        writeFile(rig.cache() + QStringLiteral("/active.json"), QByteArray(active).replace("%1", resultPath.toUtf8()));
        if (!result.isEmpty())
            writeFile(resultPath, result);
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        QCOMPARE(failureOf(service.install(p.release, p.archive)), failure);
        QCOMPARE(attemptFolders(rig.cache()).size(), failure.isEmpty() ? 2 : 1);
    }

    void oneInstallAtATime()
    {
        UpdateRig rig;
        const Prepared p = prepare(rig);
        quillon::DesktopUpdateService first(rig.profile(), "host", rig.clock);
        quillon::DesktopUpdateService second(rig.profile(), "host", rig.clock);
        Outcome<bool> running;
        auto runner = captureVoid(first.install(p.release, p.archive), &running);
        QVERIFY(!running.done);
        QCOMPARE(failureOf(second.install(p.release, p.archive)), QStringLiteral("Обновление уже подготавливается."));
        finish(running);
        QVERIFY(!running.failure);
        // The mark is gone with the first install; its record now blocks.
        QCOMPARE(failureOf(second.install(p.release, p.archive)), kBlocked);
    }

    void archiveAndPublicationAreCheckedAgain()
    {
        UpdateRig rig;
        const Prepared p = prepare(rig);
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        writeFile(p.archive, "the archivE");
        QCOMPARE(failureOf(service.install(p.release, p.archive)), QStringLiteral("Повторная проверка пакета не прошла"));
        writeFile(p.archive, "the archive");
        rig.clock.setWallMillis(p.release.payload["expires"].get<qint64>() * 1000);
        QCOMPARE(failureOf(service.install(p.release, p.archive)), QStringLiteral("Публикация истекла. Повторите проверку."));
        QVERIFY(attemptFolders(rig.cache()).isEmpty());
        QVERIFY(!QFileInfo::exists(rig.cache() + QStringLiteral("/active.json")));
    }

    void bridgeMarker_data()
    {
        QTest::addColumn<QByteArray>("marker"); // empty: no file
        QTest::addColumn<bool>("pending");
        QTest::newRow("no marker") << QByteArray() << false;
        QTest::newRow("bridge") << QByteArray(R"({"update_transition": "windows-updater-bridge-v1", "x": 1})") << true;
        QTest::newRow("other value") << QByteArray(R"({"update_transition": "done"})") << false;
        QTest::newRow("damaged") << QByteArray("{") << false;
        QTest::newRow("not an object") << QByteArray("[]") << false;
    }

    void bridgeMarker()
    {
        QFETCH(QByteArray, marker);
        QFETCH(bool, pending);
        UpdateRig rig;
        if (!marker.isEmpty())
            writeFile(rig.installation() + QStringLiteral("/data/windows-device-runtime.json"), marker);
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        QCOMPARE(service.bridgePending(), pending);
    }
};

ZELVORA_TEST(UpdateHandoffTest)
#include "update_handoff_test.moc"
