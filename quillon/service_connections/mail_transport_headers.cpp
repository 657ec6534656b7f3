// Header blocks of fetched messages: unfolding, the four kept names and the
// encoded words of RFC 2047 in the charsets we read.

#include "service_connections/mail_transport.h"

#include <QRegularExpression>

namespace quillon {

namespace {

// Turns a raw header block into a map from lower-case names to readable values. _headers unfolds
// the text, splits it into lines, keeps four names and hands each encoded word to _encodedWord,
// which brings both encodings to one list of codes and then reads that list in the charset. A word
// that can't be decoded stays in the value as it was written, while a repeated kept name fails the
// whole block.
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

bool base64Text(const QString &text)
{
    // Padded Base64 is a multiple of four long; empty text passes and decodes to nothing. Where
    // the = signs stand is left to the decoder, so "ab=c" passes here and is refused there.
    if (text.size() % 4 != 0)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool letter = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
        if (!letter && u != '+' && u != '/' && u != '=')
            return false;
    }
    return true;
}

} // namespace

std::optional<QString> ServiceMailTransport::_encodedWord(const QString &charset, QChar encoding, const QString &text)
{
    const QString name = charset.toLower();
    const bool latin1 = name == QStringLiteral("iso-8859-1");
    if (!latin1 && name != QStringLiteral("utf-8") && name != QStringLiteral("utf8")
        && name != QStringLiteral("us-ascii"))
        return std::nullopt;
    // Codes as the decoding gives them; above 255 only from a Q text.
    std::vector<char16_t> codes;
    if (encoding == u'b' || encoding == u'B') {
        if (!base64Text(text))
            return std::nullopt;
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        for (const char c : *decoded)
            codes.push_back(static_cast<unsigned char>(c));
    } else {
        QString q = text;
        // Underscores turn into spaces before the = codes are read, so an underscore written as
        // =5F stays an underscore.
        q.replace(u'_', u' ');
        for (qsizetype i = 0; i < q.size(); ++i) {
            // "A=42" gives 0x41, then 4 * 16 + 2 = 66, together "AB". An = among the last two
            // characters has no room for two digits and is kept as it stands; with room but a
            // wrong digit, the whole word is given up.
            if (q.at(i) == u'=' && i + 2 < q.size()) {
                const int high = hexDigit(q.at(i + 1));
                const int low = hexDigit(q.at(i + 2));
                if (high < 0 || low < 0)
                    return std::nullopt;
                codes.push_back(char16_t(high * 16 + low));
                i += 2;
            } else {
                codes.push_back(q.at(i).unicode());
            }
        }
    }
    // ISO-8859-1 codes equal the first 256 Unicode code points, so each one is already its
    // character.
    if (latin1) {
        QString decoded;
        for (const char16_t code : codes) {
            if (code > 255)
                return std::nullopt;
            decoded += QChar(code);
        }
        return decoded;
    }
    QByteArray bytes;
    for (const char16_t code : codes)
        bytes += code > 255 ? char(0xff) : char(code); // not UTF-8: replaced below
    return QString::fromUtf8(bytes);
}

MailHeaderMap ServiceMailTransport::_headers(const QByteArray &bytes)
{
    static const QRegularExpression fold(QStringLiteral("\\r?\\n[ \\t]+"));
    static const QRegularExpression lineBreak(QStringLiteral("\\r?\\n"));
    static const QRegularExpression word(QStringLiteral("=\\?([^?]+)\\?([bBqQ])\\?([^?]*)\\?="));
    static const QStringList kept{QStringLiteral("subject"), QStringLiteral("from"), QStringLiteral("date"),
                                  QStringLiteral("message-id")};
    QString text = QString::fromUtf8(bytes);
    // Must come before the split: a continuation left on its own line would be dropped or taken
    // for another header.
    text.replace(fold, QStringLiteral(" "));
    MailHeaderMap headers;
    for (const QString &line : text.split(lineBreak)) {
        const qsizetype colon = line.indexOf(u':');
        // Skips lines without a colon, such as the empty one closing the block, and lines with no
        // name before it.
        if (colon <= 0)
            continue;
        const QString name = line.left(colon).toLower();
        if (!kept.contains(name))
            continue;
        if (headers.count(name))
            throw MailProtocolFailure(QStringLiteral("Повторяющийся заголовок"));
        const QString value = line.mid(colon + 1).trimmed();
        QString decoded;
        qsizetype at = 0;
        QRegularExpressionMatchIterator words = word.globalMatch(value);
        while (words.hasNext()) {
            const QRegularExpressionMatch match = words.next();
            // Text between the previous word and this one is copied unchanged, with at holding
            // where the previous word ended.
            decoded += value.mid(at, match.capturedStart() - at);
            const std::optional<QString> plain =
                _encodedWord(match.captured(1), match.captured(2).at(0), match.captured(3));
            decoded += plain ? *plain : match.captured(0);
            at = match.capturedEnd();
        }
        decoded += value.mid(at);
        headers[name] = decoded;
    }
    return headers;
}

} // namespace quillon
