#include "service_connections/calendar_details_dialog.h"

#include "async.h"
#include "errors.h"
#include "page_dialogs.h"
#include "service_connections/api.h"
#include "service_connections/calendar_details.h"
#include "strict_json.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "design.h"

namespace quillon {

namespace {

const QString kGap = QStringLiteral("Это местное время не существует из-за перевода часов");
const QString kParameters = QStringLiteral("Проверьте параметры события");
const QDate kFirstDay(1900, 1, 1);
const QDate kLastDay(2200, 12, 31);

const char *const kZones[] = {"UTC",          "Europe/Moscow",   "Asia/Yekaterinburg", "Asia/Novosibirsk",
                              "Asia/Irkutsk", "Asia/Vladivostok", "Europe/London",      "Europe/Berlin",
                              "America/New_York", "America/Los_Angeles"};
const std::pair<const char *, const char *> kFrequencies[] = {{"none", "Не повторять"},
                                                              {"daily", "По дням"},
                                                              {"weekly", "По неделям"},
                                                              {"monthly", "По месяцам"},
                                                              {"yearly", "По годам"}};
const char *const kDays[] = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};
const char *const kMonths[] = {"Янв", "Фев", "Мар", "Апр", "Май", "Июн", "Июл", "Авг", "Сен", "Окт", "Ноя", "Дек"};
const std::pair<const char *, const char *> kScopes[] = {
    {"single", "Это событие"}, {"series", "Вся серия"}, {"following", "Это и последующие"}};

[[noreturn]] void refuse(const QString &text) { throw FormatError(QStringLiteral("calendar dialog"), text); }

QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::optional<int> integerOf(const Json *value)
{
    if (!value || !value->is_number_integer())
        return std::nullopt;
    const qint64 number = value->get<qint64>();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

std::set<int> integersOf(const Json *value)
{
    std::set<int> found;
    if (value && value->is_array()) {
        for (const Json &entry : *value) {
            if (const std::optional<int> number = integerOf(&entry))
                found.insert(*number);
        }
    }
    return found;
}

std::set<QString> datesOf(const Json *value)
{
    std::set<QString> found;
    if (value && value->is_array()) {
        for (const Json &entry : *value) {
            if (entry.is_string())
                found.insert(text(entry));
        }
    }
    return found;
}

// A stored start or end as this device's local time; the fallback when the
// text is no date at all.
QDateTime localOf(const Json *value, const QDateTime &fallback)
{
    if (!value || !value->is_string())
        return fallback;
    const QString written = text(*value);
    static const TextPattern plainDate(QStringLiteral("\\d{4}-\\d{2}-\\d{2}"));
    if (plainDate.matches(written)) {
        const QDate date = QDate::fromString(written, Qt::ISODate);
        return date.isValid() ? QDateTime(date, QTime(0, 0), Qt::LocalTime) : fallback;
    }
    if (const std::optional<qint64> micros = parseZonedDateTime(written))
        return QDateTime::fromMSecsSinceEpoch(*micros / 1000, Qt::LocalTime);
    const QDateTime local = QDateTime::fromString(written, Qt::ISODateWithMs);
    return local.isValid() ? local.toLocalTime() : fallback;
}

// A whole number, blanks around it allowed.
std::optional<int> parsedInteger(const QString &written)
{
    bool ok = false;
    const int number = written.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(number) : std::nullopt;
}

Json ascending(const std::set<int> &values)
{
    Json list = Json::array();
    for (int value : values)
        list.push_back(value);
    return list;
}

Json ascending(const std::set<QString> &values)
{
    Json list = Json::array();
    for (const QString &value : values)
        list.push_back(value.toStdString());
    return list;
}

QString utcText(const QDateTime &moment)
{
    return moment.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
}

// A picker's closing row: "Отмена" and "Выбрать", which is given back.
QPushButton *pickButton(QDialog *dialog)
{
    QHBoxLayout *row = cancelRow(dialog);
    auto *pick = new QPushButton(QStringLiteral("Выбрать"), dialog);
    pick->setObjectName(QStringLiteral("dialogConfirm"));
    row->addWidget(pick);
    return pick;
}

QDialog *datePicker(QWidget *parent, QDate from)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("datePicker"));
    dialog->setWindowTitle(QStringLiteral("Выберите дату"));
    auto *column = new QVBoxLayout(dialog);
    auto *calendar = new QCalendarWidget(dialog);
    calendar->setObjectName(QStringLiteral("datePickerCalendar"));
    calendar->setDateRange(kFirstDay, kLastDay);
    calendar->setSelectedDate(from.isValid() ? std::clamp(from, kFirstDay, kLastDay) : QDate::currentDate());
    calendar->setFirstDayOfWeek(Qt::Monday);
    column->addWidget(calendar);
    const auto chosen = [dialog, calendar] {
        dialog->setProperty("result", calendar->selectedDate().toString(Qt::ISODate));
        dialog->accept();
    };
    QObject::connect(calendar, &QCalendarWidget::activated, dialog, chosen);
    QObject::connect(pickButton(dialog), &QPushButton::clicked, dialog, chosen);
    return dialog;
}

