/*
 * Draws the page of one service and runs its actions one at a time. A button's click passes
 * through start() to run(), which marks the page busy, waits for the action and redraws with its
 * failure, if there is one. Commands go to the driver through send(), which checks the page and
 * the stop request both before and after the wait. stop() bypasses run() so that it works while an
 * action is busy. redraw() rebuilds the column from the members' state, keeping the list view, and
 * changed() empties the page once the driver no longer accepts the account.
 */
#include "service_connections/advanced_page.h"
#include "service_connections/advanced_page_parts.h"

#include "async.h"
#include "design.h"
#include "errors.h"
#include "network.h"
#include "service_connections/advanced_items_model.h"
#include "service_connections/page_shell.h"

#include <QAbstractItemView>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

using advancedparts::textOf;
using advancedparts::isText;
using advancedparts::kScreenGone;

const QString kStopped = QStringLiteral("Работа остановлена");
const QString kStoppedLate = QStringLiteral("Работа остановлена; начатые действия требуют сверки");
const QString kNotConfirmed = QStringLiteral("Сервис не подтвердил результат. Повтора действия не было");
const QString kStopAsked = QStringLiteral("Остановка запрошена. Уже начатое действие требует проверки.");
const QString kStopFailed = QStringLiteral("Остановка не подтверждена");
const QString kAccountNotice = QStringLiteral("Аккаунт изменился. Откройте сервис заново.");

// A list as tall as its rows: the page's column scrolls as one.
class FittedList : public QListView {
public:
    using QListView::QListView;
    QSize sizeHint() const override
    {
        // The height of the rows plus the frame at top and bottom. The minimum height is the same,
        // so the column cannot squeeze the list, whose own scroll bars are off.
        return {QListView::sizeHint().width(), contentsSize().height() + 2 * frameWidth()};
    }
    QSize minimumSizeHint() const override { return {QListView::minimumSizeHint().width(), sizeHint().height()}; }

protected:
    void updateGeometries() override
    {
        QListView::updateGeometries();
        // The rows' height has just been computed again; without this call the surrounding layout
        // would keep using the old size hint.
        updateGeometry();
    }
};

QString titleOf(const QString &resource)
{
    if (resource == QLatin1String("mail"))
        return QStringLiteral("Обработка почты");
    if (resource == QLatin1String("files"))
        return QStringLiteral("Работа с диском");
    // Anything other than mail or files counts as the calendar, as it does in rebuildBody().
    return QStringLiteral("Работа с календарём");
}

} // namespace

