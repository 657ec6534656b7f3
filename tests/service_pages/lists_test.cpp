/*
 * Checks that refreshing the service page touches only the rows whose records differ, by counting
 * the signals of the services model and of the drafts model. It first refreshes with nothing
 * changed, then changes one account in the store while a mouse button is held down on that
 * account's card. The scroll position and the pending press must both survive the second refresh,
 * which they could not if the rows were rebuilt.
 */
#include "pages_rig.h"

#include <QScrollArea>
#include <QScrollBar>

using namespace pages;
using quillon::ServiceConnectionsPage;

// The API page's services and drafts across refreshes: a card stays the
// card it was, and only what changed is said to have changed.
class ServiceListsTest : public QObject {
    Q_OBJECT
private slots:
    void aRefreshChangesOnlyTheCardsThatChanged()
    {
        Studio studio;
        auto store = studio.store();
        const QString id = retainGoogle(*store, {QStringLiteral("mail.read"), QStringLiteral("mail.draft")},
                                        studio.rig.clock.wallMillis() + 3'600'000);
        Json payload = Json::object();
        payload["to"] = "anna@example.com";
        payload["subject"] = "Отчёт";
        payload["text"] = "Готово.";
        awaitTask(store->draft(id, QStringLiteral("mail.send"), payload));
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        QTRY_VERIFY(!page->drafts().empty());
        // A low window makes the page taller than its viewport, so there is a scroll position to
        // lose.
        studio.window->resize(1100, 500);
        auto *scroll = page->findChild<QScrollArea *>();
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        // Halfway down, a jump to either end would be noticed.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
        const int down = scroll->verticalScrollBar()->value();

        const Card google = card(page, QStringLiteral("google"));
        const Card yandex = card(page, QStringLiteral("yandex"));
        const QString draftId = QString::fromStdString(page->drafts().front()["id"].get<std::string>());
        const Card draft = draftCard(page, draftId);
        QVERIFY(google && yandex && draft);
        // Counting starts only after the page has loaded, so the signals of the first fill are
        // left out.
        Said services(google.view->model());
        Said drafts(draft.view->model());

        // The same record read again: nothing to redraw.
        awaitTask(page->refresh());
        QCOMPARE(services.counts(), (QList<qsizetype>{0, 0, 0, 0, 0, 0}));
        QCOMPARE(drafts.counts(), (QList<qsizetype>{0, 0, 0, 0, 0, 0}));

        // A press begun on the account's button, and its record changing
        // before the release: the card changes in its place, the press holds.
        const QString part = quillon::ServiceCardsModel::accountPart(id, QStringLiteral("serviceComposeMail"));
        const auto *delegate = qobject_cast<const quillon::RowAreaDelegate *>(google.view->itemDelegateForIndex(google.index));
        QVERIFY(delegate);
        // Computed once and used again for the release, so the button must still be under the same
        // point after the refresh.
        const QPoint at = delegate->areaRect(google.view->visualRect(google.index), google.index, part).center();
        QTest::mousePress(google.view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        awaitTask(store->setAssistantAllowed(id, true));
        awaitTask(page->refresh());
        QCOMPARE(services.counts(), (QList<qsizetype>{1, 0, 0, 0, 0, 0}));
        // The first two arguments of the change signal are its top and bottom index; both on
        // Google's row means that one row alone was redrawn.
        QCOMPARE(services.changed.at(0).at(0).value<QModelIndex>().row(), google.index.row());
        QCOMPARE(services.changed.at(0).at(1).value<QModelIndex>().row(), google.index.row());
        QCOMPARE(drafts.counts(), (QList<qsizetype>{0, 0, 0, 0, 0, 0}));
        QVERIFY(accountBlock(page, id).checked(QStringLiteral("serviceAssistant")));
        // The index taken before the refresh still leads to the Yandex card, so no row has moved.
        QCOMPARE(yandex.index.data(quillon::kRowKeyRole).toString(), QStringLiteral("yandex"));
        QCOMPARE(scroll->verticalScrollBar()->value(), down);
        // The compose dialog opens only if the view still links this release with the press made
        // before the refresh.
        QTest::mouseRelease(google.view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QDialog *compose = waitDialog(QStringLiteral("serviceComposeDialog"));
        QVERIFY(compose);
        compose->reject();
        QTRY_VERIFY(!page->busy());
        QCOMPARE(scroll->verticalScrollBar()->value(), down);
    }
};

ZELVORA_TEST(ServiceListsTest)
#include "lists_test.moc"
