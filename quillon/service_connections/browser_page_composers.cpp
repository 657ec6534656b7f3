// The owner's two composers: a plain mail draft and a single calendar
// event. Saving stores a local proposal only; nothing reaches the site
// before the owner reviews it.

#include "service_connections/browser_page.h"

#include "clock.h"
#include "errors.h"
#include "page_content.h"
#include "service_connections/api.h"
#include "service_connections/browser_page_parts.h"
#include "service_connections/browser_services.h"
#include "service_connections/tool_endpoint.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <array>

namespace quillon {

namespace {

// compose throws this as the text for the owner: a mail that is too long is refused whole, before
// a draft is stored.
const QString kTooLong = QStringLiteral("Текст больше32К. Он не был обрезан или отправлен");
// pickMoment writes this into the form's time error, and the event dialog keeps its confirm button
// off while it stands there.
const QString kSkipped = QStringLiteral("Это время пропускается при смене часового пояса. Выберите другое");

// Both composers call this at the moment of saving, so an id belongs to one saved draft and not to
// an opened dialog.
QString ownerRequestId() { return QStringLiteral("owner-") + serviceToolNonce(); }

// The local moment of the day at the given hour; hours past 23 fall on the next days.
QDateTime atHour(const QDate &day, int hour)
{
    // Whole days come from hour / 24 and the rest from hour % 24. At 23:40 composeEvent asks for
    // hours 24 and 25 and gets 00:00 and 01:00 of the next day; QTime accepts hours up to 23, so
    // the plain sum would make an invalid time.
    return QDateTime(day.addDays(hour / 24), QTime(hour % 24, 0));
}

// The dialog owns both the caption and the edit, so the returned pointer must not be used after
// the dialog is gone.
QLineEdit *field(QDialog *dialog, QVBoxLayout *column, const QString &label, const QString &name)
{
    column->addWidget(new QLabel(label, dialog));
    auto *edit = new QLineEdit(dialog);
    edit->setObjectName(name);
    column->addWidget(edit);
    return edit;
}

// What the event composer shows and changes while it is open.
struct EventForm {
    QString title;
    // Neither moment has a default: composeEvent must set both before the dialog is built, because
    // update reads through them. The pickers get these same pointers and change the moments in
    // place.
    std::shared_ptr<QDateTime> start;
    std::shared_ptr<QDateTime> end;
    // Empty means the form can be saved. Both pickers share this one text, so a valid pick of
    // either moment clears it.
    std::shared_ptr<QString> timeError = std::make_shared<QString>();
    // Brings the open dialog up to date with the fields above.
    std::shared_ptr<std::function<void()>> update = std::make_shared<std::function<void()>>([] {});
};

} // namespace

// Asks for the texts first and enters run only after the dialog is accepted, so the busy flag is
// not taken here while the owner types.
QCoro::Task<> BrowserServicesPage::compose(QString connection)
{
    QPointer<BrowserServicesPage> self(this);
    // Recipient, subject and body in that order. The dialog's handlers and this coroutine share
    // the array, so the texts can be read without touching the widgets once the dialog has closed.
    auto typed = std::make_shared<std::array<QString, 3>>();
    const DialogBuilder build = [typed](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserComposeDialog"), QStringLiteral("Новое письмо"),
                                           &column);
        QLineEdit *to = field(made, column, QStringLiteral("Кому"), QStringLiteral("browserMailTo"));
        QLineEdit *subject = field(made, column, QStringLiteral("Тема"), QStringLiteral("browserMailSubject"));
        column->addWidget(new QLabel(QStringLiteral("Текст"), made));
        auto *body = new QPlainTextEdit(made);
        body->setObjectName(QStringLiteral("browserMailText"));
        const int line = QFontMetrics(body->font()).lineSpacing();
        // Heights follow the font: at a line spacing of 20 the box is between 112 and 252 pixels
        // high.
        body->setMinimumHeight(line * 5 + 12);
        body->setMaximumHeight(line * 12 + 12);
        column->addWidget(body);
        column->addWidget(wrappedLine(QStringLiteral("Пока один адресат, обычный текст, без вложений. Сохранение здесь "
                                                     "ничего не отправляет."),
                                      made));
        browserpage::buttons(made, QStringLiteral("Сохранить черновик"));
        QObject::connect(to, &QLineEdit::textChanged, made, [typed](const QString &value) { (*typed)[0] = value; });
        QObject::connect(subject, &QLineEdit::textChanged, made, [typed](const QString &value) { (*typed)[1] = value; });
        // This signal carries no text, unlike the one of QLineEdit, so the handler reads the whole
        // body again at each change.
        QObject::connect(body, &QPlainTextEdit::textChanged, made, [typed, body] { (*typed)[2] = body->toPlainText(); });
        return made;
    };
    const std::optional<bool> answer = co_await dialog(build);
    // The comparison is with true, so a refusal and a dialog that was never answered both end
    // here. The page may also have gone during the wait, and members must not be read before this
    // check.
    if (answer != true || !browserpage::live(self))
        co_return;
    const std::array<QString, 3> texts = *typed;
    const Action save = [self, connection, texts]() -> QCoro::Task<> {
        const std::shared_ptr<BrowserServices> services = self->_services;
        Json payload = ConnectedServicesApi::mailPayload(texts[0], texts[1], texts[2]);
        // The size is counted in UTF-8 bytes, not letters. A Cyrillic letter takes two bytes, so a
        // body of 16384 such letters fills 32 KiB. The check stands before draft, so a refused
        // mail leaves no proposal behind.
        if (payload["text"].get<std::string>().size() > std::size_t(BrowserServiceData::kMaxMailTextBytes))
            throw FormatError(QStringLiteral("mail text over 32 KiB"), kTooLong);
        co_await services->data()->draft(connection, ownerRequestId(), std::move(payload));
        // The page can be destroyed while the draft is being stored. The draft stays, but refresh
        // must not be called through a null pointer.
        browserpage::ensureLive(self);
        co_await self->refresh();
    };
    co_await run(save);
}

