#include "mail_scripts.h"

#include "async.h"
#include "clock.h"
#include "errors.h"

using namespace quillon;
using namespace zelvora::test;

Q_DECLARE_METATYPE(quillon::ServiceProvider)

namespace {

const QString kBadAccount = QStringLiteral("Неподтверждённые данные почтового аккаунта");
const QString kImapRefused = QStringLiteral("Почтовый OAuth-вход не подтверждён");
const QString kSmtpRefused = QStringLiteral("SMTP OAuth-вход не подтверждён");

QString repeatedLines(const QString &line, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += line + QStringLiteral("\r\n");
    return text;
}

// One message line of this many characters, then CRLF.
QByteArray messageLine(qsizetype length, char fill = 'x')
{
    return QByteArray(length, fill) + "\r\n";
}

QByteArray messageOfSize(qsizetype size)
{
    QByteArray message;
    while (message.size() + 1000 <= size)
        message += messageLine(998);
    message += QByteArray(size - message.size(), 'y');
    return message;
}

// A connection handed over only once the server has closed it, with all it
// sent still unread.
QCoro::Task<std::unique_ptr<QSslSocket>> closedByServer(MailConnector inner, QString host, quint16 port)
{
    std::unique_ptr<QSslSocket> socket = co_await inner(host, port);
    while (socket->state() != QAbstractSocket::UnconnectedState) {
        SignalWait changed(socket.get(), &QSslSocket::stateChanged);
        co_await changed;
    }
    co_return socket;
}

MailConnector closedByServerConnector(Clock &clock)
{
    MailConnector inner = ServiceMailTransport::_tls(clock, MailLimits::kConnectMs);
    return [inner](QString host, quint16 port) { return closedByServer(inner, host, port); };
}

Json smtpSubmission(const QString &recipient, int rcptReply)
{
    return steps({smtpLogin(), expectExactly(QStringLiteral("MAIL FROM:<") + kOwner + u'>'),
                  mailSend(QStringLiteral("250 2.1.0 Sender OK\r\n")),
                  expectExactly(QStringLiteral("RCPT TO:<") + recipient + u'>'),
                  mailSend(QStringLiteral("%1 2.1.5 Recipient OK\r\n").arg(rcptReply)), expectExactly(QStringLiteral("DATA")),
                  mailSend(QStringLiteral("354 Go ahead\r\n")), mailData(),
                  mailSend(QStringLiteral("250 2.0.0 Ok: queued\r\n"))});
}

} // namespace

class ServiceMailTransportTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TransportRig> rig;

    int logged(int connection, const char *event)
    {
        int count = 0;
        for (const Json &entry : rig->mail->log())
            count += entry["connection"] == connection && entry.value("event", "") == event;
        return count;
    }

