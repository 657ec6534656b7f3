#include "await_task.h"
#include "json_compare.h"
#include "test_support.h"

#include "quillon/errors.h"
#include "quillon/service_connections/calendar_details_dialog.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <deque>
#include <ctime>

using quillon::CalendarDetailsDialog;
using quillon::Json;

namespace {

// Answers the dialog's pickers in order, as a dismissed picker when none is left.
struct Pickers {
    std::deque<std::optional<Json>> answers;
    QStringList opened;
    QDate from;
    QDate first;
    QDate last;

    CalendarDetailsDialog::Opener opener()
    {
        return [this](CalendarDetailsDialog::Builder builder) -> QCoro::Task<std::optional<Json>> {
            std::unique_ptr<QDialog> picker(builder(nullptr));
            opened << picker->objectName();
            if (auto *calendar = picker->findChild<QCalendarWidget *>()) {
                from = calendar->selectedDate();
                first = calendar->minimumDate();
                last = calendar->maximumDate();
            }
            std::optional<Json> answer;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
            co_return answer;
        };
    }
};

// A local zone for the length of a test.
struct Zone {
    QByteArray before = qgetenv("TZ");
    bool had = qEnvironmentVariableIsSet("TZ");
    explicit Zone(const char *zone)
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~Zone()
    {
        if (had)
            qputenv("TZ", before);
        else
            qunsetenv("TZ");
        tzset();
    }
};

Json allDayEvent()
{
    return Json::parse(R"({"title":"Отпуск","start":"2025-05-10","end":"2025-05-12","all_day":true,
        "timezone":"Europe/Moscow","attendees":["anna@example.test"],
        "recurrence":{"frequency":"none","interval":1,"count":null,"until":null,"weekdays":[],"monthdays":[],
                      "months":[],"positions":[],"week_start":1,"exceptions":[],"additional_dates":[]},
        "reminders":[{"method":"email","minutes":60}],"series_scope":"single"})");
}

struct Opened {
    Pickers pickers;
    std::unique_ptr<CalendarDetailsDialog> dialog;
    explicit Opened(std::optional<Json> event = std::nullopt, CalendarDetailsDialog::Now now = {})
    {
        dialog = now ? std::make_unique<CalendarDetailsDialog>(event, pickers.opener(), nullptr, now)
                     : std::make_unique<CalendarDetailsDialog>(event, pickers.opener());
        dialog->show();
    }
    template <typename T = QPushButton>
    T *find(const QString &name) const
    {
        return dialog->findChild<T *>(name);
    }
    void type(const QString &name, const QString &text) const
    {
        auto *edit = find<QLineEdit>(name);
        QVERIFY2(edit, qPrintable(name));
        edit->setText(text);
    }
    void choose(const QString &name, int index) const
    {
        auto *box = find<QComboBox>(name);
        QVERIFY2(box, qPrintable(name));
        box->setCurrentIndex(index);
    }
    void press(const QString &name) const
    {
        QPushButton *button = find(name);
        QVERIFY2(button, qPrintable(name));
        QVERIFY2(button->isEnabled(), qPrintable(name));
        button->click();
        QCoreApplication::processEvents();
    }
    QString error() const
    {
        auto *label = find<QLabel>(QStringLiteral("eventError"));
        return label ? label->text() : QString();
    }
    // "Просмотреть": the map it closed with, or none when it stayed open.
    std::optional<Json> finish() const
    {
        find(QStringLiteral("eventPreview"))->click();
        QCoreApplication::processEvents();
        if (dialog->result() != QDialog::Accepted)
            return std::nullopt;
        return Json::parse(dialog->property("resultJson").toByteArray().toStdString());
    }
};

} // namespace

