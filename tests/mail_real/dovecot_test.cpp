#include "real_mail_servers.h"

#include "../service_store/store_fixtures.h"
#include "../service_transport/transport_rig.h"

#include "clock.h"
#include "service_connections/mail_transport.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

const QString kImapRefused = QStringLiteral("Почтовый OAuth-вход не подтверждён");
constexpr int kInbox = 300;

QByteArray plain(int n)
{
    return "From: Sender " + QByteArray::number(n) + " <sender" + QByteArray::number(n) + "@example.org>\r\n"
           "To: owner@yandex.ru\r\n"
           "Subject: Message " + QByteArray::number(n) + "\r\n"
           "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\n"
           "Message-ID: <m" + QByteArray::number(n) + "@example.org>\r\n"
           "\r\n"
           "Text " + QByteArray::number(n) + "\r\n";
}

QByteArray multipart()
{
    return "From: Anna <anna@example.org>\r\n"
           "To: owner@yandex.ru\r\n"
           "Subject: Report attached\r\n"
           "Date: Tue, 15 Dec 2026 10:00:00 +0300\r\n"
           "Message-ID: <multipart@example.org>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
           "\r\n"
           "--b1\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "\r\n"
           "See the file.\r\n"
           "--b1\r\n"
           "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n"
           "AAECAwQFBgcICQ==\r\n"
           "--b1--\r\n";
}

// A subject of a B word folded onto a Q word, a sender name in a B word.
QByteArray cyrillic()
{
    return "Received: from relay by mx; Wed, 16 Dec 2026 08:00:00 +0300\r\n"
           "Received: from origin by relay; Wed, 16 Dec 2026 07:59:59 +0300\r\n"
           "From: =?UTF-8?B?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan@example.org>\r\n"
           "To: owner@yandex.ru\r\n"
           "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
           " =?utf-8?Q?=D0=BC=D0=B8=D1=80?=\r\n"
           "Date: Wed, 16 Dec 2026 08:00:00 +0300\r\n"
           "Message-ID: <cyrillic@example.org>\r\n"
           "\r\n"
           "Body\r\n";
}

QByteArray withoutSubject()
{
    return "From: robot@example.org\r\n"
           "To: owner@yandex.ru\r\n"
           "Message-ID: <nosubject@example.org>\r\n"
           "\r\n"
           "No subject here.\r\n";
}

// The inbox of 300: plain messages, then the multipart, the Cyrillic one and
// one without a subject as the newest three.
void fillInbox(Dovecot &server)
{
    for (int n = 1; n <= kInbox - 3; ++n)
        server.add(QString(), plain(n));
    server.add(QString(), multipart());
    server.add(QString(), cyrillic());
    server.add(QString(), withoutSubject());
}

QString sentId(char digit)
{
    return u'<' + QString(64, QLatin1Char(digit)) + QStringLiteral("@mail.zelvora.invalid>");
}

QByteArray sentMessage(const QString &messageId)
{
    return "From: owner@yandex.ru\r\nTo: friend@example.com\r\nSubject: Sent\r\nMessage-ID: " + messageId.toLatin1()
           + "\r\n\r\nHello\r\n";
}

} // namespace

class RealImapTest : public QObject {
    Q_OBJECT

    std::unique_ptr<RealMailRig> rig;
    std::unique_ptr<Dovecot> server;

private slots:
    void init()
    {
        QVERIFY2(QFile::exists(QStringLiteral("/usr/sbin/dovecot")), "Dovecot is missing: run scripts/setup");
        rig = std::make_unique<RealMailRig>();
        server = std::make_unique<Dovecot>(rig->path(QStringLiteral("dovecot")), rig->certificates);
        QVERIFY2(server->ready(), server->diagnostics().constData());
        rig->routeImap(server->port());
    }

    void cleanup()
    {
        server.reset();
        rig.reset();
    }

