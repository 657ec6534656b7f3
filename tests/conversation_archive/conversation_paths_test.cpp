#include "../network/link_rig.h"

#include "conversation_paths.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

class ConversationPathsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void idStaysOneSegment_data();
    void idStaysOneSegment();
    void dotSegmentsAreRefused_data();
    void dotSegmentsAreRefused();
};

void ConversationPathsTest::idStaysOneSegment_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("segment");
    QTest::newRow("plain") << QStringLiteral("conv-1_A") << QStringLiteral("conv-1_A");
    // Dots stay as they are here; the encoded slashes are what keeps the id from climbing out of
    // its segment.
    QTest::newRow("slash") << QStringLiteral("a/../../me") << QStringLiteral("a%2F..%2F..%2Fme");
    QTest::newRow("query") << QStringLiteral("x?host_id=other") << QStringLiteral("x%3Fhost_id%3Dother");
    QTest::newRow("three dots") << QStringLiteral("...") << QStringLiteral("...");
    // The percent sign is encoded as well: %2F in the id becomes %252F, which decodes once to the
    // text %2F and not to a slash.
    QTest::newRow("fragment and percent") << QStringLiteral("a#b%2F") << QStringLiteral("a%23b%252F");
    QTest::newRow("non-ascii") << QStringLiteral("чат") << QStringLiteral("%D1%87%D0%B0%D1%82");
}

// What the relay receives is the conversation's own path, never another.
void ConversationPathsTest::idStaysOneSegment()
{
    QFETCH(QString, id);
    QFETCH(QString, segment);
    QCOMPARE(quillon::conversationPath(id), QStringLiteral("/api/conversations/") + segment);
    QCOMPARE(quillon::conversationPagePrefix(id), QStringLiteral("/api/conversations/") + segment + QStringLiteral("/messages?"));
    QCOMPARE(quillon::vscodeHistoryLoadPath(id), QStringLiteral("/api/vscode-history/") + segment + QStringLiteral("/load"));

    LinkRig rig;
    RelayStandIn relay;
    Json conversation = Json::object();
    conversation["method"] = "GET";
    // The bracketed class takes no slash, question mark or hash, so the route answers for a single
    // segment.
    conversation["pattern"] = "/api/conversations/[^/?#]+";
    conversation["body"] = Json{{"conversation_id", "seen"}};
    Json page = conversation;
    page["pattern"] = "/api/conversations/[^/?#]+/messages[?]before=0&limit=40";
    relay.setRoutes(Json::array({conversation, page}));
    const auto link = rig.link(relay.base());
    const Json reply = awaitTask(link->call(quillon::conversationPath(id)));
    QCOMPARE(reply.value("conversation_id", ""), std::string("seen"));
    awaitTask(link->call(quillon::conversationPagePrefix(id) + QStringLiteral("before=0&limit=40")));
    QCOMPARE(relay.requests(),
             (QStringList{QStringLiteral("GET /api/conversations/") + segment,
                          QStringLiteral("GET /api/conversations/") + segment + QStringLiteral("/messages?before=0&limit=40")}));
}

void ConversationPathsTest::dotSegmentsAreRefused_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("empty") << QString();
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("dot dot") << QStringLiteral("..");
}

// Even encoded, a URL reads these back as steps up the path.
void ConversationPathsTest::dotSegmentsAreRefused()
{
    QFETCH(QString, id);
    // The builders must share one signature, or their addresses would not fit in one braced list.
    for (const auto &build : {&quillon::conversationPath, &quillon::conversationPagePrefix, &quillon::vscodeHistoryLoadPath}) {
        try {
            build(id);
            QFAIL("no refusal");
        } catch (const quillon::UserError &e) {
            QCOMPARE(e.text(), QStringLiteral("Некорректный идентификатор разговора"));
        }
    }
}

ZELVORA_TEST(ConversationPathsTest)
#include "conversation_paths_test.moc"
