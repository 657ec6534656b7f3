/*
 * Checks OwnerBindingLifecycle and NativeAccountOwner with Qt Test, using in-memory fakes and a
 * clock that moves only when a test sets it. The lifecycle cases go through Binder: a test changes
 * its plain fields, calls reconcile(), then reads the counters and the lifecycle's own state. The
 * account cases queue replies in FakeOwner by operation name and afterwards look at which
 * operations were sent. Each case builds its own objects, so no state passes from one to the next.
 */
#include "await_task.h"
#include "test_support.h"

#include "../native_chat/fake_owner.h"

#include "errors.h"
#include "native_account_owner.h"
#include "owner_binding_lifecycle.h"

using namespace quillon;
using native_chat_test::FakeOwner;
using zelvora::test::awaitTask;

namespace {

using Lifecycle = OwnerBindingLifecycle<QString>;

// The lifecycle's five functions over plain state a test changes.
struct Binder {
    qint64 now = 0;
    // The clock lambda captures this, so a Binder has to stay where it was built: a copy's
    // lifecycle would still read the first object's now.
    Lifecycle lifecycle{[this] { return now; }};
    std::optional<QString> scope = QStringLiteral("S");
    bool blocked = false;
    int opens = 0;
    int changes = 0;
    std::optional<QString> openFailure;
    // Picks the exception type for openFailure: FormatError when true, UserError when false. The
    // lifecycle treats the two differently, see failureTexts.
    bool formatFailure = true;
    bool closeFails = false;
    QStringList closed;

    void reconcile()
    {
        // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame,
        // so the closure must outlive the task. wanted is taken by value, so the frame has its own
        // copy.
        auto open = [this](QString wanted) -> QCoro::Task<QString> {
            // Counted before the failure check, so opens is the number of attempts, failed ones
            // included.
            ++opens;
            if (openFailure) {
                if (formatFailure)
                    throw FormatError(*openFailure, *openFailure);
                throw UserError(*openFailure);
            }
            co_return QStringLiteral("binding-") + wanted;
        };
        auto close = [this](QString binding) -> QCoro::Task<> {
            if (closeFails)
                throw UserError(QStringLiteral("нет"));
            // Reached only when the close succeeds, so closed never lists a binding whose close
            // threw.
            closed << binding;
            co_return;
        };
        awaitTask(lifecycle.reconcile([this] { return blocked; }, [this] { ++changes; }, close,
                                      [this] { return scope; }, open));
    }
};

} // namespace

class OwnerBindingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failed open at time 0 blocks retries for the same scope at 1'000 and 4'999; 5'000 is the
    // first moment that tries again, so the limit itself counts as expired.
    void failedScopeIsHeldFiveSeconds()
    {
        Binder binder;
        binder.openFailure = QStringLiteral("Не подтверждена локальная привязка устройства");
        binder.reconcile();
        QCOMPARE(binder.opens, 1);
        QCOMPARE(binder.lifecycle.failureFor(binder.scope).value_or(QString()),
                 QStringLiteral("Не подтверждена локальная привязка устройства"));
        binder.now = 1'000;
        binder.reconcile();
        QCOMPARE(binder.opens, 1);
        binder.now = 4'999;
        binder.reconcile();
        QCOMPARE(binder.opens, 1);
        QCOMPARE(binder.changes, 1); // the same text again tells nobody
        binder.now = 5'000;
        binder.reconcile();
        QCOMPARE(binder.opens, 2);
        // The retry failed with the same text, so opens rose to 2 while the change count stayed at
        // 1.
        QCOMPARE(binder.changes, 1);
        // The clock still reads 5'000, the moment S last failed, yet T opens at once: the hold
        // belongs to the scope that failed.
        binder.scope = QStringLiteral("T");
        binder.openFailure.reset();
        binder.reconcile();
        QCOMPARE(binder.opens, 3);
        QCOMPARE(binder.lifecycle.binding().value_or(QString()), QStringLiteral("binding-T"));
    }

    // A failure text reaches the user unchanged only if it comes as a FormatError and is one the
    // lifecycle knows. The last row reuses the known text of the first with UserError, showing
    // that the type alone is enough to get the general message.
    void failureTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("format");
        QTest::addColumn<QString>("shown");
        QTest::newRow("listed") << "Локальный модуль недоступен" << true << "Локальный модуль недоступен";
        QTest::newRow("receipt refusal") << "Каталог памяти требует закрытых прав доступа" << true
                                         << "Каталог памяти требует закрытых прав доступа";
        QTest::newRow("not listed") << "Локальный модуль закрыт" << true << "Не удалось подготовить локальный модуль памяти.";
        QTest::newRow("not a format failure") << "Локальный модуль недоступен" << false
                                              << "Не удалось подготовить локальный модуль памяти.";
    }
    void failureTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, format);
        QFETCH(QString, shown);
        Binder binder;
        binder.openFailure = text;
        binder.formatFailure = format;
        binder.reconcile();
        QCOMPARE(binder.lifecycle.failureFor(binder.scope).value_or(QString()), shown);
    }

    void scopeChangeReplacesAndBlockHolds()
    {
        Binder binder;
        binder.reconcile();
        QCOMPARE(binder.lifecycle.binding().value_or(QString()), QStringLiteral("binding-S"));
        binder.scope = QStringLiteral("T");
        // While blocked, the old binding must not be closed even though the wanted scope has
        // changed. The first reconcile after unblocking both closes S and opens T.
        binder.blocked = true;
        binder.reconcile();
        QVERIFY(binder.closed.isEmpty());
        binder.blocked = false;
        binder.reconcile();
        QCOMPARE(binder.closed, QStringList{QStringLiteral("binding-S")});
        QCOMPARE(binder.lifecycle.binding().value_or(QString()), QStringLiteral("binding-T"));
    }

    // With no scope wanted, reconcile tries to close the binding and fails. From then on a new
    // scope is not opened, so opens stays 1, and failureFor gives the same text whatever scope it
    // is asked about.
    void failedCloseIsFinal()
    {
        Binder binder;
        binder.reconcile();
        binder.scope.reset();
        binder.closeFails = true;
        binder.reconcile();
        QVERIFY(binder.lifecycle.closeFailed());
        binder.scope = QStringLiteral("U");
        binder.reconcile();
        QCOMPARE(binder.opens, 1);
        QCOMPARE(binder.lifecycle.failureFor(QStringLiteral("anything")).value_or(QString()),
                 QStringLiteral("Закрытие прежнего модуля не подтверждено. Память требует проверки."));
    }

    void prepareWithoutAccountOwnershipSendsNothing()
    {
        auto owner = std::make_shared<FakeOwner>();
        // The reply has no account_owner_protocol, so preparation ends quietly after the status
        // request.
        owner->defaults["status"] = Json{{"session_protocol", 1}};
        NativeAccountOwner account(owner, QStringLiteral("https://relay.example.test/"));
        awaitTask(account.prepareRegistration(QStringLiteral("Anna")));
        QCOMPARE(owner->ops(), std::vector<std::string>{"status"});
    }

    void finishRefusals_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("expected");
        QTest::newRow("id 0") << R"({"id":0,"username":"anna"})" << "Результат регистрации требует проверки";
        QTest::newRow("other name") << R"({"id":5,"username":"anna2"})" << "Результат регистрации требует проверки";
    }
    void finishRefusals()
    {
        QFETCH(QString, reply);
        QFETCH(QString, expected);
        auto owner = std::make_shared<FakeOwner>();
        NativeAccountOwner account(owner, QStringLiteral("https://relay.example.test/"));
        try {
            awaitTask(account.finishRegistration(QStringLiteral(" Anna "), Json::parse(reply.toStdString())));
            // QFAIL leaves the test function, so a call that wrongly succeeds cannot pass
            // unnoticed.
            QFAIL("finished");
        } catch (const UserError &e) {
            QCOMPARE(e.text(), expected);
        }
        // The refusal comes from the registration reply alone, before anything is sent to the
        // owner.
        QVERIFY(owner->requests.empty());
    }

    void finishCommitsAndActivatesOnlyWithMemory()
    {
        const QString audience = QStringLiteral("https://relay.example.test/");
        // Hashed from the lower-case name while the calls below pass "Anna", so the match depends
        // on case being folded first.
        const std::string hash = NativeAccountOwner::_hash(QStringLiteral("anna")).toStdString();
        for (const bool memory : {false, true}) {
            auto owner = std::make_shared<FakeOwner>();
            owner->defaults["status"] = Json{{"account_owner_protocol", 1}, {"account_memory_protocol", memory ? 1 : 0}};
            owner->defaults["account.owner.status"] =
                Json{{"allowed", true}, {"execution_authorized", false}, {"audience", audience.toStdString()},
                     {"phase", "prepared"}, {"name_hash", hash}, {"request_id", "r1"}, {"device", "device-1"}};
            // Network "network-5" corresponds to id 5 in the registration reply below, and
            // request_id and device repeat the values from the status reply.
            owner->defaults["account.owner.commit"] =
                Json{{"allowed", true}, {"execution_authorized", false}, {"phase", "completed"},
                     {"network", "network-5"}, {"device", "device-1"}, {"request_id", "r1"}};
            owner->defaults["account.owner.activate"] =
                Json{{"allowed", true}, {"execution_authorized", false}, {"phase", "completed"}, {"memory_ready", true},
                     {"network", "network-5"}, {"device", "device-1"}, {"request_id", "r1"},
                     {"agent", "agent-" + std::string(32, 'a')}};
            NativeAccountOwner account(owner, audience);
            try {
                awaitTask(account.finishPrepared(QStringLiteral("Anna"), Json("network-0")));
                QFAIL("leading zero accepted");
            } catch (const UserError &e) {
                QCOMPARE(e.text(), QStringLiteral("Подтверждение привязки требует проверки"));
            }
            awaitTask(account.finishRegistration(QStringLiteral("Anna"), Json{{"id", 5}, {"username", "anna"}}));
            const std::vector<std::string> ops = owner->ops();
            // One commit in total also shows that the refused "network-0" attempt sent none.
            QCOMPARE(std::count(ops.begin(), ops.end(), "account.owner.commit"), 1);
            QCOMPARE(std::count(ops.begin(), ops.end(), "account.owner.activate"), memory ? 1 : 0);
        }
    }
};

// Q_OBJECT is used in a .cpp file, so the moc output has to be included here, after the class
// definition.
ZELVORA_TEST(OwnerBindingTest)
#include "owner_binding_test.moc"
