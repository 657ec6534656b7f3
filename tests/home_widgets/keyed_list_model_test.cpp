/*
 * Gives a KeyedListModel one list and then another, and checks that the difference is told as
 * changed, inserted, removed and moved rows, without a reset or a layout change. TextRows turns
 * "key=value" strings into rows for applyRows and reads the model back in the same form, so the
 * test table can state whole lists as text. The signal spies are attached between the two lists
 * and so count only the second one. A last test covers the source kept with each row, which can
 * change without a signal.
 */
#include "test_support.h"

#include "keyed_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using quillon::Json;
using quillon::KeyedListModel;

namespace keyed_list {

// Rows written "key=value", the value drawn as the display text.
class TextRows : public KeyedListModel {
public:
    using KeyedListModel::KeyedListModel;
    // The name "text" ties three places together: this role, the entry that show() fills in a
    // row's values, and displayKey(). Rename one and the others must follow.
    QHash<int, QByteArray> roleNames() const override { return {{Qt::UserRole, "text"}}; }
    void show(const QStringList &rows, const QString &source = QString())
    {
        // Parts are read with value(), which gives an empty string where there is none: "a"
        // becomes key a with an empty value, and of "a=1=2" only a and 1 are used. The one source
        // is given to every row of the list.
        std::vector<Row> next;
        for (const QString &row : rows) {
            const QStringList parts = row.split(u'=');
            Row r;
            r.key = parts.value(0);
            r.values["text"] = parts.value(1).toStdString();
            r.source = source.toStdString();
            next.push_back(std::move(r));
        }
        applyRows(std::move(next));
    }
    // Reads through the model's public calls, so a comparison covers the order, the keys and the
    // display text together.
    QStringList shown() const
    {
        QStringList rows;
        for (int row = 0; row < rowCount(); ++row)
            rows << keyAt(row) + u'=' + index(row).data().toString();
        return rows;
    }

protected:
    // shown() asks for data() with the default display role, which is answered from the value
    // named here.
    QByteArray displayKey() const override { return QByteArrayLiteral("text"); }
};

} // namespace keyed_list

class KeyedListModelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aNewListIsAppliedAsItsChanges_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        // The same as "after" except where a key stands twice in it.
        QTest::addColumn<QStringList>("shown");
        // How many of each signal: changed, inserted, removed, moved.
        QTest::addColumn<QList<int>>("said");
        const QStringList abc{QStringLiteral("a=1"), QStringLiteral("b=2"), QStringLiteral("c=3")};
        QTest::newRow("the same") << abc << abc << abc << QList<int>{0, 0, 0, 0};
        QTest::newRow("one changed") << abc << QStringList{QStringLiteral("a=1"), QStringLiteral("b=20"), QStringLiteral("c=3")}
                                     << QStringList{QStringLiteral("a=1"), QStringLiteral("b=20"), QStringLiteral("c=3")}
                                     << QList<int>{1, 0, 0, 0};
        // Neighbours go in one signal: b and c are rows 1 to 2 of a single rowsRemoved. In the
        // next case a and c have b between them, so two are sent.
        QTest::newRow("two in a run go") << QStringList{QStringLiteral("a=1"), QStringLiteral("b=2"), QStringLiteral("c=3"), QStringLiteral("d=4")}
                                         << QStringList{QStringLiteral("a=1"), QStringLiteral("d=4")}
                                         << QStringList{QStringLiteral("a=1"), QStringLiteral("d=4")} << QList<int>{0, 0, 1, 0};
        QTest::newRow("apart, two go") << abc << QStringList{QStringLiteral("b=2")} << QStringList{QStringLiteral("b=2")}
                                       << QList<int>{0, 0, 2, 0};
        QTest::newRow("two come together") << QStringList{QStringLiteral("a=1")}
                                           << QStringList{QStringLiteral("x=9"), QStringLiteral("y=8"), QStringLiteral("a=1")}
                                           << QStringList{QStringLiteral("x=9"), QStringLiteral("y=8"), QStringLiteral("a=1")}
                                           << QList<int>{0, 1, 0, 0};
        // c is moved in front of a. Told as a removal and an insertion instead, a view would lose
        // its hold on the row.
        QTest::newRow("the last comes first") << abc << QStringList{QStringLiteral("c=3"), QStringLiteral("a=1"), QStringLiteral("b=2")}
                                              << QStringList{QStringLiteral("c=3"), QStringLiteral("a=1"), QStringLiteral("b=2")}
                                              << QList<int>{0, 0, 0, 1};
        // From a=1, b=2, c=3: b goes, c moves ahead of a, n comes in between them, and c's value
        // turns from 3 to 30. That is one signal of each kind.
        QTest::newRow("moved and changed, one comes, one goes")
            << abc << QStringList{QStringLiteral("c=30"), QStringLiteral("n=5"), QStringLiteral("a=1")}
            << QStringList{QStringLiteral("c=30"), QStringLiteral("n=5"), QStringLiteral("a=1")} << QList<int>{1, 1, 1, 1};
        // a=2 is dropped, and a=1 and b=3 arrive together as one insertion.
        QTest::newRow("a key twice keeps the first") << QStringList{}
                                                     << QStringList{QStringLiteral("a=1"), QStringLiteral("a=2"), QStringLiteral("b=3")}
                                                     << QStringList{QStringLiteral("a=1"), QStringLiteral("b=3")}
                                                     << QList<int>{0, 1, 0, 0};
        QTest::newRow("all go") << abc << QStringList{} << QStringList{} << QList<int>{0, 0, 1, 0};
    }

    void aNewListIsAppliedAsItsChanges()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(QStringList, shown);
        QFETCH(QList<int>, said);
        keyed_list::TextRows rows;
        // Checks the model's own consistency at every signal and reports a breach as a failure of
        // this test.
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        rows.show(before);
        QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(&rows, &QAbstractItemModel::rowsMoved);
        QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
        QSignalSpy layout(&rows, &QAbstractItemModel::layoutChanged);
        // A row held across the change is still the row of its key.
        const QPersistentModelIndex held = rows.rowCount() > 0 ? rows.index(0) : QModelIndex();
        // Where "before" is empty this asks for a row that isn't there, and the answer is not
        // used, as held is then invalid.
        const QString heldKey = rows.keyAt(0);
        rows.show(after);
        QCOMPARE(rows.shown(), shown);
        // The outer parentheses keep the commas between the braces from splitting the macro's
        // arguments.
        QCOMPARE((QList<int>{int(changed.size()), int(inserted.size()), int(removed.size()), int(moved.size())}), said);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(layout.size(), 0);
        // Row 0 may have been removed, which makes held invalid. In "the last comes first" a goes
        // from row 0 to row 1, and held.row() must follow it there.
        if (held.isValid())
            QCOMPARE(rows.keyAt(held.row()), heldKey);
    }

    // What a row was drawn from changes silently while nothing drawn does.
    void aNewSourceAloneSaysNothing()
    {
        keyed_list::TextRows rows;
        rows.show({QStringLiteral("a=1")}, QStringLiteral("first"));
        QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
        rows.show({QStringLiteral("a=1")}, QStringLiteral("second"));
        QCOMPARE(changed.size(), 0);
        // The new source is in place although no signal came, so whoever needs it has to ask the
        // model again rather than wait for dataChanged.
        QVERIFY(rows.sourceAt(0) == Json("second"));
        QCOMPARE(rows.data(rows.index(0), Qt::UserRole).toString(), QStringLiteral("1"));
        // A row past the end gives a null source, and an unknown key below gives row -1.
        QVERIFY(rows.sourceAt(1).is_null());
        QCOMPARE(rows.rowOf(QStringLiteral("a")), 0);
        QCOMPARE(rows.rowOf(QStringLiteral("b")), -1);
    }
};

ZELVORA_TEST(KeyedListModelTest)
#include "keyed_list_model_test.moc"
