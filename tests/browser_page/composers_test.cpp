/*
 * Drives the mail and event dialogs opened from a connection's card, then compares the error line
 * and the stored proposals with what was entered. Each test builds its own Desk, opens the page
 * and creates a connection with just the draft access it needs. It then fills the dialog,
 * confirms, and waits for idle before reading any result. A refused entry must leave the proposal
 * list empty, while an accepted one must leave exactly one record with the expected payload. The
 * event tests set dates and times through nested picker dialogs.
 */
#include "page_rig.h"

#include <ctime>

using namespace browser_page_test;

namespace {

const QString kTooLong = QStringLiteral("Текст больше32К. Он не был обрезан или отправлен");
const QString kSkipped = QStringLiteral("Это время пропускается при смене часового пояса. Выберите другое");

// Puts the process in Berlin time for the lifetime of the object and then restores the earlier
// setting. The member initializers read TZ before the constructor body overwrites it. The separate
// flag keeps an unset variable apart from one set to an empty string, so the destructor can unset
// it again.
struct Berlin {
    QByteArray previous = qgetenv("TZ");
    bool had = qEnvironmentVariableIsSet("TZ");
    Berlin()
    {
        qputenv("TZ", "Europe/Berlin");
        // The C library keeps the zone it last read, so a changed TZ is picked up reliably only
        // after this call. The destructor needs it for the same reason.
        tzset();
    }
    ~Berlin()
    {
        if (had)
            qputenv("TZ", previous);
        else
            qunsetenv("TZ");
        tzset();
    }
};

void writeMail(QDialog *dialog, const QString &text)
{
    // The fields are used without a null check, so the dialog must already be verified and be the
    // mail composer. All three are overwritten, which lets a caller replace one afterwards to make
    // only that one bad.
    dialog->findChild<QLineEdit *>(QStringLiteral("browserMailTo"))->setText(QStringLiteral("friend@example.test"));
    dialog->findChild<QLineEdit *>(QStringLiteral("browserMailSubject"))->setText(QStringLiteral("Длинное"));
    dialog->findChild<QPlainTextEdit *>(QStringLiteral("browserMailText"))->setPlainText(text);
}

// Picks a date and a time for "Начало" or "Окончание" of the open event dialog.
void pick(QDialog *event, const QString &entry, const QDate &day, const QTime &time)
{
    press(shown<QPushButton>(event, entry));
    // The date picker must be confirmed before the time picker appears, so the two are awaited one
    // after the other.
    QDialog *dates = waitDialog(QStringLiteral("browserDatePicker"));
    QVERIFY(dates);
    auto *calendar = dates->findChild<QCalendarWidget *>(QStringLiteral("browserDate"));
    // The range runs from 1 January 2000 to 1 January 2100. QCalendarWidget does not select a date
    // outside its range, so a day passed to this helper has to lie within it.
    QCOMPARE(calendar->minimumDate(), QDate(2000, 1, 1));
    QCOMPARE(calendar->maximumDate(), QDate(2100, 1, 1));
    calendar->setSelectedDate(day);
    press(shown<QPushButton>(dates, QStringLiteral("dialogConfirm")));
    QDialog *times = waitDialog(QStringLiteral("browserTimePicker"));
    QVERIFY(times);
    times->findChild<QTimeEdit *>(QStringLiteral("browserTime"))->setTime(time);
    press(shown<QPushButton>(times, QStringLiteral("dialogConfirm")));
    QTRY_VERIFY(!openDialog(QStringLiteral("browserTimePicker")));
    // The time picker is gone by now, but the event dialog may still have queued work to do with
    // the picked moment. A few turns of the event loop let it run before the caller reads labels.
    for (int turn = 0; turn < 3; ++turn)
        QCoreApplication::processEvents();
}

} // namespace