    void verifyMailbox_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("failure");
        QTest::newRow("the account's token") << kRealToken << QStringLiteral("(no failure)");
        QTest::newRow("a token the provider refuses") << QStringLiteral("ya29.revoked") << kImapRefused;
    }

    void verifyMailbox()
    {
        QFETCH(QString, token);
        QFETCH(QString, failure);
        ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.verifyMailbox(ServiceProvider::yandex, kRealOwner, token)), failure);
        QCOMPARE(rig->tunnel.targets(), QStringList{QStringLiteral("imap.yandex.ru:993")});
    }

    void listsTheNewestTwentyNewestFirst()
    {
        fillInbox(*server);
        ServiceMailTransport transport;
        const std::vector<MailItem> items = awaitTask(transport.list(ServiceProvider::yandex, kRealOwner, kRealToken));
        QCOMPARE(items.size(), std::size_t(20));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Json &item = items[i];
            QCOMPARE(QString::fromStdString(item["id"].get<std::string>()), QString::number(kInbox - int(i)));
            std::vector<std::string> keys;
            for (auto it = item.begin(); it != item.end(); ++it)
                keys.push_back(it.key());
            QCOMPARE(keys.size(), std::size_t(5));
        }
        QCOMPARE_JSON(items[0], Json::object({{"id", "300"},
                                              {"subject", "Без темы"},
                                              {"from", "robot@example.org"},
                                              {"date", ""},
                                              {"message_id", "<nosubject@example.org>"}}));
        QCOMPARE_JSON(items[1], Json::object({{"id", "299"},
                                              {"subject", "Привет мир"},
                                              {"from", "Иван Петров <ivan@example.org>"},
                                              {"date", "Wed, 16 Dec 2026 08:00:00 +0300"},
                                              {"message_id", "<cyrillic@example.org>"}}));
        QCOMPARE_JSON(items[2], Json::object({{"id", "298"},
                                              {"subject", "Report attached"},
                                              {"from", "Anna <anna@example.org>"},
                                              {"date", "Tue, 15 Dec 2026 10:00:00 +0300"},
                                              {"message_id", "<multipart@example.org>"}}));
        QCOMPARE_JSON(items[19]["subject"], Json("Message 281"));
        QCOMPARE_JSON(items[19]["message_id"], Json("<m281@example.org>"));
    }

    void listsAnEmptyInbox()
    {
        ServiceMailTransport transport;
        QCOMPARE(awaitTask(transport.list(ServiceProvider::yandex, kRealOwner, kRealToken)).size(), std::size_t(0));
    }

    void listingLeavesTheMessagesUnread()
    {
        server->add(QString(), plain(1));
        ServiceMailTransport transport;
        QCOMPARE(awaitTask(transport.list(ServiceProvider::yandex, kRealOwner, kRealToken)).size(), std::size_t(1));
        // A seen flag would show in the file's name.
        const QStringList files = QDir(rig->path(QStringLiteral("dovecot/mail/") + kRealOwner + QStringLiteral("/Maildir/cur")))
                                      .entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY2(files[0].endsWith(QStringLiteral(":2,")), qPrintable(files[0]));
    }

    void listWithARefusedToken()
    {
        fillInbox(*server);
        ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.list(ServiceProvider::yandex, kRealOwner, QStringLiteral("ya29.expired"))),
                 kImapRefused);
    }

    void findSent_data()
    {
        QTest::addColumn<QString>("searched");
        QTest::addColumn<bool>("sentFolder");
        QTest::addColumn<bool>("found");
        QTest::newRow("the message is in Sent") << sentId('a') << true << true;
        QTest::newRow("another Message-ID") << sentId('c') << true << false;
        QTest::newRow("the Sent folder is gone") << sentId('a') << false << false;
    }

    void findSent()
    {
        QFETCH(QString, searched);
        QFETCH(bool, sentFolder);
        QFETCH(bool, found);
        fillInbox(*server);
        if (sentFolder) {
            for (int n = 1; n <= 40; ++n)
                server->add(QStringLiteral("Sent"), plain(n));
            server->add(QStringLiteral("Sent"), sentMessage(sentId('a')));
            server->add(QStringLiteral("Sent"), sentMessage(sentId('b')));
        }
        ServiceMailTransport transport;
        const std::optional<QString> result =
            awaitTask(transport.findSent(ServiceProvider::yandex, kRealOwner, kRealToken, searched));
        QCOMPARE(result.has_value(), found);
        if (found)
            QCOMPARE(*result, searched);
    }

    void findSentAfterTheFolderIsRemoved()
    {
        server->add(QStringLiteral("Sent"), sentMessage(sentId('a')));
        ServiceMailTransport transport;
        QVERIFY(awaitTask(transport.findSent(ServiceProvider::yandex, kRealOwner, kRealToken, sentId('a'))).has_value());
        server->removeMailbox(QStringLiteral("Sent"));
        QVERIFY(!awaitTask(transport.findSent(ServiceProvider::yandex, kRealOwner, kRealToken, sentId('a'))).has_value());
    }

    void connectionCutInsideAHeaderLiteral()
    {
        fillInbox(*server);
        LiteralCutter cutter(rig->certificates, server->port());
        rig->routeImap(cutter.port());
        ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.list(ServiceProvider::yandex, kRealOwner, kRealToken)),
                 QStringLiteral("Почтовый сервер закрыл соединение"));
        QVERIFY(cutter.cut());
    }
};

ZELVORA_TEST(RealImapTest)

#include "dovecot_test.moc"
