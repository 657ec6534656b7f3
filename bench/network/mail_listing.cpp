// The inbox list of a mail account over the IMAP stand-in: an inbox of 10,000
// messages, of which the list reads the newest 20 as the app does, against
// the same dialogue read raw from a TLS socket on the same way in.
//
//   bench_network_mail_listing [rounds]
//
// Both go through the same connection proxy to the stand-in under the
// provider's name, with the same handshake and the same lines; "raw" only
// sends the lines and reads until each tagged OK, parsing nothing.

#include "bench_rig.h"

#include "relay_stand_in.h"
#include "service_stand_ins.h"

#include "service_connections/mail_transport.h"
#include "service_connections/service_tls.h"

#include <QApplication>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

using namespace zelvora::bench;
using quillon::Json;

namespace {

constexpr int kInbox = 10'000;
constexpr int kListed = 20;
const QString kHost = QStringLiteral("imap.yandex.ru");
const QString kOwner = QStringLiteral("owner@yandex.ru");
const QString kToken = QStringLiteral("y0_AgAAAAB-token.value");

QString sasl()
{
    const QByteArray text = QByteArray("user=") + kOwner.toUtf8() + "\x01" "auth=Bearer " + kToken.toUtf8() + "\x01\x01";
    return QString::fromLatin1(text.toBase64());
}

Json exactly(const QString &line) { return zelvora::test::mailExpect(QRegularExpression::escape(line)); }

QString fetchCommand()
{
    return QStringLiteral("A003 FETCH %1:%2 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)] RFC822.SIZE)")
        .arg(kInbox - kListed + 1)
        .arg(kInbox);
}

QString fetchAnswer()
{
    QString out;
    for (int n = kInbox - kListed + 1; n <= kInbox; ++n) {
        const QString block = QStringLiteral("Subject: =?UTF-8?B?%1?=\r\nFrom: =?UTF-8?Q?=D0=9C=D0=B0=D1=80=D0=B8=D1=8F?= <maria@example.test>\r\n"
                                             "Date: Mon, 14 Dec 2026 10:%2:00 +0300\r\nMessage-ID: <%3@example.test>\r\n\r\n")
                                  .arg(QString::fromLatin1(QStringLiteral("Письмо номер %1 о проекте").arg(n).toUtf8().toBase64()))
                                  .arg(n % 60, 2, 10, QLatin1Char('0'))
                                  .arg(n);
        out += QStringLiteral("* %1 FETCH (UID %2 RFC822.SIZE %3 BODY[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)] {%4}\r\n")
                   .arg(n)
                   .arg(n + 40'000)
                   .arg(2'000 + n % 700)
                   .arg(block.toUtf8().size())
               + block + QStringLiteral(")\r\n");
    }
    return out + QStringLiteral("A003 OK FETCH completed\r\n");
}

// The whole listing dialogue as the stand-in plays it.
Json script()
{
    using zelvora::test::mailSend;
    Json steps = Json::array({mailSend(QStringLiteral("* OK IMAP4rev1 ready\r\n")), exactly(QStringLiteral("A001 AUTHENTICATE XOAUTH2")),
                              mailSend(QStringLiteral("+ \r\n")), exactly(sasl()),
                              mailSend(QStringLiteral("A001 OK AUTHENTICATE completed\r\n")),
                              exactly(QStringLiteral("A002 EXAMINE \"INBOX\"")),
                              mailSend(QStringLiteral("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n* %1 EXISTS\r\n* 0 RECENT\r\n"
                                                      "* OK [UIDVALIDITY 1] UIDs valid\r\nA002 OK [READ-ONLY] EXAMINE completed\r\n")
                                           .arg(kInbox)),
                              exactly(fetchCommand()), mailSend(fetchAnswer())});
    return Json::array({Json{{"steps", steps}}});
}

// The same dialogue on a bare TLS socket: write each line, read until the tag's reply.
double rawRead(const zelvora::test::ConnectTunnel &tunnel, const zelvora::test::TestCertificates &certificates, qint64 *bytes)
{
    QElapsedTimer clock;
    clock.start();
    QSslSocket socket;
    socket.setProxy(tunnel.proxy());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(certificates.authority());
    socket.setSslConfiguration(tls);
    QByteArray received;
    qsizetype seen = 0;
    QObject::connect(&socket, &QSslSocket::readyRead, [&] { received += socket.readAll(); });
    socket.connectToHostEncrypted(kHost, 993);
    const auto until = [&](const QByteArray &end) {
        runUntil([&] { return received.indexOf(end, seen) >= 0 || socket.state() == QAbstractSocket::UnconnectedState; }, 60'000);
        const qsizetype at = received.indexOf(end, seen);
        if (at < 0) {
            std::fprintf(stderr, "the raw read stopped before \"%s\"\n", end.constData());
            std::exit(2);
        }
        seen = at + end.size();
    };
    const auto send = [&](const QString &line) { socket.write(line.toLatin1() + "\r\n"); };
    until("* OK IMAP4rev1 ready\r\n");
    send(QStringLiteral("A001 AUTHENTICATE XOAUTH2"));
    until("+ \r\n");
    send(sasl());
    until("A001 OK");
    send(QStringLiteral("A002 EXAMINE \"INBOX\""));
    until("A002 OK");
    send(fetchCommand());
    until("A003 OK FETCH completed\r\n");
    socket.abort();
    *bytes = received.size();
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    QTemporaryDir folder;
    const auto certificates = zelvora::test::TestCertificates::make(folder.path() + QStringLiteral("/tls"), {kHost});
    zelvora::test::MailServerStandIn mail(certificates);
    zelvora::test::ConnectTunnel tunnel;
    tunnel.route(kHost, 993, mail.port());
    quillon::setServiceConnectionProxy(tunnel.proxy());
    quillon::addServiceTrustAnchors(certificates.authority());

    std::vector<double> listed, raw;
    qint64 rawBytes = 0;
    for (int round = -1; round < rounds; ++round) { // round -1 warms up
        mail.clear();
        mail.script(script());
        QElapsedTimer clock;
        clock.start();
        const quillon::ServiceMailTransport transport;
        const std::vector<quillon::MailItem> items = runToEnd(transport.list(quillon::ServiceProvider::yandex, kOwner, kToken));
        const double listMs = msSince(clock, 0);
        if (items.size() != std::size_t(kListed) || items.front().value("id", "") != std::to_string(kInbox + 40'000)) {
            std::fprintf(stderr, "the list has %zu messages\n", items.size());
            return 2;
        }
        mail.clear();
        mail.script(script());
        const double rawMs = rawRead(tunnel, certificates, &rawBytes);
        if (round < 0)
            continue;
        listed.push_back(listMs);
        raw.push_back(rawMs);
    }

    std::printf("mail listing: inbox of %d, the newest %d read (%lld bytes from the server)\n", kInbox, kListed,
                (long long)rawBytes);
    printHeader();
    printRow("list (transport, TLS, parse)", listed);
    printRow("raw TLS read of the same lines", raw);
    printRatio("list / raw read", listed, raw, 2.0);
    quillon::setServiceConnectionProxy(std::nullopt);
    return 0;
}