// The mail and event composers: what they store, and what they refuse.
class BrowserPageComposersTest : public QObject {
    Q_OBJECT
private slots:
    // Counted in UTF-8 bytes: 20,000 Cyrillic letters are too many, 16,384 fit.
    void aMailTextOver32KiBIsRefusedWhole()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"mail.draft"});
        desk.card(id).press(QStringLiteral("browserCompose"));
        QDialog *dialog = waitDialog(QStringLiteral("browserComposeDialog"));
        QVERIFY(dialog);
        // This letter takes two bytes in UTF-8, so 20,000 of them make 40,000 bytes against a
        // limit of 32,768. A count of characters would let the text through.
        writeMail(dialog, QString(20000, QChar(u'ж')));
        press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), kTooLong);
        QVERIFY(page->proposals().empty());

        desk.card(id).press(QStringLiteral("browserCompose"));
        dialog = waitDialog(QStringLiteral("browserComposeDialog"));
        QVERIFY(dialog);
        // Nothing of the refused text is kept.
        QVERIFY(dialog->findChild<QPlainTextEdit *>(QStringLiteral("browserMailText"))->toPlainText().isEmpty());
        // 16,384 letters of two bytes are exactly 32,768 bytes, so the limit itself is still
        // accepted.
        writeMail(dialog, QString(16384, QChar(u'ж')));
        press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QVERIFY2(desk.error().isEmpty(), qPrintable(desk.error()));
        QCOMPARE(page->proposals().size(), std::size_t(1));
        const Json stored = page->proposals()[0];
        // The size of the std::string counts bytes, which shows that the whole text was stored and
        // nothing was cut.
        QCOMPARE(stored["payload"]["text"].get<std::string>().size(), std::size_t(32768));
        JSON_COMPARE(stored["state"], "local");
        JSON_COMPARE(stored["operation"], "mail.send");
    }

    void aBadAddressIsRefusedByThePayloadCheck()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"mail.draft"});
        desk.card(id).press(QStringLiteral("browserCompose"));
        QDialog *dialog = waitDialog(QStringLiteral("browserComposeDialog"));
        QVERIFY(dialog);
        writeMail(dialog, QStringLiteral("Привет"));
        // Replaces the valid address from writeMail, so the subject and text stay good and the
        // address alone can cause the refusal.
        dialog->findChild<QLineEdit *>(QStringLiteral("browserMailTo"))->setText(QStringLiteral("not an address"));
        press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Проверьте адрес, тему и текст письма"));
        QVERIFY(page->proposals().empty());
    }

    // At 23:10 the next full hours fall on the next day; a skipped hour is refused and a valid pick clears it.
    void theEventComposerProposesTheNextHours()
    {
        // Declared before the desk, so the zone is set before the studio is built and is restored
        // only after the studio is gone.
        const Berlin zone;
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"calendar.draft"});
        // The clock is set before the composer opens, because the proposed hours are derived from
        // it. From 23:10 the next full hour is 00:00 on the 18th, and the end follows one hour
        // later at 01:00.
        desk.studio.rig.clock.setWallMillis(QDateTime(QDate(2026, 12, 17), QTime(23, 10)).toMSecsSinceEpoch());
        desk.card(id).press(QStringLiteral("browserComposeEvent"));
        QDialog *event = waitDialog(QStringLiteral("browserEventDialog"));
        QVERIFY(event);
        QCOMPARE(labelText(event, QStringLiteral("browserEventStartMoment")), QStringLiteral("пятница, 18 декабря 2026 г., 00:00 (CET)"));
        QCOMPARE(labelText(event, QStringLiteral("browserEventEndMoment")), QStringLiteral("пятница, 18 декабря 2026 г., 01:00 (CET)"));
        QPushButton *prepare = shown<QPushButton>(event, QStringLiteral("dialogConfirm"));
        QCOMPARE(prepare->text(), QStringLiteral("Подготовить событие"));
        QVERIFY(prepare->isEnabled());

        // On 28 March 2027, the last Sunday of the month, Berlin clocks jump from 02:00 to 03:00,
        // so 02:30 does not exist that day.
        pick(event, QStringLiteral("browserEventStart"), QDate(2027, 3, 28), QTime(2, 30));
        QTRY_COMPARE(labelText(event, QStringLiteral("browserEventTimeError")), kSkipped);
        QVERIFY(!prepare->isEnabled());
        // The refused pick does not replace the start: the label still shows the last valid
        // moment.
        QCOMPARE(labelText(event, QStringLiteral("browserEventStartMoment")), QStringLiteral("пятница, 18 декабря 2026 г., 00:00 (CET)"));
        shot(event, QStringLiteral("browser-event-skipped-time"));

        // Only the end is picked here, yet the error left by the start pick disappears too, since
        // the start kept its valid 00:00.
        pick(event, QStringLiteral("browserEventEnd"), QDate(2026, 12, 18), QTime(1, 30));
        QTRY_VERIFY(prepare->isEnabled());
        QVERIFY(!shown(event, QStringLiteral("browserEventTimeError")));
        QCOMPARE(labelText(event, QStringLiteral("browserEventEndMoment")), QStringLiteral("пятница, 18 декабря 2026 г., 01:30 (CET)"));

        event->findChild<QLineEdit *>(QStringLiteral("browserEventTitle"))->setText(QStringLiteral("Созвон"));
        press(prepare);
        QVERIFY(desk.idle());
        QVERIFY2(desk.error().isEmpty(), qPrintable(desk.error()));
        QCOMPARE(page->proposals().size(), std::size_t(1));
        const Json stored = page->proposals()[0];
        JSON_COMPARE(stored["operation"], "calendar.create");
        // Berlin is one hour ahead of UTC in December, so 00:00 on the 18th is stored as 23:00Z on
        // the 17th, and 01:30 as 00:30Z on the 18th.
        JSON_COMPARE(stored["payload"], Json::parse(R"({"title":"Созвон","start":"2026-12-17T23:00:00.000Z","end":"2026-12-18T00:30:00.000Z"})"));
        QVERIFY(QString::fromStdString(stored["id"].get<std::string>()).startsWith(QStringLiteral("owner-")));
        QCOMPARE(desk.proposalCard(QString::fromStdString(stored["id"].get<std::string>()))
                     .line(QStringLiteral("browserProposalState")),
                 QStringLiteral("Черновик в Зельворе"));
    }

    void anEndBeforeTheStartIsRefusedWhenSaving()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"calendar.draft"});
        desk.card(id).press(QStringLiteral("browserComposeEvent"));
        QDialog *event = waitDialog(QStringLiteral("browserEventDialog"));
        QVERIFY(event);
        // Within the picker's range but long before the proposed start. The dialog accepts the
        // pick and keeps its confirm button enabled, so the order of the two moments is checked
        // only on saving.
        pick(event, QStringLiteral("browserEventEnd"), QDate(2020, 1, 1), QTime(9, 0));
        QPushButton *prepare = shown<QPushButton>(event, QStringLiteral("dialogConfirm"));
        QTRY_VERIFY(prepare->isEnabled());
        event->findChild<QLineEdit *>(QStringLiteral("browserEventTitle"))->setText(QStringLiteral("Созвон"));
        press(prepare);
        QVERIFY(desk.idle());
        // The same message covers a missing title and bad times. The title was filled in above,
        // which leaves the times as the cause.
        QCOMPARE(desk.error(), QStringLiteral("Укажите название и корректные начало/окончание с часовым поясом"));
        QVERIFY(page->proposals().empty());
    }
};

ZELVORA_TEST(BrowserPageComposersTest)
#include "composers_test.moc"