// Asks for the date and then the time in two dialogs. Returns none if either is dismissed, false
// if the chosen local time does not exist, and true once the moment is replaced. The moment
// changes in the last case only, so a half-finished pick leaves the form as it was.
QCoro::Task<std::optional<bool>> BrowserServicesPage::pickMoment(std::shared_ptr<QDateTime> moment,
                                                                std::shared_ptr<QString> timeError)
{
    QPointer<BrowserServicesPage> self(this);
    // The calendar works on a copy of the date, so dismissing the time dialog later also discards
    // the day picked here.
    auto day = std::make_shared<QDate>(moment->date());
    const DialogBuilder dateBuilder = [day](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserDatePicker"), QStringLiteral("Дата"), &column);
        auto *calendar = new QCalendarWidget(made);
        calendar->setObjectName(QStringLiteral("browserDate"));
        calendar->setLocale(QLocale(QLocale::Russian, QLocale::Russia));
        calendar->setDateRange(QDate(2000, 1, 1), QDate(2100, 1, 1));
        calendar->setSelectedDate(*day);
        QObject::connect(calendar, &QCalendarWidget::selectionChanged, made,
                         [day, calendar] { *day = calendar->selectedDate(); });
        column->addWidget(calendar);
        browserpage::buttons(made, QStringLiteral("Выбрать"));
        return made;
    };
    const std::optional<bool> dated = co_await dialog(dateBuilder);
    if (dated != true || !browserpage::live(self))
        co_return std::nullopt;
    // Seconds are dropped, so the picker starts from the same whole minutes that the result is
    // built from.
    auto time = std::make_shared<QTime>(moment->time().hour(), moment->time().minute());
    const DialogBuilder timeBuilder = [time](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserTimePicker"), QStringLiteral("Время"), &column);
        auto *edit = new QTimeEdit(*time, made);
        edit->setObjectName(QStringLiteral("browserTime"));
        edit->setDisplayFormat(QStringLiteral("HH:mm"));
        QObject::connect(edit, &QTimeEdit::timeChanged, made, [time](const QTime &value) { *time = value; });
        column->addWidget(edit);
        browserpage::buttons(made, QStringLiteral("Выбрать"));
        return made;
    };
    const std::optional<bool> timed = co_await dialog(timeBuilder);
    if (timed != true || !browserpage::live(self))
        co_return std::nullopt;
    const QTime picked(time->hour(), time->minute());
    const QDateTime made(*day, picked);
    // A local time inside a clock change is either invalid or moved by Qt. If clocks jump from
    // 02:00 to 03:00 and the owner picks 02:30, the result may read 03:30; its hour differs from
    // the picked one and the pick is refused instead of being shifted silently.
    if (!made.isValid() || made.time().hour() != picked.hour() || made.time().minute() != picked.minute()) {
        *timeError = kSkipped;
        // False, not none: the time error has changed, and pickInto must still redraw the form to
        // show it.
        co_return false;
    }
    *moment = made;
    // An earlier refused pick may have left its text here, and the confirm button stays off until
    // it is empty.
    timeError->clear();
    co_return true;
}

