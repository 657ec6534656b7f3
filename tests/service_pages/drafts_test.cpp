/*
 * Drives the drafts part of the connections page through its real widgets: it fills in the mail
 * and event dialogs, presses their buttons and reads the notices, errors and draft cards that
 * follow. Each test stores a Google account first and then opens the page on it. The results are
 * checked both on the page and behind it, in the store's drafts and, for sends, in the request log
 * of the simulated provider. Much of the page's work finishes after the press returns, so the
 * tests poll with QTRY checks or waitDialog before they go on.
 */
#include "pages_rig.h"

#include <QCalendarWidget>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTimeEdit>

using namespace pages;
using quillon::ServiceConnectionsPage;
using zelvora::test::TransportRig;

namespace {

// The texts are spelled out here instead of being taken from the page, so a change of wording
// there has to be repeated here.
const QString kMailInvalid = QStringLiteral("Проверьте адрес, тему и текст письма");
const QString kEventInvalid = QStringLiteral("Укажите название и корректные начало/окончание с часовым поясом");
const QString kUnknownLine = QStringLiteral("Результат неизвестен — автоматический повтор запрещён");

const QStringList kAllMail{QStringLiteral("mail.read"), QStringLiteral("mail.draft"), QStringLiteral("mail.send")};

// Types a mail into the compose dialog of the account and saves it.
void composeMail(QWidget *page, const QString &account, const QString &to, const QString &subject, const QString &text)
{
    accountBlock(page, account).press(QStringLiteral("serviceComposeMail"));
    QDialog *dialog = waitDialog(QStringLiteral("serviceComposeDialog"));
    // A failed check in this helper returns from the helper alone. The test is marked as failed,
    // but the caller carries on with its next line.
    QVERIFY(dialog);
    QCOMPARE(lineOf(dialog, QStringLiteral("dialogTitle")), QStringLiteral("Подготовить письмо"));
    shown<QLineEdit>(dialog, QStringLiteral("composeTo"))->setText(to);
    shown<QLineEdit>(dialog, QStringLiteral("composeSubject"))->setText(subject);
    shown<QPlainTextEdit>(dialog, QStringLiteral("composeText"))->setPlainText(text);
    // Nothing here waits for the draft to be stored; callers poll for the notice, the error or the
    // number of drafts.
    press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
}

} // namespace

