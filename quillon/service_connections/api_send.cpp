// Reviewed sending of one mail or event, its MIME message, and the search
// for an effect whose outcome stayed unknown.

#include "service_connections/api.h"

#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "service_connections/api_replies.h"
#include "service_connections/store.h"
#include "service_connections/store_rules.h"
#include "strict_json.h"

#include <QDateTime>
#include <QTimeZone>

namespace quillon {

using namespace store_rules;

namespace {

const QString kDraftChanged = QStringLiteral("Черновик изменился");
// 42 bytes become 56 base64 characters, and the 12 characters around them make 68, below the 75 an
// encoded word may have. Even the first line, with "Subject: " in front, stays at 77. Since 42 is
// a multiple of 3, a full word needs no padding.
constexpr int kWordBytes = 42;
// Together with the page size this bounds the Graph search to 4 x 25 = 100 entries.
constexpr int kSearchPages = 4;
constexpr int kSearchPageSize = 25;

[[noreturn]] void fail(const QString &text) { throw FormatError(text, text); }

// An absent field is refused with the caller's own sentence; an empty text passes here and is left
// to the payload validators.
QString field(const Json &payload, const char *key, const QString &failure)
{
    const std::optional<QString> text = textOf(member(payload, key));
    if (!text)
        fail(failure);
    return *text;
}

// The stored payload validated again; it must come out as the same JSON text.
Json revalidated(const Json &draft, const QString &unsupported)
{
    const QString operation = textOr(member(draft, "operation"));
    const Json payload = draft.contains("payload") ? draft.at("payload") : Json();
    Json checked;
    if (operation == QString::fromUtf16(capability::mailSend)) {
        const QString invalid = QStringLiteral("Проверьте адрес, тему и текст письма");
        checked = ConnectedServicesApi::mailPayload(field(payload, "to", invalid), field(payload, "subject", invalid),
                                                    field(payload, "text", invalid));
    } else if (operation == QString::fromUtf16(capability::calendarCreate)) {
        const QString invalid = QStringLiteral("Укажите название и корректные начало/окончание с часовым поясом");
        checked = ConnectedServicesApi::calendarPayload(field(payload, "title", invalid),
                                                        field(payload, "start", invalid), field(payload, "end", invalid));
    } else {
        // The caller supplies this sentence because sendReviewed and _send word the refusal
        // differently.
        fail(unsupported);
    }
    // Only the known fields are handed to the validator, so an extra key in the stored payload, or
    // a value the validator would rewrite, makes the two texts differ and stops the draft.
    if (plainJsonText(checked) != plainJsonText(payload))
        fail(kDraftChanged);
    return checked;
}

// Returns a copy of the first match, so callers can keep using it across later waits.
std::optional<Json> draftNamed(const std::vector<Json> &drafts, const QString &id)
{
    for (const Json &draft : drafts) {
        if (textOf(member(draft, "id")) == id)
            return draft;
    }
    return std::nullopt;
}

} // namespace

// ---- MIME ------------------------------------------------------------------------------

namespace serviceMime {

// Each encoded word has to decode on its own, so the text is cut between code points and never
// inside one. Cyrillic letters take 2 bytes each: 21 of them fill a word and the 22nd starts the
// next. An empty subject gives an empty list.
QStringList encodedSubject(const QString &subject)
{
    QStringList words;
    QByteArray buffer;
    const auto flush = [&] {
        words << QStringLiteral("=?UTF-8?B?") + QString::fromLatin1(buffer.toBase64()) + QStringLiteral("?=");
        buffer.clear();
    };
    // Going through UCS-4 joins surrogate pairs, so an emoji moves as one piece of 4 bytes.
    for (const char32_t point : subject.toUcs4()) {
        const QByteArray bytes = QString::fromUcs4(&point, 1).toUtf8();
        // The size is tested before appending: with 40 bytes buffered, a 4-byte character closes
        // the word at 40 and opens a new one.
        if (!buffer.isEmpty() && buffer.size() + bytes.size() > kWordBytes)
            flush();
        buffer += bytes;
    }
    if (!buffer.isEmpty())
        flush();
    return words;
}

// Mail dates need English names whatever the system's locale, hence the fixed tables. For example,
// 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
QString dateValue(qint64 unixMillis)
{
    // Monday comes first because QDate::dayOfWeek counts from Monday as 1; the same shift by one
    // applies to the months.
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The time has to be read in UTC, because the format below ends in a literal +0000.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(unixMillis, QTimeZone::utc());
    const QDate date = time.date();
    const QTime clock = time.time();
    return QStringLiteral("%1, %2 %3 %4 %5:%6:%7 +0000")
        .arg(QLatin1String(days[date.dayOfWeek() - 1]))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(months[date.month() - 1]))
        .arg(date.year())
        .arg(clock.hour(), 2, 10, QLatin1Char('0'))
        .arg(clock.minute(), 2, 10, QLatin1Char('0'))
        .arg(clock.second(), 2, 10, QLatin1Char('0'));
}

// A line of 76 base64 characters carries 57 bytes. A text of 100 bytes encodes to 136 characters
// and gives lines of 76 and 60; an empty text gives no lines.
QStringList bodyLines(const QString &text)
{
    const QString encoded = QString::fromLatin1(text.toUtf8().toBase64());
    QStringList lines;
    for (qsizetype at = 0; at < encoded.size(); at += 76)
        lines << encoded.mid(at, 76);
    return lines;
}

} // namespace serviceMime

