/*
 * Checks a list model that takes whole new row lists and tells a view only what changed, so that
 * rows keep their identity. A test fills the model with setRows(), attaches ModelSignals or a spy
 * where signals matter, calls setRows() or setSearch() again and compares the signals and the
 * shown ids. The attachment comes after the first fill, or that fill would be counted too.
 * QAbstractItemModelTester watches the model in nearly all the tests and fails them when its
 * signals and row counts disagree.
 */
#include "test_support.h"

#include "chat_list_model.h"

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSignalSpy>

using namespace quillon;

namespace {

Json chatRow(const std::string &id, const std::string &label = {}, const Json &directory = nullptr)
{
    // An empty label becomes the id with a prefix, so rows made from ids alone also differ in
    // their names.
    return Json{{"id", id}, {"label", label.empty() ? "Чат " + id : label}, {"directory", directory}};
}

std::vector<Json> chatRows(const std::vector<std::string> &ids)
{
    std::vector<Json> rows;
    for (const std::string &id : ids)
        rows.push_back(chatRow(id));
    return rows;
}

QStringList shownIds(const ChatListModel &model)
{
    // Read through index() and a role, the way a view does, so a search that hides rows shows up
    // here.
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids << model.index(row).data(ChatListModel::IdRole).toString();
    return ids;
}

QStringList idsOf(const std::vector<Json> &rows)
{
    QStringList ids;
    for (const Json &row : rows)
        ids << QString::fromStdString(row["id"].get<std::string>());
    return ids;
}

// Every signal the model gives a view, as "what first-last" lines.
struct ModelSignals {
    QStringList told;
    // The slots hold this and are connected without a context object, so the destructor has to
    // disconnect them. Declare a ModelSignals after its model, so that it is destroyed while the
    // model still stands.
    std::vector<QMetaObject::Connection> connections;

    explicit ModelSignals(ChatListModel &model)
    {
        // Makes the slots for the signals that share the shape parent, first, last. what is kept
        // as a bare pointer, so it has to outlive the connection, as a string literal does.
        const auto note = [this](const char *what) {
            return [this, what](const QModelIndex &, int first, int last) {
                told << QStringLiteral("%1 %2-%3").arg(QLatin1String(what)).arg(first).arg(last);
            };
        };
        connections.push_back(QObject::connect(&model, &QAbstractItemModel::rowsInserted, note("insert")));
        connections.push_back(QObject::connect(&model, &QAbstractItemModel::rowsRemoved, note("remove")));
        // to is the destination in Qt's sense: the row before which the block lands, counted
        // before the move. Moving row 0 behind row 3 therefore reads "move 0-0 to 4".
        connections.push_back(QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                                               [this](const QModelIndex &, int first, int last, const QModelIndex &, int to) {
                                                   told << QStringLiteral("move %1-%2 to %3").arg(first).arg(last).arg(to);
                                               }));
        connections.push_back(QObject::connect(&model, &QAbstractItemModel::dataChanged,
                                               [this](const QModelIndex &from, const QModelIndex &to) {
                                                   told << QStringLiteral("change %1-%2").arg(from.row()).arg(to.row());
                                               }));
        connections.push_back(QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { told << "reset"; }));
        connections.push_back(
            QObject::connect(&model, &QAbstractItemModel::layoutChanged, [this] { told << "layout"; }));
    }
    ~ModelSignals()
    {
        for (const auto &connection : connections)
            QObject::disconnect(connection);
    }
};

} // namespace

class ChatListModelTest : public QObject {
    Q_OBJECT
private slots:
    void aRefreshThatChangesNothingSaysNothing();
    void aRefreshTellsOnlyWhatMoved_data();
    void aRefreshTellsOnlyWhatMoved();
    void rowsKeepTheirIdentityThroughAnyRefresh();
    void theSearchLetsThroughNameOrFolder();
    void rowsSayWhatTheDelegateDraws();
};

