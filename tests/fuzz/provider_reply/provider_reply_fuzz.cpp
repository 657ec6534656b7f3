// Fuzz target of the providers' REST replies after their body is read: one
// page of a mail, calendar or files listing, a Gmail message's metadata, the
// receipt of a sent draft, what the search for an unknown outcome finds, a
// refresh's token reply, and the userinfo replies of a refresh and of a
// sign-in. The first byte picks the reader and its variant, the second the
// status, the rest is the body as the HTTPS client hands it over.
//
// What holds: an accepted page is the first entries of the reply's own list
// (at most 20, each an object) and comes only from a 200; a receipt holds the
// reply's own non-empty id and comes only from the status that confirms it;
// the outcome search gives a receipt only for exactly the effect (another
// effect never matches); a refresh grant holds the reply's clean token with a
// lifetime of more than a minute; an account holds the reply's own identity
// and address. Every refusal is one of the reader's sentences, and every
// result is written out as JSON.

#include "../asked_rights.h"
#include "quillon/errors.h"
#include "quillon/service_connections/api_replies.h"
#include "quillon/service_connections/oauth_token.h"

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>

using quillon::Json;
using quillon::ServiceHttpResult;
using quillon::ServiceProvider;
namespace reply = quillon::serviceReply;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

const QString kEffect = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QString kMessageId = u'<' + kEffect + QStringLiteral("@mail.zelvora.invalid>");

QString sentence() { return quillon::formatTextOr(std::current_exception(), QString()); }

// The sentence of a refusal, which must be one of those given; none when the
// reader took the reply.
template <typename Read>
std::optional<QString> refusal(Read read, std::initializer_list<const char *> sentences)
{
    try {
        read();
    } catch (const quillon::FormatError &) {
        const QString text = sentence();
        bool known = false;
        for (const char *one : sentences)
            known = known || text == QString::fromUtf8(one);
        require(known);
        return text;
    }
    return std::nullopt;
}

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return nullptr;
    return &object[key];
}

// A JSON text as the app reads it: Qt's UTF-8 decoding drops a leading
// byte-order mark.
std::optional<std::string> text(const Json *value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>()).toStdString();
}

