/*
 * Checks the decisions behind the shared chat as plain functions, with no window, relay or event
 * loop. One table feeds relay answers to the switch rule, another feeds the home's activity to the
 * permission rule, and a last test compares scope strings. Both tables set an automatic switch
 * against one the owner asked for, since the two may differ for the same input.
 */
#include "test_support.h"

#include "desktop_shared_conversation.h"

#include <QSet>
#include <QTest>

using quillon::Json;
using quillon::SharedSwitchFacts;

// Lets the struct travel through QVariant as a test data column; it has to stand at global scope,
// before the first use in addColumn and QFETCH.
Q_DECLARE_METATYPE(SharedSwitchFacts)

class SharedConversationRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Which answers of the relay take this desktop to the shared chat.
    void answerSwitches_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("explicitRequest");
        QTest::addColumn<bool>("switches");
        // The literals fit the QString column because QtTest stores a const char* value as a
        // QString.
        QTest::newRow("another host") << R"({"conversation_id": "c-1", "host_id": "host-2"})" << false << true;
        QTest::newRow("this device hosts") << R"({"conversation_id": "c-1", "host_id": "dev-1"})" << false << false;
        // The same answer as the row above; only the request differs, so it alone turns the result
        // from false to true.
        QTest::newRow("this device hosts, asked") << R"({"conversation_id": "c-1", "host_id": "dev-1"})" << true << true;
        QTest::newRow("no host") << R"({"conversation_id": "c-1"})" << true << false;
        QTest::newRow("host null") << R"({"conversation_id": "c-1", "host_id": null})" << false << false;
        // The host is another device and the owner asked, yet an id of the wrong JSON type still
        // prevents the switch.
        QTest::newRow("conversation number") << R"({"conversation_id": 7, "host_id": "host-2"})" << true << false;
        QTest::newRow("no conversation") << R"({"host_id": "host-2"})" << false << false;
        QTest::newRow("a list") << R"({"items": []})" << true << false;
    }
    void answerSwitches()
    {
        QFETCH(QString, answer);
        QFETCH(bool, explicitRequest);
        QFETCH(bool, switches);
        const Json current = Json::parse(answer.toStdString());
        // "dev-1" is this device in every row, so "host-2" stands for another computer.
        QCOMPARE(quillon::sharedConversationSwitches(current, QStringLiteral("dev-1"), explicitRequest), switches);
    }

    // What the home's activity allows: nothing while it works, and no
    // automatic switch while the composer holds text.
    void activityAllows_data()
    {
        QTest::addColumn<SharedSwitchFacts>("facts");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("asked");
        // Left at its defaults, which therefore have to describe a home that is free to switch.
        SharedSwitchFacts idle;
        QTest::newRow("idle") << idle << true << true;
        SharedSwitchFacts typed;
        // The only fact here on which the two answers part: typed text holds back the automatic
        // switch but not the requested one.
        typed.inputEmpty = false;
        QTest::newRow("text typed") << typed << false << true;
        SharedSwitchFacts busy;
        // From here each row changes a single fact, so a failing row points to the fact that was
        // ignored.
        busy.busy = true;
        QTest::newRow("busy") << busy << false << false;
        SharedSwitchFacts uncertain;
        uncertain.uncertain = true;
        QTest::newRow("uncertain") << uncertain << false << false;
        SharedSwitchFacts switching;
        switching.switchingProject = true;
        QTest::newRow("switching chat") << switching << false << false;
        SharedSwitchFacts job;
        job.consoleJob = true;
        QTest::newRow("console job") << job << false << false;
    }
    void activityAllows()
    {
        QFETCH(SharedSwitchFacts, facts);
        QFETCH(bool, automatic);
        QFETCH(bool, asked);
        // The second argument is the explicit request: false for the automatic switch, true for
        // the owner's.
        QCOMPARE(quillon::sharedSwitchAllowed(facts, false), automatic);
        QCOMPARE(quillon::sharedSwitchAllowed(facts, true), asked);
    }

    // A change of server, network or device gives a new scope.
    void scopeJoinsTheThree()
    {
        const QString base = QStringLiteral("http://127.0.0.1:9/");
        QCOMPARE(quillon::sharedConversationScope(base, QStringLiteral("net-1"), QStringLiteral("dev-1")),
                 QStringLiteral("http://127.0.0.1:9/|net-1|dev-1"));
        // A set drops equal strings, so five entries remain only if all the scopes differ. Were
        // the network left out, "net-2" and the missing network would both match the first scope
        // and the size would be 3.
        QSet<QString> scopes = {
            quillon::sharedConversationScope(base, QStringLiteral("net-1"), QStringLiteral("dev-1")),
            quillon::sharedConversationScope(QStringLiteral("http://127.0.0.1:10/"), QStringLiteral("net-1"),
                                             QStringLiteral("dev-1")),
            quillon::sharedConversationScope(base, QStringLiteral("net-2"), QStringLiteral("dev-1")),
            quillon::sharedConversationScope(base, QStringLiteral("net-1"), QStringLiteral("dev-2")),
            quillon::sharedConversationScope(base, std::nullopt, QStringLiteral("dev-1"))};
        QCOMPARE(scopes.size(), 5);
    }
};

ZELVORA_TEST(SharedConversationRulesTest)
#include "rules_test.moc"
