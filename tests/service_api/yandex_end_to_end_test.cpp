/*
 * Runs one Yandex account through its whole course: OAuth sign-in in a simulated browser, reading
 * the inbox over IMAP, a send over SMTP whose final reply is lost, and the search that settles its
 * outcome. The helpers build scripts of exact commands and replies for the mail server, and each
 * script must be loaded before the call that opens its connection. The steps depend on each other:
 * the login fills the stored account, the account owns the draft, and the draft yields the
 * Message-ID that is searched for at the end.
 */
#include "api_rig.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

const QString kRecipient = QStringLiteral("friend@example.com");

// An IMAP literal announces its length in bytes, so the size is taken after conversion to UTF-8:
// "abc" becomes {3}, a line break and abc. The block is added after arg() has run, so a percent
// sign in it is not taken for a placeholder.
QString literalOf(const QString &block)
{
    return QStringLiteral("{%1}\r\n").arg(block.toUtf8().size()) + block;
}

// The inbox of one message, listed as the IMAP server answers it.
Json inboxOfOne()
{
    // The subject is an encoded word, so the reader has to decode it to get the plain text checked
    // later. The empty line that closes the headers is part of the block and counts towards its
    // length.
    const QString block = QStringLiteral("Subject: =?UTF-8?B?") + QString::fromLatin1(QStringLiteral("Привет").toUtf8().toBase64())
                          + QStringLiteral("?=\r\nFrom: anna@example.com\r\nDate: Mon, 05 Jan 2026 09:03:07 +0000\r\n"
                                           "Message-ID: <m1@example.com>\r\n\r\n");
    // The message has sequence number 1 but UID 77, so a reader that mixes the two up returns the
    // wrong id. The reply also gives the size before the headers, in another order than the
    // request asks for them.
    return steps({imapLogin(),
                  expectExactly(QStringLiteral("A002 EXAMINE \"INBOX\"")),
                  mailSend(QStringLiteral("* 1 EXISTS\r\nA002 OK [READ-ONLY] EXAMINE\r\n")),
                  expectExactly(QStringLiteral(
                      "A003 FETCH 1:1 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)] RFC822.SIZE)")),
                  mailSend(QStringLiteral("* 1 FETCH (UID 77 RFC822.SIZE 2048 BODY[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)] ")
                           + literalOf(block) + QStringLiteral(")\r\nA003 OK FETCH completed\r\n"))});
}

// Submission whose last reply never comes: the server reads the message and hangs up.
Json submissionWithoutReply()
{
    // The server says 354, reads the message and closes without the usual final 250. From the
    // client's side the mail may or may not have been accepted.
    return steps({smtpLogin(), expectExactly(QStringLiteral("MAIL FROM:<") + kOwner + u'>'),
                  mailSend(QStringLiteral("250 2.1.0 OK\r\n")), expectExactly(QStringLiteral("RCPT TO:<") + kRecipient + u'>'),
                  mailSend(QStringLiteral("250 2.1.5 OK\r\n")), expectExactly(QStringLiteral("DATA")),
                  mailSend(QStringLiteral("354 Go ahead\r\n")), mailData(), mailClose()});
}

Json sentSearch(const QString &messageId)
{
    const QString block = QStringLiteral("Message-ID: ") + messageId + QStringLiteral("\r\n\r\n");
    // The folder is found by its \Sent flag in the LIST reply, then opened read-only with EXAMINE.
    // An IMAP header search matches parts of a value, so the client goes on to fetch the header of
    // UID 42 and sees the full id. The messageId passed in already has its angle brackets.
    return steps({imapLogin(), expectExactly(QStringLiteral("A002 LIST \"\" \"*\"")),
                  mailSend(QStringLiteral("* LIST (\\HasNoChildren) \"|\" INBOX\r\n"
                                          "* LIST (\\HasNoChildren \\Sent) \"|\" \"Sent\"\r\nA002 OK LIST done\r\n")),
                  expectExactly(QStringLiteral("A003 EXAMINE \"Sent\"")),
                  mailSend(QStringLiteral("* 3 EXISTS\r\nA003 OK [READ-ONLY] done\r\n")),
                  expectExactly(QStringLiteral("A004 UID SEARCH HEADER Message-ID \"") + messageId + u'"'),
                  mailSend(QStringLiteral("* SEARCH 42\r\nA004 OK SEARCH done\r\n")),
                  expectExactly(QStringLiteral("A005 UID FETCH 42 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")),
                  mailSend(QStringLiteral("* 3 FETCH (UID 42 BODY[HEADER.FIELDS (MESSAGE-ID)] ") + literalOf(block)
                           + QStringLiteral(")\r\nA005 OK FETCH done\r\n"))});
}

} // namespace