bool hexId(const std::optional<std::string> &id)
{
    if (!id || id->empty() || id->size() > 100)
        return false;
    for (const char c : *id) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string lower(std::string value)
{
    for (char &c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

Json receiptOf(const std::optional<std::string> &id)
{
    Json answer = Json::object({{"accepted", true}});
    if (id)
        answer["id"] = *id;
    return answer;
}

// ---- the listing ----------------------------------------------------------------------------

void listing(const ServiceHttpResult &result, unsigned variant)
{
    static const char *const keys[] = {"messages", "items", "files", "value"};
    const char *key = keys[variant % 4];
    const bool disk = variant & 4;
    std::vector<Json> items;
    const std::optional<QString> refused =
        refusal([&] { items = reply::listing(result, key, disk, 20); },
                {"Чтение не подтверждено. Проверьте вход и разрешения", "Неожиданный ответ сервиса",
                 "Некорректный формат данных"});
    const Json *holder = disk ? member(result.body, "_embedded") : &result.body;
    const Json *list = holder && holder->is_object() ? member(*holder, key) : nullptr;
    if (result.status != 200) {
        require(refused == QStringLiteral("Чтение не подтверждено. Проверьте вход и разрешения"));
        return;
    }
    if (list && !list->is_array()) {
        require(refused == QStringLiteral("Неожиданный ответ сервиса"));
        return;
    }
    if (refused) {
        // Only an entry among the first 20 that is no object.
        bool other = false;
        for (std::size_t i = 0; list && i < list->size() && i < 20; ++i)
            other = other || !(*list)[i].is_object();
        require(other && *refused == QStringLiteral("Некорректный формат данных"));
        return;
    }
    const std::size_t count = list ? std::min<std::size_t>(list->size(), 20) : 0;
    require(items.size() == count);
    for (std::size_t i = 0; i < count; ++i)
        require(items[i].is_object() && items[i] == (*list)[i]);

    // Gmail's page: each listed id, checked as the metadata call would use it.
    for (const Json &entry : items) {
        QString id;
        const std::optional<QString> bad =
            refusal([&] { id = reply::gmailMessageId(entry); }, {"Некорректный идентификатор письма"});
        require(bad.has_value() != hexId(text(member(entry, "id"))));
        if (!bad)
            require(id.toStdString() == *text(member(entry, "id")));
    }
}

void gmailMessage(const ServiceHttpResult &result)
{
    Json item;
    const std::optional<QString> refused = refusal(
        [&] { item = reply::gmailMessageItem(QStringLiteral("18c2f0a9d3b4e5f6"), result); }, {"Письмо не прочитано"});
    require(refused.has_value() == (result.status != 200));
    if (refused)
        return;
    require(item.size() == 3 && item["id"] == "18c2f0a9d3b4e5f6" && item["subject"].is_string()
            && item["from"].is_string());
    const Json *payload = member(result.body, "payload");
    const Json *headers = payload && payload->is_object() ? member(*payload, "headers") : nullptr;
    for (const char *name : {"subject", "from"}) {
        // The first object entry of that name, in any case (no other letter
        // lowers to one of these names' letters), or nothing.
        std::string expected;
        for (std::size_t i = 0; headers && headers->is_array() && i < headers->size(); ++i) {
            const Json &entry = (*headers)[i];
            if (entry.is_object() && text(member(entry, "name")) && lower(*text(member(entry, "name"))) == name) {
                expected = text(member(entry, "value")).value_or(std::string());
                break;
            }
        }
        require(item[name] == expected);
    }
    (void)item.dump();
}

// ---- receipts and the outcome search ----------------------------------------------------

void receipts(const ServiceHttpResult &result)
{
    const std::optional<std::string> id = text(member(result.body, "id"));
    const bool named = id && !id->empty();
    Json event;
    const std::optional<QString> eventRefused =
        refusal([&] { event = reply::eventReceipt(result); }, {"Создание встречи не подтверждено"});
    require(eventRefused.has_value() == !((result.status == 200 || result.status == 201) && named));
    if (!eventRefused)
        require(event == receiptOf(id));
    Json gmail;
    const std::optional<QString> gmailRefused =
        refusal([&] { gmail = reply::gmailSendReceipt(result); }, {"Сервис не подтвердил принятие письма"});
    require(gmailRefused.has_value() == !(result.status == 200 && named));
    if (!gmailRefused)
        require(gmail == receiptOf(id));
    Json graph;
    const std::optional<QString> graphRefused =
        refusal([&] { graph = reply::graphSendReceipt(result); }, {"Сервис не подтвердил принятие письма"});
    require(graphRefused.has_value() == (result.status != 202));
    if (!graphRefused)
        require(graph == receiptOf(std::nullopt));
}

void outcomes(const ServiceHttpResult &result)
{
    const Json event = reply::googleEventFound(result, kEffect);
    require(event.is_null() || event == receiptOf(kEffect.toStdString()));
    if (!event.is_null())
        require(result.status == 200 && text(member(result.body, "id")) == kEffect.toStdString()
                && text(member(result.body, "status")) != "cancelled");
    require(reply::googleEventFound(result, kEffect.chopped(1)).is_null()
            || text(member(result.body, "id")) == kEffect.chopped(1).toStdString());

    const std::optional<QString> found = reply::gmailSearchFound(result);
    if (found) {
        const Json *messages = member(result.body, "messages");
        require(result.status == 200 && messages && messages->is_array() && messages->size() == 1);
        require(found->toStdString() == text(member((*messages)[0], "id")) && hexId(found->toStdString()));
    }

    const Json sent = reply::gmailSentFound(result, QStringLiteral("18c2f0a9d3b4e5f6"), kMessageId);
    require(sent.is_null() || sent == receiptOf(std::string("18c2f0a9d3b4e5f6")));
    if (!sent.is_null()) {
        require(result.status == 200);
        const Json *labels = member(result.body, "labelIds");
        bool labelled = false;
        for (std::size_t i = 0; labels && labels->is_array() && i < labels->size(); ++i)
            labelled = labelled || text(&(*labels)[i]) == "SENT";
        require(labelled);
        const Json *payload = member(result.body, "payload");
        const Json *headers = payload && payload->is_object() ? member(*payload, "headers") : nullptr;
        require(headers && headers->is_array());
        int named = 0;
        for (const Json &header : *headers) {
            if (header.is_object() && text(member(header, "name")) && lower(*text(member(header, "name"))) == "message-id") {
                ++named;
                require(text(member(header, "value")) == kMessageId.toStdString());
            }
        }
        require(named == 1);
    }
    // Another effect's message is never taken for this one.
    require(reply::gmailSentFound(result, QStringLiteral("18c2f0a9d3b4e5f6"), kMessageId.chopped(2) + u'>').is_null()
            || sent.is_null());

    for (const bool mail : {true, false}) {
        const reply::GraphPageOutcome page = reply::graphPageFound(result, mail, kEffect, 25);
        require(page.receipt.is_null() || !page.next);
        const Json *value = member(result.body, "value");
        if (result.status != 200 || !value || !value->is_array()) {
            require(page.receipt.is_null() && !page.next);
            continue;
        }
        std::vector<const Json *> fitting;
        for (const Json &entry : *value) {
            if (!entry.is_object())
                continue;
            bool fits = false;
            if (mail) {
                const Json *draft = member(entry, "isDraft");
                const Json *headers = member(entry, "internetMessageHeaders");
                if (draft && *draft == false && headers && headers->is_array()) {
                    for (const Json &header : *headers) {
                        fits = fits
                            || (header.is_object() && text(member(header, "name"))
                                && lower(*text(member(header, "name"))) == "x-zelvora-request"
                                && text(member(header, "value")) == kEffect.toStdString());
                    }
                }
            } else {
                fits = text(member(entry, "transactionId")) == kEffect.toStdString();
            }
            if (fits)
                fitting.push_back(&entry);
        }
        if (!page.receipt.is_null()) {
            const std::optional<std::string> id = text(member(*fitting.at(0), "id"));
            require(fitting.size() == 1 && id && !id->empty() && page.receipt == receiptOf(id));
        }
        if (page.next)
            require(fitting.empty() && value->size() >= 25);
        if (fitting.empty() && value->size() >= 25)
            require(page.next);
        (void)page.receipt.dump();
    }
}

// ---- tokens and accounts ----------------------------------------------------------------------

bool cleanToken(const QString &token)
{
    if (token.isEmpty() || token.size() > 16'384)
        return false;
    for (const QChar c : token) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

void refresh(ServiceProvider provider, const ServiceHttpResult &result)
{
    quillon::ServiceTokenGrant grant;
    const std::optional<QString> refused =
        refusal([&] { grant = quillon::readServiceRefreshReply(provider, result, askedRights(provider)); },
                {"Обновление не подтверждено сервисом", "Не подтверждены права сервиса", "Права сервиса изменились"});
    if (result.status != 200)
        require(refused == QStringLiteral("Обновление не подтверждено сервисом"));
    if (!refused) {
        require(text(member(result.body, "access_token")) == grant.accessToken.toStdString());
        require(cleanToken(grant.accessToken) && grant.lifetime > 60 && grant.lifetime <= 31'622'400);
        if (const Json *type = member(result.body, "token_type"); type && !type->is_null())
            require(QString::fromStdString(type->get<std::string>()).toLower() == QLatin1String("bearer"));
        if (const Json *scope = member(result.body, "scope"); scope && !scope->is_null()) {
            const QStringList granted = QString::fromStdString(scope->get<std::string>()).simplified().split(u' ');
            for (const QString &right : askedRights(provider)) {
                if (right != QLatin1String("openid") && right != QLatin1String("email")
                    && right != QLatin1String("offline_access") && provider != ServiceProvider::microsoft)
                    require(granted.contains(right));
            }
        }
    }
    const std::optional<QString> held = QStringLiteral("1//held-refresh");
    const std::optional<QString> kept = quillon::serviceRefreshToken(result.body, held);
    const Json *given = member(result.body, "refresh_token");
    if (!given || given->is_null())
        require(kept == held);
    else if (!given->is_string() || QString::fromStdString(given->get<std::string>()).size() > 16'384)
        require(!kept);
    else
        require(kept && kept->toStdString() == text(given));
}

bool hasControl(const QString &value)
{
    for (const QChar c : value) {
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

// The first of the keys present and not null.
const Json *firstPresent(const Json &body, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const Json *value = member(body, key);
        if (value && !value->is_null())
            return value;
    }
    return nullptr;
}

void identity(ServiceProvider provider, const ServiceHttpResult &result, unsigned variant)
{
    const char *idKey = provider == ServiceProvider::google ? "sub" : "id";
    quillon::ServiceIdentity account;
    const std::optional<QString> refused =
        refusal([&] { account = quillon::readServiceIdentity(provider, result); },
                {"Аккаунт не подтверждён сервисом", "Некорректная идентичность аккаунта"});
    require((result.status != 200) == (refused == QStringLiteral("Аккаунт не подтверждён сервисом")));
    if (!refused) {
        require(text(member(result.body, idKey)) == account.identity.toStdString());
        require(!account.identity.isEmpty() && account.identity.size() <= 512);
        const Json *email = firstPresent(result.body, {"email", "mail", "userPrincipalName", "default_email"});
        require(email ? text(email) == account.email.toStdString() : account.email.isEmpty());
        require(account.email.size() <= 512 && !hasControl(account.email));
    }

    // The sign-in's account, with a token reply that has a refresh token,
    // has none, or has one that is no text.
    Json token = Json::object();
    if (variant % 3 == 1)
        token["refresh_token"] = "1//new-refresh";
    if (variant % 3 == 2)
        token["refresh_token"] = 7;
    quillon::ServiceAccountInfo info;
    const std::optional<QString> unconfirmed =
        refusal([&] { info = quillon::readServiceLoginInfo(provider, result, token); },
                {"Не удалось подтвердить владельца аккаунта", "Адрес аккаунта не подтверждён"});
    if (result.status != 200 || variant % 3 == 2)
        require(unconfirmed.has_value());
    if (!unconfirmed) {
        require(text(member(result.body, idKey)) == info.identity.toStdString());
        require(!info.identity.isEmpty() && info.identity.size() <= 512 && info.label.size() <= 512);
        const Json *label = firstPresent(result.body, {"email", "mail", "userPrincipalName", "default_email",
                                                       "display_name", "displayName"});
        require(label ? text(label) == info.label.toStdString() : info.label == info.identity);
        const Json *email = firstPresent(result.body, {"email", "mail", "userPrincipalName", "default_email"});
        require(email ? text(email) == info.email.toStdString() : info.email.isEmpty());
        require(info.refreshToken == (variant % 3 == 1 ? QStringLiteral("1//new-refresh") : QString()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const ServiceProvider providers[] = {ServiceProvider::google, ServiceProvider::yandex,
                                                ServiceProvider::microsoft, ServiceProvider::mailru};
    const unsigned reader = data[0] % 8;
    const unsigned variant = data[0] / 8;
    const ServiceProvider provider = providers[variant % 4];
    // Mostly 200, then each status around the 2xx ones, then a spread of others.
    const int status = data[1] < 128 ? 200 : data[1] < 192 ? 190 + (data[1] - 128) : 300 + (data[1] - 192) * 5;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 2, qsizetype(size - 2));
    ServiceHttpResult result;
    try {
        result = quillon::serviceHttpResult(status, bytes);
    } catch (const quillon::FormatError &) {
        // The body reading itself is the token_reply target's.
        return 0;
    }
    switch (reader) {
    case 0:
    case 1: listing(result, variant); break;
    case 2: gmailMessage(result); break;
    case 3: receipts(result); break;
    case 4:
    case 5: outcomes(result); break;
    case 6: refresh(provider, result); break;
    default: identity(provider, result, variant); break;
    }
    return 0;
}
