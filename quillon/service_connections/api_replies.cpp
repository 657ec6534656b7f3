/*
 * Decides what a provider's reply proves, from its status and JSON body alone, without any network
 * call or lasting state. Functions for reading and sending throw FormatError when the reply does
 * not confirm the result. Those that look for an earlier effect return null or an empty value
 * instead, because not finding it is an ordinary answer. A Gmail search takes two replies:
 * gmailSearchFound picks a single candidate id, and gmailSentFound checks the message itself
 * before a receipt is given.
 */
#include "service_connections/api_replies.h"

#include "errors.h"
#include "service_connections/store_rules.h"
#include "strict_json.h"

namespace quillon::serviceReply {

using namespace store_rules;

namespace {

const QString kMailUnconfirmed = QStringLiteral("Сервис не подтвердил принятие письма");
const QString kEventUnconfirmed = QStringLiteral("Создание встречи не подтверждено");

[[noreturn]] void fail(const QString &text) { throw FormatError(text, text); }

const TextPattern &gmailIdPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-fA-F0-9]{1,100}"));
    return pattern;
}

// The first header of the name, in any case, as text; empty when missing.
QString headerValue(const Json &headers, const QString &name)
{
    // Only the header's own name is lower-cased, so the wanted name must be passed in lower case.
    // The first match decides, even when its value is empty.
    for (const Json &entry : headers) {
        if (entry.is_object() && textOr(member(entry, "name")).toLower() == name)
            return textOr(member(entry, "value"));
    }
    return {};
}

std::optional<QString> nonEmptyId(const Json &body)
{
    const std::optional<QString> id = textOf(member(body, "id"));
    return id && !id->isEmpty() ? id : std::nullopt;
}

bool shortId(const std::optional<QString> &id) { return id && !id->isEmpty() && id->size() <= 512; }

} // namespace

Json receipt(const std::optional<QString> &id)
{
    Json answer = Json::object();
    answer["accepted"] = true;
    // Without an id the key is left out rather than set to null.
    if (id)
        answer["id"] = id->toStdString();
    return answer;
}

// A missing list counts as an empty page; only a list that is present but not an array is refused.
std::vector<Json> listing(const ServiceHttpResult &reply, const char *listKey, bool disk, std::size_t limit)
{
    if (reply.status != 200)
        fail(QStringLiteral("Чтение не подтверждено. Проверьте вход и разрешения"));
    const Json *list = nullptr;
    // Disk replies hold the list one level down, inside "_embedded".
    if (disk) {
        const Json *embedded = member(reply.body, "_embedded");
        list = embedded && embedded->is_object() ? member(*embedded, listKey) : nullptr;
    } else {
        list = member(reply.body, listKey);
    }
    if (list && !list->is_array())
        fail(QStringLiteral("Неожиданный ответ сервиса"));
    std::vector<Json> items;
    if (list) {
        for (const Json &entry : *list) {
            // Stops before looking at the next entry, so with a limit of 20 the 21st is neither
            // checked nor copied.
            if (items.size() >= limit)
                break;
            if (!entry.is_object())
                throw FormatError(QStringLiteral("read item is not an object"));
            items.push_back(entry);
        }
    }
    return items;
}

QString gmailMessageId(const Json &entry)
{
    const std::optional<QString> id = textOf(member(entry, "id"));
    if (!id || !gmailIdPattern().matches(*id))
        fail(QStringLiteral("Некорректный идентификатор письма"));
    return *id;
}

Json gmailMessageItem(const QString &id, const ServiceHttpResult &message)
{
    if (message.status != 200)
        fail(QStringLiteral("Письмо не прочитано"));
    // Without usable headers the item is still returned, with an empty subject and sender.
    Json headerList = Json::array();
    if (const Json *payload = member(message.body, "payload"); payload && payload->is_object()) {
        if (const Json *found = member(*payload, "headers"); found && found->is_array())
            headerList = *found;
    }
    Json item = Json::object();
    item["id"] = id.toStdString();
    item["subject"] = headerValue(headerList, QStringLiteral("subject")).toStdString();
    item["from"] = headerValue(headerList, QStringLiteral("from")).toStdString();
    return item;
}

Json eventReceipt(const ServiceHttpResult &reply)
{
    const std::optional<QString> id = nonEmptyId(reply.body);
    // A success status alone is not enough: without an id the event counts as unconfirmed.
    if ((reply.status != 200 && reply.status != 201) || !id)
        fail(kEventUnconfirmed);
    return receipt(id);
}

