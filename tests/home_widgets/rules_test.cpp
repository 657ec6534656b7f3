/*
 * Checks the rules behind the home window that need no widget: which file names a transfer
 * accepts, how chat titles are cleaned and chosen, how projects and editor chats merge into
 * sidebar rows, which messages count as public work, and how model efforts are read and labelled.
 * Each test passes plain values or JSON to one function and compares the answer. The table-driven
 * ones take their cases from the function with the same name plus "_data".
 */
#include "test_support.h"

#include "widget_helpers.h"

#include "chat_titles.h"
#include "file_exchange.h"
#include "model_controls.h"
#include "workspace_panels.h"

using namespace quillon;

// The tests share no state, so a case can be added to one without touching the others. A new table
// needs its "_data" slot declared here too, or Qt Test will not find it.
class HomeRulesTest : public QObject {
    Q_OBJECT
private slots:
    void transferNames_data();
    void transferNames();
    void cleanTitles_data();
    void cleanTitles();
    void storedTitleFallsBackToFirstOwnerText();
    void remoteTitles_data();
    void remoteTitles();
    void sidebarRowsMergeEditorChats();
    void publicWorkMessages_data();
    void publicWorkMessages();
    void effortLabels_data();
    void effortLabels();
    void modelEffortsReadsTextsOnly();
};

void HomeRulesTest::transferNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << QString() << false;
    // This and the next row fix the length limit from both sides: 180 characters pass and 181 do
    // not.
    QTest::newRow("181 characters") << QString(181, QLatin1Char('a')) << false;
    QTest::newRow("180 characters") << QString(180, QLatin1Char('a')) << true;
    QTest::newRow("leading dot") << QStringLiteral(".hidden") << false;
    QTest::newRow("slash") << QStringLiteral("a/b") << false;
    QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
    QTest::newRow("colon") << QStringLiteral("a:b") << false;
    QTest::newRow("question mark") << QStringLiteral("a?b") << false;
    QTest::newRow("tab") << QStringLiteral("a\tb") << false;
    // Code 0x7F lies above the printable ASCII range, so a check for codes below 32 alone would
    // let it through.
    QTest::newRow("delete") << QStringLiteral("a\x7f") << false;
    QTest::newRow("trailing dot") << QStringLiteral("report.") << false;
    QTest::newRow("trailing space") << QStringLiteral("report ") << false;
    // Windows reserves device names in either letter case and also when an extension follows,
    // which is why con, CON.txt and lpt9.x are all refused.
    QTest::newRow("con") << QStringLiteral("con") << false;
    QTest::newRow("CON.txt") << QStringLiteral("CON.txt") << false;
    // The blank before the dot does not hide the device name: what stands before the extension
    // still counts as nul.
    QTest::newRow("space before dot") << QStringLiteral("nul .log") << false;
    QTest::newRow("lpt9.x") << QStringLiteral("lpt9.x") << false;
    // A superscript digit counts as a digit here, so this is refused just as COM2 would be.
    QTest::newRow("superscript") << QStringLiteral("COM²") << false;
    // The whole stem has to match a device name; starting with con is not enough.
    QTest::newRow("console.txt") << QStringLiteral("console.txt") << true;
    QTest::newRow("com0.txt") << QStringLiteral("com0.txt") << true;
    QTest::newRow("cyrillic") << QStringLiteral("файл.pdf") << true;
}

void HomeRulesTest::transferNames()
{
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    QCOMPARE(safeTransferName(name), accepted);
}

void HomeRulesTest::cleanTitles_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("blanks collapse") << QStringLiteral("  a\n\tb  ") << QStringLiteral("a b");
    QTest::newRow("cut to 160") << QString(200, QLatin1Char('x')) << QString(160, QLatin1Char('x'));
    // Each of these characters takes two UTF-16 units, so 200 of them make a QString of size 400.
    // The expected text has 160 characters and size 320; a cut by units would keep only 80
    // characters.
    QString wide;
    for (int i = 0; i < 200; ++i)
        wide += QString::fromUcs4(U"\U0001F600", 1);
    QString kept;
    for (int i = 0; i < 160; ++i)
        kept += QString::fromUcs4(U"\U0001F600", 1);
    QTest::newRow("code points, not units") << wide << kept;
}

void HomeRulesTest::cleanTitles()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(cleanChatTitle(Json(input.toStdString())), expected);
    // A JSON value that is not text gives an empty title and does not throw. The check does not
    // depend on the row, so it repeats with each one.
    QCOMPARE(cleanChatTitle(Json(5)), QString());
}

