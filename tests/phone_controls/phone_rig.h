#pragma once

#include "../device_vault/trust_fixtures.h"
#include "../network/link_rig.h"

#include "phone_controls_page.h"

#include <QTest>

namespace zelvora::test {

// Two hosts (one revoked between them) and this console, signed in and trusted.
inline quillon::Json phoneDevices(bool trusted = true)
{
    quillon::Json devices = quillon::Json::parse(R"([
        {"id": "dev-1", "name": "Пульт", "kind": "phone", "trusted": true, "online": true},
        {"id": "host-x", "name": "Старый ПК", "kind": "host", "trusted": true, "revoked": true, "online": true},
        {"id": "host-a", "name": "Рабочий ПК", "kind": "host", "trusted": true, "online": true},
        {"id": "host-b", "name": "Домашний ПК", "kind": "host", "trusted": true, "online": false}])");
    if (!trusted)
        devices[0]["trusted"] = false;
    return devices;
}

// A host that is online, connected and idle, with two folders; "proj-1" selected.
inline quillon::Json readyView(const char *host = "host-a")
{
    quillon::Json view = quillon::Json::parse(R"({
        "online": true, "codex_connected": true, "busy": false, "selected_id": "proj-1",
        "projects": [{"id": "proj-1", "name": "Сайт", "directory": "/work/site"},
                     {"id": "proj-2", "name": "Бот", "directory": "/work/bot"}],
        "project_selection": true, "full_access": true, "relay_full_access": true,
        "follow_up_protocol": 1, "follow_up_images_protocol": 1, "question_reply_protocol": 2,
        "file_transfer": true, "chat_attachments": true, "requests": [], "messages": [],
        "relay_model_selection": true, "thread_id": "thread-0001"})");
    view["host_id"] = host;
    return view;
}

inline quillon::Json jsonRoute(const char *method, const char *pattern, int status, const quillon::Json &body,
                               int times = -1)
{
    quillon::Json r = quillon::Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["status"] = status;
    r["body"] = body;
    if (times >= 0)
        r["times"] = times;
    return r;
}

inline quillon::Json detail(const char *text)
{
    quillon::Json body = quillon::Json::object();
    body["detail"] = text;
    return body;
}

// The owner's grant to a console for commands to one host, in the console's
// vault, as the pairing with the host leaves it.
inline void grantConsole(quillon::NetworkLink &console, const std::string &consoleId, const std::string &host, qint64 now)
{
    const trust_fixtures::KeyPair owner;
    trust_fixtures::GrantTerms terms;
    terms.subject = consoleId;
    terms.subjectKey = awaitTask(console.deviceVault().publicKey()).toStdString();
    terms.target = host;
    terms.notBefore = now - 10;
    terms.expires = now + 3600;
    terms.actions = quillon::Json::array({"agent.turn.start", "agent.project.select", "agent.model.set", "agent.turn.stop",
                                          "agent.approval.answer"});
    const quillon::Json grant = trust_fixtures::signedRecord(owner.seed, trust_fixtures::grantBody(terms));
    quillon::Json state = awaitTask(console.deviceVault().state());
    state["peer_grants"]["net-1|" + host] =
        trust_fixtures::responseBody("0123456789abcdef0123456789abcdef", terms, owner, "aG9zdC1rZXk=", grant);
    awaitTask(console.deviceVault().save(state));
}

// A console link on scripted relay routes; the test adds the console's own
// routes in front of the account ones.
struct PhoneRig {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<quillon::NetworkLink> link;
    quillon::Json devices = phoneDevices();

    explicit PhoneRig(bool trusted = true)
    {
        if (!trusted)
            devices = phoneDevices(false);
        relay.setRoutes(baseRoutes(trusted));
        link = rig.link(relay.base(), true);
        link->setCallTimeouts(600'000, 600'000);
        awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", trusted)));
    }

    quillon::Json baseRoutes(bool trusted = true) const
    {
        quillon::Json routes = accountRoutes(trusted);
        routes[1]["body"] = devices;
        return routes;
    }

    // The console's routes, then the account's.
    void use(const quillon::Json &routes)
    {
        quillon::Json all = routes;
        for (const quillon::Json &r : baseRoutes(link ? link->trusted() : true))
            all.push_back(r);
        relay.setRoutes(all);
    }

    // The usual replies of an idle host-a with an open conversation.
    static quillon::Json hostRoutes(const quillon::Json &view = readyView())
    {
        quillon::Json routes = quillon::Json::array();
        routes.push_back(jsonRoute("GET", "/api/conversations/current", 404, detail("Нет")));
        routes.push_back(jsonRoute("GET", "/api/hosts/host-a/view", 200, view));
        routes.push_back(jsonRoute("GET", "/api/conversations/resolve\\?.*", 404, detail("Нет")));
        routes.push_back(jsonRoute("GET", "/api/network/health.*", 200, quillon::Json::parse(R"({"observed": false})")));
        routes.push_back(jsonRoute("GET", "/api/vscode-history/catalog.*", 200,
                                   quillon::Json::parse(R"({"protocol": 1, "items": []})")));
        routes.push_back(jsonRoute("GET", "/api/jobs", 200, quillon::Json::array()));
        return routes;
    }

    // A refresh that starts after the one running has ended.
    static void settle(quillon::PhoneControlsState &state)
    {
        QVERIFY(waitUntil([&] { return !state.refreshing; }, 20'000));
        awaitTask(state.refresh());
    }

    // Bodies of the posts to a path, in order.
    std::vector<quillon::Json> posts(const QString &path)
    {
        std::vector<quillon::Json> out;
        for (const quillon::Json &entry : relay.log())
            if (entry.value("method", "") == "POST" && QString::fromStdString(entry.value("path", "")) == path)
                out.push_back(quillon::Json::parse(entry["body"].get<std::string>()));
        return out;
    }
};

} // namespace zelvora::test