// The id depends only on the scope, the account, the draft's id and its digest, so _findOutcome
// computes again exactly what _send attached to the mail or event. Changing the prefix, the order
// or the separators would make effects already sent impossible to find.
QString ConnectedServicesApi::effectId(const Json &draft) const
{
    return resourceHash((QStringLiteral("service-effect2|") + _store.scope() + u'|' + textOr(member(draft, "account"))
                         + u'|' + textOr(member(draft, "id")) + u'|' + textOr(member(draft, "digest")))
                            .toUtf8());
}

// Builds a plain-text message with CRLF line ends. The recipient enters its header as stored,
// which is why _send runs revalidated before it calls this.
QByteArray ConnectedServicesApi::buildMime(const Json &account, const Json &draft, qint64 timeMs) const
{
    const Json payload = draft.contains("payload") ? draft.at("payload") : Json();
    const QString sender = textOr(member(account, "email"));
    // The sender goes through the recipient's check with filler text. The returned payload is
    // dropped, so the call matters only if it throws.
    if (!sender.isEmpty())
        mailPayload(sender, QString(), QStringLiteral("проверка адреса"));
    const QString effect = effectId(draft);
    QStringList lines;
    if (!sender.isEmpty())
        lines << QStringLiteral("From: ") + sender;
    lines << QStringLiteral("To: ") + textOr(member(payload, "to"));
    // CRLF and a space fold the header. Decoders ignore white space between neighbouring encoded
    // words, so the subject joins up again without gaps.
    lines << QStringLiteral("Subject: ") + serviceMime::encodedSubject(textOr(member(payload, "subject"))).join(QStringLiteral("\r\n "));
    lines << QStringLiteral("Date: ") + serviceMime::dateValue(timeMs);
    // _findOutcome builds the same value for its search, so both places must keep one format.
    lines << QStringLiteral("Message-ID: <") + effect + u'@' + QLatin1String(kMessageDomain) + u'>';
    lines << QStringLiteral("X-Zelvora-Request: ") + effect;
    lines << QStringLiteral("MIME-Version: 1.0");
    lines << QStringLiteral("Content-Type: text/plain; charset=UTF-8");
    lines << QStringLiteral("Content-Transfer-Encoding: base64");
    const QString message = lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n\r\n")
                            + serviceMime::bodyLines(textOr(member(payload, "text"))).join(QStringLiteral("\r\n"))
                            + QStringLiteral("\r\n");
    // Subject and body are base64 by now, so the conversion to single bytes cannot alter what the
    // user wrote in them.
    return message.toLatin1();
}

// ---- sending -----------------------------------------------------------------------------

QCoro::Task<ServiceHttpResult> ConnectedServicesApi::_call(QUrl address, QByteArray method, Json account,
                                                           std::optional<Json> body)
{
    const ServiceHttpHeaders headers = _headers(account);
    // Checked directly before the request and again after it, because the scope can change while
    // the coroutine is suspended. A throw from the second check means the reply is not used,
    // although the provider may already have acted.
    _store.ensureCurrent();
    ServiceHttpResult reply = co_await _http.call(address, method, headers, body);
    _store.ensureCurrent();
    co_return reply;
}