Json gmailSendReceipt(const ServiceHttpResult &reply)
{
    const std::optional<QString> id = nonEmptyId(reply.body);
    if (reply.status != 200 || !id)
        fail(kMailUnconfirmed);
    return receipt(id);
}

Json graphSendReceipt(const ServiceHttpResult &reply)
{
    // Graph answers an accepted message with 202 and no body, so there is no id to put in the
    // receipt.
    if (reply.status != 202)
        fail(kMailUnconfirmed);
    return receipt(std::nullopt);
}

Json googleEventFound(const ServiceHttpResult &reply, const QString &effect)
{
    // An empty optional equals no text, so a missing id fails its comparison while a missing
    // status passes. Google Calendar can still return a deleted event, marked "cancelled", which
    // must not count as found.
    if (reply.status == 200 && textOf(member(reply.body, "id")) == effect
        && textOf(member(reply.body, "status")) != QLatin1String("cancelled"))
        return receipt(effect);
    return Json();
}

std::optional<QString> gmailSearchFound(const ServiceHttpResult &reply)
{
    const Json *messages = member(reply.body, "messages");
    // No hit and several hits are treated alike: with two messages nothing tells which one is
    // meant, so no candidate is named.
    if (reply.status != 200 || !messages || !messages->is_array() || messages->size() != 1
        || !messages->at(0).is_object())
        return std::nullopt;
    const std::optional<QString> id = textOf(member(messages->at(0), "id"));
    if (!id || !gmailIdPattern().matches(*id))
        return std::nullopt;
    return id;
}

Json gmailSentFound(const ServiceHttpResult &message, const QString &id, const QString &messageId)
{
    const Json *labels = member(message.body, "labelIds");
    const Json *mime = member(message.body, "payload");
    const Json *headers = mime && mime->is_object() ? member(*mime, "headers") : nullptr;
    // The SENT label is required, so a copy that merely lies in the mailbox proves nothing.
    if (message.status != 200 || !holds(labels, QStringLiteral("SENT")) || !headers || !headers->is_array())
        return Json();
    int named = 0;
    bool equal = false;
    for (const Json &header : *headers) {
        if (!header.is_object() || textOr(member(header, "name")).toLower() != QLatin1String("message-id"))
            continue;
        ++named;
        // Holds the result for the latest Message-ID header, which is enough because it is used
        // only when there was exactly one. Two such headers give null even if both match.
        equal = textOf(member(header, "value")) == messageId;
    }
    if (named == 1 && equal)
        return receipt(id);
    return Json();
}

// Looks for exactly one entry carrying the effect. The flag beside the receipt is true only when a
// full page held no match, so a later page may still have it: with a page size of 50, 50 entries
// without a match set it and 49 do not.
GraphPageOutcome graphPageFound(const ServiceHttpResult &reply, bool mail, const QString &effect,
                                std::size_t pageSize)
{
    const Json *value = member(reply.body, "value");
    if (reply.status != 200 || !value || !value->is_array())
        return {};
    std::vector<const Json *> matches;
    for (const Json &entry : *value) {
        if (!entry.is_object())
            continue;
        bool fits = false;
        if (mail) {
            const Json *draftFlag = member(entry, "isDraft");
            const Json *headers = member(entry, "internetMessageHeaders");
            // isDraft must be present and false; a missing or non-boolean flag does not count as
            // sent.
            if (draftFlag && draftFlag->is_boolean() && !draftFlag->get<bool>() && headers && headers->is_array()) {
                for (const Json &header : *headers) {
                    if (header.is_object() && textOr(member(header, "name")).toLower() == QLatin1String("x-zelvora-request")
                        && textOf(member(header, "value")) == effect)
                        fits = true;
                }
            }
        } else {
            fits = textOf(member(entry, "transactionId")) == effect;
        }
        if (fits)
            matches.push_back(&entry);
    }
    // One match with a missing, empty or over-long id gives no receipt. Two or more matches fall
    // through to the last return, where the non-empty list keeps the flag false.
    if (matches.size() == 1) {
        const std::optional<QString> id = textOf(member(*matches.front(), "id"));
        if (shortId(id))
            return {receipt(id), false};
        return {};
    }
    return {Json(), matches.empty() && value->size() >= pageSize};
}

} // namespace quillon::serviceReply
