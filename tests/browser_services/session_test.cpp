/*
 * Checks how a browser service session binds to a host, takes and loses leases, and reports
 * failures. The tests drive a session through the Rig and then compare the host's log of requests,
 * which shows not only the result but also what was sent, in what order and how often. Much of the
 * care goes into what must not be repeated: a list may be retried after a host restart, while
 * leases and actions are not. Tests of a request in flight use a hold on the host, wait until the
 * request has arrived, change the state and then let the answer through.
 */
#include "services_rig.h"

using namespace services_test;
using quillon::BrowserLease;
using zelvora::test::awaitTask;

namespace {

const QString kAccountChanged = QStringLiteral("Аккаунт изменился. Откройте подключения заново");
const QString kHostChanged = QStringLiteral("Подключение браузера изменилось. Безопасное чтение будет восстановлено");
const QString kTaskChanged = QStringLiteral("Поручение изменилось. Старый результат не выдан");
const QString kGeneral = QStringLiteral("Браузер не выполнил операцию. Проверьте разрешения и состояние службы");
const QString kTask = quillon::resourceHash("task-1");

// The requests logged after a snapshot of the log's length, which leaves out those made while
// setting up.
QStringList since(const Rig &rig, qsizetype from) { return rig.requests().mid(from); }

} // namespace

class SessionTest : public QObject {
    Q_OBJECT
private slots:
    void oneSessionPerFolderAndScopeAndTheOldOneUnbindsFirst()
    {
        Rig rig;
        auto first = rig.acquire();
        QCOMPARE(rig.acquire().get(), first.get());
        QCOMPARE(BrowserServiceSession::existing(rig.browser(), kScope).get(), first.get());

        // Two callers at once share one bind.
        zelvora::test::Outcome<std::vector<Json>> a, b;
        // Both calls are started before either is awaited, so they meet while the session is still
        // unbound.
        auto runA = zelvora::test::capture(first->accounts(), &a);
        auto runB = zelvora::test::capture(first->accounts(), &b);
        zelvora::test::finish(a);
        zelvora::test::finish(b);
        QCOMPARE(rig.requests().count(QStringLiteral("action:bind")), 1);
        // Kept for later, to prove that the unbind names the binding the first session really
        // used.
        const std::string firstBinding = rig.requestArgs(QStringLiteral("list")).front()["binding"];

        *rig.scopeNow = kOtherScope;
        auto second = rig.acquire(kOtherScope);
        QVERIFY(second != first);
        // The old session counts as closed as soon as the new one is acquired, although its unbind
        // has not been sent yet.
        QVERIFY(first->closed());
        QVERIFY(!BrowserServiceSession::existing(rig.browser(), kScope));
        QCOMPARE(BrowserServiceSession::existing(rig.browser(), kOtherScope).get(), second.get());
        const qsizetype before = rig.requests().size();
        QCOMPARE(awaitTask(second->accounts()).size(), std::size_t(0));
        // The new session waits for the old one's unbind before it asks for capabilities and
        // binds. In another order the two owners could be bound to the host at the same time.
        QCOMPARE(since(rig, before), (QStringList{QStringLiteral("action:unbind"), QStringLiteral("capabilities:capabilities"),
                                                  QStringLiteral("action:bind"), QStringLiteral("action:list")}));
        JSON_COMPARE(rig.requestArgs(QStringLiteral("unbind")).front()["binding"], firstBinding);
        // The host receives a hash of the scope and not the scope itself.
        JSON_COMPARE(rig.requestArgs(QStringLiteral("bind")).back()["scope"], quillon::resourceHash(kOtherScope.toUtf8()).toStdString());

        // The close is one operation: asked again, nothing more is sent.
        QCOMPARE(first->close().get(), first->close().get());
        awaitTask(quillon::SharedFlight::wait(first->close()));
        QCOMPARE(rig.requests().count(QStringLiteral("action:unbind")), 1);
    }

