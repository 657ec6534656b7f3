/*
 * Drives a ProviderSessionRotation through its journal phases and checks the phase on disk and how
 * often threads, commits, owner calls and activations were asked for. A whole move takes a run
 * that prepares a new thread, a staged first request that gives this thread a completed turn, and
 * another run that commits to the relay, asks the owner and activates. Calling world.rotation()
 * again stands for a restart: the new object has the journal file to go by, while the counters of
 * the World carry on. Other tests break this path with a stop, a lost or refused commit, a
 * doubtful reply or a planted journal.
 */
#include "test_support.h"
#include "await_task.h"

#include "rotation_world.h"

#include "canonical_json.h"
#include "provider_session_rotation.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <map>

using namespace quillon;
using zelvora::test::awaitTask;

#include "json_metatype.h"

using namespace rotation_world;

class RotationTest : public QObject {
    Q_OBJECT
private slots:
    void wholeMove()
    {
        zelvora::test::TempHome home;
        World world(home.path());
        auto rotation = world.rotation();
        // run answers false while the move is unfinished. Here isDurable finds no turn under
        // thr-new-1, so the journal stays at prepared however often run is called.
        QVERIFY(!awaitTask(rotation->run(plan())));
        QCOMPARE(world.phase(), std::string("prepared"));
        // A new thread without a completed first turn is never durable.
        QVERIFY(!awaitTask(rotation->run(plan())));
        QCOMPARE(world.phase(), std::string("prepared"));
        QVERIFY(awaitTask(world.stage(rotation)));
        QCOMPARE(world.phase(), std::string("first_completed"));
        QVERIFY(awaitTask(rotation->run(plan())));
        const Json state = world.state();
        QCOMPARE(world.phase(), std::string("activated"));
        QVERIFY(QString::fromStdString(state["request_id"].get<std::string>()).startsWith(QStringLiteral("rotate-")));
        // Seven characters of "rotate-" and 24 more after it.
        QCOMPARE(state["request_id"].get<std::string>().size(), std::size_t(7 + 24));
        QCOMPARE(state["next_source"].dump(), Json({{"provider", "codex"}, {"project", "p-1"}, {"thread", "thr-new-1"}}).dump());
        QCOMPARE(state["first_request"].dump(),
                 Json({{"request_id", "local-0123"}, {"input_hash", inputHash().toStdString()}}).dump());
        QCOMPARE(world.posts, 1);
        QCOMPARE(world.ownerCalls, 1);
        QCOMPARE(world.activations, 1);
        const Json &sent = world.ownerRequests.front();
        QCOMPARE(sent["op"].get<std::string>(), std::string("memory.source.rotate"));
        // The owner is sent the epoch before the move, 0 as in plan(), and answers with the one
        // after it, 1.
        QCOMPARE(sent["rotation"]["expected_epoch"].get<int>(), 0);
        QCOMPARE(sent["rotation"]["next"]["thread"].get<std::string>(), std::string("thr-new-1"));
        // Done already: nothing is asked again.
        QVERIFY(awaitTask(world.rotation()->run(plan())));
        // The counters only grow, and posts, ownerCalls and threadsCreated had each reached 1
        // before this run. A sum of 3 therefore means that none of them moved and that no look-up
        // was made.
        QCOMPARE(world.posts + world.gets + world.ownerCalls + world.threadsCreated, 1 + 0 + 1 + 1);
        // A move from the new thread sets the finished one aside.
        Json onward = plan();
        // The source is now the thread the last move ended on, so the finished journal belongs to
        // another plan. It is renamed with its request id and the suffix .completed, and a new
        // rotation makes thr-new-2, which again has no turn, hence the false.
        onward["source"]["thread"] = "thr-new-1";
        QVERIFY(!awaitTask(world.rotation()->run(onward)));
        QVERIFY(QFile::exists(world.file() + QLatin1Char('.') + QString::fromStdString(state["request_id"].get<std::string>())
                              + QStringLiteral(".completed")));
        QCOMPARE(world.threadsCreated, 2);
    }