QDialog *timePicker(QWidget *parent, QTime from)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("timePicker"));
    dialog->setWindowTitle(QStringLiteral("Выберите время"));
    auto *column = new QVBoxLayout(dialog);
    auto *edit = new QTimeEdit(QTime(from.hour(), from.minute()), dialog);
    edit->setObjectName(QStringLiteral("timePickerTime"));
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    column->addWidget(edit);
    QObject::connect(pickButton(dialog), &QPushButton::clicked, dialog, [dialog, edit] {
        dialog->setProperty("result", edit->time().toString(QStringLiteral("HH:mm")));
        dialog->accept();
    });
    return dialog;
}

// A picker's failure (a page that closed or changed account) changes nothing here.
void detached(QCoro::Task<> task)
{
    runDetached([](QCoro::Task<> inner) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) {
        }
    }(std::move(task)));
}

QLabel *caption(const QString &written, QWidget *parent)
{
    auto *label = new QLabel(written, parent);
    label->setWordWrap(true);
    return label;
}

QPushButton *chip(const QString &label, const QString &name, bool on, QWidget *parent)
{
    auto *button = new QPushButton(label, parent);
    button->setObjectName(name);
    button->setCheckable(true);
    button->setChecked(on);
    button->setProperty("skin", QStringLiteral("chip"));
    return button;
}

} // namespace