private slots:
    void initTestCase() { rig = std::make_unique<TransportRig>(); }
    void cleanupTestCase() { rig.reset(); }
    void init() { rig->mail->clear(); }

    void accountDataIsCheckedBeforeConnecting_data()
    {
        QTest::addColumn<ServiceProvider>("provider");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("failure");
        const QString longAddress = QString(245, u'a') + QStringLiteral("@yandex.ru");
        QTest::newRow("token with a space") << ServiceProvider::yandex << kOwner << QStringLiteral("a b") << kBadAccount;
        QTest::newRow("token with DEL") << ServiceProvider::yandex << kOwner << QStringLiteral("a\x7f") << kBadAccount;
        QTest::newRow("token with a line feed") << ServiceProvider::yandex << kOwner << QStringLiteral("a\nb") << kBadAccount;
        QTest::newRow("empty token") << ServiceProvider::yandex << kOwner << QString() << kBadAccount;
        QTest::newRow("token of 16,385") << ServiceProvider::mailru << kOwner << QString(16'385, u't') << kBadAccount;
        QTest::newRow("address of 255") << ServiceProvider::yandex << longAddress << kToken << kBadAccount;
        QTest::newRow("address without a dot") << ServiceProvider::yandex << QStringLiteral("owner@yandex") << kToken
                                               << kBadAccount;
        QTest::newRow("address with a line feed") << ServiceProvider::yandex << kOwner + u'\n' << kToken << kBadAccount;
        QTest::newRow("address with a space") << ServiceProvider::yandex << QStringLiteral("ow ner@yandex.ru") << kToken
                                              << kBadAccount;
        QTest::newRow("google") << ServiceProvider::google << kOwner << kToken
                                << QStringLiteral("Почтовый транспорт не поддерживается");
        QTest::newRow("microsoft") << ServiceProvider::microsoft << kOwner << kToken
                                   << QStringLiteral("Почтовый транспорт не поддерживается");
    }
    void accountDataIsCheckedBeforeConnecting()
    {
        QFETCH(ServiceProvider, provider);
        QFETCH(QString, address);
        QFETCH(QString, token);
        QFETCH(QString, failure);
        int connections = 0;
        const ServiceMailTransport transport(systemClock(), {}, countingConnector(systemClock(), &connections));
        QCOMPARE(failureOf(transport.verifyMailbox(provider, address, token)), failure);
        QCOMPARE(failureOf(transport.verifySending(provider, address, token)), failure);
        QCOMPARE(failureOf(transport.list(provider, address, token)), failure);
        QCOMPARE(connections, 0);
        QCOMPARE(QString::fromStdString(rig->mail->log().dump()), QStringLiteral("[]"));
    }

    void longestAccountDataPasses()
    {
        ServiceMailTransport::_credentials(QString(244, u'a') + QStringLiteral("@yandex.ru"), QString(16'384, u'~'));
        ServiceMailTransport::_credentials(QStringLiteral("a.b_c%d+e-f@mail-1.example.ru"), QStringLiteral("ä"));
    }

    void imapSignInProvesTheMailbox()
    {
        const int number = nextConnection(*rig->mail);
        rig->mail->script(Json::array({connection(imapLogin())}));
        const ServiceMailTransport transport;
        awaitTask(transport.verifyMailbox(ServiceProvider::yandex, kOwner, kToken));
        QCOMPARE(rig->mail->lines(number),
                 QStringList({QStringLiteral("A001 AUTHENTICATE XOAUTH2"), saslOf(kOwner, kToken)}));
        // Closed by the client with nothing more sent.
        QVERIFY(waitUntil([&] { return logged(number, "closed") == 1; }));
        QCOMPARE(rig->mail->lines(number).size(), 2);
    }

    void imapSignInRefusals_data()
    {
        QTest::addColumn<Json>("script");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("lines");
        const QString authenticate = QStringLiteral("A001 AUTHENTICATE XOAUTH2");
        const QString sasl = saslOf(kOwner, kToken);
        const Json opening = steps({mailSend(QStringLiteral("* OK ready\r\n")), expectExactly(authenticate),
                                    mailSend(QStringLiteral("+\r\n")), expectExactly(sasl)});
        QTest::newRow("PREAUTH greeting") << steps({mailSend(QStringLiteral("* PREAUTH IMAP4rev1 logged in\r\n"))})
                                          << QStringLiteral("IMAP не готов") << QStringList();
        QTest::newRow("OKAY greeting") << steps({mailSend(QStringLiteral("* OKAY\r\n"))}) << QStringLiteral("IMAP не готов")
                                       << QStringList();
        QTest::newRow("no continuation")
            << steps({mailSend(QStringLiteral("* OK\r\n")), expectExactly(authenticate),
                      mailSend(QStringLiteral("A001 NO [CANNOT] unsupported\r\n"))})
            << QStringLiteral("IMAP не разрешил OAuth") << QStringList{authenticate};
        QTest::newRow("tagged NO") << steps({opening, mailSend(QStringLiteral("A001 NO [AUTHENTICATIONFAILED] bad\r\n"))})
                                   << kImapRefused << QStringList{authenticate, sasl};
        QTest::newRow("tagged OKAY is no OK") << steps({opening, mailSend(QStringLiteral("A001 OKAY\r\n"))}) << kImapRefused
                                              << QStringList{authenticate, sasl};
        QTest::newRow("BYE") << steps({opening, mailSend(QStringLiteral("* BYE going away\r\n"))}) << kImapRefused
                             << QStringList{authenticate, sasl};
        QTest::newRow("challenge, then NO")
            << steps({opening, mailSend(QStringLiteral("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n")), expectExactly(QString()),
                      mailSend(QStringLiteral("A001 NO SASL authentication failed\r\n"))})
            << kImapRefused << QStringList{authenticate, sasl, QString()};
        QTest::newRow("32 lines without the OK")
            << steps({opening, mailSend(repeatedLines(QStringLiteral("* CAPABILITY IMAP4rev1"), 32)),
                      mailSend(QStringLiteral("A001 OK late\r\n"))})
            << kImapRefused << QStringList{authenticate, sasl};
        QTest::newRow("closed after the greeting") << steps({mailSend(QStringLiteral("* OK\r\n")), mailClose()})
                                                   << QStringLiteral("Почтовый сервер закрыл соединение") << QStringList();
    }
    void imapSignInRefusals()
    {
        QFETCH(Json, script);
        QFETCH(QString, failure);
        QFETCH(QStringList, lines);
        const int number = nextConnection(*rig->mail);
        rig->mail->script(Json::array({connection(script)}));
        const ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.verifyMailbox(ServiceProvider::yandex, kOwner, kToken)), failure);
        QVERIFY(waitUntil([&] { return logged(number, "closed") == 1; }));
        QCOMPARE(rig->mail->lines(number), lines);
    }

    void imapSignInSkipsUntaggedLines()
    {
        const int number = nextConnection(*rig->mail);
        rig->mail->script(Json::array({connection(steps(
            {mailSend(QStringLiteral("* OK\r\n")), expectExactly(QStringLiteral("A001 AUTHENTICATE XOAUTH2")),
             mailSend(QStringLiteral("+ \r\n")), expectExactly(saslOf(kOwner, kToken)),
             mailSend(repeatedLines(QStringLiteral("* CAPABILITY IMAP4rev1"), 31) + QStringLiteral("A001 OK\r\n"))}))}));
        const ServiceMailTransport transport;
        awaitTask(transport.verifyMailbox(ServiceProvider::yandex, kOwner, kToken));
        QCOMPARE(rig->mail->lines(number).size(), 2);
    }

    void smtpSignInProvesSending()
    {
        const int number = nextConnection(*rig->mail);
        rig->mail->script(Json::array({connection(smtpLogin())}));
        const ServiceMailTransport transport;
        awaitTask(transport.verifySending(ServiceProvider::mailru, kOwner, kToken));
        QCOMPARE(rig->mail->lines(number), QStringList({QStringLiteral("EHLO mail.zelvora.invalid"),
                                                        QStringLiteral("AUTH XOAUTH2 ") + saslOf(kOwner, kToken)}));
    }

    void smtpRefusals_data()
    {
        QTest::addColumn<Json>("script");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("lines");
        const QString ehlo = QStringLiteral("EHLO mail.zelvora.invalid");
        const QString auth = QStringLiteral("AUTH XOAUTH2 ") + saslOf(kOwner, kToken);
        const Json greeted = steps({mailSend(QStringLiteral("220 ready\r\n")), expectExactly(ehlo)});
        const Json capable = steps({greeted, mailSend(QStringLiteral("250-smtp\r\n250 AUTH XOAUTH2\r\n")), expectExactly(auth)});
        QTest::newRow("greeting 554") << steps({mailSend(QStringLiteral("554 no service\r\n"))})
                                      << QStringLiteral("SMTP не готов") << QStringList();
        QTest::newRow("code changes within a reply")
            << steps({greeted, mailSend(QStringLiteral("250-smtp\r\n220 AUTH\r\n"))}) << QStringLiteral("Ответ SMTP изменился")
            << QStringList{ehlo};
        QTest::newRow("bare code") << steps({greeted, mailSend(QStringLiteral("250\r\n"))})
                                   << QStringLiteral("Некорректный ответ SMTP") << QStringList{ehlo};
        QTest::newRow("text without separator") << steps({mailSend(QStringLiteral("220ready\r\n"))})
                                                << QStringLiteral("Некорректный ответ SMTP") << QStringList();
        QTest::newRow("EHLO refused") << steps({greeted, mailSend(QStringLiteral("502 not implemented\r\n"))})
                                      << QStringLiteral("SMTP не подтвердил возможности") << QStringList{ehlo};
        QTest::newRow("reply of 65 lines")
            << steps({greeted, mailSend(repeatedLines(QStringLiteral("250-x"), 65) + QStringLiteral("250 end\r\n"))})
            << QStringLiteral("Ответ SMTP не завершён") << QStringList{ehlo};
        QTest::newRow("AUTH 535") << steps({capable, mailSend(QStringLiteral("535 5.7.8 bad token\r\n"))}) << kSmtpRefused
                                  << QStringList{ehlo, auth};
        QTest::newRow("AUTH challenge 334")
            << steps({capable, mailSend(QStringLiteral("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n")), expectExactly(QString()),
                      mailSend(QStringLiteral("535 5.7.8 Authentication failed\r\n"))})
            << kSmtpRefused << QStringList{ehlo, auth, QString()};
        QTest::newRow("AUTH challenge 334 answered 235 still fails")
            << steps({capable, mailSend(QStringLiteral("334 x\r\n")), expectExactly(QString()),
                      mailSend(QStringLiteral("235 ok\r\n"))})
            << kSmtpRefused << QStringList{ehlo, auth, QString()};
    }
    void smtpRefusals()
    {
        QFETCH(Json, script);
        QFETCH(QString, failure);
        QFETCH(QStringList, lines);
        const int number = nextConnection(*rig->mail);
        rig->mail->script(Json::array({connection(script)}));
        const ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.verifySending(ServiceProvider::yandex, kOwner, kToken)), failure);
        QVERIFY(waitUntil([&] { return logged(number, "closed") == 1; }));
        QCOMPARE(rig->mail->lines(number), lines);
    }

    void sendStuffsDotsAndEndsTheBlock()
    {
        const QString recipient = QStringLiteral("friend@mail.ru");
        const int number = nextConnection(*rig->mail);
        rig->mail->script(Json::array({connection(smtpSubmission(recipient, 251))}));
        const ServiceMailTransport transport;
        const QByteArray message = ".first\r\nmiddle\r\n.second\r\n..third\r\n\r\nlast .";
        const Json result = awaitTask(transport.send(ServiceProvider::yandex, kOwner, kToken, recipient, message));
        QCOMPARE(QString::fromStdString(result.dump()), QStringLiteral("{\"accepted\":true}"));
        QCOMPARE(rig->mail->lines(number).mid(2),
                 QStringList({QStringLiteral("MAIL FROM:<owner@yandex.ru>"), QStringLiteral("RCPT TO:<friend@mail.ru>"),
                              QStringLiteral("DATA"), QStringLiteral("..first"), QStringLiteral("middle"),
                              QStringLiteral("..second"), QStringLiteral("...third"), QString(), QStringLiteral("last ."),
                              QStringLiteral(".")}));
    }

    void sendKeepsAFinalLineEnd()
    {
        const QString recipient = QStringLiteral("friend@mail.ru");
        const int number = nextConnection(*rig->mail);
        rig->mail->script(Json::array({connection(smtpSubmission(recipient, 250))}));
        const ServiceMailTransport transport;
        awaitTask(transport.send(ServiceProvider::yandex, kOwner, kToken, recipient, "Subject: x\r\n\r\nbody\r\n"));
        QCOMPARE(rig->mail->lines(number).mid(5),
                 QStringList({QStringLiteral("Subject: x"), QString(), QStringLiteral("body"), QStringLiteral(".")}));
    }

    void sendTakesTheLargestMessage()
    {
        const QString recipient = QStringLiteral("friend@mail.ru");
        const int number = nextConnection(*rig->mail);
        rig->mail->script(Json::array({connection(smtpSubmission(recipient, 250))}));
        const ServiceMailTransport transport;
        const QByteArray message = messageOfSize(98'304);
        QCOMPARE(message.size(), 98'304);
        awaitTask(transport.send(ServiceProvider::mailru, kOwner, kToken, recipient, message));
        const QStringList lines = rig->mail->lines(number);
        QCOMPARE(lines.mid(5).join(QStringLiteral("\r\n")).toLatin1() + "\r\n", message + "\r\n.\r\n");
    }

    void sendRefusesBeforeConnecting_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("failure");
        const QString friendAddress = QStringLiteral("friend@mail.ru");
        const QString badFormat = QStringLiteral("Некорректный формат письма");
        const QString tooLarge = QStringLiteral("Письмо слишком большое");
        QTest::newRow("bare LF") << friendAddress << QByteArray("a\r\nb\nc") << badFormat;
        QTest::newRow("bare CR") << friendAddress << QByteArray("a\rb") << badFormat;
        QTest::newRow("CR at the end") << friendAddress << QByteArray("a\r") << badFormat;
        QTest::newRow("line of 999") << friendAddress << QByteArray("a\r\n" + QByteArray(999, 'x') + "\r\nb")
                                     << badFormat;
        QTest::newRow("last line of 999") << friendAddress << QByteArray("a\r\n" + QByteArray(999, 'x')) << badFormat;
        QTest::newRow("98,305 bytes") << friendAddress << messageOfSize(98'305) << tooLarge;
        QTest::newRow("empty") << friendAddress << QByteArray() << tooLarge;
        QTest::newRow("non-ASCII byte") << friendAddress << QByteArray("Subject: \xd0\x9f\r\n\r\nx") << badFormat;
        QTest::newRow("bad recipient") << QStringLiteral("friend@") << QByteArray("x") << kBadAccount;
    }
    void sendRefusesBeforeConnecting()
    {
        QFETCH(QString, recipient);
        QFETCH(QByteArray, message);
        QFETCH(QString, failure);
        int connections = 0;
        const ServiceMailTransport transport(systemClock(), {}, countingConnector(systemClock(), &connections));
        QCOMPARE(failureOf(transport.send(ServiceProvider::yandex, kOwner, kToken, recipient, message)), failure);
        QCOMPARE(connections, 0);
    }

    void sendLineOf998Passes()
    {
        ServiceMailTransport::_message("a\r\n" + QByteArray(998, 'x'));
        ServiceMailTransport::_message(QByteArray(998, 'x') + "\r\n");
        QCOMPARE(ServiceMailTransport::_dataBlock(".\r\n."), QByteArray("..\r\n..\r\n.\r\n"));
    }

    void sendStepRefusals_data()
    {
        QTest::addColumn<Json>("script");
        QTest::addColumn<QString>("failure");
        const QString from = QStringLiteral("MAIL FROM:<owner@yandex.ru>");
        const QString to = QStringLiteral("RCPT TO:<friend@mail.ru>");
        QTest::newRow("sender refused") << steps({smtpLogin(), expectExactly(from), mailSend(QStringLiteral("550 no\r\n"))})
                                        << QStringLiteral("Отправитель не подтверждён");
        const Json sender = steps({smtpLogin(), expectExactly(from), mailSend(QStringLiteral("250 ok\r\n")), expectExactly(to)});
        QTest::newRow("recipient refused") << steps({sender, mailSend(QStringLiteral("550 5.1.1 no such user\r\n"))})
                                           << QStringLiteral("Получатель не подтверждён");
        QTest::newRow("recipient 252") << steps({sender, mailSend(QStringLiteral("252 cannot verify\r\n"))})
                                       << QStringLiteral("Получатель не подтверждён");
        const Json recipient = steps({sender, mailSend(QStringLiteral("250 ok\r\n")), expectExactly(QStringLiteral("DATA"))});
        QTest::newRow("DATA refused") << steps({recipient, mailSend(QStringLiteral("554 no\r\n"))})
                                      << QStringLiteral("SMTP не принял письмо");
        QTest::newRow("message refused")
            << steps({recipient, mailSend(QStringLiteral("354 go\r\n")), mailData(), mailSend(QStringLiteral("552 too big\r\n"))})
            << QStringLiteral("SMTP не подтвердил принятие");
        QTest::newRow("closed after the message")
            << steps({recipient, mailSend(QStringLiteral("354 go\r\n")), mailData(), mailClose()})
            << QStringLiteral("Почтовый сервер закрыл соединение");
    }
    void sendStepRefusals()
    {
        QFETCH(Json, script);
        QFETCH(QString, failure);
        rig->mail->script(Json::array({connection(script)}));
        const ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.send(ServiceProvider::yandex, kOwner, kToken, QStringLiteral("friend@mail.ru"), "x")),
                 failure);
    }

    // A server that sends every reply at once, the last one before it has
    // the message, never counts as having taken it: neither when it has
    // closed before the first command (every reply still readable), nor when
    // it stays open.
    void repliesAheadOfTheMessageAreNotAnAcceptance_data()
    {
        QTest::addColumn<bool>("closedFirst");
        QTest::addColumn<QString>("failure");
        QTest::newRow("closed before the first command")
            << true << QStringLiteral("Почтовый сервер закрыл соединение");
        QTest::newRow("open") << false << QStringLiteral("Почтовый сервер ответил раньше, чем получил письмо");
    }
    void repliesAheadOfTheMessageAreNotAnAcceptance()
    {
        QFETCH(bool, closedFirst);
        QFETCH(QString, failure);
        const int number = nextConnection(*rig->mail);
        const QString ahead = QStringLiteral("250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n354 Go ahead\r\n"
                                             "250 2.0.0 Ok: queued\r\n");
        const Json script = closedFirst
                                ? steps({mailSend(QStringLiteral("220 ready\r\n250 AUTH XOAUTH2\r\n235 Accepted\r\n") + ahead),
                                         mailClose()})
                                : steps({smtpLogin(), mailSend(ahead)});
        rig->mail->script(Json::array({connection(script)}));
        const ServiceMailTransport transport(systemClock(), {},
                                             closedFirst ? closedByServerConnector(systemClock())
                                                         : ServiceMailTransport::_tls(systemClock(), MailLimits::kConnectMs));
        QCOMPARE(failureOf(transport.send(ServiceProvider::yandex, kOwner, kToken, QStringLiteral("friend@mail.ru"),
                                          "Subject: x\r\n\r\nbody")),
                 failure);
        QVERIFY(!rig->mail->lines(number).contains(QStringLiteral("body")));
    }

    void responseLineLimit_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<Json>("chunks");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("16,385 at once") << 16'385 << Json::array() << false;
        QTest::newRow("16,385 cut at 16,384") << 16'385 << Json::array({16'384}) << false;
        QTest::newRow("16,385 cut before the CR") << 16'385 << Json::array({16'385}) << false;
        QTest::newRow("16,385 cut between CR and LF") << 16'385 << Json::array({16'386}) << false;
        QTest::newRow("16,385 in small pieces") << 16'385 << Json::array({5'000, 5'000, 5'000}) << false;
        QTest::newRow("16,384 with its CRLF") << 16'384 << Json::array() << true;
        QTest::newRow("16,384 cut before the CRLF") << 16'384 << Json::array({16'384}) << true;
        QTest::newRow("16,384 cut between CR and LF") << 16'384 << Json::array({16'385}) << true;
    }
    void responseLineLimit()
    {
        QFETCH(int, length);
        QFETCH(Json, chunks);
        QFETCH(bool, accepted);
        Json greeting = mailSend(QStringLiteral("* OK ") + QString(length - 5, u'x') + QStringLiteral("\r\n"));
        greeting["chunks"] = chunks;
        Json script = imapLogin();
        script[0] = greeting;
        rig->mail->script(Json::array({connection(script)}));
        const ServiceMailTransport transport;
        if (accepted)
            awaitTask(transport.verifyMailbox(ServiceProvider::yandex, kOwner, kToken));
        else
            QCOMPARE(failureOf(transport.verifyMailbox(ServiceProvider::yandex, kOwner, kToken)),
                     QStringLiteral("Строка ответа слишком длинная"));
    }

    void silentServerFailsItsFirstWait()
    {
        rig->mail->script(Json::array({connection(Json::array())}));
        TestClock clock;
        bool connected = false;
        const ServiceMailTransport transport(clock, {}, notingConnector(clock, &connected));
        Outcome<bool> out;
        auto runner = captureVoid(transport.verifyMailbox(ServiceProvider::yandex, kOwner, kToken), &out);
        QVERIFY(waitUntil([&] { return connected; }));
        QCOMPARE(clock.activeTimers(), 1);
        clock.advance(MailLimits::kWaitMs - 1);
        QVERIFY(!out.done);
        clock.advance(1);
        QVERIFY(waitUntil([&] { return out.done; }));
        try {
            std::rethrow_exception(out.failure);
        } catch (const TimeoutFailure &) {
        } catch (...) {
            QFAIL(qPrintable(failureText(std::current_exception())));
        }
    }

    void budgetRunsFromTheWire()
    {
        rig->mail->script(Json::array({connection(steps({mailSend(QStringLiteral("* OK one\r\n* OK two\r\n"))}))}));
        TestClock clock;
        const MailConnector connect = ServiceMailTransport::_tls(clock);
        MailWire wire(awaitTask(connect(QStringLiteral("imap.yandex.ru"), 993)), clock);
        QCOMPARE(wire.budget(), MailLimits::kWaitMs);
        QCOMPARE(awaitTask(wire.line()), QStringLiteral("* OK one"));
        QVERIFY(wire.buffered() > 0);
        clock.advance(30'000);
        QCOMPARE(wire.budget(), qint64(15'000));
        clock.advance(15'000);
        QCOMPARE(failureOf(wire.line()), QStringLiteral("Время почтовой операции истекло"));
        QCOMPARE(failureOf(wire.fill()), QStringLiteral("Время почтовой операции истекло"));
        QVERIFY(wire.buffered() > 0);
    }

    void wireRefusesBadCommandsAndLiterals()
    {
        rig->mail->script(Json::array({connection(Json::array())}));
        const MailConnector connect = ServiceMailTransport::_tls(systemClock());
        MailWire wire(awaitTask(connect(QStringLiteral("imap.mail.ru"), 993)), systemClock());
        const QString bad = QStringLiteral("Недопустимая почтовая команда");
        QCOMPARE(failureOf(wire.send(QStringLiteral("A002 NOOP\r\nA003 LOGOUT"))), bad);
        QCOMPARE(failureOf(wire.send(QStringLiteral("A002\rNOOP"))), bad);
        QCOMPARE(failureOf(wire.send(QString(65'537, u'a'))), bad);
        QCOMPARE(failureOf(wire.send(QStringLiteral("A002 EXAMINE \"Отправленные\""))), bad);
        QCOMPARE(failureOf(wire.literal(32'769)), QStringLiteral("Заголовки слишком большие"));
        QCOMPARE(failureOf(wire.literal(-1)), QStringLiteral("Заголовки слишком большие"));
        QCOMPARE(failureOf(wire.data(QByteArray(131'073, 'x'))), QStringLiteral("Письмо слишком большое"));
        awaitTask(wire.send(QString(65'536, u'a')));
    }

    void tlsHandshakeIsBounded()
    {
        // Accepts TCP, never speaks TLS: without a bound the operation and
        // every store transaction waiting on it would hang.
        Json silent = Json::object();
        silent["tls"] = false;
        rig->mail->script(Json::array({silent}));
        const int before = rig->mail->accepted();
        TestClock clock;
        const ServiceMailTransport transport(clock);
        Outcome<bool> out;
        auto runner = captureVoid(transport.verifySending(ServiceProvider::yandex, kOwner, kToken), &out);
        QVERIFY(waitUntil([&] { return rig->mail->accepted() == before + 1 && clock.activeTimers() == 1; }));
        clock.advance(MailLimits::kConnectMs - 1);
        QVERIFY(!out.done);
        clock.advance(1);
        QVERIFY(waitUntil([&] { return out.done; }));
        try {
            std::rethrow_exception(out.failure);
        } catch (const TimeoutFailure &) {
        } catch (...) {
            QFAIL(qPrintable(failureText(std::current_exception())));
        }
    }

    void untrustedMailServerIsRefused()
    {
        const TestCertificates other =
            TestCertificates::make(rig->path(QStringLiteral("mail-other-ca")), {QStringLiteral("smtp.mail.ru")});
        MailServerStandIn stranger(other);
        stranger.script(Json::array({connection(smtpLogin())}));
        rig->tunnel->route(QStringLiteral("smtp.mail.ru"), 465, stranger.port());
        const ServiceMailTransport transport;
        const QString failure = failureOf(transport.verifySending(ServiceProvider::mailru, kOwner, kToken));
        rig->tunnel->route(QStringLiteral("smtp.mail.ru"), 465, rig->mail->port());
        QCOMPARE(failure, QStringLiteral("Не удалось подтвердить защищённое соединение с почтовым сервером"));
        QCOMPARE(stranger.lines(1), QStringList());
    }
};

ZELVORA_TEST(ServiceMailTransportTest)
#include "mail_transport_test.moc"