void ChatListModelTest::aRefreshThatChangesNothingSaysNothing()
{
    ChatListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    std::vector<Json> rows = chatRows({"a", "b", "c"});
    rows[1]["thread_id"] = "thread-b";
    model.setRows(rows, QStringLiteral("b"), true);
    ModelSignals told(model);
    model.setRows(rows, QStringLiteral("b"), true);
    // What the rows carry but the list does not draw changes nothing drawn.
    rows[1]["thread_id"] = "thread-b2";
    model.setRows(rows, QStringLiteral("b"), true);
    // The new value is stored all the same, although no signal was given for it.
    QCOMPARE(model.rowAt(1)["thread_id"].get<std::string>(), std::string("thread-b2"));
    // An empty search and one of blanks both count as no search, so the state does not change.
    model.setSearch(QStringLiteral(""));
    model.setSearch(QStringLiteral("   "));
    QCOMPARE(told.told, QStringList());
}

void ChatListModelTest::aRefreshTellsOnlyWhatMoved_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("selectedAfter");
    QTest::addColumn<QStringList>("told");
    // The model starts with a selected, so a case with a as selectedAfter expects no change signal
    // for the selection.
    const QStringList five{"a", "b", "c", "d", "e"};
    // The selection goes from a to c: row 0 loses the mark and row 2 gains it, told as two changes
    // and not as one over 0-2.
    QTest::newRow("another chat opened") << five << five << "c" << QStringList{"change 0-0", "change 2-2"};
    QTest::newRow("a new chat on top") << five << QStringList{"n", "a", "b", "c", "d", "e"} << "a"
                                       << QStringList{"insert 0-0"};
    QTest::newRow("two new at the end") << five << QStringList{"a", "b", "c", "d", "e", "n", "m"} << "a"
                                        << QStringList{"insert 5-6"};
    QTest::newRow("one gone") << five << QStringList{"a", "b", "d", "e"} << "a" << QStringList{"remove 2-2"};
    // Removed from the bottom up, so each number still fits the old list when its signal comes.
    // Taking out row 0 first would make c row 1 and e row 3.
    QTest::newRow("two runs gone") << five << QStringList{"b", "d"} << "a"
                                   << QStringList{"remove 4-4", "remove 2-2", "remove 0-0"};
    // One move, not a removal and an insertion, so a view can keep what it holds for that row.
    QTest::newRow("one up to the top") << five << QStringList{"d", "a", "b", "c", "e"} << "a"
                                       << QStringList{"move 3-3 to 0"};
    QTest::newRow("the top one down") << five << QStringList{"b", "c", "d", "a", "e"} << "a"
                                      << QStringList{"move 0-0 to 4"};
    QTest::newRow("all gone") << five << QStringList{} << "a" << QStringList{"remove 0-4"};
    QTest::newRow("from none") << QStringList{} << five << "a" << QStringList{"insert 0-4"};
}

void ChatListModelTest::aRefreshTellsOnlyWhatMoved()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QString, selectedAfter);
    QFETCH(QStringList, told);
    const auto rowsOf = [](const QStringList &ids) {
        std::vector<std::string> out;
        for (const QString &id : ids)
            out.push_back(id.toStdString());
        return chatRows(out);
    };
    ChatListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setRows(rowsOf(before), QStringLiteral("a"), true);
    ModelSignals signals_(model);
    model.setRows(rowsOf(after), selectedAfter, true);
    QCOMPARE(signals_.told, told);
    QCOMPARE(shownIds(model), after);
}

