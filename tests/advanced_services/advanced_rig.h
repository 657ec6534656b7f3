#pragma once

// A signed-in connection at the browser host stand-in, the facade over it
// and drivers of the advanced page for it.

#include "../browser_services/services_rig.h"

#include "quillon/device_vault.h"
#include "quillon/service_connections/advanced_page.h"
#include "quillon/strict_json.h"

namespace advanced_test {

using namespace services_test;
using quillon::AdvancedDriver;
using quillon::BrowserServiceData;
using quillon::BrowserServices;
namespace advanced_text = quillon::advanced_text;

// The text in args must be valid JSON, as it is parsed and nested rather than passed as a string:
// "scan.next" with {"cursor":"c:in:1"} gives {"action":"scan.next","args":{"cursor":"c:in:1"}}.
inline Json readArgs(const char *action, const char *args = "{}")
{
    Json value = Json::object();
    value["action"] = action;
    value["args"] = Json::parse(args);
    return value;
}

// One object of a list as the site shows it.
inline Json object(const QString &reference, const QString &subject, const QString &sender = {})
{
    Json value = Json::object();
    value["selection_ref"] = reference.toStdString();
    value["subject"] = subject.toStdString();
    // Without a sender the key is left out, not set to an empty text.
    if (!sender.isEmpty())
        value["sender"] = sender.toStdString();
    // The hash depends on the subject alone, so two objects with the same subject share it even
    // when their references differ.
    value["object_sha256"] = quillon::resourceHash(("object|" + subject).toUtf8()).toStdString();
    return value;
}

// A folder of the site's mailbox, its objects in pages.
inline Json folder(const QString &label, const QString &reference, std::vector<std::vector<Json>> pages,
                   bool verified = true, std::optional<int> total = std::nullopt)
{
    Json value = Json::object();
    value["label"] = label.toStdString();
    value["folder_ref"] = reference.toStdString();
    value["object_sha256"] = quillon::resourceHash(("folder|" + reference).toUtf8()).toStdString();
    Json listed = Json::array();
    for (const auto &page : pages)
        listed.push_back(Json(page));
    value["pages"] = listed;
    value["verified"] = verified;
    // An absent total leaves the key out, which differs from a total of 0.
    if (total)
        value["total"] = *total;
    return value;
}

// Other keys of extra stay beside the folders; a "folders" key in it is overwritten.
inline Json mailboxControl(std::vector<Json> folders, Json extra = Json::object())
{
    Json mailbox = std::move(extra);
    mailbox["folders"] = Json(folders);
    Json control = Json::object();
    control["mailbox"] = mailbox;
    return control;
}

// An inbox of two pages and an archive of one.
inline Json smallMailbox()
{
    // The stated total of 3 matches the two objects of the first page and the one of the second.
    // The archive states no total.
    return mailboxControl({folder(QStringLiteral("Входящие"), QStringLiteral("in"),
                                  {{object(QStringLiteral("m1"), QStringLiteral("Счёт"), QStringLiteral("bank@example.test")),
                                    object(QStringLiteral("m2"), QStringLiteral("Привет"), QStringLiteral("anna@example.test"))},
                                   {object(QStringLiteral("m3"), QStringLiteral("Отчёт"), QStringLiteral("boss@example.test"))}},
                                  true, 3),
                           folder(QStringLiteral("Архив"), QStringLiteral("archive"),
                                  {{object(QStringLiteral("a1"), QStringLiteral("Старое"), QStringLiteral("old@example.test"))}})});
}

struct Desk {
    // Members initialise in this order and later ones use earlier ones: the session comes from the
    // rig, the sign-in runs over the session. Keep the order when adding members.
    Rig rig;
    quillon::MemoryDeviceStore store;
    std::shared_ptr<BrowserServiceSession> session = rig.acquire();
    std::shared_ptr<BrowserServiceData> data = std::make_shared<BrowserServiceData>(store, session);
    std::shared_ptr<BrowserServices> services = std::make_shared<BrowserServices>(session, data);
    QString connection = rig.signedIn(*session);

    Desk() { rig.control(smallMailbox()); }

    // The connection's revision as the host lists it now.
    qint64 revision() const
    {
        for (const Json &account : zelvora::test::awaitTask(session->accounts())) {
            if (account["id"] == connection.toStdString())
                return account["revision"].get<qint64>();
        }
        // Stands for a connection that is not listed.
        return -1;
    }
    AdvancedDriver driver(const QString &resource) { return AdvancedDriver::local(services, connection, resource, revision()); }
    void changeRevision()
    {
        // The tests rely on this call moving the host's revision on while existing drivers keep
        // the old one.
        Json access = Json::object();
        access["connection_id"] = connection.toStdString();
        access["access"] = Json::array({"mail.read"});
        zelvora::test::awaitTask(session->call(QStringLiteral("set_access"), access));
    }
    Json entry(const QString &id) const { return zelvora::test::awaitTask(data->getDraft(id)); }
    // With 5 requests logged the mark is 5; after three more, since(5) returns just those three.
    qsizetype mark() const { return rig.requests().size(); }
    QStringList since(qsizetype from) const { return rig.requests().mid(from); }
};

} // namespace advanced_test
