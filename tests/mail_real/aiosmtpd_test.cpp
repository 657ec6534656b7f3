#include "real_mail_servers.h"

#include "../service_api/api_rig.h"

#include "clock.h"
#include "service_connections/mail_transport.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

const QString kSmtpRefused = QStringLiteral("SMTP OAuth-вход не подтверждён");
const QString kFriend = QStringLiteral("friend@example.com");

QByteArray longLine()
{
    return QByteArray(998, 'w') + "\r\n";
}

} // namespace

class RealSmtpTest : public QObject {
    Q_OBJECT

    std::unique_ptr<RealMailRig> rig;

    std::unique_ptr<Aiosmtpd> start(const QString &mode = QStringLiteral("normal"))
    {
        auto server = std::make_unique<Aiosmtpd>(rig->path(QStringLiteral("smtp-") + mode), rig->certificates, mode);
        if (!server->ready())
            qWarning("%s", server->diagnostics().constData());
        rig->routeSmtp(server->port());
        return server;
    }

    // The account and one reviewed mail draft in a store of their own.
    struct Account {
        store_fixtures::Bench bench;
        std::unique_ptr<ConnectionStore> store;
        QString id;
        Json draft;
    };

    static void open(Account &account, const QString &subject, const QString &text)
    {
        account.store = account.bench.open();
        account.store->ensureCurrent();
        account.id = awaitTask(account.store->retain(
            ServiceProvider::yandex, QStringLiteral("1130000012345678"), QStringLiteral("owner"), kRealOwner, kRealToken,
            QStringLiteral("refresh"), account.bench.later(),
            {QStringLiteral("mail.read"), QStringLiteral("mail.send"), QStringLiteral("mail.draft")}));
        account.draft = awaitTask(account.store->draft(account.id, QStringLiteral("mail.send"),
                                                       ConnectedServicesApi::mailPayload(kFriend, subject, text)));
    }

private slots:
    void init()
    {
        QVERIFY2(QFile::exists(QStringLiteral("/usr/lib/python3/dist-packages/aiosmtpd/smtp.py")),
                 "aiosmtpd is missing: run scripts/setup");
        rig = std::make_unique<RealMailRig>();
    }

    void cleanup() { rig.reset(); }

