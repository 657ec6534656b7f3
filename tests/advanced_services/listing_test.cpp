/*
 * Drives the advanced page through its buttons and dialogs over a scripted mailbox and checks its
 * texts, its lists and the requests the host received. Replies arrive asynchronously, so a test
 * waits for the page to be idle after building it and again after each press that starts work. The
 * page holds the current page's objects with their selection, and apart from them a collected list
 * that grows with each next page and starts anew with a first page. The summary line joins a
 * count, the site's total and whether the folder's end was confirmed.
 */
#include "page_rig.h"

#include <QListView>

using namespace advanced_test;

namespace {

const QString kFolderUnconfirmed = QStringLiteral("Полнота папки пока не подтверждена.");

// Parsing text lets a row hold values of an unexpected type, such as the text "true" in place of a
// boolean.
Json scanReply(const char *text) { return Json::parse(text); }

// One folder whose three objects sit on one page; the site shows no total.
Json unconfirmedFolder()
{
    // The last argument marks the folder as not verified, and the total is left at its default, so
    // the reply has none to show.
    return mailboxControl({folder(QStringLiteral("Входящие"), QStringLiteral("in"),
                                  {{object(QStringLiteral("u1"), QStringLiteral("Один")),
                                    object(QStringLiteral("u2"), QStringLiteral("Два")),
                                    object(QStringLiteral("u3"), QStringLiteral("Три"))}},
                                  false)});
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data has added.
class AdvancedListingTest : public QObject {
    Q_OBJECT
private slots:
    // The seen column is the number of objects listed here, which serves only when the reply
    // brings no count. In the first rows it equals the reply's count; further down the two differ,
    // so that the summary shows which one was used.
    void theSummaryLineSaysNoMoreThanTheHostProved_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<int>("seen");
        QTest::addColumn<QString>("summary");
        QTest::newRow("no total") << scanReply(R"({"processed":3,"folder_complete_verified":false})") << 3
                                  << QStringLiteral("Просмотрено: 3; сайт указал: число неизвестно. Полнота папки пока не "
                                                    "подтверждена. Это не подтверждение полного неизменного ящика.");
        // Even a confirmed end of the folder keeps the closing sentence, since one folder read to
        // its end proves nothing about the whole mailbox.
        QTest::newRow("end seen") << scanReply(R"({"processed":5,"reported_total":5,"folder_complete_verified":true})") << 5
                                  << QStringLiteral("Просмотрено: 5; сайт указал: 5. Конец папки подтверждён. Это не "
                                                    "подтверждение полного неизменного ящика.");
        // The total is shown as the site worded it, even as text, while the completeness flag must
        // be a real boolean: the text "true" leaves the folder unconfirmed.
        QTest::newRow("not exactly true") << scanReply(R"({"processed":2,"reported_total":"около 10","folder_complete_verified":"true"})")
                                          << 2
                                          << QStringLiteral("Просмотрено: 2; сайт указал: около 10. Полнота папки пока не "
                                                            "подтверждена. Это не подтверждение полного неизменного ящика.");
        // The host's own count wins over the objects listed here.
        QTest::newRow("host counted more") << scanReply(R"({"processed":40,"folder_complete_verified":false})") << 20
                                           << QStringLiteral("Просмотрено: 40; сайт указал: число неизвестно. Полнота папки "
                                                             "пока не подтверждена. Это не подтверждение полного неизменного ящика.");
        // The reply has no count at all, so the 4 objects seen are shown.
        QTest::newRow("no count from the host") << scanReply(R"({"folder_complete_verified":false})") << 4
                                                << QStringLiteral("Просмотрено: 4; сайт указал: число неизвестно. Полнота "
                                                                  "папки пока не подтверждена. Это не подтверждение полного "
                                                                  "неизменного ящика.");
        // A null count is treated like an absent one and gives 7. The missing count does not
        // affect the flag, so the end still reads as confirmed.
        QTest::newRow("a null count") << scanReply(R"({"processed":null,"folder_complete_verified":true})") << 7
                                      << QStringLiteral("Просмотрено: 7; сайт указал: число неизвестно. Конец папки "
                                                        "подтверждён. Это не подтверждение полного неизменного ящика.");
    }
    void theSummaryLineSaysNoMoreThanTheHostProved()
    {
        QFETCH(Json, reply);
        QFETCH(int, seen);
        QFETCH(QString, summary);
        // The summary is computed from its arguments alone, so these rows need neither a page nor
        // a host.
        QCOMPARE(AdvancedServicesPage::scanSummary(reply, std::size_t(seen)), summary);
    }

    // The same wording as in the first table row, here reached through a real scan and read from
    // the page's label.
    void aReplyWithoutATotalShowsTheUnknownCount()
    {
        PageDesk desk(QStringLiteral("mail"), unconfirmedFolder());
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedSummary")),
                 QStringLiteral("Просмотрено: 3; сайт указал: число неизвестно. Полнота папки пока не подтверждена. Это не "
                                "подтверждение полного неизменного ящика."));
    }