    void aRestartedHostRebindsForListOnly()
    {
        Rig rig;
        auto session = rig.acquire();
        const QString id = rig.signedIn(*session);

        // The restarted host has forgotten the binding, but the session still holds it and finds
        // out through a refusal.
        rig.restartHost();
        qsizetype before = rig.requests().size();
        const std::vector<Json> listed = awaitTask(session->accounts());
        QCOMPARE(listed.size(), std::size_t(1));
        JSON_COMPARE(listed.front()["id"], id.toStdString());
        JSON_COMPARE(listed.front()["phase"], "session_saved");
        // The first list is refused; the session then fetches the capabilities, binds again and
        // repeats the list once. Listing changes nothing at the host, so repeating it does no
        // harm.
        QCOMPARE(since(rig, before), (QStringList{QStringLiteral("action:list"), QStringLiteral("capabilities:capabilities"),
                                                  QStringLiteral("action:bind"), QStringLiteral("action:list")}));

        // The host refuses the lease and restarts right after.
        Json control = failRule(QStringLiteral("issue_lease"), QStringLiteral("connection_owner_scope_changed"), 1);
        control["fail"][0]["rotate"] = true;
        rig.control(control);
        before = rig.requests().size();
        // The wrapper gives outcome a value type to hold. Its lambda is a temporary that captures
        // by reference, which works because outcome runs the task to its end within this same
        // statement.
        const Ended<bool> refused = outcome([&]() -> QCoro::Task<bool> {
            co_await session->lease(id, kTask);
            co_return true;
        }());
        QCOMPARE(refused.failure, kHostChanged);
        QCOMPARE(refused.code, QStringLiteral("connection_owner_scope_changed"));
        // Unlike the list, the lease request is not sent again: the caller gets the failure and
        // has to decide for itself.
        QCOMPARE(since(rig, before), QStringList{QStringLiteral("action:issue_lease")});
        QVERIFY(!session->leaseOf(id));

        before = rig.requests().size();
        awaitTask(session->lease(id, kTask));
        // The refusal also dropped the old binding, so the next lease starts with the capabilities
        // and a new bind instead of failing again.
        QCOMPARE(since(rig, before), (QStringList{QStringLiteral("capabilities:capabilities"), QStringLiteral("action:bind"),
                                                  QStringLiteral("action:issue_lease")}));
        QCOMPARE(session->leaseOf(id)->task, kTask);
    }

    void capabilityFlagsNeedTheirExactValue_data()
    {
        QTest::addColumn<Json>("capabilities");
        QTest::addColumn<QString>("off"); // the flags that stay off, by letter
        // No overrides, so the host's defaults apply and every flag is expected to be on.
        QTest::newRow("all") << Json::object() << QString();
        QTest::newRow("details 1") << Json::parse(R"({"calendar_details_protocol":1})") << QStringLiteral("D");
        // A text "1", a real 1.0 and null all leave their flags off: the value must be the right
        // integer in type as well as in amount.
        QTest::newRow("texts and reals")
            << Json::parse(R"({"mail_body_protocol":"1","file_body_protocol":1.0,"resource_read_protocol":null})")
            << QStringLiteral("BFR");
        // A higher number does not count as support either: 2 leaves the search flag off, and so
        // do 0 and true for the other two.
        QTest::newRow("missing")
            << Json::parse(R"({"mail_search_protocol":2,"calendar_write_protocol":0,"service_extended_protocol":true})")
            << QStringLiteral("SWE");
    }
    void capabilityFlagsNeedTheirExactValue()
    {
        QFETCH(Json, capabilities);
        QFETCH(QString, off);
        Rig rig;
        Json control = Json::object();
        control["capabilities"] = capabilities;
        rig.control(control);
        auto session = rig.acquire();
        // Binding is what fetches the capabilities, so the flags are read only after it.
        awaitTask(session->binding());
        const auto &flags = session->capabilities();
        const std::pair<QChar, bool> seen[] = {{u'B', flags.mailBody},      {u'S', flags.mailSearch},
                                               {u'R', flags.resourceRead},  {u'W', flags.calendarWrite},
                                               {u'F', flags.fileBody},      {u'E', flags.serviceExtended},
                                               {u'D', flags.calendarDetails}};
        // Checks both directions: a flag listed as off must be off, and each one not listed must
        // be on.
        for (const auto &[letter, on] : seen)
            QVERIFY2(on == !off.contains(letter), qPrintable(QString(letter)));
        // The connection id is made up. The protocol is checked before the connection matters, so
        // the user is told to update the service.
        if (off.contains(u'E'))
            QCOMPARE(failureOf(session->extended(QStringLiteral("c"), QStringLiteral("mail"), QStringLiteral("scan"))),
                     QStringLiteral("Обновите браузерную службу для расширенных действий"));
    }

    void aHostWithoutTheProtocolsIsRefusedAndAskedAgainLater()
    {
        Rig rig;
        // Overrides the protocol that connecting mail depends on, so the session refuses the host
        // before binding to it.
        rig.control(Json::parse(R"({"capabilities":{"mail_protocol":2}})"));
        auto session = rig.acquire();
        QCOMPARE(failureOf(session->binding()),
                 QStringLiteral("Для подключения почты требуется совместимое обновление Зельворы"));
        rig.control(Json::object());
        awaitTask(session->accounts());
        // The refusal is not remembered: the next call asks for the capabilities again and goes on
        // to bind. The single bind shows that none was sent to the incompatible host.
        QCOMPARE(rig.requests().count(QStringLiteral("capabilities:capabilities")), 2);
        QCOMPARE(rig.requests().count(QStringLiteral("action:bind")), 1);
    }