CalendarDetailsDialog::CalendarDetailsDialog(std::optional<Json> event, Opener opener, QWidget *parent, Now now)
    : QDialog(parent), _opener(std::move(opener)), _new(!event.has_value())
{
    setObjectName(QStringLiteral("calendarDetailsDialog"));
    setWindowTitle(_new ? QStringLiteral("Новое событие") : QStringLiteral("Изменить событие"));
    QDateTime present = now().toLocalTime();
    present.setTime(QTime(present.time().hour(), present.time().minute()));
    _start = present;
    _end = present.addSecs(3600);
    if (event) {
        const Json &map = *event;
        const Json *title = member(map, "title");
        _title = title ? text(*title) : QString();
        const Json *allDay = member(map, "all_day");
        _allDay = allDay && allDay->is_boolean() && allDay->get<bool>();
        _start = localOf(member(map, "start"), _start);
        _end = localOf(member(map, "end"), _end);
        if (_allDay)
            _end = QDateTime(_end.date().addDays(-1), QTime(0, 0), Qt::LocalTime);
        if (const Json *zone = member(map, "timezone"); zone && zone->is_string())
            _zone = text(*zone);
        QStringList attendees;
        if (const Json *list = member(map, "attendees"); list && list->is_array()) {
            for (const Json &address : *list)
                attendees << text(address);
        }
        _attendees = attendees.join(QStringLiteral(", "));
        const Json recurrence = member(map, "recurrence") ? *member(map, "recurrence") : Json::object();
        if (const Json *frequency = member(recurrence, "frequency"); frequency && frequency->is_string())
            _frequency = text(*frequency);
        if (const std::optional<int> interval = integerOf(member(recurrence, "interval")))
            _interval = QString::number(*interval);
        if (const std::optional<int> count = integerOf(member(recurrence, "count")))
            _count = QString::number(*count);
        if (const Json *until = member(recurrence, "until"); until && until->is_string())
            _until = text(*until);
        if (const std::optional<int> weekStart = integerOf(member(recurrence, "week_start"));
            weekStart && *weekStart >= 1 && *weekStart <= 7)
            _weekStart = *weekStart;
        _weekdays = integersOf(member(recurrence, "weekdays"));
        _monthdays = integersOf(member(recurrence, "monthdays"));
        _months = integersOf(member(recurrence, "months"));
        _positions = integersOf(member(recurrence, "positions"));
        _skipped = datesOf(member(recurrence, "exceptions"));
        _added = datesOf(member(recurrence, "additional_dates"));
        if (const Json *reminders = member(map, "reminders"); reminders && reminders->is_array()) {
            for (const Json &reminder : *reminders) {
                Reminder copy;
                const Json *method = member(reminder, "method");
                copy.method = method && method->is_string() ? text(*method) : QStringLiteral("popup");
                copy.minutes = integerOf(member(reminder, "minutes"));
                copy.text = copy.minutes ? QString::number(*copy.minutes) : QString();
                _reminders.push_back(copy);
            }
        }
        _scope = QStringLiteral("single");
    }

    auto *layout = new QVBoxLayout(this);
    auto *heading = new QLabel(windowTitle(), this);
    heading->setObjectName(QStringLiteral("eventHeading"));
    QFont big = heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.2);
    heading->setFont(big);
    layout->addWidget(heading);
    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(_scroll, 1);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Отмена"), this);
    cancel->setObjectName(QStringLiteral("dialogCancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(cancel);
    auto *preview = new QPushButton(QStringLiteral("Просмотреть"), this);
    preview->setObjectName(QStringLiteral("eventPreview"));
    preview->setProperty("skin", QStringLiteral("filled"));
    connect(preview, &QPushButton::clicked, this, &CalendarDetailsDialog::finish);
    actions->addWidget(preview);
    layout->addLayout(actions);
    resize(600, 760);
    rebuild();
}

std::optional<QDateTime> CalendarDetailsDialog::localMoment(const QDate &date, int hour, int minute)
{
    const QDateTime moment(date, QTime(hour, minute), Qt::LocalTime);
    if (!moment.isValid() || moment.time().hour() != hour || moment.time().minute() != minute)
        return std::nullopt;
    return moment;
}

QString CalendarDetailsDialog::momentText(const QDateTime &moment)
{
    return moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral(" (")
           + moment.timeZoneAbbreviation() + u')';
}

void CalendarDetailsDialog::setAllDay(bool on)
{
    _allDay = on;
    if (on) {
        _start = QDateTime(_start.date(), QTime(0, 0), Qt::LocalTime);
        _end = QDateTime(_end.date(), QTime(0, 0), Qt::LocalTime);
    }
    rebuild();
}

void CalendarDetailsDialog::setFrequency(const QString &frequency)
{
    _frequency = frequency;
    const bool monthly = frequency == QLatin1String("monthly") || frequency == QLatin1String("yearly");
    if (!monthly) {
        _monthdays.clear();
        _positions.clear();
    }
    if (frequency != QLatin1String("yearly"))
        _months.clear();
    rebuild();
}

QCoro::Task<std::optional<QDate>> CalendarDetailsDialog::pickDate(QDate from)
{
    const Builder builder = [from](QWidget *parent) { return datePicker(parent, from); };
    const Opener opener = _opener;
    const std::optional<Json> picked = co_await opener(builder);
    if (!picked || !picked->is_string())
        co_return std::nullopt;
    const QDate date = QDate::fromString(text(*picked), Qt::ISODate);
    if (!date.isValid())
        co_return std::nullopt;
    co_return date;
}

QCoro::Task<> CalendarDetailsDialog::pickMoment(bool start)
{
    QPointer<CalendarDetailsDialog> self(this);
    const QDateTime current = start ? _start : _end;
    const std::optional<QDate> date = co_await pickDate(current.date());
    if (!self || !self->isVisible() || !date)
        co_return;
    QDateTime chosen;
    if (self->_allDay) {
        chosen = QDateTime(*date, QTime(0, 0), Qt::LocalTime);
    } else {
        const QTime from = current.time();
        const Builder builder = [from](QWidget *parent) { return timePicker(parent, from); };
        const Opener opener = self->_opener;
        const std::optional<Json> picked = co_await opener(builder);
        if (!self || !self->isVisible() || !picked || !picked->is_string())
            co_return;
        const QTime time = QTime::fromString(text(*picked), QStringLiteral("HH:mm"));
        if (!time.isValid())
            co_return;
        const std::optional<QDateTime> moment = localMoment(*date, time.hour(), time.minute());
        if (!moment) {
            self->_error = kGap;
            self->rebuild();
            co_return;
        }
        chosen = *moment;
    }
    (start ? self->_start : self->_end) = chosen;
    self->rebuild();
}

QCoro::Task<> CalendarDetailsDialog::pickUntil()
{
    QPointer<CalendarDetailsDialog> self(this);
    const std::optional<QDate> date = co_await pickDate(_start.date());
    if (!self || !self->isVisible() || !date)
        co_return;
    self->_until = date->toString(Qt::ISODate);
    self->rebuild();
}

QCoro::Task<> CalendarDetailsDialog::addDate(bool skipped)
{
    QPointer<CalendarDetailsDialog> self(this);
    const std::optional<QDate> date = co_await pickDate(_start.date());
    if (!self || !self->isVisible() || !date)
        co_return;
    (skipped ? self->_skipped : self->_added).insert(date->toString(Qt::ISODate));
    self->rebuild();
}

Json CalendarDetailsDialog::details() const
{
    const std::optional<int> parsedInterval = parsedInteger(_interval);
    const int interval = parsedInterval.value_or(0);
    const bool blankCount = _count.trimmed().isEmpty();
    const std::optional<int> parsedCount = blankCount ? std::nullopt : parsedInteger(_count);
    const bool hasCount = parsedCount.has_value();
    const int count = parsedCount.value_or(0);
    const bool repeating = _frequency != QLatin1String("none");
    if (repeating) {
        if (!parsedInterval || interval < 1 || interval > 99)
            refuse(QStringLiteral("Интервал повторения: целое число от 1 до 99"));
        if (!blankCount && (!hasCount || count < 1 || count > 500))
            refuse(QStringLiteral("Количество повторов: целое число от 1 до 500"));
        if (hasCount && _until)
            refuse(QStringLiteral("Укажите количество повторов или конечную дату — одно из двух"));
    }
    Json reminders = Json::array();
    for (const Reminder &reminder : _reminders) {
        if (!reminder.minutes || *reminder.minutes < 0 || *reminder.minutes > 40320)
            refuse(QStringLiteral("Для напоминания укажите целое число минут от 0 до 40320"));
        Json entry = Json::object();
        entry["method"] = reminder.method.toStdString();
        entry["minutes"] = *reminder.minutes;
        reminders.push_back(entry);
    }
    const QString start = _allDay ? _start.date().toString(Qt::ISODate) : utcText(_start);
    const QString end = _allDay ? _end.date().addDays(1).toString(Qt::ISODate) : utcText(_end);

    Json recurrence = Json::object();
    recurrence["frequency"] = _frequency.toStdString();
    recurrence["interval"] = repeating ? interval : 1;
    recurrence["count"] = nullptr;
    if (repeating && hasCount)
        recurrence["count"] = count;
    recurrence["until"] = repeating && _until ? Json(_until->toStdString()) : Json();
    recurrence["weekdays"] = repeating ? ascending(_weekdays) : Json::array();
    recurrence["monthdays"] = repeating ? ascending(_monthdays) : Json::array();
    recurrence["months"] = repeating ? ascending(_months) : Json::array();
    recurrence["positions"] = repeating ? ascending(_positions) : Json::array();
    recurrence["week_start"] = repeating ? _weekStart : 1;
    recurrence["exceptions"] = repeating ? ascending(_skipped) : Json::array();
    recurrence["additional_dates"] = repeating ? ascending(_added) : Json::array();

    Json attendees = Json::array();
    for (const QString &piece : _attendees.split(u',')) {
        const QString address = piece.trimmed();
        if (!address.isEmpty())
            attendees.push_back(address.toStdString());
    }
    Json map = Json::object();
    map["title"] = _title.toStdString();
    map["start"] = start.toStdString();
    map["end"] = end.toStdString();
    map["all_day"] = _allDay;
    map["timezone"] = _zone.toStdString();
    map["attendees"] = std::move(attendees);
    map["recurrence"] = std::move(recurrence);
    map["reminders"] = std::move(reminders);
    map["series_scope"] = _scope.toStdString();
    Json checked = calendarDetails(map);
    if (_title.trimmed().isEmpty())
        refuse(QStringLiteral("Введите название"));
    return checked;
}

void CalendarDetailsDialog::finish()
{
    try {
        const Json checked = details();
        setProperty("resultJson", QByteArray::fromStdString(checked.dump()));
        accept();
        return;
    } catch (const UserError &failure) {
        _error = failure.text().isEmpty() ? kParameters : failure.text();
    } catch (...) {
        _error = kParameters;
    }
    rebuild();
}

void CalendarDetailsDialog::rebuild()
{
    if (QWidget *old = _scroll->takeWidget()) {
        // The control whose signal got here may belong to the old content.
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setSpacing(8);
    addEventRows(content, column);
    if (_frequency != QLatin1String("none"))
        addRepeatRows(content, column);
    addReminderRows(content, column);
    addClosingRows(content, column);
    column->addStretch(1);
    _scroll->setWidget(content);
}

QLineEdit *CalendarDetailsDialog::addField(QWidget *content, QVBoxLayout *column, const QString &label,
                                           const QString &name, QString CalendarDetailsDialog::*target)
{
    column->addWidget(caption(label, content));
    auto *edit = new QLineEdit(this->*target, content);
    edit->setObjectName(name);
    connect(edit, &QLineEdit::textChanged, this, [this, target](const QString &typed) { this->*target = typed; });
    column->addWidget(edit);
    return edit;
}

void CalendarDetailsDialog::addEventRows(QWidget *content, QVBoxLayout *column)
{
    addField(content, column, QStringLiteral("Название"), QStringLiteral("eventTitle"), &CalendarDetailsDialog::_title);

    auto *allDay = new QCheckBox(QStringLiteral("Весь день"), content);
    allDay->setObjectName(QStringLiteral("eventAllDay"));
    allDay->setChecked(_allDay);
    connect(allDay, &QCheckBox::toggled, this, &CalendarDetailsDialog::setAllDay);
    column->addWidget(allDay);
    addMomentRow(content, column, true);
    addMomentRow(content, column, false);

    column->addWidget(caption(QStringLiteral("Часовой пояс календаря"), content));
    auto *zone = new QComboBox(content);
    zone->setObjectName(QStringLiteral("eventZone"));
    for (const char *name : kZones)
        zone->addItem(QString::fromLatin1(name));
    if (zone->findText(_zone) < 0)
        zone->addItem(_zone);
    zone->setCurrentIndex(zone->findText(_zone));
    connect(zone, &QComboBox::currentTextChanged, this, [this](const QString &chosen) { _zone = chosen; });
    column->addWidget(zone);

    QLineEdit *attendees = addField(content, column, QStringLiteral("Участники — адреса через запятую"),
                                    QStringLiteral("eventAttendees"), &CalendarDetailsDialog::_attendees);
    attendees->setInputMethodHints(Qt::ImhEmailCharactersOnly);

    column->addWidget(caption(QStringLiteral("Повторять"), content));
    auto *frequency = new QComboBox(content);
    frequency->setObjectName(QStringLiteral("eventFrequency"));
    for (const auto &[value, label] : kFrequencies)
        frequency->addItem(QString::fromUtf8(label), QString::fromLatin1(value));
    if (frequency->findData(_frequency) < 0)
        frequency->addItem(_frequency, _frequency);
    frequency->setCurrentIndex(frequency->findData(_frequency));
    connect(frequency, &QComboBox::currentIndexChanged, this,
            [this, frequency](int index) { setFrequency(frequency->itemData(index).toString()); });
    column->addWidget(frequency);
}

void CalendarDetailsDialog::addMomentRow(QWidget *content, QVBoxLayout *column, bool start)
{
    const QDateTime &moment = start ? _start : _end;
    auto *label = caption(start ? (_allDay ? QStringLiteral("Первый день") : QStringLiteral("Начало (время этого устройства)"))
                                : (_allDay ? QStringLiteral("Последний день включительно")
                                           : QStringLiteral("Окончание (время этого устройства)")),
                          content);
    label->setObjectName(start ? QStringLiteral("eventStartLabel") : QStringLiteral("eventEndLabel"));
    column->addWidget(label);
    auto *value = new QPushButton(_allDay ? moment.date().toString(Qt::ISODate) : momentText(moment), content);
    value->setObjectName(start ? QStringLiteral("eventStart") : QStringLiteral("eventEnd"));
    value->setFlat(true);
    connect(value, &QPushButton::clicked, this, [this, start] { detached(pickMoment(start)); });
    column->addWidget(value, 0, Qt::AlignLeft);
}

void CalendarDetailsDialog::addRepeatRows(QWidget *content, QVBoxLayout *column)
{
    QLineEdit *interval = addField(content, column, QStringLiteral("Интервал повторения"),
                                   QStringLiteral("eventInterval"), &CalendarDetailsDialog::_interval);
    interval->setInputMethodHints(Qt::ImhDigitsOnly);
    QLineEdit *count = addField(content, column, QStringLiteral("Количество повторов (или оставьте пустым)"),
                                QStringLiteral("eventCount"), &CalendarDetailsDialog::_count);
    count->setInputMethodHints(Qt::ImhDigitsOnly);
    addUntilRow(content, column);

    std::vector<std::pair<int, QString>> days;
    for (int day = 1; day <= 7; ++day)
        days.emplace_back(day, QString::fromUtf8(kDays[day - 1]));
    addChips(content, column, QStringLiteral("Дни недели"), _weekdays, days, QStringLiteral("eventWeekday"));
    if (_frequency == QLatin1String("monthly") || _frequency == QLatin1String("yearly")) {
        std::vector<std::pair<int, QString>> monthdays{{-1, QStringLiteral("Последний")}};
        for (int day = 1; day <= 31; ++day)
            monthdays.emplace_back(day, QString::number(day));
        addChips(content, column, QStringLiteral("Числа месяца"), _monthdays, monthdays, QStringLiteral("eventMonthday"));
        std::vector<std::pair<int, QString>> positions{{-1, QStringLiteral("Последний")}};
        for (int position = 1; position <= 5; ++position)
            positions.emplace_back(position, QString::number(position) + QStringLiteral("-й"));
        addChips(content, column, QStringLiteral("Какие из выбранных дней за период"), _positions, positions,
                 QStringLiteral("eventPosition"));
        column->addWidget(caption(QStringLiteral("Например: Пн–Пт + «Последний» — последний рабочий день месяца."), content));
    }
    if (_frequency == QLatin1String("yearly")) {
        std::vector<std::pair<int, QString>> months;
        for (int month = 1; month <= 12; ++month)
            months.emplace_back(month, QString::fromUtf8(kMonths[month - 1]));
        addChips(content, column, QStringLiteral("Месяцы"), _months, months, QStringLiteral("eventMonth"));
    }
    column->addWidget(caption(QStringLiteral("Неделя начинается"), content));
    auto *weekStart = new QComboBox(content);
    weekStart->setObjectName(QStringLiteral("eventWeekStart"));
    for (int day = 1; day <= 7; ++day)
        weekStart->addItem(QString::fromUtf8(kDays[day - 1]), day);
    weekStart->setCurrentIndex(_weekStart - 1);
    connect(weekStart, &QComboBox::currentIndexChanged, this, [this](int index) { _weekStart = index + 1; });
    column->addWidget(weekStart);
    addDateSet(content, column, QStringLiteral("Пропустить даты"), _skipped, QStringLiteral("eventSkipped"), true);
    addDateSet(content, column, QStringLiteral("Дополнительные даты"), _added, QStringLiteral("eventAdded"), false);
}

void CalendarDetailsDialog::addUntilRow(QWidget *content, QVBoxLayout *column)
{
    column->addWidget(caption(QStringLiteral("До даты (вместо количества)"), content));
    auto *untilRow = new QHBoxLayout;
    auto *until = new QPushButton(_until ? *_until : QStringLiteral("Без конечной даты"), content);
    until->setObjectName(QStringLiteral("eventUntil"));
    until->setFlat(true);
    connect(until, &QPushButton::clicked, this, [this] { detached(pickUntil()); });
    untilRow->addWidget(until);
    if (_until) {
        auto *clear = new QPushButton(QStringLiteral("✕"), content);
        clear->setObjectName(QStringLiteral("eventUntilClear"));
        clear->setToolTip(QStringLiteral("Убрать конечную дату"));
        connect(clear, &QPushButton::clicked, this, [this] {
            _until.reset();
            rebuild();
        });
        untilRow->addWidget(clear);
    }
    untilRow->addStretch(1);
    column->addLayout(untilRow);
}

void CalendarDetailsDialog::addChips(QWidget *content, QVBoxLayout *column, const QString &label, std::set<int> &set,
                                     const std::vector<std::pair<int, QString>> &values, const QString &prefix)
{
    column->addWidget(caption(label, content));
    auto *row = new QWidget(content);
    new FlowLayout(row);
    for (const auto &[value, shown] : values) {
        const QString name = prefix + (value == -1 ? QStringLiteral("Last") : QString::number(value));
        QPushButton *button = chip(shown, name, set.count(value) > 0, row);
        std::set<int> *target = &set;
        connect(button, &QPushButton::toggled, this, [target, value = value](bool on) {
            if (on)
                target->insert(value);
            else
                target->erase(value);
        });
        row->layout()->addWidget(button);
    }
    column->addWidget(row);
}

void CalendarDetailsDialog::addDateSet(QWidget *content, QVBoxLayout *column, const QString &label,
                                       std::set<QString> &set, const QString &prefix, bool skipped)
{
    column->addWidget(caption(label, content));
    auto *row = new QWidget(content);
    new FlowLayout(row);
    int index = 0;
    for (const QString &date : set) {
        QPushButton *button = chip(date + QStringLiteral(" ✕"), prefix + QString::number(index++), true, row);
        std::set<QString> *target = &set;
        connect(button, &QPushButton::clicked, this, [this, target, date] {
            target->erase(date);
            rebuild();
        });
        row->layout()->addWidget(button);
    }
    auto *add = new QPushButton(QStringLiteral("Добавить дату"), row);
    add->setObjectName(prefix + QStringLiteral("Add"));
    add->setProperty("skin", QStringLiteral("chip"));
    connect(add, &QPushButton::clicked, this, [this, skipped] { detached(addDate(skipped)); });
    row->layout()->addWidget(add);
    column->addWidget(row);
}

void CalendarDetailsDialog::addReminderRows(QWidget *content, QVBoxLayout *column)
{
    for (std::size_t index = 0; index < _reminders.size(); ++index)
        addReminderRow(content, column, index);
    auto *addReminder = new QPushButton(QStringLiteral("Добавить напоминание"), content);
    addReminder->setObjectName(QStringLiteral("eventReminderAdd"));
    addReminder->setEnabled(_reminders.size() < std::size_t(kMaxReminders));
    connect(addReminder, &QPushButton::clicked, this, [this] {
        if (_reminders.size() >= std::size_t(kMaxReminders))
            return;
        _reminders.push_back({QStringLiteral("popup"), 10, QStringLiteral("10")});
        rebuild();
    });
    column->addWidget(addReminder, 0, Qt::AlignLeft);
}

void CalendarDetailsDialog::addReminderRow(QWidget *content, QVBoxLayout *column, std::size_t index)
{
    auto *row = new QHBoxLayout;
    auto *method = new QComboBox(content);
    method->setObjectName(QStringLiteral("eventReminderMethod%1").arg(index));
    method->addItem(QStringLiteral("Уведомление"), QStringLiteral("popup"));
    method->addItem(QStringLiteral("Письмо"), QStringLiteral("email"));
    method->setCurrentIndex(_reminders[index].method == QLatin1String("email") ? 1 : 0);
    connect(method, &QComboBox::currentIndexChanged, this, [this, index, method](int chosen) {
        if (index < _reminders.size())
            _reminders[index].method = method->itemData(chosen).toString();
    });
    row->addWidget(method);
    row->addWidget(caption(QStringLiteral("За минут"), content));
    auto *minutes = new QLineEdit(_reminders[index].text, content);
    minutes->setObjectName(QStringLiteral("eventReminderMinutes%1").arg(index));
    minutes->setInputMethodHints(Qt::ImhDigitsOnly);
    connect(minutes, &QLineEdit::textChanged, this, [this, index](const QString &typed) {
        if (index >= _reminders.size())
            return;
        _reminders[index].text = typed;
        _reminders[index].minutes = parsedInteger(typed);
    });
    row->addWidget(minutes, 1);
    auto *remove = new QPushButton(QStringLiteral("✕"), content);
    remove->setObjectName(QStringLiteral("eventReminderRemove%1").arg(index));
    remove->setToolTip(QStringLiteral("Убрать напоминание"));
    remove->setFixedWidth(remove->fontMetrics().height() * 2 + 8);
    connect(remove, &QPushButton::clicked, this, [this, index] {
        if (index < _reminders.size())
            _reminders.erase(_reminders.begin() + qsizetype(index));
        rebuild();
    });
    row->addWidget(remove);
    column->addLayout(row);
}

void CalendarDetailsDialog::addClosingRows(QWidget *content, QVBoxLayout *column)
{
    column->addWidget(caption(QStringLiteral("Область изменения"), content));
    auto *scope = new QComboBox(content);
    scope->setObjectName(QStringLiteral("eventScope"));
    for (const auto &[value, label] : kScopes)
        scope->addItem(QString::fromUtf8(label), QString::fromLatin1(value));
    scope->setCurrentIndex(std::max(0, scope->findData(_scope)));
    connect(scope, &QComboBox::currentIndexChanged, this,
            [this, scope](int index) { _scope = scope->itemData(index).toString(); });
    column->addWidget(scope);

    if (_error) {
        auto *error = caption(*_error, content);
        error->setObjectName(QStringLiteral("eventError"));
        error->setProperty("skin", QStringLiteral("error"));
        error->setTextFormat(Qt::PlainText);
        column->addWidget(error);
    }
    auto *note = caption(QStringLiteral("Сначала будет показан полный состав действия. Сохранение и отправка "
                                        "приглашений требуют подтверждения."),
                         content);
    note->setObjectName(QStringLiteral("eventNote"));
    column->addWidget(note);
}

} // namespace quillon