    // Without the host's count the page uses its collected list: 2 after the first page, then 2 +
    // 1 = 3 after the second.
    void aHostWithoutACountShowsTheObjectsListedHere()
    {
        Json uncounted = folder(QStringLiteral("Входящие"), QStringLiteral("in"),
                                {{object(QStringLiteral("u1"), QStringLiteral("Один")),
                                  object(QStringLiteral("u2"), QStringLiteral("Два"))},
                                 {object(QStringLiteral("u3"), QStringLiteral("Три"))}},
                                false);
        // Set on the scripted folder itself, as the folder builder has no parameter for it.
        uncounted["counted"] = false;
        PageDesk desk(QStringLiteral("mail"), mailboxControl({uncounted}));
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedSummary")),
                 QStringLiteral("Просмотрено: 2; сайт указал: число неизвестно. Полнота папки пока не подтверждена. Это не "
                                "подтверждение полного неизменного ящика."));
        desk.press(QStringLiteral("advancedNextPage"));
        QVERIFY(desk.idle());
        // Only the beginning is compared, because the count is what the second page changes.
        QVERIFY2(desk.label(QStringLiteral("advancedSummary")).startsWith(QStringLiteral("Просмотрено: 3; ")),
                 qPrintable(desk.label(QStringLiteral("advancedSummary"))));
    }

    // Walks the two-page inbox to its end and back to the first page, watching the selection, the
    // collected list and the paging buttons at each step.
    void theNextPageExtendsTheCollectedListAndTheLastOneEndsPaging()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        QVERIFY(desk.find(QStringLiteral("advancedScanAll"))->isEnabled());
        // Row 0 is the first object of the page, so its reference m1 becomes the selection.
        desk.toggle(0);
        QCOMPARE(desk.page->selected(), QSet<QString>{QStringLiteral("m1")});
        QVERIFY(desk.find(QStringLiteral("advancedReadMail"))->isEnabled());
        const qsizetype from = desk.desk.mark();
        desk.press(QStringLiteral("advancedNextPage"));
        QVERIFY(desk.idle());
        // The cursor must reach the host exactly as given, since it names the page to continue
        // with.
        JSON_COMPARE(desk.desk.rig.requestArgs(QStringLiteral("mail.extended.scan.next")).back()["args"],
                     Json::parse(R"({"cursor":"c:in:1"})"));
        QVERIFY(desk.desk.since(from).contains(QStringLiteral("executor:mail.extended.scan.next")));
        // The view shows the second page alone, while the collected list holds 2 + 1 = 3 objects.
        QCOMPARE(desk.titles(), QStringList{QStringLiteral("Отчёт")});
        // m1 was checked on the page just left; a selection does not outlive its page.
        QVERIFY(desk.page->selected().isEmpty());
        QCOMPARE(desk.page->collected().size(), std::size_t(3));
        // Collected objects lose their selection reference, so an entry from an earlier page can
        // be shown but not used as a selection on the current one.
        for (const Json &kept : desk.page->collected())
            QVERIFY(!kept.contains("selection_ref"));
        // Without a cursor there is nothing to continue from, and both buttons that would need one
        // are disabled.
        QVERIFY(!desk.page->nextCursor());
        QVERIFY(!desk.find(QStringLiteral("advancedNextPage"))->isEnabled());
        QVERIFY(!desk.find(QStringLiteral("advancedScanAll"))->isEnabled());
        QVERIFY(desk.label(QStringLiteral("advancedSummary")).contains(QStringLiteral("Конец папки подтверждён.")));

        // A first page starts the collected list anew.
        desk.press(QStringLiteral("advancedInitial"));
        QVERIFY(desk.idle());
        // Two objects and not five: the first page replaces what was collected instead of adding
        // to it.
        QCOMPARE(desk.page->collected().size(), std::size_t(2));
    }

    // Opens the folder dialog twice, first cancelling it and then choosing the archive, to tell
    // apart the requests caused by the dialog and those caused by the choice.
    void aFolderChosenInTheDialogIsOpenedAndListed()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        qsizetype from = desk.desk.mark();
        desk.press(QStringLiteral("advancedOpenFolder"));
        QDialog *dialog = waitDialog(QStringLiteral("advancedFolderDialog"));
        QVERIFY(dialog);
        // The buttons are numbered from 0 in the order of the folders, so number 1 is the archive.
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("advancedFolder1"))->text(), QStringLiteral("Архив"));
        dialog->findChild<QPushButton *>(QStringLiteral("dialogCancel"))->click();
        QVERIFY(desk.idle());
        // Cancelling leaves only the reading of the folder list: no folder was opened and no scan
        // started.
        QCOMPARE(desk.desk.since(from), (QStringList{QStringLiteral("action:list"), QStringLiteral("action:issue_lease"),
                                                     QStringLiteral("executor:mail.extended.folders")}));

        // A new mark, because the folder list is read again when the dialog opens a second time.
        from = desk.desk.mark();
        desk.press(QStringLiteral("advancedOpenFolder"));
        dialog = waitDialog(QStringLiteral("advancedFolderDialog"));
        QVERIFY(dialog);
        dialog->findChild<QPushButton *>(QStringLiteral("advancedFolder1"))->click();
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QString());
        // The folder is opened by its reference; the label on the button is only for display.
        JSON_COMPARE(desk.desk.rig.requestArgs(QStringLiteral("mail.extended.folder.open")).back()["args"],
                     Json::parse(R"({"ref":"archive"})"));
        // The filter drops the list and lease requests, leaving the order that matters: the folder
        // must be open before its scan starts.
        QCOMPARE(desk.desk.since(from).filter(QStringLiteral("executor:")),
                 (QStringList{QStringLiteral("executor:mail.extended.folders"), QStringLiteral("executor:mail.extended.folder.open"),
                              QStringLiteral("executor:mail.extended.scan.start")}));
        QCOMPARE(desk.titles(), QStringList{QStringLiteral("Старое")});
        // The inbox's two objects are gone: choosing another folder starts the collected list
        // anew.
        QCOMPARE(desk.page->collected().size(), std::size_t(1));
    }

    void thePeriodShiftsAndThenListsTheFirstPage_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("direction");
        QTest::newRow("previous") << QStringLiteral("advancedPreviousPeriod") << QStringLiteral("previous");
        QTest::newRow("next") << QStringLiteral("advancedNextPeriod") << QStringLiteral("next");
    }
    void thePeriodShiftsAndThenListsTheFirstPage()
    {
        QFETCH(QString, button);
        QFETCH(QString, direction);
        PageDesk desk(QStringLiteral("calendar"));
        QVERIFY(desk.idle());
        // Marked once the page is idle, so the scan that ran when it opened is not counted among
        // the requests below.
        const qsizetype from = desk.desk.mark();
        desk.press(button);
        QVERIFY(desk.idle());
        // The shift comes before the scan, otherwise the old period would be listed. The requests
        // carry the prefix of the calendar resource the page was made for.
        QCOMPARE(desk.desk.since(from).filter(QStringLiteral("executor:")),
                 (QStringList{QStringLiteral("executor:calendar.extended.calendar.shift"),
                              QStringLiteral("executor:calendar.extended.scan.start")}));
        JSON_COMPARE(desk.desk.rig.requestArgs(QStringLiteral("calendar.extended.calendar.shift")).back()["args"]["direction"],
                     direction.toStdString());
    }

    void thePageCheckSaysNothingUnknownIsPressed()
    {
        PageDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedCheckPage"));
        QVERIFY(desk.idle());
        // Searched in the whole log, as no mark is passed.
        QVERIFY(desk.received(QStringLiteral("executor:files.extended.diagnose")));
        QCOMPARE(desk.label(QStringLiteral("advancedStatus")),
                 QStringLiteral("Страница проверена. Нераспознанные элементы не будут нажаты автоматически."));
    }

    // Both rows expect all three objects; only the status differs.
    void aFolderReadToItsEndSaysWhetherTheSiteConfirmedIt_data()
    {
        QTest::addColumn<Json>("control");
        QTest::addColumn<int>("objects");
        QTest::addColumn<QString>("status");
        QTest::newRow("confirmed") << smallMailbox() << 3 << QStringLiteral("Конец этой папки подтверждён сайтом.");
        Json unconfirmed = smallMailbox();
        // The only change from the confirmed row is the inbox's flag, so the other status can come
        // from nothing else.
        unconfirmed["mailbox"]["folders"][0]["verified"] = false;
        QTest::newRow("unconfirmed") << unconfirmed << 3 << QStringLiteral("Обход остановлен: полнота папки не подтверждена.");
    }
    void aFolderReadToItsEndSaysWhetherTheSiteConfirmedIt()
    {
        QFETCH(Json, control);
        QFETCH(int, objects);
        QFETCH(QString, status);
        PageDesk desk(QStringLiteral("mail"), control);
        QVERIFY(desk.idle());
        // The first page is already listed, and the scan adds the rest: 2 + 1 = 3 objects.
        desk.press(QStringLiteral("advancedScanAll"));
        QVERIFY(desk.idle());
        // An unconfirmed end is told in the status and is not an error.
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QString());
        QCOMPARE(desk.label(QStringLiteral("advancedStatus")), status);
        QCOMPARE(int(desk.page->collected().size()), objects);
        // The cursor is used up in both cases, so its absence alone does not prove the folder
        // complete.
        QVERIFY(!desk.page->nextCursor());
    }

    void theCollectedListIsShownSortedBySender()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        // The second page is read first, so that the sorted list has objects of both pages.
        desk.press(QStringLiteral("advancedNextPage"));
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedSorted"));
        QDialog *dialog = waitDialog(QStringLiteral("advancedSortedDialog"));
        QVERIFY(dialog);
        auto *list = dialog->findChild<QListView *>(QStringLiteral("advancedSortedList"));
        QStringList rows;
        // The rows are read through the model, so they count even when scrolled out of view.
        for (int row = 0; row < list->model()->rowCount(); ++row)
            rows << list->model()->index(row, 0).data().toString();
        // Ordered by address: anna, bank, boss. In the order of the pages the bank's message would
        // come first.
        QCOMPARE(rows, (QStringList{QStringLiteral("Привет\nanna@example.test"), QStringLiteral("Счёт\nbank@example.test"),
                                    QStringLiteral("Отчёт\nboss@example.test")}));
        dialog->findChild<QPushButton *>(QStringLiteral("dialogConfirm"))->click();
        QVERIFY(desk.idle());
        // The page counts its open dialogs, and confirming must bring that count back to zero.
        QCOMPARE(desk.page->openDialogs(), 0);
    }
};

ZELVORA_TEST(AdvancedListingTest)
#include "listing_test.moc"