void HomeRulesTest::storedTitleFallsBackToFirstOwnerText()
{
    // An empty name and a preview of blanks both count as missing, which sends the search on to
    // the messages.
    const Json thread = {{"name", ""}, {"preview", "   "}};
    const std::vector<Json> messages = {Json{{"role", "assistant"}, {"text", "ответ"}},
                                        Json{{"role", "user"}, {"text", "  "}},
                                        Json{{"role", "user"}, {"text", " Сделай\nотчёт "}}};
    // The assistant's text is passed over, then the user's blank one, and the third message gives
    // the title with its line break turned into a space.
    QCOMPARE(storedChatTitle(thread, messages, Json()), QStringLiteral("Сделай отчёт"));
    // A saved title goes before the preview, and before the messages as well.
    QCOMPARE(storedChatTitle(Json{{"preview", "превью"}}, messages, Json("Сохранённый")), QStringLiteral("Сохранённый"));
    // With no source left the title is empty; no default text is put in at this level.
    QCOMPARE(storedChatTitle(Json::object(), {}, Json()), QString());
}

void HomeRulesTest::remoteTitles_data()
{
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<bool>("same");
    QTest::addColumn<QString>("expected");
    // When the state belongs to another chat its title is not used, even though there is one.
    QTest::newRow("other chat") << QByteArray(R"({"thread_title":"x"})") << false
                                << QStringLiteral("Разговор в выбранной папке");
    QTest::newRow("title") << QByteArray(R"({"thread_title":" План  дня "})") << true << QStringLiteral("План дня");
    // An id of five characters is shown whole. The next row has sixteen, of which the last eight
    // are shown: 0123456789abcdef becomes 89abcdef.
    QTest::newRow("short id") << QByteArray(R"({"thread_id":"abcde"})") << true << QStringLiteral("Чат · abcde");
    QTest::newRow("long id") << QByteArray(R"({"thread_id":"0123456789abcdef"})") << true << QStringLiteral("Чат · 89abcdef");
    QTest::newRow("nothing") << QByteArray("{}") << true << QStringLiteral("Новый разговор");
}

void HomeRulesTest::remoteTitles()
{
    QFETCH(QByteArray, state);
    QFETCH(bool, same);
    QFETCH(QString, expected);
    QCOMPARE(remoteChatTitle(Json::parse(state.toStdString()), same), expected);
}

void HomeRulesTest::sidebarRowsMergeEditorChats()
{
    // The three projects cover the ways to a label: a blank title that gives way to the name, a
    // title that wins over the name, and neither.
    const std::vector<Json> projects = {
        Json{{"id", "p1"}, {"name", "Первый"}, {"title", "  "}, {"thread_id", "t1"}, {"directory", nullptr}},
        Json{{"id", "p2"}, {"name", "Второй"}, {"title", "Заголовок"}, {"directory", "/work/b"}},
        Json{{"id", "p3"}, {"title", ""}},
    };
    // The first chat matches p1 by its thread id, the second names p2 as its project, and the
    // third belongs to no project and so gets a row of its own.
    const std::vector<Json> chats = {
        Json{{"id", "t1"}, {"name", "из редактора"}, {"directory", "/src/a"}, {"archived", true}},
        Json{{"id", "v2"}, {"project_id", "p2"}, {"directory", "/other"}},
        Json{{"id", "v3"}, {"directory", "/loose"}, {"can_continue", true}},
    };
    const std::vector<Json> rows = sidebarConversations(projects, chats);
    // Three projects and one unmatched chat make four rows. Projects come first in their given
    // order; a matched chat adds to its project's row and makes none itself.
    QCOMPARE(rows.size(), std::size_t(4));
    JSON_COMPARE(rows[0]["label"], Json("Первый"));
    JSON_COMPARE(rows[0]["vscode_id"], Json("t1"));
    // The project's directory is null, so the chat's fills the gap. For p2 below, the project has
    // its own directory and the chat's /other is ignored.
    JSON_COMPARE(rows[0]["directory"], Json("/src/a"));
    JSON_COMPARE(rows[0]["archived"], Json(true));
    // The matched chat says nothing about can_continue, and the merged row still has it as true.
    JSON_COMPARE(rows[0]["can_continue"], Json(true));
    JSON_COMPARE(rows[1]["label"], Json("Заголовок"));
    JSON_COMPARE(rows[1]["directory"], Json("/work/b"));
    JSON_COMPARE(rows[1]["vscode_id"], Json("v2"));
    JSON_COMPARE(rows[1]["archived"], Json(false));
    JSON_COMPARE(rows[2]["label"], Json("Разговор"));
    // The prefix sets an editor chat's row id apart from project ids; the label is a fixed text
    // because this chat has no name.
    JSON_COMPARE(rows[3]["id"], Json("ide:v3"));
    JSON_COMPARE(rows[3]["label"], Json("Чат VS Code"));
    JSON_COMPARE(rows[3]["from_vscode"], Json(true));
    JSON_COMPARE(rows[3]["can_continue"], Json(true));
    // Handed over rather than copied, the projects make the same rows.
    std::vector<Json> handed = projects;
    // An entry that is not an object still makes a row, with the default label, at index 3. The
    // unmatched editor chat moves to index 4, which gives the five rows checked below.
    handed.push_back(Json("not an object"));
    std::vector<Json> copied = projects;
    copied.push_back(Json("not an object"));
    // std::as_const passes a const lvalue and std::move an rvalue, so both ways of handing over
    // the projects are exercised. The contents of handed must not be read after the move.
    const std::vector<Json> fromCopies = sidebarConversations(std::as_const(copied), chats);
    const std::vector<Json> fromHanded = sidebarConversations(std::move(handed), chats);
    QCOMPARE(fromHanded.size(), std::size_t(5));
    for (std::size_t i = 0; i < fromCopies.size(); ++i)
        JSON_COMPARE(fromHanded[i], fromCopies[i]);
    JSON_COMPARE(fromHanded[3]["label"], Json("Разговор"));
}

