// The inbox list and the search of the Sent folder: read-only IMAP over the
// transport's wire and sign-in.

#include "service_connections/mail_transport.h"

#include "clock.h"
#include "strict_json.h"

#include <QRegularExpression>

#include <algorithm>

namespace quillon {

namespace {

// Runs two short IMAP dialogues, one listing the newest inbox messages and one confirming that a
// sent message is in the Sent folder. Each checks its input, opens its own wire, signs in and then
// sends tagged commands from A002 on, one at a time, reading lines until the tagged reply, a
// refusal or a fixed line count. The small parsers above the methods judge single lines and are
// shared by both. Folders are opened with EXAMINE and headers fetched with BODY.PEEK, so no
// message gets marked as read. They differ on doubt: list throws, while findSent mostly answers
// with none.
constexpr qint64 kMaxCount = 10'000'000;
constexpr qint64 kMaxUid = 4'294'967'295;
constexpr int kListed = 20;

[[noreturn]] void fail(const QString &text)
{
    throw MailProtocolFailure(text);
}

bool taggedOk(const QString &line, const QString &tag)
{
    const QString head = tag + QStringLiteral(" OK");
    // The character after OK must be a space or the end of the line, so "A002 OK done" counts and
    // "A002 OKAY" doesn't.
    return line.startsWith(head) && (line.size() == head.size() || line.at(head.size()) == u' ');
}

// A tagged failure (NO, BAD or anything but OK) or BYE.
bool refusal(const QString &line, const QString &tag)
{
    // BYE carries no tag but still ends the wait, because the server is closing the connection and
    // the tagged reply may not come. The space after the tag keeps A002 from matching a longer
    // tag.
    return (line.startsWith(tag + u' ') && !taggedOk(line, tag)) || line.startsWith(QStringLiteral("* BYE"));
}

const QRegularExpression &uidPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\bUID ([0-9]+)\\b"));
    return pattern;
}

// The byte count of a line's closing literal marker, none without one; a
// count too large to read stands for itself as too large.
std::optional<qint64> literalMarker(const QString &line)
{
    // Only a marker at the very end of the line counts, as in "BODY[...] {342}", which gives 342;
    // braces elsewhere in a line are plain text.
    static const QRegularExpression marker(QStringLiteral("\\{([0-9]+)\\}\\z"));
    const QRegularExpressionMatch match = marker.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 count = match.captured(1).toLongLong(&ok);
    return ok ? count : MailLimits::kMaxLiteral + 1;
}

// An integer from 1 to 4,294,967,295 written in decimal digits.
bool uidInRange(const QString &digits)
{
    // Only digits: the number parser also takes a sign and stops at a NUL,
    // and the text goes into the next command as it is.
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return false;
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    return ok && value >= 1 && value <= kMaxUid;
}

QString quoted(const QString &name)
{
    QString escaped = name;
    // Backslashes go first; in the other order the backslash put before each quote would itself be
    // doubled. The name a"b becomes "a\"b" with its outer quotes.
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    escaped.replace(u'"', QStringLiteral("\\\""));
    return u'"' + escaped + u'"';
}

// The name of a \Sent folder of one LIST line, or none.
std::optional<QString> sentFolder(const QString &line)
{
    // Captures the attributes and the name, quoted or bare: * LIST (\HasNoChildren \Sent) "/"
    // "Sent" gives \HasNoChildren \Sent and "Sent". A line of another shape counts as no Sent
    // folder.
    static const QRegularExpression shape(
        QStringLiteral("\\A\\* LIST \\(([^)]*)\\) (?:\"[^\"]*\"|NIL) (\"(?:[^\"\\\\]|\\\\[^\\r\\n])*\"|[^ ]+)\\z"));
    static const QRegularExpression escape(QStringLiteral("\\\\([^\\r\\n])"));
    const QRegularExpressionMatch match = shape.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    // Attributes are compared whole and in upper case, so \sent matches but a longer attribute
    // that begins with it doesn't.
    if (!match.captured(1).toUpper().split(u' ').contains(QStringLiteral("\\SENT")))
        return std::nullopt;
    QString name = match.captured(2);
    if (name.startsWith(u'"')) {
        name = name.mid(1, name.size() - 2);
        // One pass from left to right takes each backslash together with the character after it,
        // so an escaped backslash can't also escape what follows.
        name.replace(escape, QStringLiteral("\\1"));
    }
    if (name.size() > 256)
        return std::nullopt;
    for (const QChar c : name) {
        // Leaves printable ASCII only. The name goes into the EXAMINE command, where a line break
        // would end the command early.
        if (c.unicode() <= 0x1f || c.unicode() >= 0x7f)
            return std::nullopt;
    }
    return name;
}

} // namespace