// Drafts on the API connections page: composing, review and sending,
// outcomes that stay unknown and the owner's own check.
class ServiceDraftsTest : public QObject {
    Q_OBJECT
private slots:
    void aMailNeedsExactlyOneAddress_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("stored");
        QTest::newRow("empty") << QString() << false;
        // Both addresses are valid by themselves, so the refusal concerns the list. Neither of
        // them is picked out and used.
        QTest::newRow("two addresses") << QStringLiteral("anna@example.com, boris@example.com") << false;
        // The blanks are removed on the way to the store: the saved payload is expected to hold
        // the bare address.
        QTest::newRow("one, with blanks around") << QStringLiteral("  anna@example.com ") << true;
    }
    void aMailNeedsExactlyOneAddress()
    {
        QFETCH(QString, to);
        QFETCH(bool, stored);
        Studio studio;
        auto store = studio.store();
        const QString id = retainGoogle(*store, kAllMail, studio.rig.clock.wallMillis() + 3'600'000);
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        composeMail(page, id, to, QStringLiteral("Отчёт"), QStringLiteral("Готово."));
        if (!stored) {
            // The error must appear before the store is read. Without the wait, an empty store
            // could just mean that the page had not acted yet.
            QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageError")), kMailInvalid);
            const std::vector<Json> drafts = awaitTask(store->drafts());
            QVERIFY(drafts.empty());
            QVERIFY(!shown(page, QStringLiteral("servicePageNotice")));
            return;
        }
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")), QStringLiteral("Черновик сохранён только в Зельворе."));
        // The draft is read from the store, not from the page, so the notice is backed by what was
        // really saved.
        const std::vector<Json> drafts = awaitTask(store->drafts());
        QCOMPARE(drafts.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(drafts[0]["payload"]["to"].get<std::string>()), QStringLiteral("anna@example.com"));
        Card card = draftCard(page, QString::fromStdString(drafts[0]["id"].get<std::string>()));
        QCOMPARE(card.line(QStringLiteral("draftState")), QStringLiteral("Черновик — ещё не отправлен"));
        // The inner parentheses are needed because the preprocessor would take the comma between
        // the braces for another macro argument.
        QCOMPARE(draftButtons(card), (QStringList{QStringLiteral("Просмотреть"), QStringLiteral("Удалить черновик")}));
    }

    // The event starts an hour after the dialog opened and lasts an hour; the
    // pickers move it, and a later start takes the end along.
    void theEventDialogPicksItsTimes()
    {
        Studio studio;
        // The clock is set before the dialog opens, as local time, because the buttons show local
        // time. From 08:07:40 the start becomes 09:07, an hour later without the seconds, and the
        // end 10:07.
        studio.rig.clock.setWallMillis(QDateTime(QDate(2026, 3, 5), QTime(8, 7, 40), Qt::LocalTime).toMSecsSinceEpoch());
        auto store = studio.store();
        const QString id = retainGoogle(*store, {QStringLiteral("calendar.read"), QStringLiteral("calendar.draft")},
                                        studio.rig.clock.wallMillis() + 3'600'000);
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        accountBlock(page, id).press(QStringLiteral("serviceComposeEvent"));
        QDialog *dialog = waitDialog(QStringLiteral("serviceEventDialog"));
        QVERIFY(dialog);
        auto *start = shown<QPushButton>(dialog, QStringLiteral("eventStart"));
        auto *end = shown<QPushButton>(dialog, QStringLiteral("eventEnd"));
        QCOMPARE(start->text(), QStringLiteral("Начало: 05.03.2026 09:07"));
        QCOMPARE(end->text(), QStringLiteral("Окончание: 05.03.2026 10:07"));
        shot(dialog, QStringLiteral("service-event-dialog"));

        // A cancelled date picker changes nothing.
        press(start);
        QDialog *date = waitDialog(QStringLiteral("eventDatePicker"));
        QVERIFY(date);
        // The calendar limits the choice to dates from 1 January 2020 to 1 January 2100, both
        // included.
        QCOMPARE(shown<QCalendarWidget>(date, QStringLiteral("eventCalendar"))->minimumDate(), QDate(2020, 1, 1));
        QCOMPARE(shown<QCalendarWidget>(date, QStringLiteral("eventCalendar"))->maximumDate(), QDate(2100, 1, 1));
        press(shown<QPushButton>(date, QStringLiteral("dialogCancel")));
        // The picker must be gone before it is opened again, or the next waitDialog could find the
        // old one.
        QTRY_VERIFY(!openDialog(QStringLiteral("eventDatePicker")));
        QCOMPARE(start->text(), QStringLiteral("Начало: 05.03.2026 09:07"));

        // A start after the end moves the end to an hour after it.
        press(start);
        date = waitDialog(QStringLiteral("eventDatePicker"));
        QVERIFY(date);
        shown<QCalendarWidget>(date, QStringLiteral("eventCalendar"))->setSelectedDate(QDate(2026, 3, 6));
        press(shown<QPushButton>(date, QStringLiteral("dialogConfirm")));
        // Confirming the date leads on to a time picker; the button's text is expected to change
        // once both are confirmed.
        QDialog *time = waitDialog(QStringLiteral("eventTimePicker"));
        QVERIFY(time);
        // The time picker opens at the start's present time, so a changed date alone would keep
        // 09:07.
        QCOMPARE(shown<QTimeEdit>(time, QStringLiteral("eventTime"))->time(), QTime(9, 7));
        shown<QTimeEdit>(time, QStringLiteral("eventTime"))->setTime(QTime(23, 30));
        press(shown<QPushButton>(time, QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(start->text(), QStringLiteral("Начало: 06.03.2026 23:30"));
        // The new start, 6 March 23:30, lies after the old end, 5 March 10:07, so the end becomes
        // 7 March 00:30. There is no polling here: the end must already be updated when the
        // start's text is.
        QCOMPARE(end->text(), QStringLiteral("Окончание: 07.03.2026 00:30"));

        // An end before the start is the validator's to refuse.
        press(end);
        date = waitDialog(QStringLiteral("eventDatePicker"));
        QVERIFY(date);
        shown<QCalendarWidget>(date, QStringLiteral("eventCalendar"))->setSelectedDate(QDate(2026, 3, 6));
        press(shown<QPushButton>(date, QStringLiteral("dialogConfirm")));
        time = waitDialog(QStringLiteral("eventTimePicker"));
        QVERIFY(time);
        shown<QTimeEdit>(time, QStringLiteral("eventTime"))->setTime(QTime(10, 0));
        press(shown<QPushButton>(time, QStringLiteral("dialogConfirm")));
        // The dialog accepts an end 13 and a half hours before the start and shows it; the refusal
        // comes after the dialog is confirmed.
        QTRY_COMPARE(end->text(), QStringLiteral("Окончание: 06.03.2026 10:00"));
        // With a proper title, the order of the two times is the one thing left to refuse,
        // although the message names the title as well.
        shown<QLineEdit>(dialog, QStringLiteral("eventTitle"))->setText(QStringLiteral("Планёрка"));
        press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageError")), kEventInvalid);
        QVERIFY(awaitTask(store->drafts()).empty());
    }

    // A confirmed send is accepted; an unconfirmed one stays unknown, is
    // never sent again, and after the owner's check may leave the list.
    void reviewedSendsAndTheirOutcomes()
    {
        TransportRig rig;
        Json routes = Json::array();
        Json accepted = zelvora::test::route(QStringLiteral("POST"), kSendPath, 200, Json::object({{"id", "18c0a1f2"}}));
        // The first route answers one request and is then used up, so the second send falls
        // through to the 500 below. The order of the two routes matters.
        accepted["times"] = 1;
        routes.push_back(accepted);
        // A server error does not tell whether the mail went out, so the page is expected to
        // report the outcome as unknown, not as a failure.
        routes.push_back(zelvora::test::route(QStringLiteral("POST"), kSendPath, 500, Json::object()));
        rig.providers->setRoutes(routes);
        // Declared before the studio, the registration is there when the page is built and is
        // destroyed after it.
        Registrations registrations;
        registrations.add("GOOGLE", "google-client");
        Studio studio;
        auto store = studio.store();
        const QString id = retainGoogle(*store, kAllMail, studio.rig.clock.wallMillis() + 3'600'000);
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);

        composeMail(page, id, QStringLiteral("anna@example.com"), QStringLiteral("Отчёт"), QStringLiteral("Готово."));
        QTRY_COMPARE(page->drafts().size(), std::size_t(1));
        // Drafts are listed in the order they were made: the first mail is at index 0 and the
        // second at index 1.
        const QString first = QString::fromStdString(page->drafts()[0]["id"].get<std::string>());
        draftCard(page, first).pressText(QStringLiteral("Просмотреть"));
        QDialog *review = waitDialog(QStringLiteral("serviceReviewDialog"));
        QVERIFY(review);
        QCOMPARE(lineOf(review, QStringLiteral("dialogTitle")), QStringLiteral("Отправить это письмо?"));
        // The whole text is compared, because this is what the owner approves: the account, the
        // recipient, the subject and the body.
        QCOMPARE(lineOf(review, QStringLiteral("reviewText")),
                 QStringLiteral("Аккаунт: owner@gmail.com\n\nКому: anna@example.com\n\nТема: Отчёт\n\nТекст: Готово."));
        shot(review, QStringLiteral("service-review-dialog"));
        press(shown<QPushButton>(review, QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Сервис принял действие. Доставка или прочтение этим не подтверждены."));
        QCOMPARE(draftCard(page, first).line(QStringLiteral("draftState")), QStringLiteral("Принято сервисом"));
        // An accepted draft can just be taken off the list; there is no button left that could
        // send it again.
        QCOMPARE(draftButtons(draftCard(page, first)), QStringList{QStringLiteral("Убрать результат")});

        composeMail(page, id, QStringLiteral("boris@example.com"), QStringLiteral("Счёт"), QStringLiteral("Во вложении."));
        QTRY_COMPARE(page->drafts().size(), std::size_t(2));
        const QString second = QString::fromStdString(page->drafts()[1]["id"].get<std::string>());
        draftCard(page, second).pressText(QStringLiteral("Просмотреть"));
        review = waitDialog(QStringLiteral("serviceReviewDialog"));
        QVERIFY(review);
        press(shown<QPushButton>(review, QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Результат неизвестен. Повторной отправки не будет."));
        Card unknown = draftCard(page, second);
        QCOMPARE(unknown.line(QStringLiteral("draftState")), kUnknownLine);
        // An unknown draft offers a check with the service or the owner's own word. It can be
        // neither sent nor removed until one of these has settled it.
        QCOMPARE(draftButtons(unknown),
                 (QStringList{QStringLiteral("Проверить результат"), QStringLiteral("Я проверил в сервисе")}));
        // This matters for the screenshot alone. The row's rectangle is in the coordinates of the
        // list's viewport and is mapped to the scrolled widget; half the row's height as a margin
        // around its middle brings the full row into view.
        if (auto *scroll = page->findChild<QScrollArea *>()) {
            const QRect row = unknown.view->visualRect(unknown.index);
            const QPoint middle = unknown.view->viewport()->mapTo(scroll->widget(), row.center());
            scroll->ensureVisible(middle.x(), middle.y(), 0, row.height() / 2);
        }
        shot(studio.window.get(), QStringLiteral("service-drafts-unknown"));

        // The owner's check: a confirmation naming the action, then the hold goes.
        unknown.pressText(QStringLiteral("Я проверил в сервисе"));
        QDialog *check = waitDialog(QStringLiteral("serviceOwnerReviewDialog"));
        QVERIFY(check);
        // The comparison covers the beginning of the text, where the original action is repeated
        // so that the owner can find it in the service.
        QVERIFY(lineOf(check, QStringLiteral("ownerReviewText"))
                    .startsWith(QStringLiteral("Исходное действие:\nboris@example.com\n\nСчёт\n\nВо вложении.\n\n")));
        QCOMPARE(shown<QPushButton>(check, QStringLiteral("dialogCancel"))->text(), QStringLiteral("Вернуться"));
        press(shown<QPushButton>(check, QStringLiteral("dialogConfirm")));
        // The owner's word lifts the hold without turning the result into a success or a failure;
        // the card's state below says the same.
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Удержание снято после вашей проверки. Исходный результат остаётся неизвестным."));
        Card reviewed = draftCard(page, second);
        QCOMPARE(reviewed.line(QStringLiteral("draftState")),
                 QStringLiteral("Проверено владельцем; результат не установлен"));
        // Removal becomes possible after the owner's check, where the same card offered none
        // before.
        QCOMPARE(draftButtons(reviewed), QStringList{QStringLiteral("Убрать результат")});
        reviewed.pressText(QStringLiteral("Убрать результат"));
        // Removing a card finishes later, so its absence is polled; the count below then shows
        // that the first draft was left alone.
        QTRY_VERIFY(!draftCard(page, second));
        QCOMPARE(page->drafts().size(), std::size_t(1));

        // Two requests for two drafts, counted at the very end: neither the unknown outcome nor
        // the owner's check led to another send.
        QCOMPARE(zelvora::test::logged(*rig.providers, kSendPath).size(), std::size_t(2));
    }
};

ZELVORA_TEST(ServiceDraftsTest)
#include "drafts_test.moc"