class CalendarDetailsDialogTest : public QObject {
    Q_OBJECT
private slots:
    void aNewEventStartsAtThePresentMinuteForOneHour()
    {
        Zone zone("UTC");
        const QDateTime present(QDate(2026, 3, 2), QTime(9, 41, 37, 250), Qt::LocalTime);
        Opened opened(std::nullopt, [present] { return present; });
        QCOMPARE(opened.dialog->windowTitle(), QStringLiteral("Новое событие"));
        QCOMPARE(opened.find(QStringLiteral("eventStart"))->text(), QStringLiteral("2026-03-02 09:41:00.000 (UTC)"));
        QCOMPARE(opened.find(QStringLiteral("eventEnd"))->text(), QStringLiteral("2026-03-02 10:41:00.000 (UTC)"));
        QCOMPARE(opened.find<QComboBox>(QStringLiteral("eventScope"))->currentText(), QStringLiteral("Вся серия"));
        QCOMPARE(opened.find<QComboBox>(QStringLiteral("eventZone"))->currentText(), QStringLiteral("UTC"));
        QCOMPARE(opened.find<QComboBox>(QStringLiteral("eventFrequency"))->currentText(), QStringLiteral("Не повторять"));
        QVERIFY(!opened.find<QLineEdit>(QStringLiteral("eventInterval")));
        QCOMPARE(opened.find<QLabel>(QStringLiteral("eventStartLabel"))->text(),
                 QStringLiteral("Начало (время этого устройства)"));

        opened.type(QStringLiteral("eventTitle"), QStringLiteral("Планёрка"));
        opened.type(QStringLiteral("eventAttendees"), QStringLiteral("  anna@example.test , ,boss@example.test  "));
        const std::optional<Json> details = opened.finish();
        QVERIFY(details);
        QCOMPARE(QString::fromStdString(details->dump()),
                 QStringLiteral(R"({"title":"Планёрка","start":"2026-03-02T09:41:00.000Z","end":"2026-03-02T10:41:00.000Z",)"
                                R"("all_day":false,"timezone":"UTC","attendees":["anna@example.test","boss@example.test"],)"
                                R"("recurrence":{"frequency":"none","interval":1,"count":null,"until":null,"weekdays":[],)"
                                R"("monthdays":[],"months":[],"positions":[],"week_start":1,"exceptions":[],)"
                                R"("additional_dates":[]},"reminders":[],"series_scope":"series"})"));
    }