// Learns the message count from EXAMINE, fetches the last sequence numbers in one command and
// pairs each UID with its header block. Any reply that is incomplete or unexpected fails the whole
// call, so a partial list is never returned.
QCoro::Task<std::vector<MailItem>> ServiceMailTransport::list(ServiceProvider provider, QString address,
                                                              QString token) const
{
    static const QRegularExpression exists(QStringLiteral("\\A\\* ([0-9]+) EXISTS\\z"));
    _credentials(address, token);
    const Servers servers = _hosts(provider);
    std::unique_ptr<MailWire> wire = co_await _open(connector, *_clock, _limits, servers.imapHost, servers.imapPort);
    co_await _imapLogin(*wire, address, token);

    const QString examine = QStringLiteral("A002 EXAMINE \"INBOX\"");
    co_await wire->send(examine);
    std::optional<qint64> count;
    bool opened = false;
    // EXISTS is untagged and has to arrive before the tagged OK, which ends the loop; if it comes
    // more than once, the last count holds.
    for (int read = 0; read < 64 && !opened; ++read) {
        const QString line = co_await wire->line();
        if (const QRegularExpressionMatch match = exists.match(line); match.hasMatch()) {
            bool ok = false;
            const qint64 value = match.captured(1).toLongLong(&ok);
            // A number too big for 64 bits is put just above the limit, so the check below refuses
            // it like any other excessive count.
            count = ok ? value : kMaxCount + 1;
        } else if (taggedOk(line, QStringLiteral("A002"))) {
            opened = true;
        } else if (refusal(line, QStringLiteral("A002"))) {
            break;
        }
    }
    if (!opened || !count || *count > kMaxCount)
        fail(QStringLiteral("Входящие не подтверждены"));
    std::vector<MailItem> items;
    // An empty inbox is a valid result, unlike a missing count. Going on would ask for the range
    // 1:0, and sequence numbers start at 1.
    if (*count == 0) {
        wire->close();
        co_return items;
    }

    // With 57 messages this is 57 - 19 = 38, so 38:57 covers twenty; with 5 messages the range is
    // 1:5.
    const qint64 first = *count <= kListed ? 1 : *count - (kListed - 1);
    const QString fetch = QStringLiteral("A003 FETCH %1:%2 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)] "
                                         "RFC822.SIZE)")
                              .arg(first)
                              .arg(*count);
    co_await wire->send(fetch);
    // Hold the halves of the message being read. The UID may stand on the line with the literal
    // marker or on one after the literal, so an item is made only when both are there.
    std::optional<QString> uid;
    std::optional<MailHeaderMap> headers;
    for (int read = 0; read < 200; ++read) {
        const QString line = co_await wire->line();
        if (taggedOk(line, QStringLiteral("A003"))) {
            // A half still waiting at the end means some message came without its UID or its
            // headers.
            if (uid || headers)
                fail(QStringLiteral("Неполные заголовки письма"));
            wire->close();
            // Items were added as they arrived; for a server answering in ascending sequence
            // order, reversing puts the newest first.
            std::reverse(items.begin(), items.end());
            co_return items;
        }
        if (refusal(line, QStringLiteral("A003")))
            fail(QStringLiteral("Чтение писем не завершено"));
        if (const QRegularExpressionMatch match = uidPattern().match(line); match.hasMatch())
            uid = match.captured(1);
        if (const std::optional<qint64> size = literalMarker(line)) {
            if (headers)
                fail(QStringLiteral("Повторяющиеся заголовки письма"));
            // The literal has to be taken right after its marker line, or the next line() call
            // would read header text as server replies.
            const QByteArray block = co_await wire->literal(*size);
            headers = _headers(block);
        }
        if (uid && headers) {
            const bool repeated = std::any_of(items.begin(), items.end(), [&uid](const MailItem &item) {
                return item["id"].get<std::string>() == uid->toStdString();
            });
            // Refuses a UID out of range, a twenty-first message and a UID already listed, so ids
            // within one list are unique.
            if (!uidInRange(*uid) || items.size() >= std::size_t(kListed) || repeated)
                fail(QStringLiteral("Неожиданный идентификатор письма"));
            const auto value = [&headers](const char *name) {
                const auto found = headers->find(QString::fromLatin1(name));
                return found == headers->end() ? std::string() : found->second.toStdString();
            };
            MailItem item = Json::object();
            item["id"] = uid->toStdString();
            const std::string subject = value("subject");
            // The substitute title is for a missing Subject only; a Subject that is present but
            // empty stays empty.
            item["subject"] = headers->count(QStringLiteral("subject")) ? subject : std::string("Без темы");
            item["from"] = value("from");
            item["date"] = value("date");
            item["message_id"] = value("message-id");
            items.push_back(std::move(item));
            // Both halves are cleared together, so the next message can't be paired with a value
            // of this one.
            uid.reset();
            headers.reset();
        }
    }
    fail(QStringLiteral("Чтение писем не завершено"));
}