AdvancedServicesPage::AdvancedServicesPage(AdvancedDriver driver, NetworkLink &link, QWidget *parent)
    : QWidget(parent), _driver(std::move(driver)), _link(&link)
{
    setObjectName(QStringLiteral("advancedServicesPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QHBoxLayout *barRow = servicePageBar(this, layout, titleOf(_driver.resource), QStringLiteral("advancedTitle"));
    _stop = new QToolButton(barRow->parentWidget());
    _stop->setObjectName(QStringLiteral("advancedStop"));
    _stop->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    _stop->setToolTip(QStringLiteral("Остановить"));
    // Started directly, not through start(): run() returns at once while an action is busy, which
    // is when a stop is needed.
    connect(_stop, &QToolButton::clicked, this, [this] { runDetached(stop()); });
    barRow->addWidget(_stop);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("advancedScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll, 1);
    _body = new QWidget;
    _body->setObjectName(QStringLiteral("advancedBody"));
    scroll->setWidget(_body);

    // One view in place of a widget per object: a page holds up to a
    // thousand objects, and a traversal redraws the page for every page it
    // reads; the rows change only where the objects did.
    _itemsModel = new AdvancedItemsModel(this);
    // Made once and kept through every rebuild; clearBody() skips it.
    _itemsView = new FittedList(_body);
    _itemsView->setObjectName(QStringLiteral("advancedItems"));
    _itemsView->setSelectionMode(QAbstractItemView::NoSelection);
    _itemsView->setFocusPolicy(Qt::NoFocus);
    _itemsView->setWordWrap(true);
    _itemsView->setTextElideMode(Qt::ElideNone);
    _itemsView->setResizeMode(QListView::Adjust);
    _itemsView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _itemsView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _itemsView->setFrameShape(QFrame::NoFrame);
    _itemsView->setSpacing(3);
    _itemsView->viewport()->setAutoFillBackground(false);
    _itemsView->setModel(_itemsModel);
    _itemsView->hide();
    connect(_itemsModel, &AdvancedItemsModel::toggled, this, [this](const QString &reference, bool referenced, bool checked) {
        // Removing first keeps a reference in the order at most once, at its latest tick: ticking
        // A, then B, then unticking and ticking A again gives B, A.
        _checkOrder.removeAll(reference);
        if (checked && referenced) {
            _selected.insert(reference);
            _checkOrder << reference;
        } else {
            _selected.remove(reference);
        }
        // Only the buttons that need a selection change; the list keeps its place.
        updateSelectionButtons();
    });

    connect(&link, &NetworkLink::changed, this, &AdvancedServicesPage::changed);
    redraw();
    start([this] { return initialLoad(); });
}

AdvancedServicesPage::~AdvancedServicesPage()
{
    // Cleared first because a QPointer to the page is still set while this destructor runs. Code
    // resumed by closing a dialog has to learn from _shown that the page is going.
    _shown = false;
    if (_link)
        QObject::disconnect(_link, nullptr, this, nullptr);
    // The dialogs live at the window's level; none outlives its page.
    const auto dialogs = _dialogs;
    // Walks a copy, since dialog() takes its entry out of _dialogs when it resumes, and closes the
    // latest dialog first. The mark is set before reject(), which emits finished, because the
    // handler in dialog() reads it.
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
        if (*it) {
            (*it)->setProperty("removed", true);
            (*it)->reject();
        }
    }
}

void AdvancedServicesPage::start(Action action)
{
    runDetached(run(std::move(action)));
}

// An action that comes while another is running, or after the account changed, is dropped, not
// queued.
QCoro::Task<> AdvancedServicesPage::run(Action action)
{
    if (_busy || _accountChanged)
        co_return;
    QPointer<AdvancedServicesPage> self(this);
    _busy = true;
    // A stop request lasts until the next action starts; left set, it would make that action's
    // first send() fail.
    _stopRequested = false;
    _error.reset();
    _status.reset();
    redraw();
    QCoro::Task<std::optional<QString>> acting = servicePageFailure(std::move(action), kNotConfirmed);
    const std::optional<QString> failure = co_await std::move(acting);
    // The page may have been destroyed during the wait, so self is tested before a member is
    // touched.
    if (!self || !self->_shown)
        co_return;
    if (failure && !_accountChanged)
        _error = failure;
    _busy = false;
    redraw();
}

// Throws when the page is gone, its account changed or the driver rejects the current state. It
// reads members, so after a wait the caller must first test its own QPointer.
void AdvancedServicesPage::ensure() const
{
    if (!_shown || _accountChanged)
        throw FormatError(QStringLiteral("advanced page gone"), kScreenGone);
    _driver.ensureCurrent();
}

QCoro::Task<Json> AdvancedServicesPage::send(QString command, Json args)
{
    ensure();
    const bool stopCommand = command == QLatin1String("stop");
    // Nothing has been sent yet, so the text says simply that work stopped. The stop command is
    // exempt because stop() sets _stopRequested before sending it.
    if (_stopRequested && !stopCommand)
        throw FormatError(QStringLiteral("advanced page stopped"), kStopped);
    QPointer<AdvancedServicesPage> self(this);
    // A local copy of the callable, so that it survives if the page is destroyed while the call is
    // waiting.
    const AdvancedDriver::Invoke invoke = _driver.invoke;
    Json reply = co_await invoke(command, std::move(args));
    if (!self)
        throw FormatError(QStringLiteral("advanced page gone"), kScreenGone);
    self->ensure();
    // The stop came while the command was under way. The reply is discarded and the text differs
    // from the one above, because the action may have taken effect and needs checking.
    if (self->_stopRequested && !stopCommand)
        throw FormatError(QStringLiteral("advanced page stopped late"), kStoppedLate);
    co_return reply;
}

// Wraps an action as the arguments of the "read" command: action "x" with empty args sends
// {"action": "x", "args": {}}.
QCoro::Task<Json> AdvancedServicesPage::read(QString action, Json args)
{
    Json command = Json::object();
    command["action"] = action.toStdString();
    command["args"] = std::move(args);
    const QString name = QStringLiteral("read");
    co_return co_await send(name, std::move(command));
}

// Shows a window-modal or application-modal dialog as Qt's modality settings have it and waits for
// its end. The result is empty when the dialog was rejected or marked as removed. Otherwise it is
// the parsed resultJson, else result as text, else true for a plain confirmation.
QCoro::Task<std::optional<Json>> AdvancedServicesPage::dialog(DialogBuilder builder)
{
    ensure();
    QWidget *root = window() ? window() : this;
    QDialog *made = builder(root);
    QPointer<QDialog> held(made);
    QPointer<AdvancedServicesPage> self(this);
    _dialogs << held;
    // Shared between the handler and this coroutine, so neither depends on the other's lifetime.
    auto answer = std::make_shared<std::optional<Json>>();
    QObject::connect(made, &QDialog::finished, made, [answer, made](int code) {
        if (code != QDialog::Accepted || made->property("removed").toBool())
            return;
        // A dialog that gives a whole map hands it over as JSON text.
        const QVariant map = made->property("resultJson");
        if (map.isValid()) {
            *answer = Json::parse(map.toByteArray().toStdString());
            return;
        }
        const QVariant value = made->property("result");
        if (!value.isValid()) {
            *answer = Json(true);
            return;
        }
        *answer = Json(value.toString().toStdString());
    });
    // Set up before open(), and after the handler above: Qt calls directly connected slots in
    // connection order, so the answer is stored before this wait is signalled.
    SignalWait finished(made, &QDialog::finished);
    made->setModal(true);
    made->open();
    co_await finished;
    // The page and the dialog can disappear independently during the wait, so each has its own
    // test.
    if (self)
        self->_dialogs.removeAll(held);
    if (held) {
        held->hide();
        // Deferred, because this code may be running inside the dialog's own finished signal.
        held->deleteLater();
    }
    // The closing step ends before the next dialog or step starts.
    QTimer pause;
    pause.setSingleShot(true);
    SignalWait gone(&pause, &QTimer::timeout);
    pause.start(0);
    co_await gone;
    // Reached even when the page has gone, so a caller must test that for itself before using
    // members.
    co_return *answer;
}

QCoro::Task<> AdvancedServicesPage::stop()
{
    if (_stopping || _accountChanged)
        co_return;
    QPointer<AdvancedServicesPage> self(this);
    _stopping = true;
    // Set before sending, so the running action fails at its next send() or when its pending reply
    // arrives, even if the stop command itself fails.
    _stopRequested = true;
    redraw();
    bool stopped = true;
    try {
        const QString name = QStringLiteral("stop");
        co_await send(name, Json::object());
    } catch (...) {
        // A failure of whatever kind ends as the "not confirmed" text below; it is not passed on.
        stopped = false;
    }
    if (!self || !self->_shown)
        co_return;
    if (stopped)
        _status = kStopAsked;
    else
        _error = kStopFailed;
    _stopping = false;
    redraw();
}

void AdvancedServicesPage::changed()
{
    try {
        // ensureCurrent() reports a changed account by throwing. The catch then drops the old
        // account's objects and closes its dialogs, and run() refuses further actions from then
        // on.
        _driver.ensureCurrent();
    } catch (...) {
        _accountChanged = true;
        _items.clear();
        _collected.clear();
        _selected.clear();
        const auto dialogs = _dialogs;
        for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
            if (*it) {
                (*it)->setProperty("removed", true);
                (*it)->reject();
            }
        }
    }
    if (_shown)
        redraw();
}

void AdvancedServicesPage::redraw()
{
    // Stays enabled while an action is busy; a pending stop disables it against a second click.
    _stop->setEnabled(!_accountChanged && !_stopping);
    rebuildBody();
}

QPushButton *AdvancedServicesPage::addButton(QWidget *row, const QString &name, const QString &text, bool enabled,
                                             Action action)
{
    auto *button = new QPushButton(text, row);
    button->setObjectName(name);
    button->setProperty("skin", QStringLiteral("outlined"));
    button->setEnabled(enabled && !_busy);
    // A copy of the action goes to start(), so the button can be clicked again.
    connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] { start(action); });
    // The row must already have a layout, which is why callers install a FlowLayout before adding
    // buttons.
    row->layout()->addWidget(button);
    return button;
}

