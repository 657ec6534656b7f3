/*
 * Walks one Google account through sign-in, two mails and the recovery of a lost reply, with the
 * page's own widgets on one side and a local provider rig on the other. Each mail goes through the
 * same steps: compose, save as a draft, open the review, confirm, then read the page notice and
 * the draft card. The request log links the two sides: the Message-ID is read from what the
 * provider received and then served back as the search result. The order matters, because the
 * one-time send route has to be used up before the second mail meets the broken reply.
 */
#include "pages_rig.h"

#include "crypto.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>

using namespace pages;
using quillon::ServiceConnectionsPage;
using zelvora::test::HostCalls;
using zelvora::test::TransportRig;

namespace {


// The Message-ID of a message the provider received through Gmail's send.
QString messageIdOf(const Json &sendRequest)
{
    // The mail is nested: the request body is JSON, and its raw field holds the whole MIME text in
    // base64url.
    const Json body = Json::parse(sendRequest["body"].get<std::string>());
    const QByteArray mime = quillon::fromBase64Url(QByteArray::fromStdString(body["raw"].get<std::string>()));
    // With (?m), ^ and $ match at each line, and $ stops before \n, so the \r of the CRLF ending
    // is matched outside the capture. The captured id keeps its angle brackets; without a match
    // the result is an empty string.
    static const QRegularExpression header(QStringLiteral("(?m)^Message-ID: (<[^>\\r\\n]+>)\\r$"));
    return header.match(QString::fromLatin1(mime)).captured(1);
}

// Ends when the draft is saved; opening the review and confirming it are left to the caller.
void composeAndReview(quillon::ServiceConnectionsPage *page, const QString &to, const QString &subject)
{
    QVERIFY(!page->accounts().empty());
    // Takes the last account in the page's list, which in this test is the one just connected.
    const Block account = accountBlock(page, QString::fromStdString(page->accounts().back()["id"].get<std::string>()));
    QVERIFY(account);
    account.press(QStringLiteral("serviceComposeMail"));
    QDialog *compose = waitDialog(QStringLiteral("serviceComposeDialog"));
    QVERIFY(compose);
    shown<QLineEdit>(compose, QStringLiteral("composeTo"))->setText(to);
    shown<QLineEdit>(compose, QStringLiteral("composeSubject"))->setText(subject);
    shown<QPlainTextEdit>(compose, QStringLiteral("composeText"))->setPlainText(QStringLiteral("Добрый день."));
    press(shown<QPushButton>(compose, QStringLiteral("dialogConfirm")));
    // Waiting for this notice matters: callers read the new draft from page->drafts() straight
    // afterwards.
    QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")), QStringLiteral("Черновик сохранён только в Зельворе."));
}

} // namespace

