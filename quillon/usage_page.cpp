/*
 * Shows AI usage statistics to viewers who have access: a toolbar button pushes a page that loads
 * one JSON report at a time and draws it. The page keeps its period, filters and offset as state.
 * A filter change goes through edit, which drops the report and waits for the apply button, while
 * fetch sends the state to UsageAccounting in a coroutine and stores the checked reply. Each state
 * change ends in redraw, which rebuilds the widgets around two lasting tables. A generation
 * counter ties a reply to the request that is still current, so late replies are dropped.
 */
#include "usage_page.h"

#include "async.h"
#include "clock.h"
#include "home_icons.h"
#include "json_at.h"
#include "usage_accounting.h"
#include "skin_style.h"
#include "usage_report_model.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>

namespace quillon {

namespace {

// One text stands for every way a load can fail: the accounting object gone, any exception, or a
// reply of the wrong shape.
const QString kFailed = QStringLiteral("Не удалось получить статистику. Проверьте связь и доступ.");
const QString kPeriodRefused = QStringLiteral("Конец периода должен быть позже начала");
const QString kDenied = QStringLiteral("Раздел доступен только разработчикам");

// A value that is not a string, JSON null included, gives a null QString instead of the exception
// that get would throw.
QString qtext(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// The object name is set only when one is passed, so plain notes stay unnamed. The text can be
// selected with the mouse for copying.
QLabel *label(const QString &text, QWidget *parent, const QString &name = QString())
{
    auto *shown = new QLabel(text, parent);
    shown->setWordWrap(true);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!name.isEmpty())
        shown->setObjectName(name);
    return shown;
}

// The skin is stored as a dynamic property, which a style sheet can select on, apart from the
// object name that identifies the widget.
QPushButton *button(const QString &text, const QString &name, const QString &skin, QWidget *parent)
{
    auto *made = new QPushButton(text, parent);
    made->setObjectName(name);
    made->setProperty("skin", skin);
    return made;
}

QString elided(const QString &text, int limit = 40)
{
    // The limit includes the ellipsis: with 40, a text of 40 units stays whole and one of 41
    // becomes its first 39 plus the ellipsis. Length is counted in UTF-16 units.
    return text.size() > limit ? text.left(limit - 1) + QStringLiteral("…") : text;
}

QTableView *table(QAbstractItemModel *model, QWidget *parent, const QString &name)
{
    auto *made = new QTableView(parent);
    made->setObjectName(name);
    // The view does not take ownership of the model, so the model needs an owner that lives at
    // least as long; both models here are children of the page.
    made->setModel(model);
    made->verticalHeader()->hide();
    made->setEditTriggers(QAbstractItemView::NoEditTriggers);
    made->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    made->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return made;
}

// Height for every row, so the page scrolls and not the table.
void fitRows(QTableView *target)
{
    // Must come before the sum below, which reads the heights set here. Call this again after the
    // rows or the column widths change, since the height is fixed and does not follow them.
    target->resizeRowsToContents();
    int height = target->horizontalHeader()->sizeHint().height() + 4;
    for (int row = 0; row < target->model()->rowCount(); ++row)
        height += target->rowHeight(row);
    // Room for the horizontal scroll bar is added whether or not it is showing, so that it does
    // not cover the last row when it appears.
    height += target->horizontalScrollBar()->sizeHint().height();
    // Equal minimum and maximum pin the height. With a header hint of 26, three rows of 30 and a
    // bar of 14, the table is 26 + 4 + 90 + 14 = 134 pixels high.
    target->setMinimumHeight(height);
    target->setMaximumHeight(height);
}

// A section with a header that opens and closes it, open at first.
QWidget *section(const QString &name, const QString &title, const QString &subtitle, std::set<QString> &closed,
                 QWidget *parent, QVBoxLayout **content)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setProperty("skin", QStringLiteral("card"));
    auto *column = new QVBoxLayout(frame);
    auto *header = new QToolButton(frame);
    header->setObjectName(name + QStringLiteral("-toggle"));
    header->setText(title);
    header->setCheckable(true);
    // A name missing from the set means open, so a section nobody has folded starts open, and one
    // that is rebuilt by a redraw takes up its earlier state.
    header->setChecked(!closed.count(name));
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setArrowType(header->isChecked() ? Qt::DownArrow : Qt::RightArrow);
    header->setAutoRaise(true);
    column->addWidget(header);
    auto *inner = new QWidget(frame);
    auto *innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, 0, 0, 0);
    if (!subtitle.isEmpty())
        innerColumn->addWidget(label(subtitle, inner));
    inner->setVisible(header->isChecked());
    column->addWidget(inner);
    // The set is captured by reference and written on later clicks, so it has to outlive the
    // frame. The frame is the context object, which ends the connection when the frame is
    // destroyed.
    QObject::connect(header, &QToolButton::toggled, frame, [header, inner, name, &closed](bool open) {
        inner->setVisible(open);
        header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        if (open)
            closed.erase(name);
        else
            closed.insert(name);
    });
    *content = innerColumn;
    // The caller adds its own widgets through the layout handed back in content, which must
    // therefore point to a real variable. They land below the subtitle and fold with it.
    return frame;
}

bool isNumber(const Json &value) { return value.is_number(); }
bool isObject(const Json &value) { return value.is_object(); }

std::set<QString> &closedSections()
{
    // Per process: which directories the viewer folded.
    static std::set<QString> closed;
    return closed;
}

} // namespace

