/*
 * Tests how a row-area delegate turns mouse events on a list's viewport into areaClicked signals.
 * Each test shows a small list whose delegate offers two areas per row, finds an area's centre
 * through areaRect, sends presses and releases there, and reads the result from a signal spy or
 * the list's current row.
 */
#include "test_support.h"

#include "item_views.h"
#include "row_areas.h"

#include <QListView>
#include <QSignalSpy>
#include <QStringListModel>

using namespace quillon;
using namespace zelvora::test;

namespace {

// Two areas at the row's right end; the second only while the row's text
// does not start with "off".
class TwoAreas : public RowAreaDelegate {
public:
    using RowAreaDelegate::RowAreaDelegate;
    std::vector<RowArea> areas(const QRect &row, const QModelIndex &index) const override
    {
        // QRect::right() is left + width - 1, hence 23 and not 24. For a row spanning 0 to 299 the
        // menu covers 276 to 299 and the open area 236 to 275, so the two touch without
        // overlapping.
        const QRect menu(row.right() - 23, row.top(), 24, row.height());
        const QRect open(menu.left() - 40, row.top(), 40, row.height());
        return {{QStringLiteral("open"), open, !index.data().toString().startsWith(QStringLiteral("off"))},
                {QStringLiteral("menu"), menu, true}};
    }
};

// A shown list of the rows with the two-area delegate.
struct ShownList {
    // The view is the delegate's parent and deletes it. The model is declared before the view, so
    // it is destroyed after it and the view never outlives its model.
    explicit ShownList(const QStringList &rows) : model(rows)
    {
        view.resize(300, 200);
        view.setModel(&model);
        delegate = new TwoAreas(&view);
        view.setItemDelegate(delegate);
        view.show();
    }
    QStringListModel model;
    QListView view;
    TwoAreas *delegate = nullptr;
};

} // namespace

class RowAreasTest : public QObject {
    Q_OBJECT
private slots:
    void pressesReachTheirArea();
    void aRefreshBetweenPressAndReleaseKeepsThePress();
};

void RowAreasTest::pressesReachTheirArea()
{
    ShownList list({QStringLiteral("one"), QStringLiteral("off two"), QStringLiteral("three")});
    QStringListModel &model = list.model;
    QListView &view = list.view;
    TwoAreas *delegate = list.delegate;
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy clicked(delegate, &RowAreaDelegate::areaClicked);

    // The signal carries the row's index, the area's id and the area's rectangle, in that order.
    QVERIFY(clickRowArea(&view, rowWith(&view, QStringLiteral("three")), QStringLiteral("menu")));
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(clicked.at(0).at(0).value<QModelIndex>().row(), 2);
    QCOMPARE(clicked.at(0).at(1).toString(), QStringLiteral("menu"));
    // The rectangle is in global coordinates, so the area's centre has to be mapped from the
    // viewport before the two can be compared.
    const QRect where = clicked.at(0).at(2).toRect();
    QVERIFY(where.contains(view.viewport()->mapToGlobal(
        delegate->areaRect(view.visualRect(model.index(2)), model.index(2), QStringLiteral("menu")).center())));

    // A disabled area is no area: the press selects the row instead.
    QVERIFY(clickRowArea(&view, rowWith(&view, QStringLiteral("off two")), QStringLiteral("open")));
    // The count stays at the 1 left by the first click. The helper still reported success for the
    // disabled area, while for an id the row does not have it returns false.
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(view.currentIndex().row(), 1);
    QVERIFY(!clickRowArea(&view, model.index(0), QStringLiteral("absent")));

    // Pressed on one area and released over another: neither.
    const QRect row = view.visualRect(model.index(0));
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                      delegate->areaRect(row, model.index(0), QStringLiteral("open")).center());
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                        delegate->areaRect(row, model.index(0), QStringLiteral("menu")).center());
    // A click needs press and release in the same area, so this pair adds nothing to the count.
    QCOMPARE(clicked.size(), 1);
}

void RowAreasTest::aRefreshBetweenPressAndReleaseKeepsThePress()
{
    ShownList list({QStringLiteral("one"), QStringLiteral("two")});
    QStringListModel &model = list.model;
    QListView &view = list.view;
    TwoAreas *delegate = list.delegate;
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy clicked(delegate, &RowAreaDelegate::areaClicked);

    const QModelIndex two = model.index(1);
    // The point is taken once and used for both events, since the changed text leaves the row and
    // its areas where they are.
    const QPoint at = delegate->areaRect(view.visualRect(two), two, QStringLiteral("open")).center();
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // The list refreshes under the pointer: the row's data changes, the row stays.
    model.setData(two, QStringLiteral("two, renamed"));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // The new text does not start with "off", so the area is still enabled at the release and the
    // click counts.
    QCOMPARE(clicked.size(), 1);
    // The index in the signal reads the model as it is now, which gives the new text.
    QCOMPARE(clicked.at(0).at(0).value<QModelIndex>().data().toString(), QStringLiteral("two, renamed"));
}

ZELVORA_TEST(RowAreasTest)
#include "row_areas_test.moc"
