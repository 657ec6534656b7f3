#pragma once

#include "../service_store/store_fixtures.h"
#include "../service_transport/mail_scripts.h"

#include "host_calls.h"

#include "service_connections/oauth.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QUrlQuery>

#include <algorithm>
#include <list>
#include <memory>

namespace zelvora::test {

using quillon::Json;

// The OAuth routes of every provider on the stand-in, served with state.
inline Json providerRoutes()
{
    Json routes = Json::array();
    const auto add = [&](const char *method, const char *path, const char *action) {
        Json rule = Json::object();
        rule["method"] = method;
        rule["path"] = path;
        rule["action"] = action;
        routes.push_back(rule);
    };
    for (const char *page : {"/o/oauth2/v2/auth", "/common/oauth2/v2.0/authorize", "/authorize", "/login"})
        add("GET", page, "provider_authorize");
    for (const char *token : {"/token", "/common/oauth2/v2.0/token"})
        add("POST", token, "provider_token");
    add("POST", "/revoke", "provider_revoke");
    for (const char *info : {"/v1/userinfo", "/v1.0/me", "/info", "/userinfo"})
        add("GET", info, "provider_userinfo");
    return routes;
}

inline Json account(const QString &identity, const QString &email, const QString &name = QStringLiteral("Владелец"))
{
    Json who = Json::object();
    who["identity"] = identity.toStdString();
    who["email"] = email.toStdString();
    who["name"] = name.toStdString();
    return who;
}

// The requests the stand-in logged for the path (its query cut), in order.
inline std::vector<Json> logged(RelayStandIn &providers, const QString &path)
{
    std::vector<Json> found;
    for (const Json &entry : providers.log()) {
        const QString full = QString::fromStdString(entry["path"].get<std::string>());
        if (full.section(u'?', 0, 0) == path)
            found.push_back(entry);
    }
    return found;
}

inline QUrlQuery formOf(const Json &entry)
{
    QByteArray body = QByteArray::fromStdString(entry["body"].get<std::string>());
    body.replace('+', ' ');
    return QUrlQuery(QString::fromUtf8(body));
}

struct RawPage {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// One request as a browser (or a stray client) writes it, read to the end.
inline RawPage rawRequest(quint16 port, const QByteArray &method, const QByteArray &target, const QByteArray &host)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState
                                || socket.state() == QAbstractSocket::UnconnectedState; })
        || socket.state() != QAbstractSocket::ConnectedState)
        return {};
    socket.write(method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    QByteArray all;
    waitUntil([&] {
        all += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    all += socket.readAll();
    RawPage page;
    const qsizetype end = all.indexOf("\r\n\r\n");
    page.head = all.left(end);
    page.body = end < 0 ? QByteArray() : all.mid(end + 4);
    const QList<QByteArray> status = page.head.left(page.head.indexOf("\r\n")).split(' ');
    page.status = status.size() > 1 ? status[1].toInt() : 0;
    return page;
}

// The owner's browser at the provider: the authorization page, reached
// under its real name through the tunnel, answers with its redirect.
inline QUrl visitAuthorization(const QString &address, ConnectTunnel &tunnel)
{
    QNetworkAccessManager client;
    client.setProxy(tunnel.proxy());
    QNetworkRequest request{QUrl(address)};
    request.setSslConfiguration(quillon::serviceTlsConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = client.get(request);
    waitUntil([&] { return reply->isFinished(); });
    const QUrl location = QUrl(QString::fromLatin1(reply->rawHeader("Location")));
    delete reply;
    return location;
}

inline QString queryValue(const QUrl &url, const QString &key)
{
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

// One sign-in played as the owner does it: the page opened, the provider
// visited, the redirect address taken.
struct SignIn {
    Outcome<quillon::ServiceLogin> out;
    QCoro::Task<> runner;
    QString address;
    QUrl redirect;

    bool done() const { return out.done; }
};

// What each sign-in test program keeps: the transport rig for the whole
// program, and for each test a fresh provider account, connection store, host
// and sign-in flow. The attempts are kept past each test, so a sign-in a
// failed check left running ends into live memory.
class SignInFixture {
protected:
    std::unique_ptr<TransportRig> rig;
    std::unique_ptr<store_fixtures::Bench> bench;
    std::unique_ptr<quillon::ConnectionStore> store;
    std::unique_ptr<HostCalls> host;
    std::unique_ptr<quillon::DesktopServiceOAuth> oauth;
    std::list<SignIn> attempts;

    void startRig()
    {
        rig = std::make_unique<TransportRig>();
        rig->providers->setRoutes(providerRoutes());
    }
    void stopRig() { rig.reset(); }

    void startTest()
    {
        Json state = Json::object();
        state["oauth_account"] = account(QStringLiteral("acct-1"), QStringLiteral("owner@example.com"));
        state["token_extra"] = Json::object();
        state["userinfo_extra"] = Json::object();
        rig->providers->setState(state);
        rig->providers->clearLog();
        bench = std::make_unique<store_fixtures::Bench>();
        store = bench->open();
        host = std::make_unique<HostCalls>();
        oauth = std::make_unique<quillon::DesktopServiceOAuth>(quillon::ServiceHttp(), quillon::ServiceMailTransport(),
                                                               bench->clock);
    }
    void endTest()
    {
        oauth.reset();
        waitUntil([this] {
            return std::all_of(attempts.begin(), attempts.end(), [](const SignIn &attempt) { return attempt.done(); });
        });
        attempts.clear();
        host.reset();
        store.reset();
        bench.reset();
    }
};

} // namespace zelvora::test
