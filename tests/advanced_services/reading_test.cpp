/*
 * Checks how the page reads one ticked mail: it opens the mail, shows its text in a dialog, leaves
 * the mail and scans the list again from its first page. readRow() performs the user's steps and
 * returns the text, while executorSince() shows the order of requests behind them. The same way
 * back to the list is required when opening fails.
 */
#include "page_rig.h"

#include <QPlainTextEdit>

using namespace advanced_test;
using zelvora::test::awaitTask;

namespace {

// Keeps only the executor's entries and cuts their common prefix, so
// executor:mail.extended.object.open becomes object.open. Entries of the page's own actions drop
// out.
QStringList executorSince(const PageDesk &desk, qsizetype from)
{
    return desk.desk.since(from).filter(QStringLiteral("executor:")).replaceInStrings(QStringLiteral("executor:mail.extended."),
                                                                                     QString());
}

// Reads the mail in the given row and closes the dialog; its text.
QString readRow(PageDesk &desk, int row)
{
    // This flips the tick, so the row must be unticked and no other row ticked beforehand; reading
    // takes exactly one mail.
    desk.toggle(row);
    desk.press(QStringLiteral("advancedReadMail"));
    QDialog *dialog = waitDialog(QStringLiteral("advancedMailDialog"));
    // The returned words match no expected mail, so the caller's comparison fails instead of a
    // null dialog being used.
    if (!dialog)
        return QStringLiteral("no dialog");
    // The text is taken before the click, because confirming ends the dialog.
    const QString text = dialog->findChild<QPlainTextEdit *>(QStringLiteral("advancedMailText"))->toPlainText();
    dialog->findChild<QPushButton *>(QStringLiteral("dialogConfirm"))->click();
    return text;
}

} // namespace

class AdvancedReadingTest : public QObject {
    Q_OBJECT
private slots:
    // Starts on the second page, so that the return to the first page is visible in the titles.
    void aMailIsShownAndTheListReturnsToItsFirstPage()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedNextPage"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.titles(), QStringList{QStringLiteral("Отчёт")});
        const qsizetype from = desk.desk.mark();
        QCOMPARE(readRow(desk, 0),
                 QStringLiteral("От: boss@example.test\nТема: Отчёт\n\nТекст письма Отчёт"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QString());
        // The latest open request must name m3, the mail in row 0 of the second page and not the
        // one in row 0 of the first.
        JSON_COMPARE(desk.desk.rig.requestArgs(QStringLiteral("mail.extended.object.open")).back()["args"],
                     Json::parse(R"({"ref":"m3"})"));
        QCOMPARE(executorSince(desk, from), (QStringList{"object.open", "object.back", "scan.start"}));
        QCOMPARE(desk.titles(), (QStringList{QStringLiteral("Счёт"), QStringLiteral("Привет")}));
        QVERIFY(desk.page->selected().isEmpty());
        // Collecting starts over with the new scan: only the two mails of the first page count,
        // not all three seen so far.
        QCOMPARE(desk.page->collected().size(), std::size_t(2));
        QCOMPARE(desk.page->openDialogs(), 0);
    }

    void aThreadsMessagesAreJoinedByARule()
    {
        Json control = smallMailbox();
        control["mailbox"]["messages"]["m1"] = Json::parse(
            R"([{"from":"bank@example.test","subject":"Счёт","text":"Оплатите"},{"from":"me@example.test","subject":"Re: Счёт","text":"Оплачено"}])");
        PageDesk desk(QStringLiteral("mail"), control);
        QVERIFY(desk.idle());
        // Each message gives its sender, its subject, an empty line and its text; the rule stands
        // between two messages with an empty line on either side.
        QCOMPARE(readRow(desk, 0),
                 QStringLiteral("От: bank@example.test\nТема: Счёт\n\nОплатите\n\n────────\n\nОт: me@example.test\nТема: Re: Счёт\n\nОплачено"));
        QVERIFY(desk.idle());
    }

    void onlyOneCheckedMailIsRead()
    {
        PageDesk desk;
        QVERIFY(desk.idle());
        desk.toggle(0);
        desk.toggle(1);
        QCOMPARE(desk.page->selected().size(), 2);
        QVERIFY(!desk.find(QStringLiteral("advancedReadMail"))->isEnabled());
        const qsizetype from = desk.desk.mark();
        // The button is disabled with two ticks, so the action is run directly to reach the check
        // behind it. That check refuses before any request goes out.
        awaitTask(desk.page->run([&desk] { return desk.page->messageText(); }));
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QStringLiteral("Выберите одно письмо"));
        QCOMPARE(desk.desk.since(from), QStringList());
    }

    void aMailThatFailsToOpenStillReturnsTheListToItsFirstPage()
    {
        Json control = smallMailbox();
        // Only the "fail" part of the rule's control is taken over, so the mailbox set up above
        // stays in place.
        control["fail"] = failRule(QStringLiteral("mail.extended.object.open"), QStringLiteral("selection_expired"))["fail"];
        PageDesk desk(QStringLiteral("mail"), control);
        QVERIFY(desk.idle());
        desk.toggle(1);
        const qsizetype from = desk.desk.mark();
        desk.press(QStringLiteral("advancedReadMail"));
        QVERIFY(desk.idle());
        QVERIFY(!desk.label(QStringLiteral("advancedError")).isEmpty());
        QVERIFY(!openDialog(QStringLiteral("advancedMailDialog")));
        // The same three requests as after a successful read: the failed open is also followed by
        // the way back and a fresh scan.
        QCOMPARE(executorSince(desk, from), (QStringList{"object.open", "object.back", "scan.start"}));
        QVERIFY(desk.page->selected().isEmpty());
    }
};

ZELVORA_TEST(AdvancedReadingTest)
#include "reading_test.moc"