    void stopDuringExecuteVoidsItsResult()
    {
        Rig rig;
        auto session = rig.acquire();
        const QString id = rig.signedIn(*session);
        awaitTask(session->lease(id, kTask));
        // The host logs the request but keeps back the answer, which leaves a window in which the
        // lease can be stopped.
        rig.control(Json::parse(R"({"hold":["mail.list"]})"));
        zelvora::test::Outcome<Json> running;
        auto runner = zelvora::test::capture(session->execute(id, QStringLiteral("mail.list")), &running);
        // Without this wait the stop could run before the action had reached the host, and the
        // test would prove nothing about a late result.
        QTRY_VERIFY(rig.requests().contains(QStringLiteral("executor:mail.list")));
        awaitTask(session->stop(id));
        // Lifts the hold, so the answer arrives after the lease is gone.
        rig.control(Json::object());
        QString failure;
        try {
            zelvora::test::finish(running);
        } catch (...) {
            failure = zelvora::test::failureText(std::current_exception());
        }
        // The host did answer, but under a lease that no longer exists, so the result is withheld
        // from the caller.
        QCOMPARE(failure, kTaskChanged);
        QVERIFY(!session->leaseOf(id));
        // A new action without a lease fails with another text, which tells a lost permit apart
        // from a voided result.
        QCOMPARE(failureOf(session->execute(id, QStringLiteral("mail.list"))),
                 QStringLiteral("Допуск закончился. Проверьте результат"));
    }

