#pragma once

// The modal dialog in which the owner writes or changes a detailed calendar
// event. It sends nothing: it gives back a details map already checked by
// calendarDetails, which its caller turns into a proposal.

#include "json_types.h"

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <set>
#include <vector>

class QLineEdit;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace quillon {

class CalendarDetailsDialog : public QDialog {
    Q_OBJECT
public:
    using Builder = std::function<QDialog *(QWidget *parent)>;
    // Opens a picker as its caller opens every modal; none when dismissed.
    using Opener = std::function<QCoro::Task<std::optional<Json>>(Builder builder)>;
    using Now = std::function<QDateTime()>;

    static constexpr int kMaxReminders = 5;

    // The event's details map, or none for a new event. On "Просмотреть"
    // the checked map is the dialog's "resultJson" property.
    CalendarDetailsDialog(std::optional<Json> event, Opener opener, QWidget *parent = nullptr,
                          Now now = [] { return QDateTime::currentDateTime(); });

    // The map the dialog would give now; FormatError with the owner's text.
    Json details() const;
    const std::optional<QString> &error() const { return _error; }
    const QDateTime &start() const { return _start; }
    const QDateTime &end() const { return _end; }

    // A local date and time, or none when the clock change skips it.
    static std::optional<QDateTime> localMoment(const QDate &date, int hour, int minute);
    // The local moment as the rows show it: date, time with milliseconds and the zone's name.
    static QString momentText(const QDateTime &moment);

private:
    struct Reminder {
        QString method;
        std::optional<int> minutes;
        QString text;
    };

    // The form is built again from the fields on every change that adds or removes rows.
    void rebuild();
    QLineEdit *addField(QWidget *content, QVBoxLayout *column, const QString &label, const QString &name,
                        QString CalendarDetailsDialog::*target);
    void addEventRows(QWidget *content, QVBoxLayout *column);
    void addMomentRow(QWidget *content, QVBoxLayout *column, bool start);
    void addRepeatRows(QWidget *content, QVBoxLayout *column);
    void addUntilRow(QWidget *content, QVBoxLayout *column);
    void addChips(QWidget *content, QVBoxLayout *column, const QString &label, std::set<int> &set,
                  const std::vector<std::pair<int, QString>> &values, const QString &prefix);
    void addDateSet(QWidget *content, QVBoxLayout *column, const QString &label, std::set<QString> &set,
                    const QString &prefix, bool skipped);
    void addReminderRows(QWidget *content, QVBoxLayout *column);
    void addReminderRow(QWidget *content, QVBoxLayout *column, std::size_t index);
    void addClosingRows(QWidget *content, QVBoxLayout *column);
    void finish();
    QCoro::Task<> pickMoment(bool start);
    QCoro::Task<std::optional<QDate>> pickDate(QDate from);
    QCoro::Task<> pickUntil();
    QCoro::Task<> addDate(bool skipped);
    void setFrequency(const QString &frequency);
    void setAllDay(bool on);

    Opener _opener;
    bool _new = true;
    QString _title;
    bool _allDay = false;
    QDateTime _start;
    QDateTime _end;
    QString _zone = QStringLiteral("UTC");
    QString _attendees;
    QString _frequency = QStringLiteral("none");
    QString _interval = QStringLiteral("1");
    QString _count;
    std::optional<QString> _until;
    int _weekStart = 1;
    std::set<int> _weekdays;
    std::set<int> _monthdays;
    std::set<int> _months;
    std::set<int> _positions;
    std::set<QString> _skipped;
    std::set<QString> _added;
    std::vector<Reminder> _reminders;
    QString _scope = QStringLiteral("series");
    std::optional<QString> _error;

    QScrollArea *_scroll = nullptr;
};

} // namespace quillon
