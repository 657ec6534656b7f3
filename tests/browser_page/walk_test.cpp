#include "page_rig.h"

using namespace browser_page_test;

namespace {

const QString kBound = QStringLiteral("Аккаунт привязан. Помощнику доступ пока не разрешён.");
const QString kFilled = QStringLiteral("Письмо заполнено. Просмотрите его перед отправкой.");
const QString kSent = QStringLiteral("Сайт подтвердил отправку и письмо найдено в «Отправленных». Доставка адресату не "
                                     "подтверждена.");

Json walkControl()
{
    return Json::parse(R"({"fill_first": true, "account": "owner@gmail.com",
        "mail_items": [{"subject": "Счёт за декабрь", "sender": "bank@example.test", "ref": "m-1"},
                       {"subject": "Встреча в пятницу", "sender": "friend@example.test", "ref": "m-2"}]})");
}

} // namespace

// From the network page's tab "Почта и сервисы" to a sent mail, as the owner clicks.
class BrowserPageWalkTest : public QObject {
    Q_OBJECT
private slots:
    void fromTheServicesTabToASentMail()
    {
        Desk desk(walkControl());
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        QVERIFY2(desk.error().isEmpty(), qPrintable(desk.error()));
        QCOMPARE(labelText(page, QStringLiteral("browserServicesTitle")), QStringLiteral("Подключения сервисов"));
        shot(desk.studio.window.get(), QStringLiteral("browser-page-empty"));

        // 1. Google with reading and drafts.
        press(desk.button(page, QStringLiteral("browserConnect-google")));
        QDialog *connect = waitDialog(QStringLiteral("browserConnectDialog"));
        QVERIFY(connect);
        QCOMPARE(labelText(connect, QStringLiteral("dialogTitle")), QStringLiteral("Подключить Google"));
        QVERIFY(!shown<QPushButton>(connect, QStringLiteral("dialogConfirm"))->isEnabled());
        toggle(connect, {QStringLiteral("mail.read"), QStringLiteral("mail.draft")});
        shot(connect, QStringLiteral("browser-connect-dialog"));
        press(shown<QPushButton>(connect, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QVERIFY2(desk.error().isEmpty(), qPrintable(desk.error()));
        JSON_COMPARE(desk.requestArgs(QStringLiteral("create")).back()["access"], Json::parse(R"(["mail.read","mail.draft"])"));
        JSON_COMPARE(desk.requestArgs(QStringLiteral("create")).back()["provider"], "google");
        JSON_COMPARE(desk.requestArgs(QStringLiteral("login_start")).back()["resource"], "mail");
        QVERIFY(page->pendingConnection() && page->attempt());
        const QString id = *page->pendingConnection();
        QWidget *signIn = shown(page, QStringLiteral("browserSignIn"));
        QVERIFY(signIn);
        QVERIFY(!desk.button(page, QStringLiteral("browserConnect-yandex"))->isEnabled());
        Card card = desk.card(id);
        QVERIFY(card);
        QVERIFY(card.enabled(QStringLiteral("browserAssistant")) == false);
        shot(desk.studio.window.get(), QStringLiteral("browser-page-signing-in"));

        // 2. "Я вошёл", then the binding of the mailbox the site shows.
        press(desk.button(signIn, QStringLiteral("browserLoggedIn")));
        QDialog *bind = waitDialog(QStringLiteral("browserBindDialog"));
        QVERIFY(bind);
        QCOMPARE(labelText(bind, QStringLiteral("dialogTitle")), QStringLiteral("Почта: это ваш аккаунт?"));
        QVERIFY(labelText(bind, QStringLiteral("dialogText")).startsWith(QStringLiteral("Сайт показывает: owner@gmail.com\n\n")));
        QVERIFY(!shown(page, QStringLiteral("browserProgress")));
        press(shown<QPushButton>(bind, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.notice(), kBound);
        card = desk.card(id);
        QCOMPARE(card.line(QStringLiteral("browserConnectionTitle")), QStringLiteral("owner@gmail.com"));
        QCOMPARE(card.line(QStringLiteral("browserConnectionPhase")), QStringLiteral("Вход сохранён"));
        JSON_COMPARE(desk.requestArgs(QStringLiteral("mail.bind")).back()["args"]["expected_email"], "owner@gmail.com");

        // 3. The assistant may use it.
        QVERIFY(card.enabled(QStringLiteral("browserAssistant")) == true && !card.checked(QStringLiteral("browserAssistant")));
        card.press(QStringLiteral("browserAssistant"));
        QVERIFY(desk.idle());
        card = desk.card(id);
        QVERIFY(card.checked(QStringLiteral("browserAssistant")));
        const Json local = awaitTask(desk.services().data()->read())["accounts"][desk.services().data()->accountId(id).toStdString()];
        JSON_COMPARE(local["assistant"], true);
        JSON_COMPARE(local["bound"], true);
        shot(card.view, QStringLiteral("browser-connection-card"));

        // 4. The visible mail page, and one message of it.
        card.press(QStringLiteral("browserReadMail"));
        QDialog *list = waitDialog(QStringLiteral("browserMailList"));
        QVERIFY(list);
        QCOMPARE(labelText(list, QStringLiteral("dialogTitle")), QStringLiteral("Письма на видимой странице"));
        QCOMPARE(page->activeConnection(), std::optional<QString>(id));
        const auto items = list->findChildren<QPushButton *>(QStringLiteral("browserMailItem"));
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->text(), QStringLiteral("Счёт за декабрь\nbank@example.test"));
        shot(list, QStringLiteral("browser-mail-list"));
        press(items[1]);
        QDialog *message = waitDialog(QStringLiteral("browserMessage"));
        QVERIFY(message);
        QCOMPARE(labelText(message, QStringLiteral("dialogText")),
                 QStringLiteral("От: sender@example.test\nТема: Письмо m-2\nИдентификатор: m-2\n\nТекст m-2\n\n"
                                "Источник: https://mail.example.test/m-2"));
        press(shown<QPushButton>(message, QStringLiteral("dialogClose")));
        QVERIFY(desk.idle());
        QVERIFY(!page->activeConnection());
        JSON_COMPARE(desk.requestArgs(QStringLiteral("open")).back(), Json::parse(R"({"resource":"mail","fresh":true})"));
        JSON_COMPARE(desk.requestArgs(QStringLiteral("mail.read")).back(), Json::parse(R"({"ref":"m-2"})"));

        // 5. A draft, filled in on the site, then sent.
        desk.card(id).press(QStringLiteral("browserCompose"));
        QDialog *compose = waitDialog(QStringLiteral("browserComposeDialog"));
        QVERIFY(compose);
        QTest::keyClicks(compose->findChild<QLineEdit *>(QStringLiteral("browserMailTo")), QStringLiteral("friend@example.test"));
        compose->findChild<QLineEdit *>(QStringLiteral("browserMailSubject"))->setText(QStringLiteral("Пятница"));
        compose->findChild<QPlainTextEdit *>(QStringLiteral("browserMailText"))->setPlainText(QStringLiteral("До встречи в пятницу."));
        shot(compose, QStringLiteral("browser-compose-dialog"));
        press(shown<QPushButton>(compose, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QCOMPARE(page->proposals().size(), std::size_t(1));
        const QString draft = QString::fromStdString(page->proposals()[0]["id"].get<std::string>());
        QVERIFY(draft.startsWith(QStringLiteral("owner-")));
        QCOMPARE(draft.size(), 70);
        Card proposal = desk.proposalCard(draft);
        QCOMPARE(proposal.line(QStringLiteral("browserProposalTitle")), QStringLiteral("Пятница"));
        QCOMPARE(proposal.line(QStringLiteral("browserProposalState")), QStringLiteral("Черновик в Зельворе"));
        QVERIFY(proposal.enabled(QStringLiteral("browserRemove")).has_value());

        const qsizetype beforeReview = desk.requests().size();
        proposal.press(QStringLiteral("browserReview"));
        QDialog *fill = waitDialog(QStringLiteral("browserReviewDialog"));
        QVERIFY(fill);
        QCOMPARE(labelText(fill, QStringLiteral("dialogTitle")), QStringLiteral("Заполнить письмо на сайте?"));
        QCOMPARE(labelText(fill, QStringLiteral("dialogText")),
                 QStringLiteral("От: owner@gmail.com\nКому: friend@example.test\nТема: Пятница\n\nДо встречи в пятницу.\n\n"
                                "Сайт может сохранить черновик. Отправку вы подтвердите отдельно."));
        QCOMPARE(shown<QPushButton>(fill, QStringLiteral("dialogConfirm"))->text(), QStringLiteral("Заполнить на сайте"));
        press(shown<QPushButton>(fill, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QVERIFY2(desk.error().isEmpty(), qPrintable(desk.error()));
        QCOMPARE(desk.notice(), kFilled);
        proposal = desk.proposalCard(draft);
        QCOMPARE(proposal.line(QStringLiteral("browserProposalState")), QStringLiteral("Готово к проверке перед отправкой"));

        proposal.press(QStringLiteral("browserReview"));
        QDialog *send = waitDialog(QStringLiteral("browserReviewDialog"));
        QVERIFY(send);
        QCOMPARE(labelText(send, QStringLiteral("dialogTitle")), QStringLiteral("Отправить это письмо?"));
        QVERIFY(labelText(send, QStringLiteral("dialogText")).endsWith(QStringLiteral("Это окончательное подтверждение отправки.")));
        QCOMPARE(shown<QPushButton>(send, QStringLiteral("dialogConfirm"))->text(), QStringLiteral("Отправить"));
        shot(send, QStringLiteral("browser-review-dialog"));
        press(shown<QPushButton>(send, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.notice(), kSent);
        proposal = desk.proposalCard(draft);
        QCOMPARE(proposal.line(QStringLiteral("browserProposalState")), QStringLiteral("Отправка подтверждена сайтом"));
        QVERIFY(!proposal.enabled(QStringLiteral("browserReview")).has_value());
        QVERIFY(proposal.enabled(QStringLiteral("browserRemove")).has_value());
        shot(desk.studio.window.get(), QStringLiteral("browser-page-sent"));

        // What reached the host, in order; the send went out once.
        QStringList seen;
        for (const QString &request : desk.requests()) {
            if (!request.endsWith(QLatin1String(":list")) && !request.endsWith(QLatin1String(":capabilities"))
                && !request.endsWith(QLatin1String(":bind")))
                seen << request;
        }
        const QStringList expected{
            QStringLiteral("action:create"), QStringLiteral("action:login_start"), QStringLiteral("action:login_finish"),
            QStringLiteral("action:mail.inspect"), QStringLiteral("action:mail.bind"),
            QStringLiteral("action:issue_lease"), QStringLiteral("executor:open"), QStringLiteral("executor:mail.list"),
            QStringLiteral("executor:mail.read"),
            QStringLiteral("action:issue_lease"), QStringLiteral("executor:open"), QStringLiteral("executor:mail.draft"),
            QStringLiteral("action:mail.preview"), QStringLiteral("action:mail.preview"), QStringLiteral("action:mail.approve"),
            QStringLiteral("executor:mail.execute"),
            QStringLiteral("action:issue_lease"), QStringLiteral("action:mail.preview"), QStringLiteral("action:mail.preview"),
            QStringLiteral("action:mail.approve"), QStringLiteral("executor:mail.execute")};
        QCOMPARE(seen, expected);
        QCOMPARE(desk.requests().mid(beforeReview).count(QStringLiteral("executor:mail.execute")), 2);
        JSON_COMPARE(desk.entry(draft)["state"], "completed");
        JSON_COMPARE(desk.entry(draft)["dispatched"], false);
    }
};

ZELVORA_TEST(BrowserPageWalkTest)
#include "walk_test.moc"