    // The rows follow the order in which a successful move writes its phases, short of the final
    // activated.
    void crashAfterEveryJournalWrite_data()
    {
        QTest::addColumn<QString>("stopAt");
        for (const char *phase : {"creating", "prepared", "first_attempting", "first_started", "first_completed",
                                  "relay_attempting", "relay_committed", "native_attempting", "native_committed"})
            QTest::newRow(phase) << QString::fromLatin1(phase);
    }
    // Stops a move as soon as the journal shows the phase of the row, then lets a new object
    // finish it. The totals at the end cover both objects, so a step done twice shows up as a
    // count of 2.
    void crashAfterEveryJournalWrite()
    {
        QFETCH(QString, stopAt);
        zelvora::test::TempHome home;
        World world(home.path());
        bool stopped = false;
        try {
            world.drive(world.rotation(stopAt.toStdString()));
        } catch (const FormatError &error) {
            // The text says that the workspace has changed. It is the failure a run ends with when
            // isCurrent answers false, which tells the planned stop from any other format error.
            stopped = error.text() == QStringLiteral("Изменилась рабочая область");
        }
        QVERIFY(stopped);
        QCOMPARE(QString::fromStdString(world.phase()), stopAt);
        // The stop comes once the phase can be read from the journal itself, so that save has been
        // renamed into place and no sibling remains.
        QVERIFY(!QFile::exists(world.file() + QStringLiteral(".tmp")));

        // A fresh object on the same profile takes over.
        auto resumed = world.rotation();
        if (stopAt == QLatin1String("creating")) {
            // A thread may exist: none is made a second time.
            QVERIFY(throwsUncertain([&] { awaitTask(resumed->run(plan())); }));
            QCOMPARE(world.threadsCreated, 1);
            // Routing is not in doubt in this phase, because the relay has not yet been asked to
            // commit anything. What is uncertain is only whether the engine made a thread.
            QVERIFY(!resumed->hasUncertainRouting());
            return;
        }
        // drive reads the phase from disk and enters the move at the matching step, so rows that
        // stopped at relay_attempting or later go straight to the final run.
        world.drive(resumed);
        QCOMPARE(world.phase(), std::string("activated"));
        QCOMPARE(world.threadsCreated, 1);
        QCOMPARE(world.turnsStarted, 1);
        QCOMPARE(world.posts, 1);
        QCOMPARE(world.activations, 1);
        // Only the owner step is sent again, word for word, when its answer was lost.
        QVERIFY(world.ownerCalls >= 1 && world.ownerCalls <= 2);
        // For native_attempting the first object had already called the owner when it was stopped,
        // but the journal did not yet hold the answer. The resumed run has to ask again, which
        // gives 2; the other rows give 1.
        QCOMPARE(world.ownerCalls == 2, stopAt == QLatin1String("native_attempting"));
        if (world.ownerCalls == 2)
            QCOMPARE(canonicalJsonText(world.ownerRequests[0]), canonicalJsonText(world.ownerRequests[1]));
        // A journal in relay_attempting does not tell whether the commit arrived, so the resumed
        // run looks the request id up at the relay. Other phases need no look-up.
        QCOMPARE(world.gets, stopAt == QLatin1String("relay_attempting") ? 1 : 0);
    }

    // The dropped commit throws before the world counts or stores it. The later look-up thus ends
    // in RotationMissing, which shows that the relay has no such commit, and the commit is sent
    // again: one get and one counted post.
    void lostCommitIsPostedOnce()
    {
        zelvora::test::TempHome home;
        World world(home.path());
        auto rotation = world.rotation();
        awaitTask(rotation->run(plan()));
        QVERIFY(awaitTask(world.stage(rotation)));
        world.dropNextPost = true;
        bool failed = false;
        try {
            awaitTask(rotation->run(plan()));
        } catch (const std::runtime_error &) {
            failed = true;
        }
        QVERIFY(failed);
        QCOMPARE(world.phase(), std::string("relay_attempting"));
        // A new object gives this answer, so the doubt is read from the journal and survives a
        // restart.
        QVERIFY(world.rotation()->hasUncertainRouting());
        QVERIFY(awaitTask(world.rotation()->run(plan())));
        QCOMPARE(world.gets, 1);
        QCOMPARE(world.posts, 1);
    }

    // A refusal is a definite answer, unlike a lost reply: the journal goes to rejected, run
    // answers false and routing is not uncertain. The next run sets the refused journal aside and
    // starts over with a new request id and a second thread.
    void refusedCommit()
    {
        zelvora::test::TempHome home;
        World world(home.path());
        auto rotation = world.rotation();
        awaitTask(rotation->run(plan()));
        QVERIFY(awaitTask(world.stage(rotation)));
        // Any value but 0 makes the scripted relay throw RotationRejected; the number itself is
        // not passed on.
        world.refuseStatus = 409;
        QVERIFY(!awaitTask(rotation->run(plan())));
        QCOMPARE(world.phase(), std::string("rejected"));
        QVERIFY(!rotation->hasUncertainRouting());
        const std::string refused = world.state()["request_id"].get<std::string>();
        world.refuseStatus = 0;
        QVERIFY(!awaitTask(world.rotation()->run(plan())));
        QVERIFY(QFile::exists(world.file() + QLatin1Char('.') + QString::fromStdString(refused) + QStringLiteral(".rejected")));
        QCOMPARE(world.phase(), std::string("prepared"));
        QVERIFY(world.state()["request_id"].get<std::string>() != refused);
        QCOMPARE(world.threadsCreated, 2);
    }

