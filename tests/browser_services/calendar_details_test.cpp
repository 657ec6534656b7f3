#include "json_compare.h"
#include "json_metatype.h"
#include "test_support.h"

#include "quillon/errors.h"
#include "quillon/service_connections/calendar_details.h"

#include <QTest>

using quillon::Json;

namespace {

const QString kParameters = QStringLiteral("Проверьте параметры события");
const QString kDates = QStringLiteral("Проверьте даты: окончание должно быть позже начала");

Json details()
{
    return Json::parse(R"({"title":"Планёрка","start":"2026-03-02T09:00:00.000Z","end":"2026-03-02T10:00:00.000Z",
        "timezone":"Europe/Moscow","attendees":["a@example.test","b@example.test"],
        "recurrence":{"frequency":"weekly","interval":2,"count":10,"until":null,"weekdays":[1,3],"monthdays":[],
                      "months":[],"positions":[-1],"week_start":1,"exceptions":["2026-03-16"],"additional_dates":[]},
        "reminders":[{"method":"popup","minutes":10}],"series_scope":"following"})");
}

Json with(Json value, const char *key, Json member)
{
    if (member.is_discarded())
        value.erase(key);
    else
        value[key] = std::move(member);
    return value;
}

QString failureOf(const Json &map)
{
    try {
        quillon::calendarDetails(map);
    } catch (const quillon::UserError &e) {
        return e.text();
    }
    return {};
}

} // namespace

class CalendarDetailsTest : public QObject {
    Q_OBJECT
private slots:
    void checksTheMap_data()
    {
        QTest::addColumn<Json>("map");
        QTest::addColumn<QString>("failure");
        const Json gone = Json(Json::value_t::discarded);
        const Json base = details();
        QTest::newRow("timed") << base << QString();
        QTest::newRow("without all_day") << with(base, "all_day", gone) << QString();
        QTest::newRow("all_day null") << with(base, "all_day", nullptr) << QString();
        QTest::newRow("not all day, plain dates")
            << with(with(with(base, "all_day", false), "start", "2026-03-02"), "end", "2026-03-04") << QString();
        QTest::newRow("one whole day")
            << with(with(with(base, "all_day", true), "start", "2026-03-02"), "end", "2026-03-03") << QString();
        QTest::newRow("all day, equal dates")
            << with(with(with(base, "all_day", true), "start", "2026-03-02"), "end", "2026-03-02") << kDates;
        QTest::newRow("all day with a date-time") << with(base, "all_day", true) << kDates;
        QTest::newRow("end before start") << with(base, "end", "2026-03-02T08:59:59Z") << kDates;
        QTest::newRow("zones compared") << with(base, "end", "2026-03-02T11:30:00+03:00") << kDates;
        QTest::newRow("following") << with(base, "series_scope", "following") << QString();
        QTest::newRow("series scope this") << with(base, "series_scope", "this") << kParameters;
        QTest::newRow("extra location") << with(base, "location", "Зал") << kParameters;
        QTest::newRow("no attendees") << with(base, "attendees", gone) << kParameters;
        QTest::newRow("attendees text") << with(base, "attendees", "a@example.test") << kParameters;
        QTest::newRow("recurrence list") << with(base, "recurrence", Json::array()) << kParameters;
        QTest::newRow("all_day text") << with(base, "all_day", "yes") << kParameters;
        QTest::newRow("start number") << with(base, "start", 5) << kParameters;
        QTest::newRow("not a date") << with(base, "start", "завтра") << QStringLiteral("Неверный формат даты: завтра");
        QTest::newRow("not an object") << Json::array() << kParameters;
    }
    void checksTheMap()
    {
        QFETCH(Json, map);
        QFETCH(QString, failure);
        QCOMPARE(failureOf(map), failure);
        if (failure.isEmpty())
            JSON_COMPARE(quillon::calendarDetails(map), map);
    }

    void summarisesEveryPart()
    {
        QCOMPARE(quillon::calendarSummary(details()),
                 QStringLiteral("Название: Планёрка\n"
                                "Событие со временем.\n"
                                "Начало: 2026-03-02T09:00:00.000Z\n"
                                "Окончание: 2026-03-02T10:00:00.000Z\n"
                                "Зона календаря: Europe/Moscow\n"
                                "Участники: a@example.test, b@example.test\n"
                                "Повтор: еженедельно\n"
                                "Интервал: 2; количество: 10; до: не задано\n"
                                "Дни недели: [1, 3]; числа месяца: []; месяцы: []; позиции: [-1]\n"
                                "Начало недели: 1; исключения: [2026-03-16]; дополнительные даты: []\n"
                                "Напоминания: [{method: popup, minutes: 10}]\n"
                                "Область: это и последующие события\n"
                                "Сервис может отправить приглашения указанным участникам. Доставка не гарантируется."));
    }

    void summaryFillsWhatIsMissing()
    {
        Json map = with(details(), "all_day", true);
        map["recurrence"] = Json::parse(R"({"frequency":"daily","interval":1,"weekdays":[]})");
        const QString text = quillon::calendarSummary(map);
        QVERIFY(text.contains(QStringLiteral("\nВесь день; дата окончания ниже не включается.\n")));
        QVERIFY(text.contains(QStringLiteral("\nИнтервал: 1; количество: без ограничения; до: не задано\n")));
        QVERIFY(text.contains(QStringLiteral("\nДни недели: []; числа месяца: []; месяцы: []; позиции: []\n")));
        QVERIFY(text.contains(QStringLiteral("\nНачало недели: 1; исключения: []; дополнительные даты: []\n")));
    }

    // Host replies reach the summary unchecked: nothing of the wrong kind throws.
    void summaryOfUncheckedValuesDoesNotThrow()
    {
        Json map = with(details(), "attendees", Json(Json::value_t::discarded));
        map["recurrence"] = "weekly";
        map["series_scope"] = "this";
        map.erase("reminders");
        const QString text = quillon::calendarSummary(map);
        QVERIFY(text.contains(QStringLiteral("\nУчастники: null\n")));
        QVERIFY(text.contains(QStringLiteral("\nПовтор: null\nИнтервал: null; количество: без ограничения; до: не задано\n")));
        QVERIFY(text.contains(QStringLiteral("\nДни недели: null; числа месяца: []")));
        QVERIFY(text.contains(QStringLiteral("\nНапоминания: null\nОбласть: null\n")));
        map["attendees"] = Json::parse(R"({"a":1})");
        map["recurrence"] = nullptr;
        QVERIFY(quillon::calendarSummary(map).contains(QStringLiteral("\nУчастники: {a: 1}\n")));
        QVERIFY(quillon::calendarSummary(Json::array()).startsWith(QStringLiteral("Название: null\nСобытие со временем.")));
    }
};

ZELVORA_TEST(CalendarDetailsTest)
#include "calendar_details_test.moc"