void AdvancedServicesPage::clearBody()
{
    // A widget holds one layout, so the old one must go before rebuildBody() installs the next.
    // Deleting a layout leaves its widgets alive; the loop removes those.
    delete _body->layout();
    for (QWidget *child : _body->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (child == _itemsView)
            continue;
        // A button of the old column may be the one whose click is running.
        child->hide();
        // Detached at once, since deleteLater() runs later and findChildren() would otherwise
        // still return the old widgets to the new column.
        child->setParent(nullptr);
        child->deleteLater();
    }
}

void AdvancedServicesPage::rebuildBody()
{
    clearBody();
    _column = new QVBoxLayout(_body);
    _column->setContentsMargins(16, 12, 16, 16);
    _column->setSpacing(10);
    _itemsModel->setObjects(_items, _selected);
    // Drawn at once, not at the layout's next turn.
    const auto shown = [this](bool listed) {
        for (QWidget *child : _body->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (child != _itemsView)
                child->show();
        }
        _itemsView->setVisible(listed);
    };

    // After an account change the notice is the whole body: no list and no action buttons.
    if (_accountChanged) {
        auto *notice = new QLabel(kAccountNotice, _body);
        notice->setObjectName(QStringLiteral("advancedAccountChanged"));
        notice->setAlignment(Qt::AlignCenter);
        notice->setWordWrap(true);
        _column->addStretch(1);
        _column->addWidget(notice);
        _column->addStretch(1);
        shown(false);
        return;
    }

    auto *intro = new QLabel(
        QStringLiteral("Действия выполняются на выбранном ПК. Изменение и удаление подтверждаются отдельно."), _body);
    intro->setWordWrap(true);
    _column->addWidget(intro);
    if (_busy) {
        auto *progress = new QProgressBar(_body);
        progress->setObjectName(QStringLiteral("advancedProgress"));
        // A range of 0 to 0 makes Qt show a moving bar without a known end.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        _column->addWidget(progress);
    }
    const auto line = [this](const QString &name, const QString &text, const char *skin) {
        auto *label = new QLabel(text, _body);
        label->setObjectName(name);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (skin)
            label->setProperty("skin", QString::fromLatin1(skin));
        _column->addWidget(label);
    };
    if (_error)
        line(QStringLiteral("advancedError"), *_error, "error");
    if (_status)
        line(QStringLiteral("advancedStatus"), *_status, nullptr);
    if (!_lastScan.empty())
        line(QStringLiteral("advancedSummary"), scanSummary(_lastScan, _collected.size()), nullptr);

    const bool mail = resource() == QLatin1String("mail");
    const bool files = resource() == QLatin1String("files");
    const bool calendar = !mail && !files;
    const bool oneSelected = _selected.size() == 1;
    // A stored cursor means there is a further page to read; without one the buttons that continue
    // the listing are disabled.
    const bool more = _nextCursor.has_value();

    auto *lists = new QWidget(_body);
    lists->setObjectName(QStringLiteral("advancedListButtons"));
    new FlowLayout(lists);
    addButton(lists, QStringLiteral("advancedInitial"), QStringLiteral("Начальный список"), true,
              [this] { return initialLoad(); });
    addButton(lists, QStringLiteral("advancedNextPage"), QStringLiteral("Следующая страница"), more,
              [this] { return scan(true); });
    if (mail) {
        addButton(lists, QStringLiteral("advancedScanAll"), QStringLiteral("Просмотреть папку до конца"), more,
                  [this] { return scanAll(); });
        addButton(lists, QStringLiteral("advancedAllFolders"), QStringLiteral("Просмотреть доступные папки"), true,
                  [this] { return allFolders(); });
    }
    if (calendar) {
        addButton(lists, QStringLiteral("advancedPreviousPeriod"), QStringLiteral("Предыдущий период"), true,
                  [this] { return shiftPeriod(QStringLiteral("previous")); });
        addButton(lists, QStringLiteral("advancedNextPeriod"), QStringLiteral("Следующий период"), true,
                  [this] { return shiftPeriod(QStringLiteral("next")); });
    }
    if (mail || files)
        addButton(lists, QStringLiteral("advancedOpenFolder"), QStringLiteral("Открыть папку"), true,
                  [this] { return openFolder(); });
    addButton(lists, QStringLiteral("advancedSorted"), QStringLiteral("Отсортировать собранный список"),
              !_collected.empty(), [this] { return sorted(); });
    addButton(lists, QStringLiteral("advancedCheckPage"), QStringLiteral("Проверить страницу"), true,
              [this] { return checkPage(); });
    _column->addWidget(lists);
    if (calendar)
        addCreateEventButton();

    if (!_items.empty()) {
        // Ticks cannot be changed by hand while an action is running on the selection.
        _itemsView->setEnabled(!_busy);
        _column->addWidget(_itemsView);
    }

    auto *objects = new QWidget(_body);
    objects->setObjectName(QStringLiteral("advancedObjectButtons"));
    new FlowLayout(objects);
    if (mail)
        addButton(objects, QStringLiteral("advancedReadMail"), QStringLiteral("Прочитать выбранное письмо"),
                  oneSelected, [this] { return messageText(); })
            ->setProperty("needs", QStringLiteral("one"));
    addObjectButtons(objects);
    _column->addWidget(objects);
    addArtifactAndProposalButtons();
    _column->addStretch(1);
    // Called last, because it shows the children that exist at this moment. An empty list was not
    // added to the column, so its view stays hidden.
    shown(!_items.empty());
}

} // namespace quillon