    void hostCodesReadByTheTable_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        const std::pair<const char *, QString> codes[] = {
            {"unknown_requires_review", QStringLiteral("Сначала проверьте результат предыдущего действия. Автоматического повтора нет.")},
            {"calendar_layout_not_supported", QStringLiteral("Не удалось распознать форму события.")},
            {"runtime_draining", QStringLiteral("Служба браузера обновляется. Отправка не повторялась")},
            {"made_up_code", kGeneral},
        };
        // Each code runs over two paths, the call route with list and the executor route with
        // mail.list, so both have to use the same table. Four codes on two paths make eight rows.
        for (const char *operation : {"list", "mail.list"}) {
            for (const auto &[code, text] : codes)
                QTest::addRow("%s %s", operation, code) << QString::fromLatin1(operation) << QString::fromLatin1(code) << text;
        }
    }
    void hostCodesReadByTheTable()
    {
        QFETCH(QString, operation);
        QFETCH(QString, code);
        QFETCH(QString, text);
        Rig rig;
        auto session = rig.acquire();
        const QString id = rig.signedIn(*session);
        awaitTask(session->lease(id, kTask));
        // Set after the sign-in and the lease, so that the rule meets only the request under test.
        rig.control(failRule(operation, code));
        const Ended<Json> ended = outcome(operation == QLatin1String("list")
                                              ? session->call(QStringLiteral("list"))
                                              : session->execute(id, operation));
        QCOMPARE(ended.failure, text);
        QCOMPARE(ended.code, code);
        // One of the two counts is zero in each row, so the sum shows that the failing request was
        // sent once and not repeated.
        QCOMPARE(rig.requests().count(QStringLiteral("action:list")) + rig.requests().count(QStringLiteral("executor:mail.list")), 1);
    }

    void otherFailuresReadAsTheirTextOrALostConnection()
    {
        using quillon::browserServicesError;
        // An error that already carries a text for the user is shown with that text.
        QCOMPARE(browserServicesError(quillon::FormatError(QStringLiteral("d"), QStringLiteral("Текст"))), QStringLiteral("Текст"));
        // The timeout's own text is replaced. After a timeout the action may or may not have
        // happened, so the user is told to check the result.
        QCOMPARE(browserServicesError(quillon::TimeoutFailure(QStringLiteral("Не ответила"))),
                 QStringLiteral("Связь прервалась. Проверьте результат; повтор не выполнялся"));
        QCOMPARE(browserServicesError(std::make_exception_ptr(std::runtime_error("x"))),
                 QStringLiteral("Связь прервалась. Проверьте результат; повтор не выполнялся"));
    }

    void afterAnAccountChangeEveryOperationFails()
    {
        Rig rig;
        auto session = rig.acquire();
        const QString id = rig.signedIn(*session);
        awaitTask(session->lease(id, kTask));

        // Even a request the host already answered.
        rig.control(Json::parse(R"({"hold":["list"]})"));
        zelvora::test::Outcome<std::vector<Json>> listing;
        auto runner = zelvora::test::capture(session->accounts(), &listing);
        // The request has to be at the host before the scope changes; otherwise the session would
        // refuse it locally and the late answer would go untested.
        QTRY_VERIFY(rig.requests().contains(QStringLiteral("action:list")));
        *rig.scopeNow = kOtherScope;
        rig.control(Json::object());
        QString failure;
        try {
            zelvora::test::finish(listing);
        } catch (...) {
            failure = zelvora::test::failureText(std::current_exception());
        }
        // The scope is checked again when the answer arrives, so a list fetched for the former
        // owner is not handed out.
        QCOMPARE(failure, kAccountChanged);

        const qsizetype before = rig.requests().size();
        QCOMPARE(failureOf(session->accounts()), kAccountChanged);
        QCOMPARE(failureOf(session->lease(id, kTask)), kAccountChanged);
        QCOMPARE(failureOf(session->execute(id, QStringLiteral("mail.list"))), kAccountChanged);
        QCOMPARE(failureOf(session->mail(id, QStringLiteral("inspect"))), kAccountChanged);
        QCOMPARE(failureOf(session->extended(id, QStringLiteral("mail"), QStringLiteral("scan"))), kAccountChanged);
        QCOMPARE(failureOf(session->readAgentMessage(id, kTask, QStringLiteral("m1"))), kAccountChanged);
        QCOMPARE(failureOf(session->stop(id)), kAccountChanged);
        // All seven calls failed before sending anything, stop included, so the host received
        // nothing on behalf of the former owner.
        QCOMPARE(rig.requests().size(), before);
        // The owner scope is back, but the session was replaced for it by then.
        auto replaced = rig.acquire(kOtherScope);
        QVERIFY(replaced != session);
    }

    void cancelAgentTasksStopsOnlyTheAssistantsLeases()
    {
        Rig rig;
        auto session = rig.acquire();
        const QString a = rig.signedIn(*session, QStringLiteral("A"));
        const QString b = rig.signedIn(*session, QStringLiteral("B"));
        awaitTask(session->lease(a, kTask, true));
        awaitTask(session->lease(b, kTask, true));
        // A connection holds one lease at a time: this one, taken by the owner for the same task,
        // replaces the assistant's.
        awaitTask(session->lease(b, kTask, false));
        QVERIFY(session->ownsAgentLease(a, kTask));
        QVERIFY(!session->ownsAgentLease(b, kTask));
        QVERIFY(session->ownsOwnerLease(b, kTask));
        const qsizetype before = rig.requests().size();
        awaitTask(session->cancelAgentTasks());
        // One stop is sent, for the connection whose lease still belongs to the assistant. The
        // owner's lease on the other connection stays in force.
        QCOMPARE(since(rig, before), QStringList{QStringLiteral("action:stop")});
        JSON_COMPARE(rig.requestArgs(QStringLiteral("stop")).back()["connection_id"], a.toStdString());
        QVERIFY(!session->leaseOf(a));
        QVERIFY(session->ownsOwnerLease(b, kTask));
    }

    void agentReadsNeedTheAssistantsLeaseOfTheTask()
    {
        Rig rig;
        // Turns off file reading alone, so mail reads work as usual while the last check can show
        // the refusal for files.
        rig.control(Json::parse(R"({"capabilities":{"file_body_protocol":0}})"));
        auto session = rig.acquire();
        const QString id = rig.signedIn(*session);
        // A lease of the owner for the very same task; it does not entitle the assistant to read.
        awaitTask(session->lease(id, kTask, false));
        const QString stale = QStringLiteral("Список писем устарел. Получите новый список в этом поручении");
        QCOMPARE(failureOf(session->readAgentMessage(id, kTask, QStringLiteral("m1"))), stale);
        awaitTask(session->lease(id, kTask, true));
        // The lease is now the assistant's, but it was taken for another task than the one named
        // here.
        QCOMPARE(failureOf(session->readAgentMessage(id, quillon::resourceHash("other"), QStringLiteral("m1"))), stale);
        const Json read = awaitTask(session->readAgentMessage(id, kTask, QStringLiteral("m1")));
        JSON_COMPARE(read["ref"], "m1");
        // Only the permitted read reached the host; the two refused ones were stopped in the
        // session.
        QCOMPARE(rig.requests().count(QStringLiteral("executor:mail.read")), 1);
        // The lease would allow this read, so it is the missing protocol that stops it.
        QCOMPARE(failureOf(session->readAgentFile(id, kTask, QStringLiteral("f1"))),
                 QStringLiteral("Обновите браузерную службу для чтения файлов"));
    }
};

ZELVORA_TEST(SessionTest)
#include "session_test.moc"