// Gate between the network and the drawing code: fetch stores a reply only after this returns
// true. One bad element rejects the whole report. Optional fields may be null, but a value of the
// wrong type is refused, so the later conversions can rely on what is checked here.
bool usageReportReadable(const Json &reply)
{
    if (!reply.is_object() || !isObject(jsonAt(reply, "summary")) || !isObject(jsonAt(reply, "groups"))
        || !isObject(jsonAt(reply, "coverage")) || !jsonAt(reply, "items").is_array())
        return false;
    // Both groups are required even when nothing was recorded in them, because addCoverageNotes
    // prints a line for each without checking again.
    for (const char *group : {"coding", "household"}) {
        const Json &entry = jsonAt(jsonAt(reply, "groups"), group);
        if (!isObject(entry) || !isObject(jsonAt(entry, "tokens")))
            return false;
    }
    const Json &unreported = jsonAt(jsonAt(reply, "coverage"), "unreported_ai_hosts");
    if (!unreported.is_null() && !isNumber(unreported))
        return false;
    for (const Json &item : jsonAt(reply, "items")) {
        if (!isObject(item) || !isNumber(jsonAt(item, "started_at")))
            return false;
        const Json &model = jsonAt(item, "model");
        if (!model.is_null() && !model.is_string())
            return false;
        const Json &account = jsonAt(item, "ai_account");
        // An account that is not an object passes, as does an object whose id is null; only an id
        // of some other non-string type is refused.
        if (isObject(account) && !jsonAt(account, "id").is_null() && !jsonAt(account, "id").is_string())
            return false;
    }
    // A further page is usable only with an integer offset to go to. Without it the next button
    // would be enabled but would load the same page again.
    if (jsonAt(reply, "has_more") == Json(true) && !jsonAt(reply, "next_offset").is_number_integer())
        return false;
    const Json &codex = jsonAt(reply, "codex_accounts");
    if (!codex.is_null()) {
        if (!codex.is_array())
            return false;
        // Entries that are not objects are let through here because fetch leaves them out when it
        // copies the list. An object needs a string id, which the engine filter uses as its key.
        for (const Json &entry : codex) {
            if (isObject(entry) && !jsonAt(entry, "id").is_string())
                return false;
        }
    }
    const Json &accounts = jsonAt(reply, "accounts");
    if (!accounts.is_null()) {
        if (!accounts.is_array())
            return false;
        for (const Json &entry : accounts) {
            // The user filter stores this id as a 64-bit integer, so fractions and strings are
            // refused.
            if (isObject(entry) && !jsonAt(entry, "user_id").is_number_integer())
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- button

UsageEntryButton::UsageEntryButton(UsageAccounting *usage, std::function<void(QWidget *)> push, QWidget *parent)
    : QWidget(parent), _usage(usage), _push(std::move(push))
{
    setObjectName(QStringLiteral("usageEntry"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    _button = new QToolButton(this);
    _button->setObjectName(QStringLiteral("open-usage"));
    _button->setToolTip(QStringLiteral("Расход ИИ"));
    _button->setAutoRaise(true);
    _button->setIconSize(QSize(20, 20));
    _button->setIcon(homeIcon(QStringLiteral("analytics"), palette().color(QPalette::ButtonText)));
    row->addWidget(_button);
    connect(_button, &QToolButton::clicked, this, [this] {
        // Access is asked for again at the click and not taken from the button's visibility. The
        // new page has no parent and no pointer to it is kept here, so it is handed over entirely
        // to the _push callback.
        if (_usage && _usage->canView() && _push)
            _push(new UsagePage(_usage));
    });
    if (_usage)
        connect(_usage, &UsageAccounting::changed, this, &UsageEntryButton::redraw);
    // The signal reports later changes only, so the first visibility has to be worked out here.
    redraw();
}

// Without access, or once the accounting object is gone, the entry is hidden rather than greyed
// out.
void UsageEntryButton::redraw()
{
    setVisible(_usage && _usage->canView());
}

// ---------------------------------------------------------------- page

UsagePage::UsagePage(UsageAccounting *usage, QWidget *parent) : QWidget(parent), _usage(usage)
{
    setObjectName(QStringLiteral("usagePage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("usageAppBar"));
    bar->setProperty("skin", QStringLiteral("appBar"));
    auto *barRow = new QHBoxLayout(bar);
    auto *title = new QLabel(QStringLiteral("Расход ИИ"), bar);
    title->setObjectName(QStringLiteral("usage-title"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    barRow->addWidget(title);
    outer->addWidget(bar);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("usageScroll"));
    // Lets the body take the width of the viewport, so wrapped labels reflow and the vertical
    // scroll bar handles the rest.
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(_scroll, 1);
    // The body stays for the page's life and so do the two tables in it:
    // a redraw rebuilds what is around them, and the rows the owner selected
    // or scrolled stay as they are unless the report changed them.
    _body = new QWidget;
    _body->setObjectName(QStringLiteral("usageBody"));
    // The scroll area becomes the owner of the body, which was created without a parent.
    _scroll->setWidget(_body);
    _accountsModel = new UsageAccountsModel(this);
    _recordsModel = new UsageRecordsModel(this);
    QVBoxLayout *inner = nullptr;
    // The title is left empty because addLoginDirectory writes it together with the number of
    // logins.
    _accountsSection = section(QStringLiteral("usage-accounts"), QString(), QString(), closedSections(), _body, &inner);
    _accountsSection->hide();
    _accountsTable = table(_accountsModel, _accountsSection, QStringLiteral("usage-accounts-table"));
    inner->addWidget(_accountsTable);
    _recordsTable = table(_recordsModel, _body, QStringLiteral("usage-table"));
    _recordsTable->hide();

    // The default period is today in local time: opened at 15:40 on the 9th, it runs from 00:00 on
    // the 9th for 24 hours.
    _start = QDateTime(now().date(), QTime(0, 0));
    _end = _start.addSecs(24 * 3600);
    if (_usage) {
        // Recorded before the first changed signal can arrive, since accessChanged compares the
        // viewer with this value to decide whether the data may stay.
        _identity = _usage->identity();
        connect(_usage, &UsageAccounting::changed, this, &UsagePage::accessChanged);
    }
    redraw();
    // Queued, so the first load starts from the event loop after the constructor has returned and
    // the caller has had the chance to place the page.
    if (_usage && _usage->canView())
        QMetaObject::invokeMethod(this, &UsagePage::fetch, Qt::QueuedConnection);
}

UsagePage::~UsagePage()
{
    // A QPointer to the page is still set while this body runs. Clearing the flag and moving the
    // generation on makes a coroutine or dialog handler that runs now return without touching the
    // page, and the disconnect keeps accessChanged from being called.
    _shown = false;
    ++_generation;
    if (_usage)
        disconnect(_usage, nullptr, this, nullptr);
}

QDateTime UsagePage::now() const
{
    // The accounting object's clock comes first, so the page agrees with it on what today is; the
    // system clock is the fallback once that object is gone. The result is local time because
    // midnights and picked times are local.
    const qint64 ms = _usage ? _usage->clock().wallMillis() : QDateTime::currentMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

void UsagePage::fetch()
{
    // One request at a time: while _loading is set a further call does nothing. edit and
    // accessChanged clear the flag, which allows a new request before the old one has finished.
    if (!_usage || !_usage->canView() || _loading)
        return;
    // An empty period is refused as well as a reversed one: 10:00 to 10:00 gives the error and
    // nothing is sent.
    if (!(_end > _start)) {
        _error = kPeriodRefused;
        redraw();
        return;
    }
    const qint64 generation = ++_generation;
    _identity = _usage->identity();
    // Set before the coroutine is started, because its first part runs at once. The redraw then
    // shows the progress bar and locks the controls. When paging, the old report is still held and
    // stays on screen meanwhile.
    _loading = true;
    _error.reset();
    redraw();
    // The lambda captures nothing and takes everything by value, because it is a coroutine:
    // parameters are copied into its frame, while captures would sit in the lambda object, which
    // is gone when fetch returns. The copies also keep the request as it was when sent, even if
    // the filters change.
    auto run = [](QPointer<UsagePage> self, QPointer<UsageAccounting> usage, qint64 generation,
                  std::optional<QString> identity, QDateTime start, QDateTime end, QString operation, qint64 offset,
                  std::optional<QString> aiAccountId, std::optional<qint64> userId) -> QCoro::Task<> {
        std::optional<Json> reply;
        bool failed = false;
        try {
            if (!usage)
                throw UserError(kFailed);
            co_await usage->sync();
            // Checked again because the accounting object may have been destroyed while the
            // coroutine was suspended.
            if (!usage)
                throw UserError(kFailed);
            QCoro::Task<Json> asking = usage->report(start, end, operation, offset, aiAccountId, userId);
            reply = co_await std::move(asking);
        } catch (...) {
            failed = true;
        }
        // Stops when the page is destroyed, closing, or has moved on to another generation.
        // _loading is left alone on purpose: whoever raised the generation has already reset it,
        // or a newer request owns it now.
        if (!self || !self->_shown || self->_generation != generation)
            co_return;
        // The reply holds a value only when nothing failed, so the flag is tested before it is
        // dereferenced.
        if (!failed && !usageReportReadable(*reply))
            failed = true;
        if (failed) {
            // The account lists are kept on failure, so the filters still offer the choices from
            // the last good report.
            self->_report.reset();
            self->_error = kFailed;
        } else if (usage && usage->canView() && usage->identity() == identity) {
            // Reached only if the viewer may still look and is the same one who asked. Otherwise
            // the reply is dropped without an error and the page merely stops loading.
            self->_report = *reply;
            self->_codexAccounts.clear();
            self->_accounts.clear();
            // The conditional yields a temporary copy, which the range-for keeps alive through the
            // loop. A null list becomes an empty one.
            for (const Json &entry :
                 jsonAt(*reply, "codex_accounts").is_array() ? (*reply)["codex_accounts"] : Json::array())
                if (entry.is_object())
                    self->_codexAccounts.push_back(entry);
            for (const Json &entry : jsonAt(*reply, "accounts").is_array() ? (*reply)["accounts"] : Json::array())
                if (entry.is_object())
                    self->_accounts.push_back(entry);
        }
        self->_loading = false;
        self->redraw();
    };
    runDetached(run(QPointer<UsagePage>(this), _usage, generation, _identity, _start, _end, _operation, _offset,
                    _aiAccountId, _userId));
}

// The one way to change the period or a filter. The old report no longer matches the new values,
// so it is dropped, and the offset goes back to the first page because a position in one result
// means nothing in another. No request is sent; the apply button does that.
void UsagePage::edit(const std::function<void()> &change)
{
    change();
    _offset = 0;
    _report.reset();
    _error.reset();
    ++_generation;
    // A fetch in flight no longer counts.
    _loading = false;
    redraw();
}

void UsagePage::accessChanged()
{
    if (!_shown)
        return;
    // Same viewer, still allowed: the data stays, and the redraw picks up other changes such as a
    // new save problem.
    if (_usage && _usage->canView() && _usage->identity() == _identity) {
        redraw();
        return;
    }
    // Another viewer, or access withdrawn: the report, both directories and the two account
    // filters go, since they came from data shown to the previous viewer. The period and the
    // operation name no account and remain.
    _report.reset();
    _accounts.clear();
    _userId.reset();
    _codexAccounts.clear();
    _aiAccountId.reset();
    _error.reset();
    _loading = false;
    ++_generation;
    // Stored so that the next signal for this same viewer takes the short path above. Nothing is
    // loaded here; the new viewer presses the apply button.
    _identity = _usage ? _usage->identity() : std::nullopt;
    redraw();
}

// Asks in two steps, first the date and then the time, and changes the period only when both
// dialogs are accepted. Both open without blocking, so this function returns at once and the rest
// runs in the accepted handlers.
void UsagePage::pick(bool startValue)
{
    const QDateTime current = startValue ? _start : _end;
    auto *dates = new QDialog(this);
    dates->setObjectName(QStringLiteral("usage-date-picker"));
    // Deletion on close is deferred to the event loop, so the calendar can still be read in the
    // accepted handler.
    dates->setAttribute(Qt::WA_DeleteOnClose);
    auto *column = new QVBoxLayout(dates);
    column->addWidget(new QLabel(startValue ? QStringLiteral("Начало периода") : QStringLiteral("Конец периода"), dates));
    auto *calendar = new QCalendarWidget(dates);
    calendar->setObjectName(QStringLiteral("usage-calendar"));
    calendar->setDateRange(QDate(1970, 1, 1), QDate(9999, 12, 31));
    calendar->setSelectedDate(current.date());
    column->addWidget(calendar);
    auto *buttons = new QHBoxLayout;
    auto *cancel = button(QStringLiteral("Отмена"), QStringLiteral("usage-picker-cancel"), QStringLiteral("text"), dates);
    auto *choose = button(QStringLiteral("Выбрать"), QStringLiteral("usage-picker-choose"), QStringLiteral("filled"), dates);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(choose);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dates, &QDialog::reject);
    connect(choose, &QPushButton::clicked, dates, &QDialog::accept);
    QPointer<UsagePage> self(this);
    connect(dates, &QDialog::accepted, this, [self, calendar, current, startValue] {
        if (!self || !self->_shown)
            return;
        const QDate day = calendar->selectedDate();
        // The parent is the page and not the date dialog, which is about to be deleted and would
        // take this one with it.
        auto *times = new QDialog(self);
        times->setObjectName(QStringLiteral("usage-time-picker"));
        times->setAttribute(Qt::WA_DeleteOnClose);
        auto *layout = new QVBoxLayout(times);
        layout->addWidget(new QLabel(QStringLiteral("Время на этом устройстве"), times));
        auto *grid = new QGridLayout;
        auto *hours = new QSpinBox(times);
        hours->setObjectName(QStringLiteral("usage-hours"));
        hours->setRange(0, 23);
        // Hour and minute start from the value being edited, so someone changing only the date can
        // accept the time as it is.
        hours->setValue(current.time().hour());
        auto *minutes = new QSpinBox(times);
        minutes->setObjectName(QStringLiteral("usage-minutes"));
        minutes->setRange(0, 59);
        minutes->setValue(current.time().minute());
        grid->addWidget(new QLabel(QStringLiteral("Часы"), times), 0, 0);
        grid->addWidget(hours, 1, 0);
        grid->addWidget(new QLabel(QStringLiteral("Минуты"), times), 0, 1);
        grid->addWidget(minutes, 1, 1);
        layout->addLayout(grid);
        auto *row = new QHBoxLayout;
        auto *cancelTime = button(QStringLiteral("Отмена"), QStringLiteral("usage-picker-cancel"), QStringLiteral("text"), times);
        auto *chooseTime = button(QStringLiteral("Выбрать"), QStringLiteral("usage-picker-choose"), QStringLiteral("filled"), times);
        row->addStretch(1);
        row->addWidget(cancelTime);
        row->addWidget(chooseTime);
        layout->addLayout(row);
        connect(cancelTime, &QPushButton::clicked, times, &QDialog::reject);
        connect(chooseTime, &QPushButton::clicked, times, &QDialog::accept);
        connect(times, &QDialog::accepted, self, [self, day, hours, minutes, startValue] {
            if (!self || !self->_shown)
                return;
            // Seconds are zero and the time is local: hours 14 and minutes 5 on the chosen day
            // give 14:05:00.
            const QDateTime chosen(day, QTime(hours->value(), minutes->value()));
            // The conditional selects the member itself, not a copy, so the assignment writes to
            // the page. Start and end are not compared here; fetch does that.
            self->edit([&] { (startValue ? self->_start : self->_end) = chosen; });
        });
        times->open();
    });
    dates->open();
}

QVBoxLayout *UsagePage::clearBody()
{
    // A widget holds one layout at a time, so the old one must go before the new one can be
    // installed. Deleting it also removes its nested layouts but leaves the widgets, which the
    // loop handles.
    delete _body->layout();
    for (QWidget *child : _body->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (child == _accountsSection || child == _recordsTable)
            continue;
        // A button of the old column may be the one whose click is running.
        child->hide();
        // Detached now although deletion comes later, so the search for children in redraw finds
        // only the new widgets and the two lasting ones.
        child->setParent(nullptr);
        child->deleteLater();
    }
    return new QVBoxLayout(_body);
}

// Rebuilds the page from its state alone, so it can be called after any change. Everything except
// the two tables and their section is new each time; no handler should keep using a widget from
// before the call.
void UsagePage::redraw()
{
    // The buttons for 1, 7 and 30 days count from this stored day, not from the moment of the
    // click.
    _lastRedrawDay = now().date();
    QWidget *body = _body;
    QVBoxLayout *column = clearBody();
    _accountsModel->setAccounts(_accounts);
    // Without a report the table is emptied, so no rows of a dropped report remain in the model.
    _recordsModel->setItems(_report ? jsonAt(*_report, "items") : Json::array());
    // Both flags stay false until the report part has put the tables into the column. The lambda
    // below captures them by reference and reads the values they have when it is called.
    bool accountsShown = false;
    bool recordsShown = false;
    // Drawn at once, not at the layout's next turn.
    const auto showTables = [&] {
        for (QWidget *child : _body->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (child != _accountsSection && child != _recordsTable)
                child->show();
        }
        _accountsSection->setVisible(accountsShown);
        _recordsTable->setVisible(recordsShown);
        // The rows take their heights once their columns have their widths.
        fitRows(_accountsTable);
        fitRows(_recordsTable);
    };
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(10);
    // Comes before the access check, so a problem with saving is shown even to a viewer who may
    // not see the statistics.
    if (_usage && _usage->saveProblem())
        column->addWidget(label(*_usage->saveProblem(), body, QStringLiteral("usage-save-problem")));
    if (!_usage || !_usage->canView()) {
        column->addStretch(1);
        auto *denied = label(kDenied, body, QStringLiteral("usage-denied"));
        denied->setAlignment(Qt::AlignCenter);
        column->addWidget(denied);
        column->addStretch(1);
        // This early exit also has to call it, or the notice would wait for the layout and tables
        // from an earlier draw would stay visible.
        showTables();
        return;
    }
    column->addWidget(label(QStringLiteral("Расход всех пользователей приложения. Одно поручение — одна запись."), body,
                            QStringLiteral("usage-intro")));

    auto *period = new QHBoxLayout;
    auto *from = button(QStringLiteral("С: ") + usageDate(_start), QStringLiteral("usage-start"), QStringLiteral("outlined"), body);
    auto *until = button(QStringLiteral("До: ") + usageDate(_end), QStringLiteral("usage-end"), QStringLiteral("outlined"), body);
    auto *today = button(QStringLiteral("Сегодня"), QStringLiteral("usage-days-1"), QStringLiteral("text"), body);
    auto *week = button(QStringLiteral("7 дней"), QStringLiteral("usage-days-7"), QStringLiteral("text"), body);
    auto *month = button(QStringLiteral("30 дней"), QStringLiteral("usage-days-30"), QStringLiteral("text"), body);
    for (QPushButton *each : {from, until, today, week, month}) {
        // Locked while loading, so the values on screen remain those of the request under way.
        each->setEnabled(!_loading);
        period->addWidget(each);
    }
    period->addStretch(1);
    column->addLayout(period);
    connect(from, &QPushButton::clicked, this, [this] { pick(true); });
    connect(until, &QPushButton::clicked, this, [this] { pick(false); });
    const std::pair<QPushButton *, int> spans[] = {{today, 1}, {week, 7}, {month, 30}};
    for (const auto &[each, days] : spans) {
        // The explicit copy is needed because a structured binding cannot be captured by name
        // before C++20.
        connect(each, &QPushButton::clicked, this, [this, days = days] {
            edit([this, days] {
                // The period ends at the midnight after the stored day, so that day is counted in
                // full. Drawn on 9 May, the 7-day button gives an end of 10 May 00:00 and a start
                // 7 × 24 hours earlier, 3 May 00:00 if the clocks did not change.
                _end = QDateTime(_lastRedrawDay.addDays(1), QTime(0, 0));
                _start = _end.addSecs(-qint64(days) * 24 * 3600);
            });
        });
    }

    auto *filters = new QHBoxLayout;
    auto *operation = new QComboBox(body);
    operation->setObjectName(QStringLiteral("usage-operation-filter"));
    operation->setToolTip(QStringLiteral("Операция"));
    operation->addItem(QStringLiteral("Все операции"), QStringLiteral("all"));
    operation->addItem(QStringLiteral("кодинг"), QStringLiteral("coding"));
    operation->addItem(QStringLiteral("бытовуха"), QStringLiteral("household"));
    // findData returns -1 for a value not in the list; the maximum turns that into index 0, the
    // entry for all operations.
    operation->setCurrentIndex(std::max(0, operation->findData(_operation)));
    auto *users = new QComboBox(body);
    users->setObjectName(QStringLiteral("usage-user-filter"));
    users->setToolTip(QStringLiteral("Логин Зельворы"));
    // An invalid QVariant marks the entry for everyone, and the handler below turns it into an
    // empty optional.
    users->addItem(QStringLiteral("Все пользователи"), QVariant());
    for (const Json &account : _accounts) {
        const Json &id = jsonAt(account, "user_id");
        users->addItem(elided(qtext(jsonAt(account, "username"))),
                       id.is_number_integer() ? QVariant(id.get<qint64>()) : QVariant());
        if (_userId && id.is_number_integer() && id.get<qint64>() == *_userId)
            users->setCurrentIndex(users->count() - 1);
    }
    auto *engines = new QComboBox(body);
    engines->setObjectName(QStringLiteral("usage-ai-filter"));
    engines->setToolTip(QStringLiteral("Аккаунт Codex"));
    engines->addItem(QStringLiteral("Все аккаунты Codex"), QVariant());
    // This is a filter of its own for records without a known account. No filter at all is an
    // empty _aiAccountId.
    engines->addItem(QStringLiteral("Аккаунт не зафиксирован"), QStringLiteral("unknown"));
    std::vector<QString> ids;
    std::map<QString, QString> labels;
    for (const Json &account : _codexAccounts) {
        const QString id = qtext(jsonAt(account, "id"));
        // Several entries can share an id, and each id gets one place, in order of first
        // appearance. The label is overwritten each time: a1 "X", b2 "Z", a1 "Y" gives a1 shown as
        // "Y", then b2.
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
        labels[id] = qtext(jsonAt(account, "label"));
    }
    // Keeps a selected account in the list when the directory does not contain it. Without this
    // entry the box would fall back to all accounts while the filter was still applied.
    if (_aiAccountId && *_aiAccountId != QStringLiteral("unknown")
        && std::find(ids.begin(), ids.end(), *_aiAccountId) == ids.end())
        engines->addItem(QStringLiteral("Выбранный аккаунт (нет записей)"), *_aiAccountId);
    for (const QString &id : ids)
        engines->addItem(elided(labels[id]), id);
    if (_aiAccountId)
        engines->setCurrentIndex(std::max(0, engines->findData(*_aiAccountId)));
    auto *apply = button(QStringLiteral("Показать"), QStringLiteral("usage-apply"), QStringLiteral("filled"), body);
    apply->setIcon(homeIcon(QStringLiteral("checklist"), palette().color(QPalette::ButtonText)));
    for (QWidget *each : std::initializer_list<QWidget *>{operation, users, engines, apply}) {
        each->setEnabled(!_loading);
        filters->addWidget(each);
    }
    filters->addStretch(1);
    column->addLayout(filters);
    // activated fires for a choice made by the user and not for setCurrentIndex, so restoring the
    // selection above cannot start an edit. The value is copied out first because the edit
    // replaces this box.
    connect(operation, &QComboBox::activated, this, [this, operation](int index) {
        const QString value = operation->itemData(index).toString();
        edit([this, value] { _operation = value; });
    });
    connect(users, &QComboBox::activated, this, [this, users](int index) {
        const QVariant value = users->itemData(index);
        edit([this, value] {
            _userId = value.isValid() ? std::optional<qint64>(value.toLongLong()) : std::nullopt;
            // A new user clears the account filter, so the account must be chosen after the user,
            // not before.
            _aiAccountId.reset();
        });
    });
    connect(engines, &QComboBox::activated, this, [this, engines](int index) {
        const QVariant value = engines->itemData(index);
        edit([this, value] { _aiAccountId = value.isValid() ? std::optional<QString>(value.toString()) : std::nullopt; });
    });
    connect(apply, &QPushButton::clicked, this, &UsagePage::fetch);

    if (_loading) {
        auto *progress = new QProgressBar(body);
        progress->setObjectName(QStringLiteral("usage-progress"));
        // An equal minimum and maximum of zero puts the bar in its busy mode, as the length of a
        // load is unknown.
        progress->setRange(0, 0);
        column->addWidget(progress);
    }
    if (_error) {
        auto *error = label(*_error, body, QStringLiteral("usage-error"));
        setForeground(error, skinErrorColor(body));
        column->addWidget(error);
    }
    if (_report) {
        buildReport(column, body);
        // These two conditions must match the ones in addLoginDirectory and addRecords. A table
        // shown without having been added to the column would float over the other widgets.
        accountsShown = !_accounts.empty();
        recordsShown = !jsonAt(*_report, "items").empty();
    }
    column->addStretch(1);
    showTables();
}

// From top to bottom: the logins with records, the users' Codex accounts,
// the summary card, the categories and coverage notes, the records of this
// page and the paging.
void UsagePage::buildReport(QVBoxLayout *column, QWidget *parent)
{
    // A reference into the stored report, good only during this draw. Handlers that run later have
    // to copy what they need.
    const Json &reply = *_report;
    addLoginDirectory(column);
    addCodexAccounts(column, parent);
    column->addWidget(summaryCard(jsonAt(reply, "summary"), parent));
    addCoverageNotes(reply, column, parent);
    addRecords(jsonAt(reply, "items"), column, parent);
    addPaging(reply, column, parent);
}

void UsagePage::addLoginDirectory(QVBoxLayout *column)
{
    if (_accounts.empty())
        return;
    // Found by the name that section() builds from the section name plus a suffix. The result is
    // used unchecked, so the two names must change together.
    auto *toggle = _accountsSection->findChild<QToolButton *>(QStringLiteral("usage-accounts-toggle"));
    toggle->setText(QStringLiteral("Логины Зельворы: ") + QString::number(_accounts.size()));
    // Added again at each draw because clearBody deleted the layout that held it. With no logins
    // it is left out and redraw keeps it hidden.
    column->addWidget(_accountsSection);
}

// Unlike the login section this one is built anew at each draw; only its folded state carries
// over, through closedSections. The labels are created under the body, but adding them to the
// inner layout moves them into the section, so they fold with it.
void UsagePage::addCodexAccounts(QVBoxLayout *column, QWidget *parent)
{
    QVBoxLayout *inner = nullptr;
    column->addWidget(
        section(QStringLiteral("usage-codex-accounts"), QStringLiteral("Аккаунты Codex пользователей"),
                QStringLiteral("Текущее подключение и расход с подтверждённой привязкой — разные сведения."),
                closedSections(), parent, &inner));
    if (_codexAccounts.empty())
        inner->addWidget(label(QStringLiteral("Данные об аккаунтах Codex ещё не поступили"), parent));
    for (const Json &account : _codexAccounts) {
        inner->addWidget(label(
            qtext(jsonAt(account, "label")) + QStringLiteral(" · ") + qtext(jsonAt(account, "username")), parent));
        // Only a JSON true counts as connected now; false, null or any other value reads as seen
        // earlier.
        inner->addWidget(label((jsonAt(account, "current") == Json(true) ? QStringLiteral("Сейчас подключён")
                                                                         : QStringLiteral("Ранее наблюдался"))
                                   + QStringLiteral(" · привязанных поручений за период: ")
                                   + usageNumber(jsonAt(account, "requests")),
                               parent));
    }
    inner->addWidget(label(QStringLiteral("Для старых записей аккаунт Codex не фиксировался. Нынешний аккаунт "
                                          "компьютера к ним не приписывается."),
                           parent));
}

// The selected user's (or everyone's) totals as tiles, with the notes on what
// they cover.
QFrame *UsagePage::summaryCard(const Json &summary, QWidget *parent)
{
    const Json &tokens = jsonAt(summary, "tokens");
    const Json &api = jsonAt(summary, "api_equivalent");
    auto *block = new QFrame(parent);
    block->setObjectName(QStringLiteral("usage-summary"));
    block->setProperty("skin", QStringLiteral("card"));
    auto *blockColumn = new QVBoxLayout(block);
    QString heading = QStringLiteral("Все пользователи · выбранный период");
    if (_userId) {
        // The numeric id is the fallback heading for a user who is not in the directory; a
        // matching entry replaces it with the login.
        heading = QStringLiteral("Пользователь: ") + QString::number(*_userId);
        for (const Json &account : _accounts) {
            if (jsonAt(account, "user_id") == Json(*_userId))
                heading = QStringLiteral("Пользователь: ") + qtext(jsonAt(account, "username"));
        }
    }
    auto *headingLabel = label(heading, block, QStringLiteral("usage-summary-title"));
    QFont bold = headingLabel->font();
    bold.setBold(true);
    headingLabel->setFont(bold);
    blockColumn->addWidget(headingLabel);
    std::vector<std::pair<QString, Json>> tiles = {
        {QStringLiteral("Поручений всего"), jsonAt(summary, "requests")},
        {QStringLiteral("Пользователей с записями"), jsonAt(summary, "users")},
        {QStringLiteral("С полным учётом"), jsonAt(summary, "measured_requests")},
        {QStringLiteral("Всего токенов"), jsonAt(tokens, "sum")}};
    const Json &totals = jsonAt(tokens, "totals");
    // The breakdown by kind of token appears only when the report has it, so the card holds 14
    // tiles with it and 9 without.
    if (totals.is_object()) {
        tiles.emplace_back(QStringLiteral("Вход всего"), jsonAt(totals, "input_tokens"));
        tiles.emplace_back(QStringLiteral("Из кэша"), jsonAt(totals, "cached_input_tokens"));
        tiles.emplace_back(QStringLiteral("Запись кэша"), jsonAt(totals, "cache_write_input_tokens"));
        tiles.emplace_back(QStringLiteral("Выход всего"), jsonAt(totals, "output_tokens"));
        tiles.emplace_back(QStringLiteral("Рассуждения в выходе"), jsonAt(totals, "reasoning_output_tokens"));
    }
    for (const auto &[name, key] : std::initializer_list<std::pair<const char *, const char *>>{
             {"Минимум на поручение", "min"}, {"Максимум на поручение", "max"}, {"Среднее", "mean"},
             {"Медиана", "median"}, {"Разброс: максимум − минимум", "range"}})
        tiles.emplace_back(QString::fromUtf8(name), jsonAt(tokens, key));
    auto *grid = new QGridLayout;
    int index = 0;
    for (const auto &[name, value] : tiles) {
        auto *tile = new QWidget(block);
        tile->setObjectName(QStringLiteral("usage-tile"));
        auto *tileColumn = new QVBoxLayout(tile);
        tileColumn->setContentsMargins(4, 4, 4, 4);
        tileColumn->addWidget(new QLabel(name, tile));
        auto *number = label(usageNumber(value), tile, QStringLiteral("usage-tile-value"));
        QFont large = number->font();
        large.setPointSizeF(large.pointSizeF() * 1.5);
        number->setFont(large);
        number->setToolTip(name);
        tileColumn->addWidget(number);
        // Five tiles to a row: index 7 goes to row 1, column 2, counted from zero.
        grid->addWidget(tile, index / 5, index % 5);
        ++index;
    }
    blockColumn->addLayout(grid);
    const Json &coverage = jsonAt(summary, "ai_account_coverage");
    if (coverage.is_object())
        blockColumn->addWidget(label(QStringLiteral("Аккаунт Codex зафиксирован у ")
                                         + usageNumber(jsonAt(coverage, "observed_requests"))
                                         + QStringLiteral(" поручений; не зафиксирован или менялся у ")
                                         + usageNumber(jsonAt(coverage, "unknown_requests")) + QStringLiteral("."),
                                     block));
    blockColumn->addWidget(label(QStringLiteral("Оценка API: ") + usageMoney(jsonAt(api, "sum_usd"))
                                     + QStringLiteral(" · минимум ") + usageMoney(jsonAt(api, "min_usd"))
                                     + QStringLiteral(" · максимум ") + usageMoney(jsonAt(api, "max_usd"))
                                     + QStringLiteral(" · среднее ") + usageMoney(jsonAt(api, "mean_usd")),
                                 block, QStringLiteral("usage-api")));
    // A string is printed as it is, because dump would put it in quotes; null gets its own
    // wording, and other types are dumped.
    const Json &rateDate = jsonAt(api, "rate_date");
    blockColumn->addWidget(label(QStringLiteral("Тариф известен для ") + usageNumber(jsonAt(api, "priced_requests"))
                                     + QStringLiteral(" из ") + usageNumber(jsonAt(summary, "measured_requests"))
                                     + QStringLiteral(" измеренных поручений. Проверка тарифов: ")
                                     + (rateDate.is_null()         ? QStringLiteral("нет данных")
                                            : rateDate.is_string() ? qtext(rateDate)
                                                                   : QString::fromStdString(rateDate.dump()))
                                     + QStringLiteral("."),
                                 block));
    blockColumn->addWidget(label(QStringLiteral("Минимум, максимум и средние рассчитаны по оконченным поручениям с полным "
                                                "учётом. Частичные и отсутствующие данные не подменяются нулём."),
                                 block));
    return block;
}

// Relies on usageReportReadable having confirmed that both groups, their tokens and the coverage
// are objects.
void UsagePage::addCoverageNotes(const Json &reply, QVBoxLayout *column, QWidget *parent)
{
    QStringList categories;
    for (const auto &[key, name] : std::initializer_list<std::pair<const char *, const char *>>{{"coding", "кодинг"},
                                                                                                {"household", "бытовуха"}}) {
        const Json &group = jsonAt(jsonAt(reply, "groups"), key);
        categories.push_back(QString::fromUtf8(name) + QStringLiteral(": ") + usageNumber(jsonAt(group, "requests"))
                             + QStringLiteral(" поручений · среднее ")
                             + usageNumber(jsonAt(jsonAt(group, "tokens"), "mean")) + QStringLiteral(" токенов"));
    }
    column->addWidget(label(categories.join(QStringLiteral("   ")), parent, QStringLiteral("usage-categories")));
    const Json &sources = jsonAt(reply, "coverage");
    // Prints strings without quotes and any other value as its JSON text, so a number appears in
    // its raw form and null as the word null.
    const auto shownAsIs = [](const Json &value) { return value.is_string() ? qtext(value) : QString::fromStdString(value.dump()); };
    column->addWidget(label(QStringLiteral("Источников учёта: ") + shownAsIs(jsonAt(sources, "reporting_sources"))
                                + QStringLiteral("; недавно на связи: ") + shownAsIs(jsonAt(sources, "recent_sources"))
                                + QStringLiteral("."),
                            parent, QStringLiteral("usage-coverage")));
    const Json &unreported = jsonAt(sources, "unreported_ai_hosts");
    // Null means the count is not known and zero means there is nothing to update; neither
    // produces the notice.
    if (unreported.is_number() && unreported.get<double>() > 0)
        column->addWidget(label(QStringLiteral("AI-исполнителей без свежего учёта: ") + usageNumber(unreported)
                                    + QStringLiteral(". Обновите эти устройства."),
                                parent, QStringLiteral("usage-unreported")));
    column->addWidget(label(QStringLiteral("Учёт появляется после обновления AI-исполнителя. Старые версии и недоступные "
                                           "счётчики могут оставлять пробелы."),
                            parent));
    column->addWidget(label(QStringLiteral("Категория определяется приблизительно на устройстве. Кэш уже входит во вход, "
                                           "рассуждения — в выход. Оценка API Standard не является счётом подписки и не "
                                           "включает внешние платные инструменты."),
                            parent));
}

// Either the note or the lasting table goes into the column. The rows themselves were already
// given to the model at the start of redraw.
void UsagePage::addRecords(const Json &items, QVBoxLayout *column, QWidget *parent)
{
    if (items.empty())
        column->addWidget(label(QStringLiteral("За этот период записей пока нет"), parent, QStringLiteral("usage-empty")));
    else
        column->addWidget(_recordsTable);
}

void UsagePage::addPaging(const Json &reply, QVBoxLayout *column, QWidget *parent)
{
    auto *paging = new QHBoxLayout;
    auto *back = button(QStringLiteral("Назад"), QStringLiteral("usage-previous"), QStringLiteral("text"), parent);
    back->setEnabled(!_loading && _offset != 0);
    // A page is 50 records: offset 0 is page 1 and offset 100 is page 3. The same 50 is the step
    // of the back button, so the two must change together.
    auto *pageNumber = label(QStringLiteral("Страница ") + QString::number(_offset / 50 + 1), parent,
                             QStringLiteral("usage-page-number"));
    auto *next = button(QStringLiteral("Далее"), QStringLiteral("usage-next"), QStringLiteral("text"), parent);
    next->setEnabled(!_loading && jsonAt(reply, "has_more") == Json(true));
    paging->addWidget(back);
    paging->addWidget(pageNumber);
    paging->addWidget(next);
    paging->addStretch(1);
    column->addLayout(paging);
    connect(back, &QPushButton::clicked, this, [this] {
        // Goes from 100 to 50, and anything below 50 ends at 0. fetch is called directly because
        // edit would reset the offset and drop the report that stays visible while loading.
        _offset = std::max<qint64>(0, _offset - 50);
        fetch();
    });
    // Copied for the click handler, since the report it comes from may be replaced before the
    // click.
    const Json nextOffset = jsonAt(reply, "next_offset");
    connect(next, &QPushButton::clicked, this, [this, nextOffset] {
        // Moves to the offset named in the reply rather than adding 50. It is stored before the
        // load, so if that fails, the apply button asks for the same page again.
        if (nextOffset.is_number_integer())
            _offset = nextOffset.get<qint64>();
        fetch();
    });
}

} // namespace quillon
