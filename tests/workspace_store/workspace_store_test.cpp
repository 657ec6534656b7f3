/*
 * Exercises how a BrennikController loads, keeps and saves its environment file, using real files
 * under a temporary home. A typical test writes environment.json by hand, opens a controller on
 * that profile, waits for the load, then saves and compares the bytes on disk. The file must be in
 * place before the controller loads, since the load is what fills the projects, the selection and
 * the error. Saves are followed through four names: environment.json, its .tmp sibling, the backup
 * and the damaged copy. Controllers in one test share state only through that folder.
 */
#include "test_support.h"

#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <qcoro/qcorotask.h>

using namespace quillon;

namespace {

// Load failures are compared against this whole text, so any change of wording in the controller
// has to be repeated here. Save failures are checked by prefix only.
const QString kDamaged = QStringLiteral(
    "Не удалось прочитать историю среды. Исходный файл оставлен; доступна копия environment.backup.json.");

// Blocks the test by running an event loop until the coroutine ends, so asynchronous file work is
// finished before the next check. The task is moved in because a QCoro task can't be copied, and
// its result is dropped.
template <typename T>
void run(QCoro::Task<T> task)
{
    QCoro::waitFor(std::move(task));
}

// The profile is a subfolder of the data directory, not the directory itself, so tests can tell
// whether the controller created it.
QString profileOf(const zelvora::test::TempHome &home) { return home.dataDir() + QStringLiteral("/studio"); }

QString fileIn(const zelvora::test::TempHome &home, const char *name)
{
    return profileOf(home) + QLatin1Char('/') + QLatin1String(name);
}

// Only id and name are set, and an entry this small loads without an error. Tests add or spoil one
// key on top of it, so a failure points at that key.
Json entry(const char *id, const char *name = "Проект")
{
    Json project = Json::object();
    project["id"] = id;
    project["name"] = name;
    return project;
}

// Builds the file text the tests put on disk. Without a selected id the key is still written, as
// JSON null; the null pointer has to be branched on because it can't be turned into a string. The
// bytes are also kept for exact comparison with the backup or damaged copy.
QByteArray environment(const Json &projects, int schema = 2, const char *selected = nullptr)
{
    Json state = Json::object();
    state["schema"] = schema;
    state["projectRoots"] = Json::array({"/roots/a"});
    state["selectedId"] = selected ? Json(selected) : Json(nullptr);
    state["model"] = "gpt-x";
    state["projects"] = projects;
    return QByteArray::fromStdString(state.dump());
}

Json readJson(const QString &path)
{
    const QByteArray bytes = zelvora::test::readFile(path);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// Returns only once the load has completed, so environment.json has to be written before this
// call. The controller is held by pointer because a QObject can be neither copied nor moved.
std::unique_ptr<BrennikController> loaded(const zelvora::test::TempHome &home)
{
    auto controller = std::make_unique<BrennikController>(profileOf(home));
    run(controller->load(false));
    return controller;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot with the _data suffix supplies the rows for
// the slot of the same name. Tests that touch files build their own TempHome, so they don't depend
// on running order. Q_OBJECT in a .cpp file is why the moc output is included at the end.
class WorkspaceStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void publishedDefaults();
    void idleGuard();
    void noEnvironmentCreatesTheProfile();
    void projectJsonHasAllKeysInOrder();
    void roundTrip();
    void schemaOneReadsLikeTwo();
    void badEntryStopsTheLoad_data();
    void badEntryStopsTheLoad();
    void looseFieldsFallBack_data();
    void looseFieldsFallBack();
    void messagesAreCutToTheLastHundred();
    void savesLandInCallOrder();
    void unparsableFileIsKeptAsDamaged();
    void partialLoadNeverLosesProjects();
    void invalidUtf8BlocksEverySave();
    void saveAfterDisposeNotifiesNobody();
    void saveFailureIsReported();
};

void WorkspaceStoreTest::publishedDefaults()
{
    zelvora::test::TempHome home;
    BrennikController controller(profileOf(home));
    QCOMPARE(controller.profileDirectory(), profileOf(home));
    QVERIFY(controller.bridge() != nullptr);
    QCOMPARE(controller.phase(), QStringLiteral("Начнём со связи с помощником"));
    QCOMPARE(controller.error(), std::nullopt);
    QVERIFY(controller.projects().empty());
    QCOMPARE(controller.selectedId(), std::nullopt);
    QVERIFY(!controller.connected() && !controller.connecting() && !controller.authenticated());
    QVERIFY(!controller.wanted() && !controller.busy() && !controller.uncertain());
    QVERIFY(controller.acceptingWork());
    QVERIFY(!controller.reconcileRequired());
    QVERIFY(controller.account().is_object() && controller.account().empty());
    QVERIFY(controller.quota().is_object() && controller.quota().empty());
    QCOMPARE(controller.powerTestId(), std::nullopt);
    QVERIFY(!controller.journalPending());
    // Construction alone leaves the disk untouched; the folder appears only with the load, as the
    // test without an environment file shows.
    QVERIFY(!QFileInfo::exists(profileOf(home)));
}

void WorkspaceStoreTest::idleGuard()
{
    zelvora::test::TempHome home;
    BrennikController controller(profileOf(home));
    QVERIFY(controller.isIdle());
    controller.setUncertain(true); // uncertainty is guarded elsewhere, not by idleness
    QVERIFY(controller.isIdle());
    // The pending state is asked from this replaceable callback. With none installed by the test
    // it reads false, as the defaults test checks.
    controller.turnJournalPending = [] { return true; };
    QVERIFY(controller.journalPending());
}

void WorkspaceStoreTest::noEnvironmentCreatesTheProfile()
{
    zelvora::test::TempHome home;
    auto controller = loaded(home);
    QVERIFY(QFileInfo(profileOf(home)).isDir());
    QVERIFY(controller->projects().empty());
    QCOMPARE(controller->selectedId(), std::nullopt);
    QCOMPARE(controller->error(), std::nullopt);
    // The load makes the folder but puts no environment file in it; the first file comes from a
    // save.
    QCOMPARE(QDir(profileOf(home)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void WorkspaceStoreTest::projectJsonHasAllKeysInOrder()
{
    BrennikProject project(QStringLiteral("project-1"), QStringLiteral("Имя"));
    // One optional field gets a value so the expected text covers both forms: 8123 for a set field
    // and null for the unset ones.
    project.previewPort = 8123;
    const Json json = project.toJson();
    std::vector<std::string> keys;
    for (const auto &[key, value] : json.items())
        keys.push_back(key);
    const std::vector<std::string> expected{"id", "name", "threadId", "memoryConversation", "runtimeEpoch",
                                            "logicalThreadId", "retiredThreads", "nativeChatThread",
                                            "nativeChatRequired", "title", "model", "effort", "directory",
                                            "previewPort", "exampleName", "messages", "promptContextReceipts"};
    // Key order is part of the format here, because other checks compare dumped text. Absent
    // values are still written, as null, an empty list or an empty object, never left out.
    QCOMPARE(keys, expected);
    QCOMPARE(json.dump(), std::string(R"({"id":"project-1","name":"Имя","threadId":null,"memoryConversation":null,)"
                                      R"("runtimeEpoch":0,"logicalThreadId":null,"retiredThreads":[],)"
                                      R"("nativeChatThread":null,"nativeChatRequired":false,"title":null,)"
                                      R"("model":null,"effort":null,"directory":null,"previewPort":8123,)"
                                      R"("exampleName":null,"messages":[],"promptContextReceipts":{}})"));
}

void WorkspaceStoreTest::roundTrip()
{
    zelvora::test::TempHome home;
    // Every field gets a value other than its default, so one lost on load or save shows up as a
    // difference. The keys are added in the order toJson writes them, since the final check
    // compares text and not just content.
    Json full = entry("folder-2f61", "Папка");
    full["threadId"] = "th-1";
    full["memoryConversation"] = "mem";
    full["runtimeEpoch"] = 3;
    full["logicalThreadId"] = "th-0";
    full["retiredThreads"] = Json::array({"th-a", "th-b"});
    full["nativeChatThread"] = "nc";
    full["nativeChatRequired"] = true;
    full["title"] = "Заголовок";
    full["model"] = "m";
    full["effort"] = "high";
    full["directory"] = "/work/x";
    full["previewPort"] = 40123;
    full["exampleName"] = "example";
    full["messages"] = Json::array({Json{{"role", "user"}, {"text", "привет"}, {"itemId", "i1"}}});
    full["promptContextReceipts"] = Json{{"aa", "bb"}};
    // The selected project is the second one, so a load that simply picked the first would fail
    // the checks below.
    const QByteArray text = environment(Json::array({entry("project-1"), full}), 2, "folder-2f61");
    zelvora::test::writeFile(fileIn(home, "environment.json"), text);
    auto controller = loaded(home);
    QCOMPARE(controller->error(), std::nullopt);
    QCOMPARE(controller->projects().size(), std::size_t(2));
    QCOMPARE(controller->selectedId(), QStringLiteral("folder-2f61"));
    QCOMPARE(controller->model(), QStringLiteral("gpt-x"));
    QCOMPARE(controller->projectRoots(), QStringList{QStringLiteral("/roots/a")});
    QCOMPARE(controller->project()->title, QStringLiteral("Заголовок"));
    QCOMPARE(controller->projectDirectory(), QStringLiteral("/work/x"));
    run(controller->save());
    // The backup is the previous file byte for byte, not a fresh serialisation of the loaded
    // state.
    QCOMPARE(zelvora::test::readFile(fileIn(home, "environment.backup.json")), text);
    const Json saved = readJson(fileIn(home, "environment.json"));
    QCOMPARE(saved["projects"][1].dump(), full.dump()); // every field, in the fixed order
    QCOMPARE(saved["selectedId"].dump(), std::string(R"("folder-2f61")"));
    QCOMPARE(saved["projectRoots"].dump(), std::string(R"(["/roots/a"])"));
    // A finished save leaves no temporary file behind. The failure tests use this same name to
    // make a save fail.
    QVERIFY(!QFileInfo::exists(fileIn(home, "environment.json.tmp")));
}

void WorkspaceStoreTest::schemaOneReadsLikeTwo()
{
    zelvora::test::TempHome home;
    const QByteArray old = environment(Json::array({entry("p-1")}), 1, "p-1");
    zelvora::test::writeFile(fileIn(home, "environment.json"), old);
    auto controller = loaded(home);
    QCOMPARE(controller->error(), std::nullopt);
    QCOMPARE(controller->selectedId(), QStringLiteral("p-1"));
    run(controller->save());
    // Saving upgrades the file to schema 2, while the schema 1 text survives in the backup. An
    // older schema isn't treated as damage, so no damaged copy is made.
    QVERIFY(readJson(fileIn(home, "environment.json"))["schema"] == Json(2));
    QCOMPARE(zelvora::test::readFile(fileIn(home, "environment.backup.json")), old);
    QVERIFY(!QFileInfo::exists(fileIn(home, "environment.damaged.json")));
}

void WorkspaceStoreTest::badEntryStopsTheLoad_data()
{
    QTest::addColumn<QString>("key");
    // Text values need their own JSON quotes: R"("")" is an empty JSON string, while a null
    // QString means the key is removed altogether.
    QTest::addColumn<QString>("value"); // JSON text
    QTest::newRow("id with capitals") << "id" << R"("Project-2")";
    QTest::newRow("id empty") << "id" << R"("")";
    QTest::newRow("name missing") << "name" << QString();
    QTest::newRow("name not text") << "name" << "5";
    QTest::newRow("threadId number") << "threadId" << "1";
    QTest::newRow("directory list") << "directory" << "[]";
    QTest::newRow("retiredThreads text") << "retiredThreads" << R"("t")";
    QTest::newRow("retiredThreads with number") << "retiredThreads" << R"(["t",1])";
    QTest::newRow("messages object") << "messages" << "{}";
    QTest::newRow("message not object") << "messages" << R"(["hi"])";
    QTest::newRow("receipts list") << "promptContextReceipts" << "[]";
    QTest::newRow("receipt not text") << "promptContextReceipts" << R"({"a":1})";
}

void WorkspaceStoreTest::badEntryStopsTheLoad()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    zelvora::test::TempHome home;
    Json bad = entry("p-2");
    // The test is for null, not for empty, because only the null QString in the "name missing" row
    // stands for removal.
    if (value.isNull())
        bad.erase(key.toStdString());
    else
        bad[key.toStdString()] = Json::parse(value.toStdString());
    // The bad entry sits between two good ones. The load keeps p-1 and stops at p-2, so p-3 is
    // dropped although it is valid.
    const QByteArray text = environment(Json::array({entry("p-1"), bad, entry("p-3")}), 2, "p-3");
    zelvora::test::writeFile(fileIn(home, "environment.json"), text);
    auto controller = loaded(home);
    QCOMPARE(controller->error(), kDamaged);
    QCOMPARE(controller->projects().size(), std::size_t(1));
    QCOMPARE(controller->projects().front().id, QStringLiteral("p-1"));
    QCOMPARE(controller->selectedId(), QStringLiteral("p-1")); // the file's "p-3" is not taken
    // The file does say gpt-x. After a stopped load the project roots are taken from the file, but
    // the model and the selection are not, and the selection falls to the first project that was
    // read.
    QCOMPARE(controller->model(), std::nullopt);
    QCOMPARE(controller->projectRoots(), QStringList{QStringLiteral("/roots/a")});
    // Loading never rewrites the file, even when it finds damage; only a save moves it.
    QCOMPARE(zelvora::test::readFile(fileIn(home, "environment.json")), text);
}

void WorkspaceStoreTest::looseFieldsFallBack_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("runtimeEpoch text") << "runtimeEpoch" << R"("3")";
    // A whole value written as 3.0 isn't accepted as an integer, so the epoch reads 0 and not 3.
    QTest::newRow("runtimeEpoch float") << "runtimeEpoch" << "3.0";
    QTest::newRow("previewPort text") << "previewPort" << R"("8080")";
    QTest::newRow("nativeChatRequired text") << "nativeChatRequired" << R"("true")";
    // Null is tolerated for a list and gives an empty one, whereas text in the same field stops
    // the load.
    QTest::newRow("retiredThreads null") << "retiredThreads" << "null";
    QTest::newRow("messages null") << "messages" << "null";
    QTest::newRow("receipts null") << "promptContextReceipts" << "null";
    QTest::newRow("title null") << "title" << "null";
}

void WorkspaceStoreTest::looseFieldsFallBack()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    zelvora::test::TempHome home;
    Json loose = entry("p-1");
    loose[key.toStdString()] = Json::parse(value.toStdString());
    zelvora::test::writeFile(fileIn(home, "environment.json"), environment(Json::array({loose})));
    auto controller = loaded(home);
    QCOMPARE(controller->error(), std::nullopt);
    // Each row spoils one field and leaves the others absent, so the same defaults are expected
    // for every row.
    const BrennikProject &project = controller->projects().at(0);
    QCOMPARE(project.runtimeEpoch, qint64(0));
    QCOMPARE(project.previewPort, std::nullopt);
    QVERIFY(!project.nativeChatRequired);
    QVERIFY(project.retiredThreads.isEmpty() && project.messages.empty());
    QCOMPARE(project.title, std::nullopt);
}

void WorkspaceStoreTest::messagesAreCutToTheLastHundred()
{
    zelvora::test::TempHome home;
    Json project = entry("p-1");
    Json messages = Json::array();
    for (int i = 0; i < 150; ++i)
        messages.push_back(Json{{"role", "user"}, {"text", std::to_string(i)}});
    project["messages"] = messages;
    zelvora::test::writeFile(fileIn(home, "environment.json"), environment(Json::array({project})));
    {
        // The load keeps all 150 messages; the cut shows only after a save and a reload. The inner
        // scope destroys this controller before the second one opens the same profile.
        auto controller = loaded(home);
        QCOMPARE(controller->projects().at(0).messages.size(), std::size_t(150));
        run(controller->save());
    }
    auto reloaded = loaded(home);
    const auto &kept = reloaded->projects().at(0).messages;
    QCOMPARE(kept.size(), std::size_t(100));
    // With texts 0 to 149, dropping the oldest 50 leaves 50 to 149.
    QVERIFY(kept.front()["text"] == Json("50"));
    QVERIFY(kept.back()["text"] == Json("149"));
}

void WorkspaceStoreTest::savesLandInCallOrder()
{
    zelvora::test::TempHome home;
    // Schema 1 makes the original differ from anything a save writes, so the checks below can tell
    // them apart.
    const QByteArray original = environment(Json::array({entry("p-1")}), 1);
    zelvora::test::writeFile(fileIn(home, "environment.json"), original);
    auto controller = loaded(home);
    // Both issued before either is awaited.
    auto first = controller->save();
    auto second = controller->save();
    run(std::move(first));
    run(std::move(second));
    // The first save moves the original to the backup; the second moves the first save's text over
    // it. Both write the same state, so the backup ends up equal to the current file. Had only one
    // save landed, the backup would still hold the original.
    const QByteArray saved = zelvora::test::readFile(fileIn(home, "environment.json"));
    QVERIFY(readJson(fileIn(home, "environment.json"))["schema"] == Json(2));
    // The second save moved the first one's text into the backup.
    QCOMPARE(zelvora::test::readFile(fileIn(home, "environment.backup.json")), saved);
    QVERIFY(saved != original);
}

void WorkspaceStoreTest::unparsableFileIsKeptAsDamaged()
{
    zelvora::test::TempHome home;
    // The text breaks off inside the list. Entry p-1 is complete, yet no project is loaded,
    // because the whole text must parse before entries are looked at.
    const QByteArray broken = R"({"schema":2,"projects":[{"id":"p-1","name":"x"},)";
    zelvora::test::writeFile(fileIn(home, "environment.json"), broken);
    auto controller = loaded(home);
    QCOMPARE(controller->error(), kDamaged);
    QVERIFY(controller->projects().empty());
    run(controller->save());
    // The first save after a failed load sets the original aside under the damaged name instead of
    // the backup, then writes the empty project list in its place.
    QCOMPARE(zelvora::test::readFile(fileIn(home, "environment.damaged.json")), broken);
    QVERIFY(!QFileInfo::exists(fileIn(home, "environment.backup.json")));
    QVERIFY(readJson(fileIn(home, "environment.json"))["projects"] == Json::array());
}

void WorkspaceStoreTest::partialLoadNeverLosesProjects()
{
    zelvora::test::TempHome home;
    Json bad = entry("p-2");
    // Capitals in an id are refused, so the load stops here and never reaches the valuable p-3.
    bad["id"] = "P-2";
    Json later = entry("p-3", "Ценный проект");
    later["messages"] = Json::array({Json{{"role", "user"}, {"text", "важный текст"}}});
    const QByteArray original = environment(Json::array({entry("p-1"), bad, later}), 2, "p-3");
    zelvora::test::writeFile(fileIn(home, "environment.json"), original);
    auto controller = loaded(home);
    QCOMPARE(controller->error(), kDamaged);
    // Several saves are needed to prove the point: each one replaces the backup, so an original
    // kept only there would be gone after the second.
    for (int i = 0; i < 4; ++i)
        run(controller->save());
    QCOMPARE(controller->error(), kDamaged); // the banner stays as it was
    QCOMPARE(zelvora::test::readFile(fileIn(home, "environment.damaged.json")), original);
    // The saved file holds only what was loaded, so the text of p-3 now depends on the damaged
    // copy.
    QVERIFY(!zelvora::test::readFile(fileIn(home, "environment.json")).contains("важный текст"));
    // A later start that loads cleanly leaves the kept original alone.
    auto next = loaded(home);
    QCOMPARE(next->error(), std::nullopt);
    // This load was clean because the file now holds just p-1. Its save must not write over the
    // damaged copy from the earlier start.
    run(next->save());
    QCOMPARE(zelvora::test::readFile(fileIn(home, "environment.damaged.json")), original);
}

void WorkspaceStoreTest::invalidUtf8BlocksEverySave()
{
    zelvora::test::TempHome home;
    // The byte 0xff can't occur in valid UTF-8, while the JSON around it is well formed, so the
    // encoding alone causes the refusal.
    const QByteArray broken = "{\"schema\":2,\"projects\":[{\"id\":\"p-1\",\"name\":\"\xff\"}]}";
    zelvora::test::writeFile(fileIn(home, "environment.json"), broken);
    auto controller = loaded(home);
    QCOMPARE(controller->error(), kDamaged);
    // Unlike text that merely fails to parse, this file is neither moved nor replaced. The second
    // round shows that the first refused save doesn't lift the block. The save error takes the
    // place of the load message.
    for (int i = 0; i < 2; ++i) {
        run(controller->save());
        QVERIFY(controller->error()->startsWith(QStringLiteral("История не сохранена: ")));
        QCOMPARE(zelvora::test::readFile(fileIn(home, "environment.json")), broken);
    }
}

void WorkspaceStoreTest::saveAfterDisposeNotifiesNobody()
{
    zelvora::test::TempHome home;
    auto controller = loaded(home);
    // Attached after the load, so only signals from dispose and the save are counted.
    QSignalSpy changed(controller.get(), &BrennikController::changed);
    controller->dispose();
    // A folder in the file's place makes the save fail.
    QVERIFY(QDir().mkpath(fileIn(home, "environment.json.tmp")));
    run(controller->save());
    // The failure is still stored in error(); only the signal is withheld. Without dispose the
    // same failure emits changed once, as the next test shows.
    QCOMPARE(changed.count(), 0);
    QVERIFY(controller->error()->startsWith(QStringLiteral("История не сохранена: ")));
}

void WorkspaceStoreTest::saveFailureIsReported()
{
    zelvora::test::TempHome home;
    auto controller = loaded(home);
    QSignalSpy changed(controller.get(), &BrennikController::changed);
    QVERIFY(QDir().mkpath(fileIn(home, "environment.json.tmp")));
    run(controller->save());
    QCOMPARE(changed.count(), 1);
    QVERIFY(controller->error()->startsWith(QStringLiteral("История не сохранена: ")));
    // QDir::rmdir removes only an empty folder, so success also shows the failed save put nothing
    // inside it.
    QVERIFY(QDir().rmdir(fileIn(home, "environment.json.tmp")));
    run(controller->save());
    // The failure doesn't stick: once the obstacle is gone, the next save writes the file for the
    // first time.
    QVERIFY(QFileInfo::exists(fileIn(home, "environment.json")));
}

ZELVORA_TEST(WorkspaceStoreTest)
#include "workspace_store_test.moc"