// Random refreshes of a long list: whatever came, went, moved or changed,
// the rows end in the given order, a row that stayed is the same row for
// the view (its persistent index follows it), and nothing is ever reset.
void ChatListModelTest::rowsKeepTheirIdentityThroughAnyRefresh()
{
    ChatListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // A fixed seed gives the same sequence of refreshes on each run, so a failure can be repeated.
    QRandomGenerator random(97);
    std::vector<Json> rows;
    // Numbers the new ids and only grows, so a removed id does not come back as another row.
    int made = 0;
    for (; made < 60; ++made)
        rows.push_back(chatRow("c" + std::to_string(made)));
    model.setRows(rows, std::nullopt, true);
    int resets = 0;
    // Both signals feed one counter, since either would take the place of the exact row signals
    // wanted here.
    connect(&model, &QAbstractItemModel::modelReset, this, [&] { ++resets; });
    connect(&model, &QAbstractItemModel::layoutChanged, this, [&] { ++resets; });
    for (int round = 0; round < 300; ++round) {
        std::vector<QPersistentModelIndex> held;
        QStringList heldIds;
        for (int row = 0; row < model.rowCount(); ++row) {
            // Taken before the changes: the persistent index follows its row through the model's
            // signals, while the id beside it records which row that was.
            held.emplace_back(model.index(row));
            heldIds << model.index(row).data(ChatListModel::IdRole).toString();
        }
        const int changes = 1 + int(random.bounded(6));
        for (int c = 0; c < changes; ++c) {
            const int what = int(random.bounded(5));
            // The bound is held at 1 or more, so an empty list gives index 0. Each call draws a
            // new number.
            const auto at = [&] { return std::size_t(random.bounded(quint32(std::max<std::size_t>(rows.size(), 1)))); };
            // Below 5 rows the change is an insertion whatever was drawn. A removal thus starts
            // from at least 5 rows and leaves at least 4, so the list is not empty when round is
            // taken modulo rows.size() below.
            if (what == 0 || rows.size() < 5) {
                rows.insert(rows.begin() + qsizetype(rows.empty() ? 0 : at()), chatRow("c" + std::to_string(made++)));
            } else if (what == 1) {
                rows.erase(rows.begin() + qsizetype(at()));
            } else if (what == 2) {
                Json moving = rows[at()];
                // Ids are unique in this test, so the search by whole value finds exactly the row
                // that was copied.
                rows.erase(std::find(rows.begin(), rows.end(), moving));
                rows.insert(rows.begin() + qsizetype(at() % (rows.size() + 1)), moving);
            } else if (what == 3) {
                rows[at()]["label"] = "Новое имя " + std::to_string(round);
            } else {
                // Both draws may give the same index, which leaves the order as it was.
                std::swap(rows[at()], rows[at()]);
            }
        }
        // The selection wanders with the round, so changes of selection mix with changes of rows.
        model.setRows(rows, QString::fromStdString(rows[std::size_t(round) % rows.size()]["id"].get<std::string>()), true);
        QCOMPARE(shownIds(model), idsOf(rows));
        for (std::size_t i = 0; i < held.size(); ++i) {
            // A held index may be invalid only if its id is gone from the new list; a row that
            // stayed must still answer with its own id, wherever it went.
            if (held[i].isValid())
                QCOMPARE(held[i].data(ChatListModel::IdRole).toString(), heldIds[qsizetype(i)]);
            else
                QVERIFY(!idsOf(rows).contains(heldIds[qsizetype(i)]));
        }
    }
    QCOMPARE(resets, 0);
}