// Runs the checks that need no provider request of its own, then leaves the actual call to the
// store, which receives _send as a callback. The digest ties the sending to the text the reader
// reviewed: if the stored draft has another one, nothing is sent.
QCoro::Task<Json> ConnectedServicesApi::sendReviewed(QString draftId, QString digest)
{
    const std::vector<Json> drafts = co_await _store.drafts();
    const std::optional<Json> draft = draftNamed(drafts, draftId);
    if (!draft || textOf(member(*draft, "digest")) != digest)
        fail(kDraftChanged);
    // A draft that has left the "draft" state is returned as it is, so pressing twice does not
    // start a second sending from here.
    if (textOf(member(*draft, "state")) != QLatin1String("draft"))
        co_return *draft;
    // The result is dropped; the call is made for its refusal, before the credential is asked for.
    // _send validates again the copy it receives.
    revalidated(*draft, QStringLiteral("Действие не поддерживается"));
    co_await access().credential(textOr(member(*draft, "account")), textOr(member(*draft, "operation")));
    // The callback holds a plain pointer to this object, which must therefore outlive the
    // dispatch.
    ConnectionStore::ProviderCall send = [this](Json account, Json copy) {
        return _send(std::move(account), std::move(copy));
    };
    co_return co_await _store.dispatch(draftId, digest, std::move(send));
}

// Picks the request by operation first and provider second, and marks each effect with its id in
// the form that provider's search can read back.
QCoro::Task<Json> ConnectedServicesApi::_send(Json account, Json draft)
{
    const std::optional<ServiceProvider> provider = providerNamed(textOr(member(account, "provider")));
    const Json payload = revalidated(draft, QStringLiteral("Действие ещё не подключено"));
    const QString effect = effectId(draft);
    // Whatever is not an event is mail from here on, since revalidated has already thrown for
    // other operations.
    const bool event = textOf(member(draft, "operation")) == QString::fromUtf16(capability::calendarCreate);

    if (event) {
        Json body = Json::object();
        QUrl address;
        if (provider == ServiceProvider::google) {
            address = serviceUrl(serviceHost::googleApis, QStringLiteral("/calendar/v3/calendars/primary/events"));
            // Google lets the client choose the event id. A repeated insert meets an id already in
            // use, and _findOutcome can fetch the event directly by it.
            body["id"] = effect.toStdString();
            body["summary"] = payload.at("title");
            body["start"] = Json::object({{"dateTime", payload.at("start")}});
            body["end"] = Json::object({{"dateTime", payload.at("end")}});
        } else if (provider == ServiceProvider::microsoft) {
            address = serviceUrl(serviceHost::microsoftGraph, QStringLiteral("/v1.0/me/events"));
            // Graph assigns its own event id, so the effect travels as transactionId, which the
            // calendar search selects and compares.
            body["transactionId"] = effect.toStdString();
            body["subject"] = payload.at("title");
            body["start"] = Json::object({{"dateTime", payload.at("start")}, {"timeZone", "UTC"}});
            body["end"] = Json::object({{"dateTime", payload.at("end")}, {"timeZone", "UTC"}});
        } else {
            // Yandex and Mail.ru events end here, as does a provider name that was not recognised.
            fail(QStringLiteral("Создание встречи не подключено"));
        }
        const std::optional<Json> sendBody(body);
        const ServiceHttpResult reply = co_await _call(address, QByteArrayLiteral("POST"), account, sendBody);
        co_return serviceReply::eventReceipt(reply);
    }

    // These two go through _mail with a finished MIME message instead of an HTTP call. The
    // comparison also proves that provider holds a value before it is dereferenced.
    if (provider == ServiceProvider::yandex || provider == ServiceProvider::mailru) {
        const QByteArray message = buildMime(account, draft, _clock.wallMillis());
        co_return co_await _mail.send(*provider, textOr(member(account, "email")), textOr(member(account, "token")),
                                      textOr(member(payload, "to")), message);
    }
    if (provider == ServiceProvider::google) {
        const QByteArray message = buildMime(account, draft, _clock.wallMillis());
        Json body = Json::object();
        // Gmail takes the whole MIME message as base64url text in this one field.
        body["raw"] = toBase64Url(message).toStdString();
        const QUrl address = serviceUrl(serviceHost::gmail, QStringLiteral("/gmail/v1/users/me/messages/send"));
        const std::optional<Json> sendBody(body);
        const ServiceHttpResult reply = co_await _call(address, QByteArrayLiteral("POST"), account, sendBody);
        co_return serviceReply::gmailSendReceipt(reply);
    }
    if (provider == ServiceProvider::microsoft) {
        // This message is sent as JSON without a Message-ID of ours, so a custom header carries
        // the effect. Graph accepts custom headers only when their names begin with "x-".
        Json header = Json::object();
        header["name"] = "x-zelvora-request";
        header["value"] = effect.toStdString();
        Json message = Json::object();
        message["subject"] = payload.at("subject");
        message["internetMessageHeaders"] = Json::array({header});
        message["body"] = Json::object({{"contentType", "Text"}, {"content", payload.at("text")}});
        message["toRecipients"] = Json::array({Json::object({{"emailAddress", Json::object({{"address", payload.at("to")}})}})});
        Json body = Json::object();
        body["message"] = message;
        // The copy has to be saved, because the outcome search reads the sent items folder.
        body["saveToSentItems"] = true;
        const QUrl address = serviceUrl(serviceHost::microsoftGraph, QStringLiteral("/v1.0/me/sendMail"));
        const std::optional<Json> sendBody(body);
        const ServiceHttpResult reply = co_await _call(address, QByteArrayLiteral("POST"), account, sendBody);
        co_return serviceReply::graphSendReceipt(reply);
    }
    fail(QStringLiteral("Отправка этого сервиса ещё не подключена"));
}