void HomeRulesTest::publicWorkMessages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("work");
    QTest::newRow("commentary") << QByteArray(R"({"role":"assistant","phase":"commentary"})") << true;
    QTest::newRow("partial") << QByteArray(R"({"role":"assistant","phase":"partial_answer"})") << true;
    QTest::newRow("owner commentary") << QByteArray(R"({"role":"user","phase":"commentary"})") << false;
    QTest::newRow("final") << QByteArray(R"({"role":"assistant","phase":"final_answer"})") << false;
    QTest::newRow("no phase") << QByteArray(R"({"role":"assistant"})") << false;
    QTest::newRow("phase not a string") << QByteArray(R"({"role":"assistant","phase":5})") << false;
    // The role holds the right word but inside an array. Values of the wrong JSON type must answer
    // false and not throw.
    QTest::newRow("role not a string") << QByteArray(R"({"role":["assistant"],"phase":"commentary"})") << false;
}

void HomeRulesTest::publicWorkMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, work);
    QCOMPARE(isPublicWorkMessage(Json::parse(message.toStdString())), work);
}

void HomeRulesTest::effortLabels_data()
{
    QTest::addColumn<QString>("effort");
    QTest::addColumn<bool>("given");
    QTest::addColumn<QString>("label");
    QTest::newRow("none") << QStringLiteral("none") << true << QStringLiteral("Без рассуждения");
    QTest::newRow("minimal") << QStringLiteral("minimal") << true << QStringLiteral("Минимальный");
    QTest::newRow("low") << QStringLiteral("low") << true << QStringLiteral("Быстрый");
    QTest::newRow("medium") << QStringLiteral("medium") << true << QStringLiteral("Обычный");
    QTest::newRow("high") << QStringLiteral("high") << true << QStringLiteral("Глубокий");
    QTest::newRow("xhigh") << QStringLiteral("xhigh") << true << QStringLiteral("Очень глубокий");
    QTest::newRow("max") << QStringLiteral("max") << true << QStringLiteral("Максимальный");
    QTest::newRow("absent") << QString() << false << QStringLiteral("По умолчанию");
    // An effort the table does not know is shown under its own name, so a new one stays readable.
    QTest::newRow("unknown") << QStringLiteral("turbo") << true << QStringLiteral("turbo");
}

void HomeRulesTest::effortLabels()
{
    QFETCH(QString, effort);
    QFETCH(bool, given);
    QFETCH(QString, label);
    // The given flag tells an absent effort from an empty one: only std::nullopt stands for absent
    // here.
    QCOMPARE(effortLabel(given ? std::optional<QString>(effort) : std::nullopt), label);
}

void HomeRulesTest::modelEffortsReadsTextsOnly()
{
    // Of the four entries, one has a number where text belongs and one lacks the key. Both are
    // skipped, and low and high keep their order.
    const Json entry = Json::parse(R"({"model":"m","supportedReasoningEfforts":[{"reasoningEffort":"low"},
        {"reasoningEffort":3},{"other":"x"},{"reasoningEffort":"high"}]})");
    QCOMPARE(modelEfforts(&entry), (QStringList{QStringLiteral("low"), QStringLiteral("high")}));
    // A null pointer stands for no model entry and gives an empty list, as does an entry without
    // the key.
    QCOMPARE(modelEfforts(nullptr), QStringList());
    const Json bare = Json{{"model", "m"}};
    QCOMPARE(modelEfforts(&bare), QStringList());
}

ZELVORA_TEST(HomeRulesTest)
#include "rules_test.moc"