// Tests whether there is a result, not whether it is true: both a new moment and a refused one
// need the redraw, while a dismissed picker changed nothing.
QCoro::Task<> BrowserServicesPage::pickInto(std::shared_ptr<QDateTime> moment, std::shared_ptr<QString> timeError,
                                            std::shared_ptr<std::function<void()>> update)
{
    QPointer<BrowserServicesPage> self(this);
    const std::optional<bool> picked = co_await pickMoment(moment, timeError);
    // A pick changes the form, then the open dialog shows it.
    if (picked && self)
        (*update)();
}

// Prepares an event of one hour that starts at the next full hour, lets the pickers change it
// while the dialog is open, and stores it as a draft after acceptance.
QCoro::Task<> BrowserServicesPage::composeEvent(QString connection)
{
    QPointer<BrowserServicesPage> self(this);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock().wallMillis()).toLocalTime();
    const int hour = now.time().hour();
    auto form = std::make_shared<EventForm>();
    // At 14:25 the form opens with 15:00 to 16:00.
    form->start = std::make_shared<QDateTime>(atHour(now.date(), hour + 1));
    form->end = std::make_shared<QDateTime>(atHour(now.date(), hour + 2));

    const DialogBuilder build = [self, form](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserEventDialog"), QStringLiteral("Новое событие"),
                                           &column);
        QLineEdit *title = field(made, column, QStringLiteral("Название"), QStringLiteral("browserEventTitle"));
        title->setMaxLength(300);
        QObject::connect(title, &QLineEdit::textChanged, made, [form](const QString &value) { form->title = value; });
        // Captures by reference because it is called only while the dialog is being built. The
        // click handler inside outlives that call and therefore holds its own copies.
        const auto entry = [&](const QString &label, const QString &name, std::shared_ptr<QDateTime> moment) {
            auto *button = new QPushButton(label, made);
            button->setObjectName(name);
            button->setProperty("skin", QStringLiteral("outlined"));
            column->addWidget(button, 0, Qt::AlignLeft);
            QLabel *shownMoment = wrappedLine(QString(), made);
            shownMoment->setObjectName(name + QStringLiteral("Moment"));
            column->addWidget(shownMoment);
            QObject::connect(button, &QPushButton::clicked, made, [self, form, moment] {
                if (self)
                    self->start(self->pickInto(moment, form->timeError, form->update));
            });
            return shownMoment;
        };
        QLabel *startLine = entry(QStringLiteral("Начало"), QStringLiteral("browserEventStart"), form->start);
        QLabel *endLine = entry(QStringLiteral("Окончание"), QStringLiteral("browserEventEnd"), form->end);
        column->addWidget(wrappedLine(QStringLiteral("Одно событие без гостей и повторений. Сначала будет подтверждение "
                                                     "заполнения, затем отдельное подтверждение создания."),
                                      made));
        QLabel *error = browserpage::errorLine(QString(), made);
        error->setObjectName(QStringLiteral("browserEventTimeError"));
        column->addWidget(error);
        QPushButton *prepare = browserpage::buttons(made, QStringLiteral("Подготовить событие"));
        // The update function can be called by a picker that finishes after this dialog is gone.
        // The guard then stops it before it touches the labels, which are plain pointers owned by
        // the dialog.
        QPointer<QDialog> open(made);
        *form->update = [open, form, startLine, endLine, error, prepare] {
            if (!open)
                return;
            startLine->setText(eventMoment(*form->start));
            endLine->setText(eventMoment(*form->end));
            error->setText(*form->timeError);
            error->setVisible(!form->timeError->isEmpty());
            prepare->setEnabled(form->timeError->isEmpty());
        };
        (*form->update)();
        return made;
    };
    const std::optional<bool> answer = co_await dialog(build);
    *form->update = [] {};
    // The empty-error check repeats what the disabled button enforces, so a form with a refused
    // time is not saved however the dialog was accepted.
    if (answer != true || !browserpage::live(self) || !form->timeError->isEmpty())
        co_return;
    const QString title = form->title;
    // The moments are sent in UTC: 15:00 at an offset of +3 hours becomes 12:00:00Z. Each is
    // converted with the offset of its own day, so an event that crosses a clock change keeps both
    // ends right.
    const QString start = form->start->toUTC().toString(Qt::ISODate);
    const QString end = form->end->toUTC().toString(Qt::ISODate);
    const Action save = [self, connection, title, start, end]() -> QCoro::Task<> {
        const std::shared_ptr<BrowserServices> services = self->_services;
        Json payload = ConnectedServicesApi::calendarPayload(title, start, end);
        // The operation is named here, while compose relies on the default arguments of draft for
        // mail.
        co_await services->data()->draft(connection, ownerRequestId(), std::move(payload), false,
                                         QStringLiteral("calendar.create"));
        browserpage::ensureLive(self);
        co_await self->refresh();
    };
    co_await run(save);
}

} // namespace quillon