// ---- unknown outcomes ----------------------------------------------------------------------

QCoro::Task<Json> ConnectedServicesApi::resolveUnknown(QString draftId, QString digest)
{
    const std::vector<Json> drafts = co_await _store.drafts();
    const std::optional<Json> draft = draftNamed(drafts, draftId);
    if (!draft || textOf(member(*draft, "digest")) != digest)
        fail(QStringLiteral("Исходная попытка изменилась"));
    // Only an unknown outcome is searched for; a draft in another state already has its answer and
    // is returned unchanged.
    if (textOf(member(*draft, "state")) != QLatin1String("unknown"))
        co_return *draft;
    // The search relies on effectId, so a draft whose operation version is not 2 is refused before
    // a provider is asked.
    if (integerOf(member(*draft, "operation_version")) != 2)
        fail(QStringLiteral("Для старой попытки доступна только собственная проверка"));
    // The search only reads, so it asks for the read capability that matches the operation, not
    // the one used for sending.
    const QString readCapability = QString::fromUtf16(
        textOf(member(*draft, "operation")) == QString::fromUtf16(capability::mailSend) ? capability::mailRead
                                                                                          : capability::calendarRead);
    co_await access().credential(textOr(member(*draft, "account")), readCapability);
    ConnectionStore::ProviderCall search = [this](Json account, Json copy) {
        return _findOutcome(std::move(account), std::move(copy));
    };
    co_return co_await _store.resolve(draftId, digest, std::move(search));
}