// Finds the one Sent folder, searches it for the id, then fetches the single hit to compare its
// header. A refusal or an ambiguous answer gives none, which means unconfirmed rather than not
// sent; a malformed id, a wire failure or a repeated header still throws.
QCoro::Task<std::optional<QString>> ServiceMailTransport::findSent(ServiceProvider provider, QString address,
                                                                   QString token, QString messageId) const
{
    static const TextPattern effectMark(QStringLiteral("<[0-9a-f]{64}@") + QRegularExpression::escape(
                                            QString::fromLatin1(kMessageDomain)) + u'>');
    _credentials(address, token);
    if (!effectMark.matches(messageId))
        fail(QStringLiteral("Некорректный идентификатор попытки"));
    const Servers servers = _hosts(provider);
    std::unique_ptr<MailWire> wire = co_await _open(connector, *_clock, _limits, servers.imapHost, servers.imapPort);
    co_await _imapLogin(*wire, address, token);

    const QString folders = QStringLiteral("A002 LIST \"\" \"*\"");
    co_await wire->send(folders);
    QStringList sent;
    bool listed = false;
    for (int read = 0; read < 128 && !listed; ++read) {
        const QString line = co_await wire->line();
        if (taggedOk(line, QStringLiteral("A002")))
            listed = true;
        else if (refusal(line, QStringLiteral("A002")))
            break;
        else if (const std::optional<QString> name = sentFolder(line))
            sent << *name;
    }
    // With two folders marked \Sent there is no telling which one to search, so that ends like
    // having none.
    if (!listed || sent.size() != 1) {
        wire->close();
        co_return std::nullopt;
    }

    const QString examine = QStringLiteral("A003 EXAMINE ") + quoted(sent.first());
    co_await wire->send(examine);
    bool opened = false;
    for (int read = 0; read < 64 && !opened; ++read) {
        const QString line = co_await wire->line();
        if (taggedOk(line, QStringLiteral("A003")))
            opened = true;
        else if (refusal(line, QStringLiteral("A003")))
            break;
    }
    if (!opened) {
        wire->close();
        co_return std::nullopt;
    }

    // The id goes between the quotes without escaping; the form required at the start contains
    // neither quotes nor backslashes.
    const QString search = QStringLiteral("A004 UID SEARCH HEADER Message-ID \"") + messageId + u'"';
    co_await wire->send(search);
    QStringList found;
    bool searched = false;
    bool rejected = false;
    for (int read = 0; read < 64 && !searched && !rejected; ++read) {
        const QString line = co_await wire->line();
        if (taggedOk(line, QStringLiteral("A004"))) {
            searched = true;
        } else if (refusal(line, QStringLiteral("A004"))) {
            rejected = true;
        } else if (line == QStringLiteral("* SEARCH")) {
            continue;
        } else if (line.startsWith(QStringLiteral("* SEARCH "))) {
            // The prefix "* SEARCH " is nine characters, so "* SEARCH 41 57" leaves the parts 41
            // and 57.
            for (const QString &part : line.mid(9).trimmed().split(u' ')) {
                // Two UIDs are collected and a third stops the reading; two are already enough to
                // fail the check for exactly one below.
                if (!uidInRange(part) || found.size() >= 2) {
                    rejected = true;
                    break;
                }
                found << part;
            }
        }
    }
    if (!searched || rejected || found.size() != 1) {
        wire->close();
        co_return std::nullopt;
    }

    // IMAP's HEADER search matches substrings, so a hit alone doesn't prove that the id is equal;
    // the header itself is fetched to compare.
    const QString fetch = QStringLiteral("A005 UID FETCH ") + found.first()
                          + QStringLiteral(" (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
    co_await wire->send(fetch);
    std::optional<QString> lastUid;
    std::optional<MailHeaderMap> headers;
    std::optional<QString> result;
    for (int read = 0; read < 64; ++read) {
        const QString line = co_await wire->line();
        if (taggedOk(line, QStringLiteral("A005"))) {
            // Confirmed only at the tagged OK, when the last UID seen is the one asked for, a
            // header block came and its id equals the wanted one exactly.
            if (lastUid == found.first() && headers) {
                const auto id = headers->find(QStringLiteral("message-id"));
                if (id != headers->end() && id->second == messageId)
                    result = messageId;
            }
            break;
        }
        if (refusal(line, QStringLiteral("A005")))
            break;
        if (const QRegularExpressionMatch match = uidPattern().match(line); match.hasMatch())
            lastUid = match.captured(1);
        if (const std::optional<qint64> size = literalMarker(line)) {
            // A second header block for one requested message makes the answer ambiguous, so the
            // result stays none.
            if (headers)
                break;
            const QByteArray block = co_await wire->literal(*size);
            headers = _headers(block);
        }
    }
    wire->close();
    co_return result;
}

} // namespace quillon