    // Each row replaces one member of an otherwise good reply. A good receipt has epoch 1, the
    // plan's 0 plus one, so epoch 2 does not prove this move. leftIn is the attempting phase of
    // the party whose reply was not accepted.
    void unprovenReplies_data()
    {
        QTest::addColumn<Json>("receipt");
        QTest::addColumn<Json>("owner");
        QTest::addColumn<QString>("leftIn");
        QTest::newRow("receipt protocol 2") << Json{{"protocol", 2}} << Json::object() << QStringLiteral("relay_attempting");
        QTest::newRow("receipt of another epoch") << Json{{"epoch", 2}} << Json::object() << QStringLiteral("relay_attempting");
        QTest::newRow("receipt of another thread")
            << Json{{"thread_id", "thr-x"}} << Json::object() << QStringLiteral("relay_attempting");
        QTest::newRow("execution authorized")
            << Json::object() << Json{{"execution_authorized", true}} << QStringLiteral("native_attempting");
        QTest::newRow("owner epoch 2") << Json::object() << Json{{"epoch", 2}} << QStringLiteral("native_attempting");
        QTest::newRow("owner of another device")
            << Json::object() << Json{{"device", "dev-2"}} << QStringLiteral("native_attempting");
        QTest::newRow("owner echoes another request")
            << Json::object() << Json{{"request", {{"version", 1}}}} << QStringLiteral("native_attempting");
    }
    void unprovenReplies()
    {
        QFETCH(Json, receipt);
        QFETCH(Json, owner);
        QFETCH(QString, leftIn);
        zelvora::test::TempHome home;
        World world(home.path());
        auto rotation = world.rotation();
        awaitTask(rotation->run(plan()));
        QVERIFY(awaitTask(world.stage(rotation)));
        world.receiptOverride = receipt;
        world.ownerOverride = owner;
        // The reply did arrive, yet it proves nothing about this move, so the run ends as
        // uncertain and the journal stays where a later run can ask again. Activation must not
        // happen on such a reply.
        QVERIFY(throwsUncertain([&] { awaitTask(rotation->run(plan())); }));
        QCOMPARE(QString::fromStdString(world.phase()), leftIn);
        QCOMPARE(world.activations, 0);
    }

    void unreadableStates_data()
    {
        QTest::addColumn<Json>("state");
        // A well-formed prepared journal that is not a row itself. The rows are copies of it with
        // one thing spoiled, so a failure points at that thing.
        Json base{{"version", 1},
                  {"scope", kScope.toStdString()},
                  {"request_id", "rotate-abc"},
                  {"plan", plan()},
                  {"phase", "prepared"},
                  {"next_source", {{"provider", "codex"}, {"project", "p-1"}, {"thread", "thr-2"}}}};
        Json foreign = base;
        foreign["scope"] = "http://other/|net-2|dev-1";
        Json version = base;
        version["version"] = 2;
        Json unknown = base;
        unknown["phase"] = "paused";
        Json firstWithout = base;
        firstWithout["phase"] = "first_started";
        // Built on the copy in first_started, a phase that needs a first request, so that here the
        // request is present and its hash is what is wrong.
        Json badHash = firstWithout;
        badHash["first_request"] = {{"request_id", "local-1"}, {"input_hash", "ABC"}};
        QTest::newRow("other network") << foreign;
        QTest::newRow("version 2") << version;
        QTest::newRow("unknown phase") << unknown;
        QTest::newRow("first phase without first request") << firstWithout;
        QTest::newRow("first request with a bad hash") << badHash;
    }
    // A journal that cannot be understood might hide a commit under way. Reading, running and
    // staging therefore all refuse, routing counts as uncertain, and the bytes on disk stay as
    // they were.
    void unreadableStates()
    {
        QFETCH(Json, state);
        zelvora::test::TempHome home;
        World world(home.path());
        world.write(state);
        const QByteArray before = zelvora::test::readFile(world.file());
        auto rotation = world.rotation();
        QVERIFY(throwsUncertain([&] { rotation->read(); }));
        QVERIFY(throwsUncertain([&] { awaitTask(rotation->run(plan())); }));
        QVERIFY(throwsUncertain([&] { awaitTask(world.stage(rotation)); }));
        QVERIFY(rotation->hasUncertainRouting());
        QCOMPARE(zelvora::test::readFile(world.file()), before);
        // Counts are never negative, so a sum of 0 means that each is 0.
        QCOMPARE(world.threadsCreated + world.turnsStarted, 0);
    }