void ChatListModelTest::theSearchLetsThroughNameOrFolder()
{
    ChatListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setRows({chatRow("p1", "Отчёт по продажам", "/home/owner/sales"), chatRow("p2", "Сайт"),
                   chatRow("p3", "Бот", "/srv/bot")},
                  QStringLiteral("p1"), true);
    ModelSignals told(model);
    // Blanks around the word are cut and case is ignored. p1 matches by its folder alone, as its
    // name is in Cyrillic.
    model.setSearch(QStringLiteral(" SALES "));
    QCOMPARE(shownIds(model), QStringList{"p1"});
    QCOMPARE(idsOf(model.shownRows()), QStringList{"p1"});
    // p2 and p3 are neighbours, so they go in one signal.
    QCOMPARE(told.told, (QStringList{"remove 1-2"}));
    // p2 was hidden by the search before, so a new search has to start from all rows and not from
    // those still shown.
    model.setSearch(QStringLiteral("сайт"));
    QCOMPARE(shownIds(model), QStringList{"p2"});
    model.setSearch(QStringLiteral("нет такого"));
    QCOMPARE(model.rowCount(), 0);
    model.setSearch(QString());
    QCOMPARE(shownIds(model), (QStringList{"p1", "p2", "p3"}));
    // The rows given while a search holds show through it.
    model.setSearch(QStringLiteral("бот"));
    // Both new names contain the word, p3 with a capital letter, so the list is filtered as it
    // comes in and p4 appears at once.
    model.setRows({chatRow("p3", "Бот", "/srv/bot"), chatRow("p4", "Второй бот")}, QStringLiteral("p1"), true);
    QCOMPARE(shownIds(model), (QStringList{"p3", "p4"}));
}

void ChatListModelTest::rowsSayWhatTheDelegateDraws()
{
    ChatListModel model;
    Json editor = chatRow("ide:v1", "Чат VS Code", "/src/app");
    editor["vscode_id"] = "v1";
    editor["from_vscode"] = true;
    // A numeric id and no directory key at all: the id is shown as the text 7 and the directory as
    // an empty string.
    Json numbered = Json{{"id", 7}, {"label", "Семь"}};
    // The last argument is the enabled flag, which rows give back as EnabledRole; it is false here
    // and turned on at the end.
    model.setRows({chatRow("p1", "Отчёт", "/home/owner/sales"), editor, numbered, chatRow("p1", "Снова p1")},
                  QStringLiteral("p1"), false);
    QCOMPARE(model.rowCount(), 4);
    const QModelIndex first = model.index(0);
    QCOMPARE(first.data().toString(), QStringLiteral("Отчёт"));
    QCOMPARE(first.data(ChatListModel::DirectoryRole).toString(), QStringLiteral("/home/owner/sales"));
    QCOMPARE(first.data(ChatListModel::SelectedRole).toBool(), true);
    QCOMPARE(first.data(ChatListModel::EditorRole).toBool(), false);
    QCOMPARE(first.data(ChatListModel::HistoryRole).toBool(), false);
    QCOMPARE(first.data(ChatListModel::EnabledRole).toBool(), false);
    const QModelIndex second = model.index(1);
    QCOMPARE(second.data(ChatListModel::EditorRole).toBool(), true);
    QCOMPARE(second.data(ChatListModel::HistoryRole).toBool(), true);
    QCOMPARE(second.data(ChatListModel::SelectedRole).toBool(), false);
    QCOMPARE(model.index(2).data(ChatListModel::IdRole).toString(), QStringLiteral("7"));
    QCOMPARE(model.index(2).data(ChatListModel::DirectoryRole).toString(), QString());
    // A repeated id is a row of its own.
    QCOMPARE(model.index(3).data().toString(), QStringLiteral("Снова p1"));
    QCOMPARE(model.rowAt(3)["label"].get<std::string>(), std::string("Снова p1"));

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Rows and selection stay the same and only the enabled flag changes. It touches all four rows
    // alike, so one signal covers rows 0 to 3 and names EnabledRole alone, which lets a view skip
    // the other roles.
    model.setRows(model.rows(), QStringLiteral("p1"), true);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0][0].toModelIndex().row(), 0);
    QCOMPARE(changed[0][1].toModelIndex().row(), 3);
    QCOMPARE(changed[0][2].value<QList<int>>(), QList<int>{ChatListModel::EnabledRole});
    QVERIFY(model.index(0).data(ChatListModel::EnabledRole).toBool());
}

ZELVORA_TEST(ChatListModelTest)
#include "chat_list_model_test.moc"
