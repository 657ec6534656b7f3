#pragma once

#include "transport_rig.h"

#include <QRegularExpression>

namespace zelvora::test {

inline const QString kOwner = QStringLiteral("owner@yandex.ru");
inline const QString kToken = QStringLiteral("y0_AgAAAAB-token.value");

// The XOAUTH2 response, built here on its own.
inline QString saslOf(const QString &address, const QString &token)
{
    const QByteArray text = QByteArray("user=") + address.toUtf8() + "\x01" "auth=Bearer " + token.toUtf8() + "\x01\x01";
    return QString::fromLatin1(text.toBase64());
}

inline quillon::Json steps(std::initializer_list<quillon::Json> parts)
{
    quillon::Json all = quillon::Json::array();
    for (const quillon::Json &part : parts) {
        if (part.is_array()) {
            for (const quillon::Json &step : part)
                all.push_back(step);
        } else {
            all.push_back(part);
        }
    }
    return all;
}

inline quillon::Json connection(const quillon::Json &stepList)
{
    quillon::Json script = quillon::Json::object();
    script["steps"] = stepList;
    return script;
}

inline quillon::Json mailClose()
{
    quillon::Json step = quillon::Json::object();
    step["close"] = true;
    return step;
}

inline quillon::Json mailData()
{
    quillon::Json step = quillon::Json::object();
    step["data"] = true;
    return step;
}

inline quillon::Json expectExactly(const QString &line)
{
    return mailExpect(QRegularExpression::escape(line));
}

inline quillon::Json imapLogin(const QString &address = kOwner, const QString &token = kToken)
{
    return steps({mailSend(QStringLiteral("* OK IMAP4rev1 ready\r\n")),
                  expectExactly(QStringLiteral("A001 AUTHENTICATE XOAUTH2")), mailSend(QStringLiteral("+ \r\n")),
                  expectExactly(saslOf(address, token)), mailSend(QStringLiteral("A001 OK AUTHENTICATE completed\r\n"))});
}

inline quillon::Json smtpLogin(const QString &address = kOwner, const QString &token = kToken)
{
    return steps({mailSend(QStringLiteral("220 smtp.yandex.ru ESMTP ready\r\n")),
                  expectExactly(QStringLiteral("EHLO mail.zelvora.invalid")),
                  mailSend(QStringLiteral("250-smtp.yandex.ru\r\n250-8BITMIME\r\n250 AUTH XOAUTH2\r\n")),
                  expectExactly(QStringLiteral("AUTH XOAUTH2 ") + saslOf(address, token)),
                  mailSend(QStringLiteral("235 2.7.0 Accepted\r\n"))});
}

// A connector over the default one that counts its connections.
inline quillon::MailConnector countingConnector(quillon::Clock &clock, int *connections,
                                                qint64 limitMs = quillon::MailLimits::kConnectMs)
{
    quillon::MailConnector inner = quillon::ServiceMailTransport::_tls(clock, limitMs);
    return [inner, connections](QString host, quint16 port) {
        ++*connections;
        return inner(host, port);
    };
}

// The operation's connection number at the stand-in: the next one.
inline int nextConnection(MailServerStandIn &mail)
{
    return mail.accepted() + 1;
}

} // namespace zelvora::test

namespace zelvora::test {

inline QCoro::Task<std::unique_ptr<QSslSocket>> noteConnected(quillon::MailConnector inner, bool *connected,
                                                              QString host, quint16 port)
{
    std::unique_ptr<QSslSocket> socket = co_await inner(host, port);
    *connected = true;
    co_return socket;
}

// A connector over the default one that notes when the TLS connection is up.
inline quillon::MailConnector notingConnector(quillon::Clock &clock, bool *connected)
{
    quillon::MailConnector inner = quillon::ServiceMailTransport::_tls(clock);
    return [inner, connected](QString host, quint16 port) { return noteConnected(inner, connected, host, port); };
}

} // namespace zelvora::test
