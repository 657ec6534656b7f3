/*
 * Checks that KeyedRows, laid over QAbstractListModel, turns a whole new list into signals for
 * just the rows that differ. Words builds records from "key=value" strings, hands them to setRows
 * and reads them back through the model's roles. The one test runs over a table of list pairs: it
 * sets the first list, attaches the spies, sets the second, then compares the content, the signal
 * counts and a persistent index taken in between.
 */
#include "test_support.h"

#include "keyed_rows_model.h"

#include <QAbstractItemModelTester>
#include <QAbstractListModel>
#include <QSignalSpy>

using namespace quillon;

namespace {

// Rows of "key=value" words: the key is the record's key, the value what it shows.
class Words : public KeyedRows<QAbstractListModel> {
public:
    using KeyedRows::KeyedRows;
    // Splits at the first "=" only: "a=1=2" gives key a and value "1=2", and a word without "="
    // gets an empty value. The inner braces are the record's list of values, and slotOf() answers
    // with a position in that list.
    void set(const QStringList &words)
    {
        std::vector<KeyedRow> next;
        for (const QString &word : words)
            next.push_back({word.section(u'=', 0, 0), {word.section(u'=', 1)}});
        setRows(std::move(next));
    }
    // The key is read from the model, not from the input, so a key the model has altered shows
    // here.
    QStringList shown() const
    {
        QStringList words;
        for (int row = 0; row < rowCount(); ++row)
            words << index(row).data(kRowKeyRole).toString() + u'=' + index(row).data().toString();
        return words;
    }

protected:
    // Slot 0 is the single value that set() stores; -1 means there is no value for that column and
    // role. The key role is answered although it gets -1 here.
    int slotOf(int column, int role) const override { return column == 0 && role == Qt::DisplayRole ? 0 : -1; }
};

} // namespace

class KeyedRowsTest : public QObject {
    Q_OBJECT
private slots:
    void onlyWhatChangedIsSignalled_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        // Differs from "after" only for a repeated key: the second a is given the key a#2 and so
        // reads back as "a#2=2".
        QTest::addColumn<QStringList>("shown");
        // dataChanged, rowsInserted, rowsRemoved, rowsMoved, modelReset.
        QTest::addColumn<QList<int>>("signalled");
        QTest::newRow("the same") << QStringList{"a=1", "b=2"} << QStringList{"a=1", "b=2"} << QStringList{"a=1", "b=2"}
                                  << QList<int>{0, 0, 0, 0, 0};
        QTest::newRow("one changed") << QStringList{"a=1", "b=2", "c=3"} << QStringList{"a=1", "b=9", "c=3"}
                                     << QStringList{"a=1", "b=9", "c=3"} << QList<int>{1, 0, 0, 0, 0};
        // The unchanged b stands between, so there are two dataChanged signals rather than one
        // spanning rows 0 to 2.
        QTest::newRow("two apart changed") << QStringList{"a=1", "b=2", "c=3"} << QStringList{"a=0", "b=2", "c=0"}
                                           << QStringList{"a=0", "b=2", "c=0"} << QList<int>{2, 0, 0, 0, 0};
        QTest::newRow("two inserted together") << QStringList{"a=1", "d=4"} << QStringList{"a=1", "b=2", "c=3", "d=4"}
                                               << QStringList{"a=1", "b=2", "c=3", "d=4"} << QList<int>{0, 1, 0, 0, 0};
        QTest::newRow("removed apart") << QStringList{"a=1", "b=2", "c=3", "d=4"} << QStringList{"b=2", "d=4"}
                                       << QStringList{"b=2", "d=4"} << QList<int>{0, 0, 2, 0, 0};
        QTest::newRow("moved to the top") << QStringList{"a=1", "b=2", "c=3"} << QStringList{"c=3", "a=1", "b=2"}
                                          << QStringList{"c=3", "a=1", "b=2"} << QList<int>{0, 0, 0, 1, 0};
        // a and c go in two removals because b is between them, d moves ahead of b, e comes in
        // between, and d's value turns from 4 to 5.
        QTest::newRow("all at once") << QStringList{"a=1", "b=2", "c=3", "d=4"} << QStringList{"d=5", "e=6", "b=2"}
                                     << QStringList{"d=5", "e=6", "b=2"} << QList<int>{1, 1, 2, 1, 0};
        // Even an emptied list is told as one removal of both rows, not as a reset.
        QTest::newRow("emptied") << QStringList{"a=1", "b=2"} << QStringList{} << QStringList{} << QList<int>{0, 0, 1, 0, 0};
        // Two records with one key stay two rows, each keeping its place.
        QTest::newRow("a key twice") << QStringList{"a=1"} << QStringList{"a=1", "a=2"} << QStringList{"a=1", "a#2=2"}
                                     << QList<int>{0, 1, 0, 0, 0};
    }
    void onlyWhatChangedIsSignalled()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(QStringList, shown);
        QFETCH(QList<int>, signalled);
        Words model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.set(before);
        QPersistentModelIndex kept = before.isEmpty() ? QPersistentModelIndex() : QPersistentModelIndex(model.index(0));
        const QString keptKey = kept.data(kRowKeyRole).toString();
        // Attached only after the first list is in, so its insertion is not counted.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.set(after);
        QCOMPARE(model.shown(), shown);
        // Parenthesised because the macro would otherwise split the braced list at its commas.
        QCOMPARE((QList<int>{int(changed.size()), int(inserted.size()), int(removed.size()), int(moved.size()),
                             int(reset.size())}),
                 signalled);
        // A row that stays is the same row wherever it went.
        if (kept.isValid())
            QCOMPARE(kept.data(kRowKeyRole).toString(), keptKey);
    }
};

ZELVORA_TEST(KeyedRowsTest)
#include "keyed_rows_test.moc"