// Yandex from sign-in to a send whose reply was lost, over TLS stand-ins
// reached under the providers' own names.
class YandexEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void signInReadSendAndFindTheLostSend()
    {
        TransportRig rig;
        rig.providers->setRoutes(providerRoutes());
        Json state = Json::object();
        state["oauth_account"] = account(QStringLiteral("1130000012345678"), kOwner, QStringLiteral("owner"));
        // The token the mail scripts expect.
        state["token_extra"] = Json::object({{"access_token", kToken.toStdString()}});
        rig.providers->setState(state);
        store_fixtures::Bench bench;
        std::unique_ptr<ConnectionStore> store = bench.open();
        HostCalls host;

        // Listening on port 0 makes the system pick a free port. The probe is closed again so that
        // the login can listen there, since the redirect address has to name the port before the
        // login starts.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        const ServiceRegistration registration(QStringLiteral("yandex-client"), std::nullopt,
                                               QUrl(QStringLiteral("http://127.0.0.1:%1/oauth2/callback").arg(port)),
                                               false);

        // Sign-in: the browser at the provider, the redirect, the token
        // exchange, the account and both mail proofs.
        const int firstConnection = nextConnection(*rig.mail);
        // Two connections are scripted in the order of the proofs, IMAP and then SMTP; the checks
        // on firstConnection and firstConnection + 1 rely on that order.
        rig.mail->script(Json::array({connection(imapLogin()), connection(smtpLogin())}));
        DesktopServiceOAuth oauth(ServiceHttp(), ServiceMailTransport(), bench.clock);
        const QStringList chosen{QStringLiteral("mail.read"), QStringLiteral("mail.send")};
        // The callback borrows the store through a plain pointer, so the store must live until the
        // login has finished.
        ConnectionStore *held = store.get();
        Outcome<ServiceLogin> signedIn;
        auto runner = capture(oauth.login(chosen, [held] { held->ensureCurrent(); }, ServiceProvider::yandex, registration),
                              &signedIn);
        // Waiting for either event lets a login that ends early fail on the next line instead of
        // using up the whole timeout.
        QVERIFY(waitUntil([&] { return !host.arguments.isEmpty() || signedIn.done; }));
        QVERIFY(!signedIn.done);
        QCOMPARE(host.methods, QStringList{QStringLiteral("openUrl")});
        // The two chosen capabilities appear as the two mail scopes, after the two login scopes
        // that supply the account's identity and address.
        QCOMPARE(queryValue(QUrl(host.arguments[0]), QStringLiteral("scope")),
                 QStringLiteral("login:info+login:email+mail:imap_full+mail:smtp"));
        const QUrl redirect = visitAuthorization(host.arguments[0], *rig.tunnel);
        QCOMPARE(redirect.port(), int(port));
        // The request plays the browser following the redirect. Path and query are passed on fully
        // encoded, so the values reach the listener just as the provider wrote them.
        const RawPage page = rawRequest(port, "GET",
                                        redirect.path(QUrl::FullyEncoded).toLatin1() + '?'
                                            + redirect.query(QUrl::FullyEncoded).toLatin1(),
                                        "127.0.0.1:" + QByteArray::number(port));
        QCOMPARE(page.status, 200);
        // The login has to be finished before its value is read; the listener's page with status
        // 200 is not the login's result.
        finish(signedIn);
        const ServiceLogin login = *signedIn.value;
        QCOMPARE(login.email, kOwner);
        QCOMPARE(login.identity, QStringLiteral("1130000012345678"));
        // Both proofs use the same SASL string. IMAP sends it on a line of its own, while SMTP
        // puts it on the AUTH line.
        QCOMPARE(rig.mail->lines(firstConnection).last(), saslOf(kOwner, kToken));
        QCOMPARE(rig.mail->lines(firstConnection + 1).last(), QStringLiteral("AUTH XOAUTH2 ") + saslOf(kOwner, kToken));
        const std::vector<Json> userinfo = logged(*rig.providers, QStringLiteral("/info"));
        QCOMPARE(QString::fromStdString(userinfo[0]["headers"]["host"].get<std::string>()), QStringLiteral("login.yandex.ru"));
        // The account request carries the token under the scheme "OAuth", not "Bearer".
        QCOMPARE(QString::fromStdString(userinfo[0]["headers"]["authorization"].get<std::string>()),
                 QStringLiteral("OAuth ") + kToken);

        // The page stores what the sign-in returned.
        store->ensureCurrent();
        // The login was asked for reading and sending, so the drafting capability is added here
        // when the account is stored.
        const QString id = awaitTask(store->retain(login.provider, login.identity, login.label, login.email,
                                                   login.accessToken, login.refreshToken, login.expires,
                                                   login.capabilities + QStringList{QStringLiteral("mail.draft")}));

        ConnectedServicesApi api(*store, apiRegistrations(), ServiceHttp(bench.clock), ServiceMailTransport(), bench.clock);
        rig.mail->script(Json::array({connection(inboxOfOne())}));
        const std::vector<Json> inbox = awaitTask(api.read(id, QStringLiteral("mail.read")));
        QCOMPARE(inbox.size(), std::size_t(1));
        // The id is the UID from the scripted reply, not the sequence number 1.
        QCOMPARE_JSON(inbox[0]["id"], Json("77"));
        QCOMPARE_JSON(inbox[0]["subject"], Json("Привет"));

        // A reviewed mail: the reply to its DATA is lost, so it stays unknown.
        const Json draft = awaitTask(store->draft(id, QStringLiteral("mail.send"),
                                                  ConnectedServicesApi::mailPayload(kRecipient, QStringLiteral("Отчёт"),
                                                                                    QStringLiteral("Готово."))));
        const QString draftId = store_fixtures::str(draft["id"]);
        const QString digest = store_fixtures::str(draft["digest"]);
        const int sendConnection = nextConnection(*rig.mail);
        rig.mail->script(Json::array({connection(submissionWithoutReply())}));
        const Json sent = awaitTask(api.sendReviewed(draftId, digest));
        QCOMPARE_JSON(sent["state"], Json("unknown"));
        // The id is computed from the draft alone, without reading it from the connection, so it
        // can be known even though the reply was lost.
        const QString messageId = u'<' + api.effectId(draft) + QStringLiteral("@mail.zelvora.invalid>");
        QVERIFY(rig.mail->lines(sendConnection).contains(QStringLiteral("Message-ID: ") + messageId));
        QVERIFY(rig.mail->lines(sendConnection).contains(QStringLiteral("X-Zelvora-Request: ") + api.effectId(draft)));

        // Sending again sends nothing.
        const int connections = rig.mail->accepted();
        // A second send would have to open another mail connection, so an unchanged count rules
        // out even a login.
        QCOMPARE_JSON(awaitTask(api.sendReviewed(draftId, digest))["state"], Json("unknown"));
        QCOMPARE(rig.mail->accepted(), connections);

        // The owner asks: the Sent folder holds exactly that message.
        rig.mail->script(Json::array({connection(sentSearch(messageId))}));
        // The search is what moves the draft from "unknown" to "accepted"; the receipt then holds
        // the Message-ID that was found.
        const Json found = awaitTask(api.resolveUnknown(draftId, digest));
        QCOMPARE_JSON(found["state"], Json("accepted"));
        QCOMPARE_JSON(found["receipt"], Json::object({{"accepted", true}, {"id", messageId.toStdString()}}));

        // The log spans the sign-in, the reading, both send calls and the search, so a single DATA
        // means the mail was handed over once in the whole run. Entries without a "line" are read
        // as empty and do not count.
        int dataCommands = 0;
        for (const Json &entry : rig.mail->log()) {
            if (entry.value("line", std::string()) == "DATA")
                ++dataCommands;
        }
        QCOMPARE(dataCommands, 1);
    }
};

ZELVORA_TEST(YandexEndToEndTest)

#include "yandex_end_to_end_test.moc"
