#include "page_rig.h"

#include "quillon/row_card_view.h"

#include <QScrollArea>
#include <QScrollBar>

using namespace browser_page_test;
using pages::Said;

namespace {

Json mail(const char *subject)
{
    Json payload = Json::object();
    payload["to"] = "friend@example.test";
    payload["subject"] = subject;
    payload["text"] = "…";
    return payload;
}

} // namespace

// The page's connections and proposals across refreshes: a row stays the
// row it was, and only what changed is said to have changed.
class BrowserPageListsTest : public QObject {
    Q_OBJECT
private slots:
    void aRefreshChangesOnlyTheRowsThatChanged()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString first = desk.connection({"mail.read", "mail.draft"});
        const QString second = desk.connection({"mail.read"}, false, QStringLiteral("Яндекс"));
        for (const char *id : {"owner-l1", "owner-l2"})
            awaitTask(desk.services().data()->draft(first, QString::fromLatin1(id), mail(id), false, QStringLiteral("mail.send")));
        desk.reload();
        desk.studio.window->resize(1320, 520);
        auto *scroll = page->findChild<QScrollArea *>(QStringLiteral("browserScroll"));
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
        const int down = scroll->verticalScrollBar()->value();

        Card connection = desk.card(second);
        Card proposal = desk.proposalCard(QStringLiteral("owner-l2"));
        QVERIFY(connection && proposal);
        const QPointer<QAbstractItemView> connections = connection.view;
        const QPointer<QAbstractItemView> proposals = proposal.view;
        Said connectionsSaid(connections->model());
        Said proposalsSaid(proposals->model());

        // The same record read again: nothing to redraw.
        awaitTask(page->refresh());
        QCOMPARE(connectionsSaid.counts(), (QList<qsizetype>{0, 0, 0, 0, 0, 0}));
        QCOMPARE(proposalsSaid.counts(), (QList<qsizetype>{0, 0, 0, 0, 0, 0}));

        // "Обновить" runs as an action: the buttons are off while it runs and
        // on again after it; the rows stay the rows they were.
        desk.reload();
        QVERIFY(connectionsSaid.onlyChanges() && proposalsSaid.onlyChanges());
        QVERIFY(connections && proposals && desk.card(second).view == connections.data());
        QCOMPARE(connection.index.data(quillon::kRowKeyRole).toString(), second);
        QCOMPARE(proposal.index.data(quillon::kRowKeyRole).toString(), QStringLiteral("owner-l2"));
        QCOMPARE(scroll->verticalScrollBar()->value(), down);

        // One proposal changed: its row alone, in its place.
        connectionsSaid.clear();
        proposalsSaid.clear();
        awaitTask(desk.services().data()->update(QStringLiteral("owner-l2"), Json::parse(R"({"state":"unknown"})")));
        awaitTask(page->refresh());
        QCOMPARE(connectionsSaid.counts(), (QList<qsizetype>{0, 0, 0, 0, 0, 0}));
        QCOMPARE(proposalsSaid.counts(), (QList<qsizetype>{1, 0, 0, 0, 0, 0}));
        QCOMPARE(proposalsSaid.changed.at(0).at(0).value<QModelIndex>().row(), proposal.index.row());
        QCOMPARE(proposalsSaid.changed.at(0).at(1).value<QModelIndex>().row(), proposal.index.row());
        QCOMPARE(proposal.buttons(), (QStringList{"browserCheckState", "browserReconcile", "browserReviewedUnknown"}));
        QCOMPARE(scroll->verticalScrollBar()->value(), down);
    }

    // A press the owner began on a card's button is not lost to a refresh
    // that lands before the release.
    void aPressOutlivesARefresh()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"mail.read", "mail.draft"});
        Card card = desk.card(id);
        QVERIFY(card.enabled(QStringLiteral("browserCompose")) == true);
        const auto *delegate = qobject_cast<const quillon::RowAreaDelegate *>(card.view->itemDelegateForIndex(card.index));
        QVERIFY(delegate);
        const QPoint at = delegate->areaRect(card.view->visualRect(card.index), card.index, QStringLiteral("browserCompose")).center();
        QTest::mousePress(card.view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        awaitTask(desk.services().data()->retain(id, true));
        awaitTask(page->refresh());
        QVERIFY(desk.card(id).checked(QStringLiteral("browserAssistant")));
        QTest::mouseRelease(card.view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QDialog *compose = waitDialog(QStringLiteral("browserComposeDialog"));
        QVERIFY(compose);
        compose->reject();
        QVERIFY(desk.idle());
    }
    // The keyboard reaches a card's buttons and switch as it reached push
    // buttons: Tab and Backtab from part to part, Space presses.
    void theKeyboardPressesACardsParts()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"mail.read"});
        desk.studio.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(desk.studio.window.get()));
        auto *list = qobject_cast<quillon::RowCardList *>(desk.card(id).view);
        QVERIFY(list);
        list->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(list->hasFocus());
        QCOMPARE(list->focusedKey(), id);
        QCOMPARE(list->focusedPart(), QStringLiteral("browserAssistant"));
        QTest::keyClick(list, Qt::Key_Tab);
        QCOMPARE(list->focusedPart(), QStringLiteral("browserRelogin"));
        shot(list, QStringLiteral("browser-card-keyboard-focus"));
        QTest::keyClick(list, Qt::Key_Backtab);
        QCOMPARE(list->focusedPart(), QStringLiteral("browserAssistant"));
        for (const char *next : {"browserRelogin", "browserCheckAccount", "browserChangeAccess", "browserReadMail",
                                 "browserSearchMail"}) {
            QTest::keyClick(list, Qt::Key_Tab);
            QCOMPARE(list->focusedPart(), QString::fromLatin1(next));
        }
        QTest::keyClick(list, Qt::Key_Space);
        QDialog *search = waitDialog(QStringLiteral("browserSearchDialog"));
        QVERIFY(search);
        search->reject();
        QVERIFY(desk.idle());
        // Back in the window, the focus is where it was; past the last part
        // it leaves the list.
        desk.studio.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(desk.studio.window.get()));
        QTRY_VERIFY(list->hasFocus());
        QCOMPARE(list->focusedPart(), QStringLiteral("browserSearchMail"));
        for (const char *next : {"browserAdvancedMail", "browserStop", "browserDisconnect"}) {
            QTest::keyClick(list, Qt::Key_Tab);
            QCOMPARE(list->focusedPart(), QString::fromLatin1(next));
        }
        QTest::keyClick(list, Qt::Key_Tab);
        QTRY_VERIFY(!list->hasFocus());
    }
};

ZELVORA_TEST(BrowserPageListsTest)
#include "lists_test.moc"
