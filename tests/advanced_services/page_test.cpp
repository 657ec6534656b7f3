/*
 * Drives the service page through its own buttons against a scripted executor, then checks the
 * texts, the list and the log of requests. The control JSON steers the replies: holding() keeps
 * one named operation unanswered, and a later control() without that hold lets it finish. A test
 * takes mark() before an action and reads since() or received() from that mark, so requests made
 * while the page opened are not counted. Where something must be in flight, the test waits for
 * received() before it stops or closes the page; without that wait the stop could come before the
 * request.
 */
#include "page_rig.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

using namespace advanced_test;
using zelvora::test::awaitTask;

namespace {

// This status text outlives the refused reply: after a stop during a load it still stands beside
// kLateRefused, which goes to the error label.
const QString kStopAsked = QStringLiteral("Остановка запрошена. Уже начатое действие требует проверки.");
const QString kLateRefused = QStringLiteral("Поручение изменилось. Старый результат не выдан");
// Requests to the service are logged with the prefix "executor:", while the page's own stop is
// logged as "action:stop", so a log slice shows which of the two happened.
const QString kScanStart = QStringLiteral("executor:mail.extended.scan.start");
const QString kScanNext = QStringLiteral("executor:mail.extended.scan.next");

} // namespace

class AdvancedPageTest : public QObject {
    Q_OBJECT
private slots:
    // The held scan.start freezes the page in its loading state, so the disabled buttons can be
    // examined without racing the reply.
    void openingLoadsTheFirstPageWithOnlyTheStopEnabled()
    {
        PageDesk desk(QStringLiteral("mail"), PageDesk::holding(QStringLiteral("mail.extended.scan.start")));
        QCOMPARE(desk.label(QStringLiteral("advancedTitle")), QStringLiteral("Обработка почты"));
        QVERIFY(desk.received(kScanStart));
        QVERIFY(desk.page->busy());
        QVERIFY(desk.find<QWidget>(QStringLiteral("advancedProgress")));
        // The stop is a QToolButton, so this search for QPushButton does not return it, and the
        // loop below can demand that every button found is disabled.
        const auto buttons = desk.page->findChildren<QPushButton *>();
        // Without a lower bound the loop would pass on an empty list and prove nothing.
        QVERIFY(buttons.size() >= 6);
        for (QPushButton *button : buttons)
            QVERIFY2(!button->isEnabled(), qPrintable(button->text()));
        QVERIFY(desk.find(QStringLiteral("advancedStop"))->isEnabled());
        QCOMPARE(desk.find<QToolButton>(QStringLiteral("advancedStop"))->toolTip(), QStringLiteral("Остановить"));

        // The new control has no hold, so the waiting scan.start is answered and the page gets its
        // first two mails.
        desk.control(smallMailbox());
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QString());
        QCOMPARE(desk.titles(), (QStringList{QStringLiteral("Счёт"), QStringLiteral("Привет")}));
        QVERIFY(desk.find(QStringLiteral("advancedNextPage"))->isEnabled());
        QVERIFY(desk.item(1).isValid());
        QVERIFY(desk.itemsEnabled());
        QVERIFY(!desk.find<QWidget>(QStringLiteral("advancedProgress")));
        shot(desk.window.get(), QStringLiteral("advanced-mailbox"));
    }

    // Each row names buttons that must exist for a resource and buttons that must not. The
    // resource also forms the name of the expected opening request, for example
    // executor:files.extended.scan.start.
    void theTitleAndButtonsFollowTheResource_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("mail") << QStringLiteral("mail") << QStringLiteral("Обработка почты")
                              << QStringList{"advancedScanAll", "advancedAllFolders", "advancedOpenFolder", "advancedReadMail"}
                              << QStringList{"advancedPreviousPeriod", "advancedNextPeriod"};
        QTest::newRow("files") << QStringLiteral("files") << QStringLiteral("Работа с диском")
                               << QStringList{"advancedOpenFolder", "advancedSorted", "advancedCheckPage"}
                               << QStringList{"advancedScanAll", "advancedAllFolders", "advancedReadMail", "advancedNextPeriod"};
        QTest::newRow("calendar") << QStringLiteral("calendar") << QStringLiteral("Работа с календарём")
                                  << QStringList{"advancedPreviousPeriod", "advancedNextPeriod", "advancedInitial"}
                                  << QStringList{"advancedOpenFolder", "advancedScanAll", "advancedReadMail"};
    }
    void theTitleAndButtonsFollowTheResource()
    {
        QFETCH(QString, resource);
        QFETCH(QString, title);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        PageDesk desk(resource);
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedTitle")), title);
        for (const QString &name : present)
            QVERIFY2(desk.find(name), qPrintable(name));
        // The lookup itself must come back empty. A button that is merely disabled would still be
        // found and would fail here.
        for (const QString &name : absent)
            QVERIFY2(!desk.find(name), qPrintable(name));
        // No mark is passed, because the scan belongs to the opening, which is already over at
        // this point.
        QVERIFY(desk.received(QStringLiteral("executor:") + resource + QStringLiteral(".extended.scan.start")));
    }

    // A stop with nothing running still withdraws the page's right to read. Both the next page and
    // the page check are then refused with leaseGone, until advancedInitial opens the service
    // again.
    void aStopWhileIdleEndsReadsUntilTheServiceIsOpenedAgain()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        qsizetype from = desk.desk.mark();
        desk.press(QStringLiteral("advancedStop"));
        QTRY_COMPARE(desk.label(QStringLiteral("advancedStatus")), kStopAsked);
        QVERIFY(!desk.page->stopping());
        // The stop alone is logged, so stopping an idle page sends nothing to the executor.
        QCOMPARE(desk.desk.since(from), QStringList{QStringLiteral("action:stop")});

        // Each refused press also replaces the stop text with an empty status, so only the error
        // is left to read.
        for (const char *button : {"advancedNextPage", "advancedCheckPage"}) {
            desk.press(QString::fromLatin1(button));
            QVERIFY(desk.idle());
            QCOMPARE(desk.label(QStringLiteral("advancedError")), advanced_text::leaseGone);
            QCOMPARE(desk.label(QStringLiteral("advancedStatus")), QString());
        }
        desk.press(QStringLiteral("advancedInitial"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QString());
        // The same button that was refused above now works, and it gives the single mail of the
        // second page.
        desk.press(QStringLiteral("advancedNextPage"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.titles(), QStringList{QStringLiteral("Отчёт")});
    }

    // Order matters here: hold scan.next, press, see the request, stop, and only then release the
    // reply. The reply thus surely arrives after the stop and must be refused, with the first page
    // still in the list.
    void aStopDuringAPageLoadRefusesTheLateReply()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        const qsizetype from = desk.desk.mark();
        desk.control(PageDesk::holding(QStringLiteral("mail.extended.scan.next")));
        desk.press(QStringLiteral("advancedNextPage"));
        QVERIFY(desk.received(kScanNext, from));
        desk.press(QStringLiteral("advancedStop"));
        QTRY_COMPARE(desk.label(QStringLiteral("advancedStatus")), kStopAsked);
        // The stop does not end the request already sent; the page stays busy until its reply has
        // come in.
        QVERIFY(desk.page->busy());
        desk.control(smallMailbox());
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), kLateRefused);
        QCOMPARE(desk.label(QStringLiteral("advancedStatus")), kStopAsked);
        // The page that arrived after the stop is not shown.
        QCOMPARE(desk.titles(), (QStringList{QStringLiteral("Счёт"), QStringLiteral("Привет")}));
    }

    // Once the scope differs, the page closes its dialog by itself, drops its items and buttons
    // and shows only the notice to open the service again.
    void anAccountChangeClosesTheOpenDialogAndLeavesOnlyItsNotice()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedOpenFolder"));
        QDialog *dialog = waitDialog(QStringLiteral("advancedFolderDialog"));
        QVERIFY(dialog);
        QCOMPARE(desk.page->openDialogs(), 1);
        // Taken after the dialog is open, so the empty log at the end covers just the change and
        // the closing of the dialog.
        const qsizetype from = desk.desk.mark();
        *desk.desk.rig.scopeNow = kOtherScope;
        // The scope is replaced before the signal, because the signal is what makes the page look
        // at it. The same signal with an unchanged scope leaves the list alone, as
        // theListOutlivesEveryRedraw shows.
        Q_EMIT desk.link->changed();
        QTRY_VERIFY(!openDialog(QStringLiteral("advancedFolderDialog")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.page->openDialogs(), 0);
        QVERIFY(desk.page->accountChanged());
        QCOMPARE(desk.label(QStringLiteral("advancedAccountChanged")), QStringLiteral("Аккаунт изменился. Откройте сервис заново."));
        // The stop button is no QPushButton, so it may remain, but the check after next wants it
        // disabled.
        QVERIFY(desk.page->findChildren<QPushButton *>().isEmpty());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QString());
        QVERIFY(!desk.find(QStringLiteral("advancedStop"))->isEnabled());
        QVERIFY(desk.page->items().empty());
        QCOMPARE(desk.desk.since(from), QStringList());
    }

    // A redraw (a check of the page, a notice of the link) keeps the list,
    // its ticks and the page's scroll place, and signals no row; the next
    // page changes the rows without a reset. Every row can be reached.
    void theListOutlivesEveryRedraw()
    {
        // Five rows in a window only 320 high make the page taller than its scroll area, which the
        // check of the scroll place needs.
        std::vector<Json> first;
        for (const char *name : {"Один", "Два", "Три", "Четыре", "Пять"})
            first.push_back(object(QStringLiteral("r-") + QString::fromUtf8(name), QString::fromUtf8(name),
                                   QStringLiteral("x@example.test")));
        PageDesk desk(QStringLiteral("mail"),
                      mailboxControl({folder(QStringLiteral("Входящие"), QStringLiteral("in"),
                                             {first, {object(QStringLiteral("r-last"), QStringLiteral("Последнее"))}})}));
        QVERIFY(desk.idle());
        desk.window->resize(900, 320);
        // QPointer becomes null when the list is deleted, so testing it together with the address
        // tells a kept list from a new one built at the same address.
        QPointer<QListView> list = desk.itemList();
        QVERIFY(list);
        QCOMPARE(list->model()->rowCount(), 5);
        // The last row must fit in the list's own viewport: the list shows all its rows, and
        // scrolling is left to the page around it.
        QTRY_VERIFY(list->visualRect(desk.item(4)).bottom() < list->viewport()->height());
        desk.toggle(1);
        desk.toggle(3);
        auto *scroll = desk.page->findChild<QScrollArea *>(QStringLiteral("advancedScroll"));
        // The range appears only after layout, so it is polled. With a maximum of 0 the kept
        // position would be 0 in either case and the later comparison would be worthless.
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        const int down = scroll->verticalScrollBar()->value();

        QAbstractItemModel *model = list->model();
        // The spies are attached after the two ticks, so that signals caused by ticking do not
        // count.
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(model, &QAbstractItemModel::modelReset);
        QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
        desk.press(QStringLiteral("advancedCheckPage"));
        QVERIFY(desk.idle());
        // A status text shows that the check really wrote to the page, so the zero counts below
        // are taken after a redraw.
        QTRY_VERIFY(!desk.label(QStringLiteral("advancedStatus")).isEmpty());
        Q_EMIT desk.link->changed();
        QVERIFY(list && desk.itemList() == list.data());
        QCOMPARE(desk.page->selectedReferences(), (QStringList{QStringLiteral("r-Два"), QStringLiteral("r-Четыре")}));
        QCOMPARE(desk.item(1).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        QCOMPARE(desk.item(3).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        QCOMPARE(scroll->verticalScrollBar()->value(), down);
        QCOMPARE((QList<qsizetype>{changed.size(), inserted.size(), removed.size(), moved.size(), reset.size()}),
                 (QList<qsizetype>{0, 0, 0, 0, 0}));

        // Five rows give way to one. That must arrive as rows removed and inserted, since a model
        // reset would discard the view's state.
        desk.press(QStringLiteral("advancedNextPage"));
        QVERIFY(desk.idle());
        QVERIFY(list && desk.itemList() == list.data());
        QCOMPARE(desk.titles(), QStringList{QStringLiteral("Последнее")});
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QCOMPARE(reset.size(), 0);
        QVERIFY(removed.size() > 0 && inserted.size() > 0);
    }

    // Deleting the page in the middle of a scan must let the running action end exactly once and
    // must not lead to another request.
    void closingThePageWhileAnActionRunsSendsNothingMore()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        const qsizetype from = desk.desk.mark();
        desk.control(PageDesk::holding(QStringLiteral("mail.extended.scan.next")));
        // The counter is reached through the desk and not through the page, so it can still be
        // read after the page is deleted.
        const int before = *desk.ended;
        desk.press(QStringLiteral("advancedScanAll"));
        QVERIFY(desk.received(kScanNext, from));
        delete desk.page.data();
        QVERIFY(!desk.page);
        const qsizetype closed = desk.desk.mark();
        desk.control(smallMailbox());
        // Waiting for the action to end keeps the empty log below from passing just because it was
        // read too early.
        QTRY_COMPARE_WITH_TIMEOUT(*desk.ended, before + 1, 30000);
        // One more pass of the event loop gives calls that are already queued their chance to send
        // something.
        QCoreApplication::processEvents();
        QCOMPARE(desk.desk.since(closed), QStringList());
    }
};

ZELVORA_TEST(AdvancedPageTest)
#include "page_test.moc"
