#include "service_connections/calendar_details.h"

#include "errors.h"
#include "service_connections/api.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

#include <optional>
#include <set>
#include <string>

namespace quillon {

namespace {

const QString kParameters = QStringLiteral("Проверьте параметры события");
const QString kDates = QStringLiteral("Проверьте даты: окончание должно быть позже начала");

[[noreturn]] void refuse(const QString &text) { throw FormatError(QStringLiteral("calendar details"), text); }

bool isPlainDate(const std::string &text)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("\\d{4}-\\d{2}-\\d{2}")));
    return form.match(QString::fromStdString(text)).hasMatch();
}

// An ISO-8601 date or date-time as microseconds since the epoch; a date or a
// time without a zone is local time.
qint64 parseDateOrTime(const std::string &utf8)
{
    const QString text = QString::fromStdString(utf8);
    if (const std::optional<qint64> zoned = parseZonedDateTime(text))
        return *zoned;
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral(
        "([+-][0-9]{6}|[0-9]{4})-?([0-9]{2})-?([0-9]{2})(?:[T ]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?)?")));
    const QRegularExpressionMatch match = form.match(text);
    const QDate date = match.hasMatch()
        ? QDate(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt())
        : QDate();
    const int hour = match.captured(4).toInt();
    const int minute = match.captured(5).toInt();
    const int second = match.captured(6).toInt();
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        throw FormatError(QStringLiteral("not a date"), QStringLiteral("Неверный формат даты: ") + text);
    const qint64 micros = QString(match.captured(7) + QStringLiteral("000000")).left(6).toLongLong();
    const QDateTime local(date, QTime(hour, minute, second), QTimeZone::systemTimeZone());
    return local.toMSecsSinceEpoch() * 1000 + micros;
}

// ---- plain text form ------------------------------------------------------------

QString plain(const Json *value);

QString plain(const Json &value) { return plain(&value); }

QString joined(const Json &list)
{
    QStringList parts;
    for (const Json &element : list)
        parts << plain(element);
    return parts.join(QStringLiteral(", "));
}

QString plain(const Json *value)
{
    if (!value || value->is_null())
        return QStringLiteral("null");
    if (value->is_string())
        return QString::fromStdString(value->get<std::string>());
    if (value->is_boolean())
        return value->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value->is_number())
        return QString::fromStdString(value->dump());
    if (value->is_array())
        return u'[' + joined(*value) + u']';
    QStringList pairs;
    for (auto it = value->begin(); it != value->end(); ++it)
        pairs << QString::fromStdString(it.key()) + QStringLiteral(": ") + plain(it.value());
    return u'{' + pairs.join(QStringLiteral(", ")) + u'}';
}

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool absent(const Json *value) { return !value || value->is_null(); }

QString word(const Json *value, std::initializer_list<std::pair<const char *, const char *>> words)
{
    if (value && value->is_string()) {
        for (const auto &[key, text] : words) {
            if (value->get<std::string>() == key)
                return QString::fromUtf8(text);
        }
    }
    return QStringLiteral("null");
}

QString orEmptyList(const Json *value) { return absent(value) ? QStringLiteral("[]") : plain(value); }

} // namespace

Json calendarDetails(const Json &details)
{
    static const std::set<std::string> required = {"title",     "start",      "end",       "timezone",
                                                   "attendees", "recurrence", "reminders", "series_scope"};
    if (!details.is_object())
        refuse(kParameters);
    for (const std::string &key : required) {
        if (!details.contains(key))
            refuse(kParameters);
    }
    for (auto it = details.begin(); it != details.end(); ++it) {
        if (!required.count(it.key()) && it.key() != "all_day")
            refuse(kParameters);
    }
    const Json &scope = details["series_scope"];
    const auto allDay = details.find("all_day");
    if (!details["title"].is_string() || !details["timezone"].is_string() || !details["start"].is_string()
        || !details["end"].is_string() || !details["attendees"].is_array() || !details["recurrence"].is_object()
        || !details["reminders"].is_array() || !scope.is_string()
        || (scope != "single" && scope != "series" && scope != "following")
        || (allDay != details.end() && !allDay->is_null() && !allDay->is_boolean()))
        refuse(kParameters);
    const std::string start = details["start"].get<std::string>();
    const std::string end = details["end"].get<std::string>();
    if (!(parseDateOrTime(end) > parseDateOrTime(start)))
        refuse(kDates);
    if (allDay != details.end() && allDay->is_boolean() && allDay->get<bool>() && (!isPlainDate(start) || !isPlainDate(end)))
        refuse(kDates);
    Json copy = details;
    return copy;
}

QString calendarSummary(const Json &details)
{
    const Json *recurrenceValue = member(details, "recurrence");
    const Json recurrence = recurrenceValue && recurrenceValue->is_object() ? *recurrenceValue : Json::object();
    const Json *allDay = member(details, "all_day");
    const Json *attendees = member(details, "attendees");
    const Json *count = member(recurrence, "count");
    const Json *until = member(recurrence, "until");
    const Json *weekStart = member(recurrence, "week_start");

    QString text = QStringLiteral("Название: ") + plain(member(details, "title")) + u'\n';
    text += allDay && allDay->is_boolean() && allDay->get<bool>()
        ? QStringLiteral("Весь день; дата окончания ниже не включается.")
        : QStringLiteral("Событие со временем.");
    text += QStringLiteral("\nНачало: ") + plain(member(details, "start")) + QStringLiteral("\nОкончание: ")
        + plain(member(details, "end")) + QStringLiteral("\nЗона календаря: ") + plain(member(details, "timezone"));
    text += QStringLiteral("\nУчастники: ") + (attendees && attendees->is_array() ? joined(*attendees) : plain(attendees));
    text += QStringLiteral("\nПовтор: ")
        + word(member(recurrence, "frequency"), {{"none", "нет"},
                                                 {"daily", "ежедневно"},
                                                 {"weekly", "еженедельно"},
                                                 {"monthly", "ежемесячно"},
                                                 {"yearly", "ежегодно"}});
    text += QStringLiteral("\nИнтервал: ") + plain(member(recurrence, "interval")) + QStringLiteral("; количество: ")
        + (absent(count) ? QStringLiteral("без ограничения") : plain(count)) + QStringLiteral("; до: ")
        + (absent(until) ? QStringLiteral("не задано") : plain(until));
    text += QStringLiteral("\nДни недели: ") + plain(member(recurrence, "weekdays")) + QStringLiteral("; числа месяца: ")
        + orEmptyList(member(recurrence, "monthdays")) + QStringLiteral("; месяцы: ")
        + orEmptyList(member(recurrence, "months")) + QStringLiteral("; позиции: ")
        + orEmptyList(member(recurrence, "positions"));
    text += QStringLiteral("\nНачало недели: ") + (absent(weekStart) ? QStringLiteral("1") : plain(weekStart))
        + QStringLiteral("; исключения: ") + orEmptyList(member(recurrence, "exceptions"))
        + QStringLiteral("; дополнительные даты: ") + orEmptyList(member(recurrence, "additional_dates"));
    text += QStringLiteral("\nНапоминания: ") + plain(member(details, "reminders"));
    text += QStringLiteral("\nОбласть: ")
        + word(member(details, "series_scope"),
               {{"single", "это событие"}, {"series", "вся серия"}, {"following", "это и последующие события"}});
    text += QStringLiteral("\nСервис может отправить приглашения указанным участникам. Доставка не гарантируется.");
    return text;
}

} // namespace quillon