    void theDialogOnScreen()
    {
        Opened opened(allDayEvent());
        opened.choose(QStringLiteral("eventFrequency"), 3);
        opened.press(QStringLiteral("eventWeekday1"));
        opened.press(QStringLiteral("eventMonthdayLast"));
        opened.press(QStringLiteral("eventReminderAdd"));
        opened.dialog->resize(620, 1500);
        QCoreApplication::processEvents();
        const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            opened.dialog->grab().save(QDir(folder).filePath(QStringLiteral("calendar-details-dialog.png")));
        }
        QCOMPARE(opened.dialog->windowTitle(), QStringLiteral("Изменить событие"));
    }

    void anAllDayEventComesBackUnchanged()
    {
        Opened opened(allDayEvent());
        QCOMPARE(opened.find<QLabel>(QStringLiteral("eventStartLabel"))->text(), QStringLiteral("Первый день"));
        QCOMPARE(opened.find<QLabel>(QStringLiteral("eventEndLabel"))->text(), QStringLiteral("Последний день включительно"));
        QCOMPARE(opened.find(QStringLiteral("eventStart"))->text(), QStringLiteral("2025-05-10"));
        QCOMPARE(opened.find(QStringLiteral("eventEnd"))->text(), QStringLiteral("2025-05-11"));
        QCOMPARE(opened.find<QComboBox>(QStringLiteral("eventScope"))->currentText(), QStringLiteral("Это событие"));
        const std::optional<Json> details = opened.finish();
        QVERIFY(details);
        JSON_COMPARE(*details, allDayEvent());
    }

    void finishingChecksWhatTheOwnerTyped_data()
    {
        QTest::addColumn<int>("frequency");
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QStringList>("reminders");
        QTest::addColumn<QString>("error");
        const QString countRule = QStringLiteral("Количество повторов: целое число от 1 до 500");
        const QString reminderRule = QStringLiteral("Для напоминания укажите целое число минут от 0 до 40320");
        QTest::newRow("count 500") << 1 << "1" << " 500 " << QStringList() << QString();
        QTest::newRow("count 501") << 1 << "1" << "501" << QStringList() << countRule;
        QTest::newRow("count 0") << 1 << "1" << "0" << QStringList() << countRule;
        QTest::newRow("count text") << 1 << "1" << "пять" << QStringList() << countRule;
        QTest::newRow("interval 0") << 2 << "0" << "" << QStringList()
                                    << QStringLiteral("Интервал повторения: целое число от 1 до 99");
        QTest::newRow("interval 100") << 2 << "100" << "" << QStringList()
                                      << QStringLiteral("Интервал повторения: целое число от 1 до 99");
        QTest::newRow("no repetition ignores the interval") << 0 << "abc" << "" << QStringList() << QString();
        QTest::newRow("reminder 0") << 0 << "1" << "" << QStringList{"0"} << QString();
        QTest::newRow("reminder 40320") << 0 << "1" << "" << QStringList{"40320"} << QString();
        QTest::newRow("reminder 40321") << 0 << "1" << "" << QStringList{"40321"} << reminderRule;
        QTest::newRow("reminder 10a") << 0 << "1" << "" << QStringList{"10", "10a"} << reminderRule;
    }
    void finishingChecksWhatTheOwnerTyped()
    {
        QFETCH(int, frequency);
        QFETCH(QString, interval);
        QFETCH(QString, count);
        QFETCH(QStringList, reminders);
        QFETCH(QString, error);
        Opened opened;
        opened.type(QStringLiteral("eventTitle"), QStringLiteral("Планёрка"));
        // The fields of a repetition exist only once it repeats.
        opened.choose(QStringLiteral("eventFrequency"), 1);
        opened.type(QStringLiteral("eventInterval"), interval);
        opened.type(QStringLiteral("eventCount"), count);
        opened.choose(QStringLiteral("eventFrequency"), frequency);
        for (int index = 0; index < reminders.size(); ++index) {
            opened.press(QStringLiteral("eventReminderAdd"));
            opened.type(QStringLiteral("eventReminderMinutes%1").arg(index), reminders[index]);
        }
        const std::optional<Json> details = opened.finish();
        if (!error.isEmpty()) {
            QVERIFY(!details);
            QCOMPARE(opened.error(), error);
            QVERIFY(opened.dialog->isVisible());
            QCOMPARE(opened.find<QLineEdit>(QStringLiteral("eventTitle"))->text(), QStringLiteral("Планёрка"));
            return;
        }
        QVERIFY2(details, qPrintable(opened.error()));
        const Json &recurrence = (*details)["recurrence"];
        JSON_COMPARE(recurrence["interval"], frequency ? Json(interval.toInt()) : Json(1));
        JSON_COMPARE(recurrence["count"], count.trimmed().isEmpty() || !frequency ? Json() : Json(count.trimmed().toInt()));
        QCOMPARE(int((*details)["reminders"].size()), reminders.size());
    }

    void aCountAndAnEndDateAreOneOfTwo()
    {
        Opened opened;
        opened.type(QStringLiteral("eventTitle"), QStringLiteral("Планёрка"));
        opened.choose(QStringLiteral("eventFrequency"), 2);
        opened.type(QStringLiteral("eventCount"), QStringLiteral("3"));
        opened.pickers.answers = {Json("2026-12-31")};
        opened.press(QStringLiteral("eventUntil"));
        QTRY_COMPARE(opened.find(QStringLiteral("eventUntil"))->text(), QStringLiteral("2026-12-31"));
        QCOMPARE(opened.pickers.from, opened.dialog->start().date());
        QVERIFY(!opened.finish());
        QCOMPARE(opened.error(), QStringLiteral("Укажите количество повторов или конечную дату — одно из двух"));
        opened.press(QStringLiteral("eventUntilClear"));
        QCOMPARE(opened.find(QStringLiteral("eventUntil"))->text(), QStringLiteral("Без конечной даты"));
        const std::optional<Json> details = opened.finish();
        QVERIFY(details);
        JSON_COMPARE((*details)["recurrence"]["count"], 3);
        JSON_COMPARE((*details)["recurrence"]["until"], Json());
    }

    void theFifthReminderDisablesAddingOne()
    {
        Opened opened;
        for (int added = 0; added < CalendarDetailsDialog::kMaxReminders; ++added)
            opened.press(QStringLiteral("eventReminderAdd"));
        QVERIFY(!opened.find(QStringLiteral("eventReminderAdd"))->isEnabled());
        QCOMPARE(opened.find<QLineEdit>(QStringLiteral("eventReminderMinutes4"))->text(), QStringLiteral("10"));
        opened.press(QStringLiteral("eventReminderRemove2"));
        QVERIFY(opened.find(QStringLiteral("eventReminderAdd"))->isEnabled());
        QVERIFY(!opened.find<QLineEdit>(QStringLiteral("eventReminderMinutes4")));
    }

    void aChangedFrequencyClearsWhatItNoLongerUses()
    {
        Opened opened;
        opened.type(QStringLiteral("eventTitle"), QStringLiteral("Отчёт"));
        opened.choose(QStringLiteral("eventFrequency"), 3);
        opened.press(QStringLiteral("eventWeekday5"));
        opened.press(QStringLiteral("eventMonthdayLast"));
        opened.press(QStringLiteral("eventMonthday15"));
        opened.press(QStringLiteral("eventPositionLast"));
        QCOMPARE(opened.find(QStringLiteral("eventPosition2"))->text(), QStringLiteral("2-й"));
        QVERIFY(!opened.find(QStringLiteral("eventMonth1")));
        std::optional<Json> details = opened.finish();
        QVERIFY(details);
        JSON_COMPARE((*details)["recurrence"]["monthdays"], Json::parse("[-1,15]"));
        JSON_COMPARE((*details)["recurrence"]["positions"], Json::parse("[-1]"));
        opened.dialog->setResult(QDialog::Rejected);
        opened.dialog->show();

        opened.choose(QStringLiteral("eventFrequency"), 2);
        QVERIFY(!opened.find(QStringLiteral("eventMonthday15")));
        opened.choose(QStringLiteral("eventFrequency"), 3);
        QVERIFY(!opened.find(QStringLiteral("eventMonthday15"))->isChecked());
        details = opened.finish();
        QVERIFY(details);
        JSON_COMPARE((*details)["recurrence"]["weekdays"], Json::parse("[5]"));
        JSON_COMPARE((*details)["recurrence"]["monthdays"], Json::array());
        JSON_COMPARE((*details)["recurrence"]["positions"], Json::array());
    }

    void datesToSkipAndToAddArePicked()
    {
        Opened opened;
        opened.type(QStringLiteral("eventTitle"), QStringLiteral("Отчёт"));
        opened.choose(QStringLiteral("eventFrequency"), 1);
        opened.pickers.answers = {Json("2026-05-09"), Json("2026-05-01"), std::nullopt};
        opened.press(QStringLiteral("eventSkippedAdd"));
        QTRY_VERIFY(opened.find(QStringLiteral("eventSkipped0")));
        opened.press(QStringLiteral("eventSkippedAdd"));
        QTRY_VERIFY(opened.find(QStringLiteral("eventSkipped1")));
        opened.press(QStringLiteral("eventAddedAdd"));
        QCoreApplication::processEvents();
        QVERIFY(!opened.find(QStringLiteral("eventAdded0")));
        std::optional<Json> details = opened.finish();
        QVERIFY(details);
        JSON_COMPARE((*details)["recurrence"]["exceptions"], Json::parse(R"(["2026-05-01","2026-05-09"])"));
        QCOMPARE(opened.pickers.opened, QStringList(3, QStringLiteral("datePicker")));
        QCOMPARE(opened.pickers.first, QDate(1900, 1, 1));
        QCOMPARE(opened.pickers.last, QDate(2200, 12, 31));
    }

    void aLocalTimeThatTheClockChangeSkipsKeepsTheOldValue()
    {
        Zone zone("Europe/Berlin");
        const QDateTime present(QDate(2025, 3, 29), QTime(10, 0), Qt::LocalTime);
        Opened opened(std::nullopt, [present] { return present; });
        const QString before = opened.find(QStringLiteral("eventStart"))->text();
        QCOMPARE(before, QStringLiteral("2025-03-29 10:00:00.000 (CET)"));
        opened.pickers.answers = {Json("2025-03-30"), Json("02:30")};
        opened.press(QStringLiteral("eventStart"));
        QTRY_COMPARE(opened.error(), QStringLiteral("Это местное время не существует из-за перевода часов"));
        QCOMPARE(opened.find(QStringLiteral("eventStart"))->text(), before);
        QCOMPARE(opened.pickers.opened, (QStringList{QStringLiteral("datePicker"), QStringLiteral("timePicker")}));

        opened.pickers.answers = {Json("2025-03-30"), Json("03:30")};
        opened.press(QStringLiteral("eventStart"));
        QTRY_COMPARE(opened.find(QStringLiteral("eventStart"))->text(), QStringLiteral("2025-03-30 03:30:00.000 (CEST)"));
        opened.type(QStringLiteral("eventTitle"), QStringLiteral("Перевод часов"));
        opened.pickers.answers = {Json("2025-03-30"), Json("05:00")};
        opened.press(QStringLiteral("eventEnd"));
        QTRY_COMPARE(opened.find(QStringLiteral("eventEnd"))->text(), QStringLiteral("2025-03-30 05:00:00.000 (CEST)"));
        const std::optional<Json> details = opened.finish();
        QVERIFY(details);
        JSON_COMPARE((*details)["start"], "2025-03-30T01:30:00.000Z");
        JSON_COMPARE((*details)["end"], "2025-03-30T03:00:00.000Z");
    }

    void aCancelledPickerChangesNothing()
    {
        Opened opened;
        const QString before = opened.find(QStringLiteral("eventStart"))->text();
        opened.pickers.answers = {Json("2030-01-01"), std::nullopt};
        opened.press(QStringLiteral("eventStart"));
        QTRY_COMPARE(opened.pickers.opened.size(), 2);
        QCOMPARE(opened.find(QStringLiteral("eventStart"))->text(), before);
        QCOMPARE(opened.error(), QString());
    }

    void turningAllDayOnTakesMidnightOfBothDates()
    {
        Zone zone("UTC");
        const QDateTime present(QDate(2026, 3, 2), QTime(23, 30), Qt::LocalTime);
        Opened opened(std::nullopt, [present] { return present; });
        opened.type(QStringLiteral("eventTitle"), QStringLiteral("Конференция"));
        opened.find<QCheckBox>(QStringLiteral("eventAllDay"))->setChecked(true);
        QCoreApplication::processEvents();
        QCOMPARE(opened.find(QStringLiteral("eventStart"))->text(), QStringLiteral("2026-03-02"));
        QCOMPARE(opened.find(QStringLiteral("eventEnd"))->text(), QStringLiteral("2026-03-03"));
        const std::optional<Json> details = opened.finish();
        QVERIFY(details);
        JSON_COMPARE((*details)["start"], "2026-03-02");
        JSON_COMPARE((*details)["end"], "2026-03-04");
        JSON_COMPARE((*details)["all_day"], true);
    }

    void anEndBeforeTheStartOrNoTitleKeepsTheDialogOpen()
    {
        Opened opened;
        opened.type(QStringLiteral("eventTitle"), QStringLiteral("Встреча"));
        const QDate day = opened.dialog->start().date();
        opened.pickers.answers = {Json(day.addDays(-1).toString(Qt::ISODate).toStdString()), Json("08:00")};
        opened.press(QStringLiteral("eventEnd"));
        QTRY_VERIFY(opened.dialog->end() < opened.dialog->start());
        QVERIFY(!opened.finish());
        QCOMPARE(opened.error(), QStringLiteral("Проверьте даты: окончание должно быть позже начала"));

        Opened untitled;
        untitled.type(QStringLiteral("eventTitle"), QStringLiteral("   "));
        QVERIFY(!untitled.finish());
        QCOMPARE(untitled.error(), QStringLiteral("Введите название"));
    }
};

ZELVORA_TEST(CalendarDetailsDialogTest)
#include "calendar_dialog_test.moc"