// Looks for the effect by its id and returns a receipt, or null when the search did not establish
// it. Null is not proof that nothing was sent.
QCoro::Task<Json> ConnectedServicesApi::_findOutcome(Json account, Json draft)
{
    const bool mail = textOf(member(draft, "operation")) == QString::fromUtf16(capability::mailSend);
    const QString readCapability = QString::fromUtf16(mail ? capability::mailRead : capability::calendarRead);
    // The account handed over by the store is checked too, before the first request is made with
    // it.
    if (!holds(member(account, "capabilities"), readCapability))
        fail(QStringLiteral("Чтение результата не разрешено"));
    const std::optional<ServiceProvider> provider = providerNamed(textOr(member(account, "provider")));
    const QString effect = effectId(draft);
    const std::optional<Json> noBody;
    const QString messageId = u'<' + effect + u'@' + QLatin1String(kMessageDomain) + u'>';
    const Json payload = draft.contains("payload") ? draft.at("payload") : Json::object();

    if (!mail && provider == ServiceProvider::google) {
        const QUrl address =
            serviceUrl(serviceHost::googleApis, QStringLiteral("/calendar/v3/calendars/primary/events/") + effect);
        const ServiceHttpResult reply = co_await _call(address, QByteArrayLiteral("GET"), account, noBody);
        co_return serviceReply::googleEventFound(reply, effect);
    }
    if (mail && provider == ServiceProvider::google) {
        // Asking for two results is enough to tell a single match from an ambiguous one;
        // gmailSearchFound accepts exactly one. The query takes the Message-ID without its angle
        // brackets.
        const QUrl search = serviceUrl(
            serviceHost::gmail, QStringLiteral("/gmail/v1/users/me/messages"),
            {{QStringLiteral("q"), QStringLiteral("in:sent rfc822msgid:") + effect + u'@' + QLatin1String(kMessageDomain)},
             {QStringLiteral("maxResults"), QStringLiteral("2")}});
        const ServiceHttpResult found = co_await _call(search, QByteArrayLiteral("GET"), account, noBody);
        const std::optional<QString> id = serviceReply::gmailSearchFound(found);
        if (!id)
            co_return Json();
        // The search yields only an id, so a second request fetches the headers, and
        // gmailSentFound compares the Message-ID itself.
        const QUrl metadata = serviceUrl(serviceHost::gmail, QStringLiteral("/gmail/v1/users/me/messages/") + *id,
                                         {{QStringLiteral("format"), QStringLiteral("metadata")}});
        const ServiceHttpResult message = co_await _call(metadata, QByteArrayLiteral("GET"), account, noBody);
        co_return serviceReply::gmailSentFound(message, *id, messageId);
    }
    if (mail && (provider == ServiceProvider::yandex || provider == ServiceProvider::mailru)) {
        const std::optional<QString> sent = co_await _mail.findSent(
            *provider, textOr(member(account, "email")), textOr(member(account, "token")), messageId);
        // This path does not go through _call, so the check after the wait is made here.
        _store.ensureCurrent();
        // An answer of 1 to 512 characters counts as found, but the receipt carries our own
        // Message-ID and not the returned text.
        if (sent && !sent->isEmpty() && sent->size() <= 512)
            co_return serviceReply::receipt(messageId);
        co_return Json();
    }
    if (provider == ServiceProvider::microsoft) {
        // The pages skip 0, 25, 50 and 75 entries in turn.
        for (int page = 0; page < kSearchPages; ++page) {
            ServiceHttpForm query{{QStringLiteral("$top"), QString::number(kSearchPageSize)},
                                  {QStringLiteral("$skip"), QString::number(kSearchPageSize * page)}};
            QUrl address;
            if (mail) {
                query.emplace_back(QStringLiteral("$select"), QStringLiteral("id,isDraft,internetMessageHeaders"));
                address = serviceUrl(serviceHost::microsoftGraph, QStringLiteral("/v1.0/me/mailFolders/sentitems/messages"),
                                     query);
            } else {
                // Both inserts go to the front, so the end is put in first and the start lands
                // before it: startDateTime, endDateTime, $top, $skip, $select.
                query.emplace(query.begin(), QStringLiteral("endDateTime"), textOr(member(payload, "end")));
                query.emplace(query.begin(), QStringLiteral("startDateTime"), textOr(member(payload, "start")));
                query.emplace_back(QStringLiteral("$select"), QStringLiteral("id,transactionId"));
                address = serviceUrl(serviceHost::microsoftGraph, QStringLiteral("/v1.0/me/calendarView"), query);
            }
            const ServiceHttpResult reply = co_await _call(address, QByteArrayLiteral("GET"), account, noBody);
            const serviceReply::GraphPageOutcome found =
                serviceReply::graphPageFound(reply, mail, effect, std::size_t(kSearchPageSize));
            // Stops either with a receipt or with null when a further page cannot help; if all
            // four pages leave the question open, the result below is null as well.
            if (!found.next)
                co_return found.receipt;
        }
        co_return Json();
    }
    // Calendar searches for Yandex and Mail.ru arrive here, as do unrecognised providers.
    co_return Json();
}

} // namespace quillon