    void verifySending_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("failure");
        QTest::newRow("the account's token") << kRealToken << QStringLiteral("(no failure)");
        QTest::newRow("a token the provider refuses") << QStringLiteral("ya29.revoked") << kSmtpRefused;
    }

    void verifySending()
    {
        QFETCH(QString, token);
        QFETCH(QString, failure);
        const std::unique_ptr<Aiosmtpd> server = start();
        QVERIFY2(server->ready(), server->diagnostics().constData());
        ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.verifySending(ServiceProvider::yandex, kRealOwner, token)), failure);
        QCOMPARE(server->connections(), 1);
        QCOMPARE(server->messages(), 0);
    }

    void sendArrivesAsWritten_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("received");
        const QByteArray head = "From: owner@yandex.ru\r\nTo: friend@example.com\r\nSubject: Test\r\n\r\n";
        QTest::newRow("plain") << head + "Hello\r\n" << head + "Hello\r\n";
        QTest::newRow("lines that begin with dots") << head + ".\r\n..\r\n.hidden\r\nend\r\n"
                                                    << head + ".\r\n..\r\n.hidden\r\nend\r\n";
        QTest::newRow("no line end at the end") << head + "last line" << head + "last line\r\n";
        QTest::newRow("a line of 998 characters") << head + longLine() << head + longLine();
    }

    void sendArrivesAsWritten()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, received);
        const std::unique_ptr<Aiosmtpd> server = start();
        QVERIFY2(server->ready(), server->diagnostics().constData());
        ServiceMailTransport transport;
        const Json result = awaitTask(transport.send(ServiceProvider::yandex, kRealOwner, kRealToken, kFriend, message));
        QCOMPARE_JSON(result, Json::object({{"accepted", true}}));
        QCOMPARE(server->messages(), 1);
        QCOMPARE(server->received(1), received);
        const Json envelope = Json::parse(readFile(rig->path(QStringLiteral("smtp-normal/mail/1.json"))).toStdString());
        QCOMPARE_JSON(envelope, Json::object({{"from", kRealOwner.toStdString()}, {"to", Json::array({kFriend.toStdString()})}}));
    }

    void sendWithARefusedToken()
    {
        const std::unique_ptr<Aiosmtpd> server = start();
        QVERIFY2(server->ready(), server->diagnostics().constData());
        ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.send(ServiceProvider::yandex, kRealOwner, QStringLiteral("ya29.expired"), kFriend,
                                          "Subject: x\r\n\r\nbody\r\n")),
                 kSmtpRefused);
        QCOMPARE(server->messages(), 0);
    }

    void reviewedDraftArrivesAsBuilt()
    {
        const std::unique_ptr<Aiosmtpd> server = start();
        QVERIFY2(server->ready(), server->diagnostics().constData());
        Account account;
        open(account, QStringLiteral("Отчёт о работе за декабрь: всё готово, подробности ниже"),
             QStringLiteral("Добрый день!\n.Строка с точкой\nГотово."));
        ConnectedServicesApi api(*account.store, apiRegistrations(), ServiceHttp(account.bench.clock), ServiceMailTransport(),
                                 account.bench.clock);
        const Json sent = awaitTask(api.sendReviewed(store_fixtures::str(account.draft["id"]),
                                                     store_fixtures::str(account.draft["digest"])));
        QCOMPARE_JSON(sent["state"], Json("accepted"));
        const QByteArray built =
            api.buildMime(Json::object({{"email", kRealOwner.toStdString()}}), account.draft, account.bench.clock.wallMillis());
        QCOMPARE(server->received(1), built);
        QVERIFY(built.contains("Subject: =?UTF-8?B?"));
        const QByteArray messageId = "\r\nMessage-ID: <" + api.effectId(account.draft).toLatin1() + "@mail.zelvora.invalid>\r\n";
        QVERIFY(built.contains(messageId));
    }

    // The server keeps the message and the reply to it is lost: the send
    // stays unknown, is never made again, and the Sent folder settles it.
    void replyLostAfterTheMessage()
    {
        const std::unique_ptr<Aiosmtpd> server = start(QStringLiteral("drop"));
        QVERIFY2(server->ready(), server->diagnostics().constData());
        Dovecot imap(rig->path(QStringLiteral("dovecot")), rig->certificates);
        QVERIFY2(imap.ready(), imap.diagnostics().constData());
        rig->routeImap(imap.port());
        Account account;
        open(account, QStringLiteral("Итоги"), QStringLiteral("Всё сделано."));
        ConnectedServicesApi api(*account.store, apiRegistrations(), ServiceHttp(account.bench.clock), ServiceMailTransport(),
                                 account.bench.clock);
        const QString draftId = store_fixtures::str(account.draft["id"]);
        const QString digest = store_fixtures::str(account.draft["digest"]);

        QCOMPARE_JSON(awaitTask(api.sendReviewed(draftId, digest))["state"], Json("unknown"));
        QCOMPARE(server->messages(), 1);
        QCOMPARE_JSON(awaitTask(api.sendReviewed(draftId, digest))["state"], Json("unknown"));
        QCOMPARE(server->connections(), 1);

        // Not in Sent yet: still unknown, and nothing is sent.
        const Json notYet = awaitTask(api.resolveUnknown(draftId, digest));
        QCOMPARE_JSON(notYet["state"], Json("unknown"));
        // The provider files what it kept in Sent.
        imap.add(QStringLiteral("Sent"), server->received(1));
        const Json found = awaitTask(api.resolveUnknown(draftId, digest));
        QCOMPARE_JSON(found["state"], Json("accepted"));
        const QString messageId = u'<' + api.effectId(account.draft) + QStringLiteral("@mail.zelvora.invalid>");
        QCOMPARE_JSON(found["receipt"], Json::object({{"accepted", true}, {"id", messageId.toStdString()}}));
        QCOMPARE(server->connections(), 1);
        QCOMPARE(server->messages(), 1);
    }
};

ZELVORA_TEST(RealSmtpTest)

#include "aiosmtpd_test.moc"
