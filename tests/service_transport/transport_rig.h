#pragma once

#include "await_task.h"
#include "json_metatype.h"
#include "relay_stand_in.h"
#include "service_stand_ins.h"
#include "test_support.h"

#include "service_connections/api_http.h"
#include "service_connections/mail_transport.h"
#include "service_connections/service_tls.h"

#include <QTemporaryDir>

#include <memory>

namespace zelvora::test {

inline QStringList mailHosts()
{
    return {QStringLiteral("imap.yandex.ru"), QStringLiteral("smtp.yandex.ru"), QStringLiteral("imap.mail.ru"),
            QStringLiteral("smtp.mail.ru")};
}

// The providers' hosts under their real names on loopback: the REST and
// OAuth hosts on the relay stand-in (HTTPS), the mail servers on the mail
// stand-in, both reached through the process's connection proxy and trusted
// through a CA made for this run.
struct TransportRig {
    QTemporaryDir folder;
    TestCertificates certificates;
    std::unique_ptr<RelayStandIn> providers;
    std::unique_ptr<MailServerStandIn> mail;
    std::unique_ptr<ConnectTunnel> tunnel;

    TransportRig()
    {
        QStringList names = quillon::serviceHttpHosts() + mailHosts();
        names << QString::fromLatin1(quillon::serviceHost::googleAuthorization);
        certificates = TestCertificates::make(folder.path() + QStringLiteral("/tls"), names);
        providers = std::make_unique<RelayStandIn>(certificates);
        mail = std::make_unique<MailServerStandIn>(certificates);
        tunnel = std::make_unique<ConnectTunnel>();
        for (const QString &host : names) {
            // Every port is tunnelled, so a refusal is the client's own.
            for (const quint16 port : {quint16(443), quint16(8443), quint16(80)})
                tunnel->route(host, port, providers->port());
            for (const quint16 port : {quint16(993), quint16(465)})
                tunnel->route(host, port, mail->port());
        }
        quillon::setServiceConnectionProxy(tunnel->proxy());
        quillon::addServiceTrustAnchors(certificates.authority());
    }
    ~TransportRig() { quillon::setServiceConnectionProxy(std::nullopt); }

    QString path(const QString &relative) const { return folder.path() + u'/' + relative; }
};

// The failure text of a task that must fail, with its exception kind.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    Outcome<T> out;
    auto runner = capture(std::move(task), &out);
    try {
        finish(out);
    } catch (...) {
        return failureText(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

inline QString failureOf(QCoro::Task<> task)
{
    Outcome<bool> out;
    auto runner = captureVoid(std::move(task), &out);
    try {
        finish(out);
    } catch (...) {
        return failureText(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

// Runs the loop until the condition holds (ten seconds at most).
template <typename Condition>
bool waitUntil(Condition condition)
{
    QDeadlineTimer deadline(10'000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        zelvora::test::waitForEvents(20);
    }
    return true;
}

} // namespace zelvora::test