    void runLeavesOpenPhasesAlone_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("creating") << QStringLiteral("creating");
        QTest::newRow("first_attempting") << QStringLiteral("first_attempting");
        QTest::newRow("first_started") << QStringLiteral("first_started");
    }
    // run does not move these phases along by itself. A first request that was begun is continued
    // through stageFirstRequest, and for creating nobody can tell whether a thread exists. The
    // file and the outside parties must stay untouched.
    void runLeavesOpenPhasesAlone()
    {
        QFETCH(QString, phase);
        zelvora::test::TempHome home;
        World world(home.path());
        Json state{{"version", 1},     {"scope", kScope.toStdString()}, {"request_id", "rotate-abc"},
                   {"plan", plan()},   {"phase", phase.toStdString()},
                   {"next_source", {{"provider", "codex"}, {"project", "p-1"}, {"thread", "thr-2"}}},
                   {"first_request", {{"request_id", "local-1"}, {"input_hash", inputHash().toStdString()}}}};
        world.write(state);
        const QByteArray before = zelvora::test::readFile(world.file());
        QVERIFY(throwsUncertain([&] { awaitTask(world.rotation()->run(plan())); }));
        QCOMPARE(zelvora::test::readFile(world.file()), before);
        QCOMPARE(world.threadsCreated + world.posts + world.gets + world.ownerCalls, 0);
    }

    // A save writes the whole new state to the .tmp sibling and then renames it. When a sibling is
    // found, read() compares it with the journal: the same request id and a later phase finish the
    // rename, anything else tried here is refused.
    void interruptedSave()
    {
        zelvora::test::TempHome home;
        World world(home.path());
        auto rotation = world.rotation();
        awaitTask(rotation->run(plan()));
        Json prepared = world.state();
        const QString sibling = world.file() + QStringLiteral(".tmp");

        // An earlier phase in the sibling cannot be a later save.
        Json earlier = prepared;
        earlier["phase"] = "creating";
        // In creating no new thread is known yet, so the earlier state is written without
        // next_source.
        earlier.erase("next_source");
        zelvora::test::writeFile(sibling, QByteArray::fromStdString(earlier.dump()));
        QVERIFY(throwsUncertain([&] { world.rotation()->read(); }));
        // The refused sibling is kept and the journal stays at prepared, so neither of the two
        // conflicting states is lost.
        QVERIFY(QFile::exists(sibling));
        QCOMPARE(world.phase(), std::string("prepared"));

        // Another request id is another rotation's save.
        Json other = prepared;
        other["request_id"] = "rotate-other";
        zelvora::test::writeFile(sibling, QByteArray::fromStdString(other.dump()));
        QVERIFY(throwsUncertain([&] { world.rotation()->read(); }));

        // A later phase of the same rotation completes the save.
        Json later = prepared;
        later["phase"] = "first_attempting";
        later["first_request"] = {{"request_id", "local-0123"}, {"input_hash", inputHash().toStdString()}};
        zelvora::test::writeFile(sibling, QByteArray::fromStdString(later.dump()));
        const std::optional<Json> read = world.rotation()->read();
        QVERIFY(read.has_value());
        QCOMPARE((*read)["phase"].get<std::string>(), std::string("first_attempting"));
        // Reading alone completes the save: the sibling is gone and the journal itself now shows
        // first_attempting.
        QVERIFY(!QFile::exists(sibling));
        QCOMPARE(world.phase(), std::string("first_attempting"));
    }

    void secondStagingWithOtherValues()
    {
        zelvora::test::TempHome home;
        World world(home.path());
        auto rotation = world.rotation();
        awaitTask(rotation->run(plan()));
        QVERIFY(awaitTask(world.stage(rotation)));
        auto inspect = [](Json) -> QCoro::Task<Json> { co_return Json::object(); };
        auto start = [](Json) -> QCoro::Task<Json> { co_return Json::object(); };
        // The journal already names local-0123 as the first request. The hash is the same, so the
        // other request id alone is enough for the refusal.
        QVERIFY(throwsUncertain([&] {
            awaitTask(rotation->stageFirstRequest(QStringLiteral("local-other"), inputHash(), start, inspect));
        }));
        QCOMPARE(world.turnsStarted, 1);
    }
};

ZELVORA_TEST(RotationTest)

#include "rotation_test.moc"
