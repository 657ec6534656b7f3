// The payload checks of drafts and the zoned date-times they carry.

#include "service_connections/api.h"

#include "errors.h"
#include "strict_json.h"

#include <QDate>
#include <QRegularExpression>

#include <limits>

namespace quillon {

namespace {

const QString kMailInvalid = QStringLiteral("Проверьте адрес, тему и текст письма");
const QString kEventInvalid = QStringLiteral("Укажите название и корректные начало/окончание с часовым поясом");
constexpr qint64 kMicrosPerDay = 86'400'000'000LL;
// About 4.6 trillion seconds, some 146,000 years either side of 1970, while the pattern below
// admits years up to 999999.
constexpr qint64 kMaxSeconds = std::numeric_limits<qint64>::max() / 2 / 1'000'000;

[[noreturn]] void fail(const QString &text) { throw FormatError(text, text); }

bool containsAny(const QString &text, std::initializer_list<char16_t> characters)
{
    for (const char16_t c : characters) {
        if (text.contains(QChar(c)))
            return true;
    }
    return false;
}

// C++ division truncates toward zero; this rounds down, so floorDiv(-1, kMicrosPerDay) is -1 and a
// moment just before 1970 belongs to the day before.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

} // namespace

// Counts local seconds since 1970 and subtracts the zone's offset: "2026-01-05T12:03:07+03:00" is
// day 20458 plus 43,387 seconds less 10,800, so 1,767,603,787 seconds, returned as microseconds.
std::optional<qint64> parseZonedDateTime(const QString &text)
{
    // Separators, minutes and seconds are optional but the zone is not: "20260105T0903Z" matches,
    // and the same text without "Z" gives nullopt.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral(
        "([+-][0-9]{6}|[0-9]{4})-?([0-9]{2})-?([0-9]{2})[T ]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
        "(Z|z|[+-][0-9]{2}(?::?[0-9]{2})?)")));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int year = match.captured(1).toInt();
    const QDate date(year, match.captured(2).toInt(), match.captured(3).toInt());
    const int hour = match.captured(4).toInt();
    const int minute = match.captured(5).isEmpty() ? 0 : match.captured(5).toInt();
    const int second = match.captured(6).isEmpty() ? 0 : match.captured(6).toInt();
    // The pattern checks only the number of digits; QDate refuses 30 February, and these limits
    // refuse 24:00 and a leap second of 60.
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // Padding makes ".5" read as 500000 microseconds rather than 5; digits past the sixth are cut
    // off, not rounded.
    const QString fraction = QString(match.captured(7) + QStringLiteral("000000")).left(6);
    const qint64 micros = fraction.toLongLong();
    qint64 offsetMinutes = 0;
    const QString zone = match.captured(8);
    if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
        const QString digits = QString(zone).remove(u':');
        const int hours = digits.mid(1, 2).toInt();
        const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
        if (minutes > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: "-03:30" is -(180 + 30) = -210 minutes.
        offsetMinutes = (hours * 60 + minutes) * (zone.startsWith(u'-') ? -1 : 1);
    }
    const qint64 days = date.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    const qint64 seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - offsetMinutes * 60;
    // Six-digit years reach past what microseconds hold; within half of it
    // the span of any two stays countable too.
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds)
        return std::nullopt;
    return seconds * 1'000'000 + micros;
}

QString utcIsoFromMicros(qint64 micros)
{
    // Rounding down keeps inDay from going negative before 1970: -1 gives day -1 and
    // 86,399,999,999, printed as "1969-12-31T23:59:59.999999Z".
    const qint64 days = floorDiv(micros, kMicrosPerDay);
    const qint64 inDay = micros - days * kMicrosPerDay;
    const QDate date = QDate(1970, 1, 1).addDays(days);
    const int year = date.year();
    // Years outside 0 to 9999 take a sign and six digits, a form parseZonedDateTime also reads:
    // 12026 becomes "+012026".
    const QString yearText = year >= 0 && year <= 9999
                                 ? QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'))
                                 : (year < 0 ? QStringLiteral("-") : QStringLiteral("+"))
                                       + QStringLiteral("%1").arg(qAbs(year), 6, 10, QLatin1Char('0'));
    const qint64 secondsInDay = inDay / 1'000'000;
    const qint64 fraction = inDay % 1'000'000;
    QString text = yearText
                   + QStringLiteral("-%1-%2T%3:%4:%5.%6")
                         .arg(date.month(), 2, 10, QLatin1Char('0'))
                         .arg(date.day(), 2, 10, QLatin1Char('0'))
                         .arg(secondsInDay / 3'600, 2, 10, QLatin1Char('0'))
                         .arg(secondsInDay / 60 % 60, 2, 10, QLatin1Char('0'))
                         .arg(secondsInDay % 60, 2, 10, QLatin1Char('0'))
                         .arg(fraction / 1'000, 3, 10, QLatin1Char('0'));
    if (fraction % 1'000 != 0)
        text += QStringLiteral("%1").arg(fraction % 1'000, 3, 10, QLatin1Char('0'));
    return text + u'Z';
}

Json ConnectedServicesApi::mailPayload(const QString &to, const QString &subject, const QString &text)
{
    static const TextPattern address(QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+"));
    // Lengths count UTF-16 units, so an emoji takes at least two. The subject may be empty but
    // must stay on one line; the text may hold line breaks but must not be empty.
    if (!address.matches(to) || to.size() > 254 || subject.size() > 300 || containsAny(subject, {u'\r', u'\n', 0})
        || text.isEmpty() || text.size() > 20'000 || text.contains(QChar(0)))
        fail(kMailInvalid);
    Json payload = Json::object();
    payload["to"] = to.toStdString();
    payload["subject"] = subject.toStdString();
    payload["text"] = text.toStdString();
    return payload;
}

Json ConnectedServicesApi::calendarPayload(const QString &title, const QString &start, const QString &end)
{
    // Stricter than the parser, which also takes "z", "+03" and "+0300"; here the zone is "Z" or
    // an offset with a colon.
    static const QRegularExpression zone(QStringLiteral("(Z|[+-][0-9]{2}:[0-9]{2})\\z"));
    if (title.trimmed().isEmpty() || title.size() > 300)
        fail(kEventInvalid);
    const std::optional<qint64> from = parseZonedDateTime(start);
    const std::optional<qint64> to = parseZonedDateTime(end);
    // The end must be strictly later. The span is counted in whole days, so 31 days and 23 hours
    // pass and 32 days do not.
    if (!from || !to || !zone.match(start).hasMatch() || !zone.match(end).hasMatch() || !(*to > *from)
        || (*to - *from) / kMicrosPerDay > 31)
        fail(kEventInvalid);
    Json payload = Json::object();
    payload["title"] = title.toStdString();
    // Both times are stored in UTC, so the offset that was typed is not kept.
    payload["start"] = utcIsoFromMicros(*from).toStdString();
    payload["end"] = utcIsoFromMicros(*to).toStdString();
    return payload;
}

} // namespace quillon
