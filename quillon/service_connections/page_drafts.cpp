/*
 * Turns what the owner types or confirms into changes to locally kept drafts and into requests to
 * the connected service. The flows that ask something build a dialog, wait for it in ownDialog,
 * and go on only if it was accepted and the page is still shown and not stale. The work itself is
 * wrapped in an action and handed to run, which lets one through at a time. Both composing flows
 * meet in saveDraft; review and checkUnknown go through the API object, while discard and
 * ownerReview call the store directly. Since the page can vanish at any wait, flows hold it
 * through a QPointer and share ownership of its services.
 */
#include "service_connections/page.h"

#include "clock.h"
#include "errors.h"
#include "page_content.h"
#include "page_dialogs.h"
#include "service_connections/api.h"
#include "service_connections/page_parts.h"
#include "service_connections/store.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace quillon {

namespace {

// Used twice for a new meeting: how far ahead of now it starts, and how long it lasts until the
// owner picks other times.
constexpr qint64 kHourSeconds = 3'600;

// Qt counts milliseconds and the formatter takes microseconds, hence the factor: 1,500 ms becomes
// 1,500,000. Counting from the epoch drops the time zone, so a local moment comes out as the same
// instant in UTC.
QString utcIso(const QDateTime &moment) { return utcIsoFromMicros(moment.toMSecsSinceEpoch() * 1000); }

// A wrapped label whose text the owner can mark and copy with the mouse, used where a dialog shows
// what a draft contains.
QLabel *selectable(const QString &text, QWidget *parent, const char *name)
{
    QLabel *label = wrappedLine(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

// Drops a draft without asking first. The list is read again only after the store has finished, so
// the row goes once the draft is really gone.
QCoro::Task<> ServiceConnectionsPage::discard(Json draft)
{
    QPointer<ServiceConnectionsPage> self(this);
    // A share of the services, not a reference through the page: the store must outlive the wait
    // even if the page is destroyed during it.
    const std::shared_ptr<Services> services = _services;
    const QString id = pageparts::text(draft, "id");
    Action discarding = [self, services, id]() -> QCoro::Task<> {
        co_await services->store->discard(id);
        // The page may have closed while the store worked. The discard stands either way; only the
        // redraw is skipped.
        if (self && self->shown())
            co_await self->refresh();
    };
    co_await run(std::move(discarding));
}

// ---- composing -------------------------------------------------------------------------

QCoro::Task<> ServiceConnectionsPage::compose(Json account)
{
    QPointer<ServiceConnectionsPage> self(this);
    struct Texts {
        QString to, subject, text;
    };
    // Carries the texts out of the dialog. The dialog goes once it is answered, so its fields
    // can't be read after the wait; the save button copies them here before accepting.
    auto typed = std::make_shared<Texts>();

    QVBoxLayout *column = nullptr;
    QDialog *dialog = dialogFrame(QStringLiteral("serviceComposeDialog"), QStringLiteral("Подготовить письмо"), &column);
    auto *to = new QLineEdit(dialog);
    to->setObjectName(QStringLiteral("composeTo"));
    to->setPlaceholderText(QStringLiteral("Кому"));
    auto *subject = new QLineEdit(dialog);
    subject->setObjectName(QStringLiteral("composeSubject"));
    subject->setPlaceholderText(QStringLiteral("Тема"));
    auto *text = new QPlainTextEdit(dialog);
    text->setObjectName(QStringLiteral("composeText"));
    text->setPlaceholderText(QStringLiteral("Текст"));
    const int line = text->fontMetrics().lineSpacing();
    // Room for about three lines at least and eight at most, with 12 pixels over: a line spacing
    // of 16 gives 60 to 140 pixels.
    text->setMinimumHeight(line * 3 + 12);
    text->setMaximumHeight(line * 8 + 12);
    column->addWidget(new QLabel(QStringLiteral("Кому"), dialog));
    column->addWidget(to);
    column->addWidget(new QLabel(QStringLiteral("Тема"), dialog));
    column->addWidget(subject);
    column->addWidget(new QLabel(QStringLiteral("Текст"), dialog));
    column->addWidget(text);
    column->addWidget(wrappedLine(QStringLiteral("Сохранение черновика ничего не отправляет и не создаёт у сервиса."), dialog));
    QPushButton *save = dialogButtons(dialog, QStringLiteral("Сохранить черновик"));
    QObject::connect(save, &QPushButton::clicked, dialog, [dialog, typed, to, subject, text] {
        *typed = Texts{to->text(), subject->text(), text->toPlainText()};
        dialog->accept();
    });

    const std::optional<bool> answer = co_await ownDialog(dialog);
    // Refusal (false) and a dialog taken down unanswered (none) both differ from true and end the
    // flow. The null test on self must come before the calls through it.
    if (answer != true || !self || !self->shown() || self->_stale)
        co_return;

    const Texts values = *typed;
    // Only the recipient is trimmed; subject and text go as typed. The payload is built when the
    // action runs, not here, so an exception from mailPayload falls under run's error handling.
    const Payload payload = [values] {
        return ConnectedServicesApi::mailPayload(values.to.trimmed(), values.subject, values.text);
    };
    QCoro::Task<> saving = saveDraft(pageparts::text(account, "id"), QString::fromUtf16(capability::mailDraft),
                                     QString::fromUtf16(capability::mailSend), payload,
                                     QStringLiteral("Черновик сохранён только в Зельворе."));
    co_await std::move(saving);
}

// The common end of both composing flows. The order matters: the payload is built first, then the
// credential is checked, and the store is written last, so a failure in either earlier step leaves
// no draft behind.
QCoro::Task<> ServiceConnectionsPage::saveDraft(QString accountId, QString drafting, QString acting, Payload payload,
                                                QString notice)
{
    QPointer<ServiceConnectionsPage> self(this);
    const std::shared_ptr<Services> services = _services;
    // The captures live in the closure, not in the coroutine's own frame. run takes the action by
    // value, which keeps the closure alive while the action waits.
    Action saving = [self, services, accountId, drafting, acting, payload, notice]() -> QCoro::Task<> {
        const Json made = payload();
        ConnectedServicesApi &api = self->api();
        co_await api.access().credential(accountId, drafting);
        co_await services->store->draft(accountId, acting, made);
        // refreshNoting is static and takes the weak pointer, so it can be called even if the page
        // went away during the two waits above.
        QCoro::Task<> noting = refreshNoting(self, notice);
        co_await std::move(noting);
    };
    co_await run(std::move(saving));
}

// The mail flow's counterpart, with nested pickers. The event is shared by the dialog's slots, the
// pickers and this coroutine: pickers write the times as they are chosen, the save button adds the
// title.
QCoro::Task<> ServiceConnectionsPage::composeCalendar(Json account)
{
    QPointer<ServiceConnectionsPage> self(this);
    struct Event {
        QString title;
        QDateTime start;
        QDateTime end;
    };
    auto event = std::make_shared<Event>();
    // The proposal starts an hour from now and lasts an hour: opened at 14:20, it offers 15:20 to
    // 16:20 in local time.
    event->start = QDateTime::fromMSecsSinceEpoch(now()).toLocalTime().addSecs(kHourSeconds);
    event->end = event->start.addSecs(kHourSeconds);

    QVBoxLayout *column = nullptr;
    QDialog *dialog = dialogFrame(QStringLiteral("serviceEventDialog"), QStringLiteral("Подготовить встречу"), &column);
    // Lets a picker find out, after its own wait, whether the meeting dialog still exists.
    QPointer<QDialog> open(dialog);
    auto *title = new QLineEdit(dialog);
    title->setObjectName(QStringLiteral("eventTitle"));
    title->setPlaceholderText(QStringLiteral("Название встречи"));
    column->addWidget(new QLabel(QStringLiteral("Название встречи"), dialog));
    column->addWidget(title);
    auto *startButton = new QPushButton(dialog);
    startButton->setObjectName(QStringLiteral("eventStart"));
    startButton->setProperty("skin", QStringLiteral("text"));
    auto *endButton = new QPushButton(dialog);
    endButton->setObjectName(QStringLiteral("eventEnd"));
    endButton->setProperty("skin", QStringLiteral("text"));
    const auto label = [](const QDateTime &moment) { return eventMomentLabel(moment); };
    // Holds plain pointers to the two buttons, which are children of the dialog, so it may be
    // called only while the dialog lives. The pickers check that before calling it.
    const auto redrawTimes = [event, startButton, endButton, label] {
        startButton->setText(QStringLiteral("Начало: ") + label(event->start));
        endButton->setText(QStringLiteral("Окончание: ") + label(event->end));
    };
    redrawTimes();
    column->addWidget(startButton, 0, Qt::AlignLeft);
    column->addWidget(endButton, 0, Qt::AlignLeft);
    column->addWidget(wrappedLine(QStringLiteral("Время этого устройства. Пока встреча сохраняется только в Зельворе, без "
                                                 "приглашения участников."),
                                  dialog));
    QPushButton *save = dialogButtons(dialog, QStringLiteral("Сохранить черновик"));
    // Only the title is collected here, since the pickers have already put the times into the
    // event.
    QObject::connect(save, &QPushButton::clicked, dialog, [dialog, event, title] {
        event->title = title->text();
        dialog->accept();
    });

    // The two pickers, each a dialog of the page, so a change of scope takes them down too.
    // Its frame holds copies: the dialog and its slots may go while it waits.
    auto choose = [](QPointer<ServiceConnectionsPage> self, std::shared_ptr<Event> event, QPointer<QDialog> open,
                     std::function<void()> redrawTimes, bool isStart) -> QCoro::Task<> {
        if (!self)
            co_return;
        // Taken once, so the date and time pickers start from the same moment even if the event
        // changes between them.
        const QDateTime initial = isStart ? event->start : event->end;
        QVBoxLayout *dateColumn = nullptr;
        QDialog *datePicker =
            self->dialogFrame(QStringLiteral("eventDatePicker"), QStringLiteral("Выберите дату"), &dateColumn);
        auto *calendar = new QCalendarWidget(datePicker);
        calendar->setObjectName(QStringLiteral("eventCalendar"));
        calendar->setDateRange(QDate(2020, 1, 1), QDate(2100, 1, 1));
        calendar->setSelectedDate(initial.date());
        dateColumn->addWidget(calendar);
        auto picked = std::make_shared<QDate>();
        QPushButton *takeDate = dialogButtons(datePicker, QStringLiteral("Выбрать"));
        QObject::connect(takeDate, &QPushButton::clicked, datePicker, [datePicker, calendar, picked] {
            *picked = calendar->selectedDate();
            datePicker->accept();
        });
        const std::optional<bool> dateAnswer = co_await self->ownDialog(datePicker);
        // Cancelling the date ends the whole choice without asking for a time. The meeting dialog
        // may also have been answered or taken down meanwhile, and then there is nothing left to
        // update.
        if (dateAnswer != true || !self || !open || !open->isVisible())
            co_return;

        QVBoxLayout *timeColumn = nullptr;
        QDialog *timePicker =
            self->dialogFrame(QStringLiteral("eventTimePicker"), QStringLiteral("Выберите время"), &timeColumn);
        // Seconds are dropped: a proposal at 15:20:47 opens as 15:20.
        auto *clock = new QTimeEdit(QTime(initial.time().hour(), initial.time().minute()), timePicker);
        clock->setObjectName(QStringLiteral("eventTime"));
        clock->setDisplayFormat(QStringLiteral("HH:mm"));
        timeColumn->addWidget(clock);
        auto pickedTime = std::make_shared<QTime>();
        QPushButton *takeTime = dialogButtons(timePicker, QStringLiteral("Выбрать"));
        QObject::connect(takeTime, &QPushButton::clicked, timePicker, [timePicker, clock, pickedTime] {
            *pickedTime = QTime(clock->time().hour(), clock->time().minute());
            timePicker->accept();
        });
        const std::optional<bool> timeAnswer = co_await self->ownDialog(timePicker);
        if (timeAnswer != true || !self || !open || !open->isVisible())
            co_return;

        // The event is first touched here, after both answers, so a choice broken off halfway
        // leaves the old time whole.
        const QDateTime moment(*picked, *pickedTime, Qt::LocalTime);
        if (isStart) {
            event->start = moment;
            // Keeps the end after the start. With 15:20 to 16:20, a new start of 16:00 leaves the
            // end alone, while 17:00 moves it to 18:00; a start equal to the end moves it as well.
            if (!(event->end > event->start))
                event->end = event->start.addSecs(kHourSeconds);
        } else {
            event->end = moment;
        }
        redrawTimes();
    };
    // A slot can't wait for a coroutine, so the task goes to start, which reports how it ends. The
    // last argument tells which of the two moments is being chosen.
    QObject::connect(startButton, &QPushButton::clicked, dialog,
                     [this, choose, event, open, redrawTimes] { start(choose(this, event, open, redrawTimes, true)); });
    QObject::connect(endButton, &QPushButton::clicked, dialog,
                     [this, choose, event, open, redrawTimes] { start(choose(this, event, open, redrawTimes, false)); });

    const std::optional<bool> answer = co_await ownDialog(dialog);
    if (answer != true || !self || !self->shown() || self->_stale)
        co_return;

    const Event values = *event;
    // The owner picks in local time; the payload carries both moments in UTC.
    const Payload payload = [values] {
        return ConnectedServicesApi::calendarPayload(values.title, utcIso(values.start), utcIso(values.end));
    };
    QCoro::Task<> saving = saveDraft(pageparts::text(account, "id"), QString::fromUtf16(capability::calendarDraft),
                                     QString::fromUtf16(capability::calendarCreate), payload,
                                     QStringLiteral("Встреча сохранена только в Зельворе."));
    co_await std::move(saving);
}

// ---- review, sending and unknown outcomes ------------------------------------------------

QCoro::Task<> ServiceConnectionsPage::review(Json draft)
{
    // Shows the draft in full and sends it only after confirmation. A draft whose account is no
    // longer in the page's list opens no dialog at all.
    QPointer<ServiceConnectionsPage> self(this);
    const QString accountId = pageparts::text(draft, "account");
    const Json *account = nullptr;
    for (const Json &entry : _accounts) {
        if (pageparts::text(entry, "id") == accountId) {
            // Points into _accounts, so it is good only until the first wait: a refresh may
            // replace the list. It is last used for the dialog's text, before ownDialog.
            account = &entry;
            break;
        }
    }
    if (!account)
        co_return;
    const bool mail = pageparts::text(draft, "operation") == QLatin1String("mail.send");
    QVBoxLayout *column = nullptr;
    QDialog *dialog = dialogFrame(QStringLiteral("serviceReviewDialog"),
                                  mail ? QStringLiteral("Отправить это письмо?") : QStringLiteral("Создать эту встречу?"),
                                  &column);
    // A draft without a payload is shown as an empty object; the check comes first so that the
    // missing key is not looked up.
    const Json payload = draft.contains("payload") ? draft["payload"] : Json::object();
    column->addWidget(selectable(reviewText(pageparts::shownText(*account, "label"), payload), dialog, "reviewText"));
    QPushButton *confirm = dialogButtons(dialog, QStringLiteral("Подтвердить действие"));
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);

    const std::optional<bool> answer = co_await ownDialog(dialog);
    if (answer != true || !self || !self->shown() || self->_stale)
        co_return;

    const std::shared_ptr<Services> services = _services;
    const QString id = pageparts::text(draft, "id");
    // Id and digest come from the draft the owner was shown, so the request names that content and
    // not whatever the store may hold by now.
    const QString digest = pageparts::text(draft, "digest");
    // services is not read in the body; capturing it keeps the store and the API object alive
    // until the request has ended.
    Action sending = [self, services, id, digest]() -> QCoro::Task<> {
        ConnectedServicesApi &api = self->api();
        const Json after = co_await api.sendReviewed(id, digest);
        // Only "accepted" counts as taken by the service; every other state is reported as
        // unknown. An exception from sendReviewed skips the notice and ends in run.
        const QString notice = pageparts::text(after, "state") == QLatin1String("accepted")
                                   ? QStringLiteral("Сервис принял действие. Доставка или прочтение этим не подтверждены.")
                                   : QStringLiteral("Результат неизвестен. Повторной отправки не будет.");
        QCoro::Task<> noting = refreshNoting(self, notice);
        co_await std::move(noting);
    };
    co_await run(std::move(sending));
}

// Asks about the earlier action without a dialog, going straight to run. As in review, only
// "accepted" counts as found, and any other state tells the owner that the outcome is still open.
QCoro::Task<> ServiceConnectionsPage::checkUnknown(Json draft)
{
    QPointer<ServiceConnectionsPage> self(this);
    const std::shared_ptr<Services> services = _services;
    const QString id = pageparts::text(draft, "id");
    const QString digest = pageparts::text(draft, "digest");
    Action checking = [self, services, id, digest]() -> QCoro::Task<> {
        ConnectedServicesApi &api = self->api();
        const Json after = co_await api.resolveUnknown(id, digest);
        const QString notice = pageparts::text(after, "state") == QLatin1String("accepted")
                                   ? QStringLiteral("Прежнее действие найдено у сервиса. Повтор не выполнялся.")
                                   : QStringLiteral("Результат пока не установлен. Отсутствие объекта в выборке не "
                                                    "доказывает неуспешную отправку.");
        QCoro::Task<> noting = refreshNoting(self, notice);
        co_await std::move(noting);
    };
    co_await run(std::move(checking));
}

// Lets the owner lift the wait on a draft whose outcome could not be settled, after looking in the
// service personally.
QCoro::Task<> ServiceConnectionsPage::ownerReview(Json draft)
{
    QPointer<ServiceConnectionsPage> self(this);
    QStringList values;
    // Collects the values without their keys, to be parted by blank lines. With a missing payload,
    // or one that is not an object, the list stays empty and the explanation follows the heading
    // directly.
    if (draft.contains("payload") && draft["payload"].is_object()) {
        for (const auto &[key, value] : draft["payload"].items())
            values << pageparts::shownValue(value);
    }
    QVBoxLayout *column = nullptr;
    QDialog *dialog =
        dialogFrame(QStringLiteral("serviceOwnerReviewDialog"), QStringLiteral("Вы проверили результат в сервисе?"), &column);
    column->addWidget(selectable(QStringLiteral("Исходное действие:\n") + values.join(QStringLiteral("\n\n"))
                                     + QStringLiteral("\n\nЗельвора не смогла установить результат. Проверьте его "
                                                      "самостоятельно в сервисе. Снятие ожидания не объявляет действие "
                                                      "успешным и не повторяет его. Для нового поручения потребуется "
                                                      "отдельное подтверждение."),
                                 dialog, "ownerReviewText"));
    QPushButton *confirm =
        dialogButtons(dialog, QStringLiteral("Проверил — снять ожидание"), QStringLiteral("Вернуться"));
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);

    const std::optional<bool> answer = co_await ownDialog(dialog);
    if (answer != true || !self || !self->shown() || self->_stale)
        co_return;

    const std::shared_ptr<Services> services = _services;
    const QString id = pageparts::text(draft, "id");
    const QString digest = pageparts::text(draft, "digest");
    Action acknowledging = [self, services, id, digest]() -> QCoro::Task<> {
        // Goes to the store and not through the API, unlike sending and checking. The digest ties
        // the acknowledgement to the draft that was on screen.
        co_await services->store->acknowledgeUnknown(id, digest);
        const QString notice = QStringLiteral("Удержание снято после вашей проверки. Исходный результат остаётся неизвестным.");
        QCoro::Task<> noting = refreshNoting(self, notice);
        co_await std::move(noting);
    };
    co_await run(std::move(acknowledging));
}

} // namespace quillon