// The owner's whole road on the providers' TLS stand-ins: from the network
// page to a connected Google account, a reviewed mail, and a send whose
// reply was lost, found at the provider and never sent twice.
class ServiceEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void googleFromSignInToALostSendFoundAgain()
    {
        TransportRig rig;
        Json sends = Json::array();
        Json accepted = zelvora::test::route(QStringLiteral("POST"), kSendPath, 200, Json::object({{"id", "18c0a1f2"}}));
        // Good for one request only, so the second POST to the same path falls through to the
        // broken reply below.
        accepted["times"] = 1;
        sends.push_back(accepted);
        // The provider takes the second message, but its reply breaks off mid-body.
        Json cut = Json::object();
        cut["method"] = "POST";
        cut["path"] = kSendPath.toStdString();
        cut["status"] = 200;
        // The status says 200, but the JSON stops inside the id string, so no message id can be
        // read from it. That is what makes the outcome unknown rather than refused.
        cut["raw"] = "{\"id\": \"18c0";
        cut["headers"] = Json::object({{"Content-Type", "application/json"}});
        sends.push_back(cut);
        serveGoogle(*rig.providers, sends);
        Registrations registrations;
        registrations.add("GOOGLE", "google-client");
        Studio studio;
        HostCalls host;

        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        connectButton(page, QStringLiteral("google")).press();
        chooseRights({QStringLiteral("mail.read"), QStringLiteral("mail.send")});
        QTRY_COMPARE(host.methods, QStringList{QStringLiteral("openUrl")});
        QVERIFY(host.arguments[0].startsWith(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth?")));
        // The host call was recorded with its address, and the test now plays the browser with it.
        // The sign-in can finish only after this step.
        QCOMPARE(playBrowser(host.arguments[0], *rig.tunnel), 200);
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Аккаунт подтверждён сервисом. Доступны выбранные действия."));
        const QStringList googleCard = card(page, QStringLiteral("google")).texts();
        // Two rights were chosen but three lines are expected, since the right to send brings
        // drafting with it. The lines are plain char pointers so that QVERIFY2 can print the one
        // that is missing.
        for (const char *line : {"• Читать почту", "• Готовить черновики писем в Зельворе",
                                 "• Отправлять письма после подтверждения"})
            QVERIFY2(googleCard.contains(QString::fromUtf8(line)), line);

        // A mail composed, reviewed and accepted by the service.
        composeAndReview(page, QStringLiteral("anna@example.com"), QStringLiteral("Отчёт"));
        const QString first = QString::fromStdString(page->drafts().at(0)["id"].get<std::string>());
        draftCard(page, first).pressText(QStringLiteral("Просмотреть"));
        QDialog *review = waitDialog(QStringLiteral("serviceReviewDialog"));
        QVERIFY(review);
        press(shown<QPushButton>(review, QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Сервис принял действие. Доставка или прочтение этим не подтверждены."));
        QCOMPARE(draftCard(page, first).line(QStringLiteral("draftState")), QStringLiteral("Принято сервисом"));

        // The second send's reply is lost: the card holds it as unknown.
        composeAndReview(page, QStringLiteral("boris@example.com"), QStringLiteral("Счёт"));
        // New drafts come after older ones in this list: the first mail was at 0, this one is at
        // 1.
        const QString second = QString::fromStdString(page->drafts().at(1)["id"].get<std::string>());
        draftCard(page, second).pressText(QStringLiteral("Просмотреть"));
        review = waitDialog(QStringLiteral("serviceReviewDialog"));
        QVERIFY(review);
        press(shown<QPushButton>(review, QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Результат неизвестен. Повторной отправки не будет."));
        QCOMPARE(draftCard(page, second).line(QStringLiteral("draftState")),
                 QStringLiteral("Результат неизвестен — автоматический повтор запрещён"));
        shot(draftCard(page, second).view, QStringLiteral("service-unknown-card"));

        // The provider's Sent folder holds exactly the message it received.
        const std::vector<Json> sent = zelvora::test::logged(*rig.providers, kSendPath);
        // One request for each confirmation. The unknown result has not led to a third.
        QCOMPARE(sent.size(), std::size_t(2));
        // The second logged request is the one whose reply was cut.
        const QString lost = messageIdOf(sent[1]);
        QVERIFY(lost.endsWith(QStringLiteral("@mail.zelvora.invalid>")));
        // The ids must differ, or a search for the lost mail could just as well find the first
        // one.
        QVERIFY(messageIdOf(sent[0]) != lost);
        Json search = Json::array();
        // These routes can be added only now, because the metadata must repeat an id that did not
        // exist before the send. The search yields 18c0b2e3, and the second route describes that
        // message as sent, with the same Message-ID.
        search.push_back(zelvora::test::route(QStringLiteral("GET"), QStringLiteral("/gmail/v1/users/me/messages"), 200,
                                              Json::parse(R"({"messages": [{"id": "18c0b2e3", "threadId": "18c0b2e3"}]})")));
        Json metadata = Json::object();
        metadata["id"] = "18c0b2e3";
        metadata["labelIds"] = Json::array({"SENT"});
        metadata["payload"] = Json::object(
            {{"headers", Json::array({Json::object({{"name", "Message-ID"}, {"value", lost.toStdString()}})})}});
        search.push_back(zelvora::test::route(QStringLiteral("GET"), QStringLiteral("/gmail/v1/users/me/messages/18c0b2e3"),
                                              200, metadata));
        rig.providers->appendRoutes(search);

        draftCard(page, second).pressText(QStringLiteral("Проверить результат"));
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Прежнее действие найдено у сервиса. Повтор не выполнялся."));
        QCOMPARE(draftCard(page, second).line(QStringLiteral("draftState")), QStringLiteral("Принято сервисом"));
        // Removing the result is the only button left, so the card offers no way to send again.
        QCOMPARE(draftButtons(draftCard(page, second)), QStringList{QStringLiteral("Убрать результат")});
        const std::vector<Json> after = zelvora::test::logged(*rig.providers, kSendPath);
        // Still two after the check: the result was found by reading alone.
        QCOMPARE(after.size(), std::size_t(2));
        const auto searches = zelvora::test::logged(*rig.providers, QStringLiteral("/gmail/v1/users/me/messages"));
        QCOMPARE(searches.size(), std::size_t(1));
        // The logged path carries its query percent-encoded, so it is decoded first. The search
        // uses the id without angle brackets: for "<a@b>", five characters long, mid(1, 3) gives
        // "a@b".
        QVERIFY(QUrl::fromPercentEncoding(QByteArray::fromStdString(searches[0]["path"].get<std::string>()))
                    .contains(lost.mid(1, lost.size() - 2)));
        shot(studio.window.get(), QStringLiteral("service-end-to-end"));
    }
};

ZELVORA_TEST(ServiceEndToEndTest)
#include "end_to_end_test.moc"
