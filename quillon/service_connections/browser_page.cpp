/*
 * Shows the accounts connected through the browser service with their drafts, and turns presses
 * into coroutines that work on a shared session. Presses start these either directly or through
 * run, which lets one action go at a time and shows its error. refresh loads the accounts and the
 * stored record, and redraw builds the changing parts of the page again around two lasting lists.
 * Coroutines may outlive the page, so after a wait they check a QPointer, the closed and stale
 * flags or the generation before touching members. When the scope changes, the session and the
 * dialogs are closed and only the stale notice remains.
 */
#include "service_connections/browser_page.h"

#include "async.h"
#include "errors.h"
#include "home_icons.h"
#include "network.h"
#include "page_content.h"
#include "page_dialogs.h"
#include "row_card_view.h"
#include "service_connections/advanced_page.h"
#include "service_connections/advanced_preview.h"
#include "service_connections/browser_page_parts.h"
#include "service_connections/browser_services.h"
#include "service_connections/page_shell.h"
#include "workspace.h"
#include "skin_style.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

const QString kStaleText = QStringLiteral("Аккаунт изменился. Откройте подключения заново.");
const QString kIntro = QStringLiteral("Войдите в свои аккаунты. Обычная работа идёт в фоне и не переключает ваши окна. "
                                      "Просмотр письма может отметить его прочитанным. Код, пароль или CAPTCHA вводите "
                                      "только в окне входа.");
const QString kHostSilent = QStringLiteral("Пока браузерный сервис недоступен, подключить аккаунт через браузер нельзя. "
                                           "«Обновить» проверит его снова; «Другие подключения» работают без него.");

// Holds the session by shared pointer, so the stop can finish after the page that asked for it is
// destroyed.
QCoro::Task<> quietStop(std::shared_ptr<BrowserServiceSession> session, QString connection)
{
    try {
        co_await session->stop(connection);
    } catch (...) {
        // Closing the page does not wait for the host to confirm.
    }
}

// The button gets its parent explicitly because the row may not be attached to a widget yet. The
// outlined skin is a default that callers replace with "filled" for the main action.
QPushButton *cardButton(QWidget *parent, QLayout *row, const QString &name, const QString &text, bool enabled)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setProperty("skin", QStringLiteral("outlined"));
    button->setEnabled(enabled);
    row->addWidget(button);
    return button;
}

} // namespace

// An unknown resource is shown under its own name.
QString BrowserServicesPage::resourceTitle(const QString &resource)
{
    if (resource == QLatin1String("mail"))
        return QStringLiteral("Почта");
    if (resource == QLatin1String("files"))
        return QStringLiteral("Диск");
    if (resource == QLatin1String("calendar"))
        return QStringLiteral("Календарь");
    return resource;
}

// Mail wins over files and files over calendar, whatever the order of the list: "files.read"
// followed by a "mail." entry gives mail. Calendar is also the answer for an empty list.
QString BrowserServicesPage::primaryResource(const Json &connection)
{
    const QStringList access = browserpage::texts(connection, "access");
    for (const QString &name : access) {
        if (name.startsWith(QLatin1String("mail.")))
            return QStringLiteral("mail");
    }
    return access.contains(QStringLiteral("files.read")) ? QStringLiteral("files") : QStringLiteral("calendar");
}

// The moment is converted to the computer's time zone, and the zone is printed with it so that the
// hour is unambiguous.
QString BrowserServicesPage::eventMoment(const QDateTime &moment)
{
    const QDateTime local = moment.toLocalTime();
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    return russian.toString(local.date(), QLocale::LongFormat) + QStringLiteral(", ")
           + local.time().toString(QStringLiteral("HH:mm")) + QStringLiteral(" (") + local.timeZoneAbbreviation()
           + u')';
}

// Text that does not parse as an ISO date is shown unchanged, so the reader still sees what was
// stored.
QString BrowserServicesPage::eventMoment(const QString &text)
{
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    return moment.isValid() ? eventMoment(moment) : text;
}

// ---- shared pieces of the part files ------------------------------------------------

namespace browserpage {

// The pointer is tested first, because the two flags can only be read while the page exists.
bool live(const QPointer<BrowserServicesPage> &page) { return page && !page->closed() && !page->stale(); }

// The throw unwinds an action whose page is gone; run recognises PageGone and shows no error for
// it.
void ensureLive(const QPointer<BrowserServicesPage> &page)
{
    if (!live(page))
        throw PageGone();
}

QDialog *frame(QWidget *parent, const QString &name, const QString &title, QVBoxLayout **column)
{
    return titledDialog(parent, name, title, 560, column);
}

// The confirming button is the default, so Enter accepts. Accepting is what makes
// BrowserServicesPage::dialog return true.
QPushButton *buttons(QDialog *dialog, const QString &confirm, const QString &cancel)
{
    QPushButton *yes = dialogButtons(dialog, confirm, cancel);
    yes->setProperty("skin", QStringLiteral("filled"));
    yes->setDefault(true);
    QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
    return yes;
}

// Closing rejects the dialog, so a waiting dialog() call returns false, not the empty answer kept
// for dialogs the page removed.
QPushButton *closeButton(QDialog *dialog, QVBoxLayout *column, const QString &text)
{
    auto *close = new QPushButton(text, dialog);
    close->setObjectName(QStringLiteral("dialogClose"));
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    column->addWidget(close, 0, Qt::AlignRight);
    return close;
}

QLabel *selectableText(const QString &text, QDialog *dialog, QVBoxLayout *column)
{
    auto *scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("dialogScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *label = new QLabel(text, scroll);
    label->setObjectName(QStringLiteral("dialogText"));
    // Plain text keeps markup in the shown content from being interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    scroll->setWidget(label);
    // The area asks for the label's height plus 12, up to 360: a hint of 100 gives 112, while a
    // hint of 500 gives 360 and the rest scrolls.
    scroll->setMinimumHeight(qMin(360, label->sizeHint().height() + 12));
    column->addWidget(scroll, 1);
    return label;
}

// The strings are captured by value because the builder runs later, once dialog() has chosen the
// parent window.
BrowserServicesPage::DialogBuilder textDialog(QString name, QString title, QString text)
{
    return [name = std::move(name), title = std::move(title), text = std::move(text)](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = frame(parent, name, title, &column);
        selectableText(text, made, column);
        closeButton(made, column);
        return made;
    };
}

QLabel *errorLine(const QString &text, QWidget *parent)
{
    QLabel *line = wrappedLine(text, parent);
    line->setProperty("skin", QStringLiteral("error"));
    setSkin(line, QStringLiteral("error"));
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return line;
}

} // namespace browserpage

// ---- the page ---------------------------------------------------------------------

BrowserServicesPage::BrowserServicesPage(std::shared_ptr<BrowserServices> services, NetworkLink &link,
                                         Builder otherConnections, QWidget *parent)
    : QWidget(parent), _services(std::move(services)), _link(link), _otherConnections(std::move(otherConnections))
{
    setObjectName(QStringLiteral("browserServicesPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QHBoxLayout *barRow =
        servicePageBar(this, layout, QStringLiteral("Подключения сервисов"), QStringLiteral("browserServicesTitle"));
    _refresh = new QToolButton(barRow->parentWidget());
    _refresh->setObjectName(QStringLiteral("browserRefresh"));
    _refresh->setIcon(homeIcon(QStringLiteral("refresh"), palette().color(QPalette::WindowText), 22));
    _refresh->setToolTip(QStringLiteral("Обновить"));
    _refresh->setAccessibleName(QStringLiteral("Обновить"));
    QObject::connect(_refresh, &QToolButton::clicked, this, [this] { startRun([this] { return refresh(); }); });
    barRow->addWidget(_refresh);
    _staleText = servicePageStaleNotice(this, layout, kStaleText, QStringLiteral("browserStale"));
    _body = servicePageBody(this, layout, QStringLiteral("browserScroll"), &_scroll);
    _body->setSpacing(10);
    // The models and their views are made once and stay for the life of the page, while redraw
    // replaces the widgets around them.
    _connectionsModel = new BrowserConnectionsModel(this);
    _proposalsModel = new BrowserProposalsModel(this);
    _connectionsView = new RowCardList(_scroll->widget());
    _connectionsView->setObjectName(QStringLiteral("browserConnections"));
    _connectionsView->setModel(_connectionsModel);
    _proposalsView = new RowCardList(_scroll->widget());
    _proposalsView->setObjectName(QStringLiteral("browserProposals"));
    _proposalsView->setModel(_proposalsModel);
    // redraw later puts _content at 0 and _middle right after the connections, so the final order
    // is content, connections, middle, proposals.
    _body->insertWidget(0, _connectionsView);
    _body->insertWidget(1, _proposalsView);
    QObject::connect(_connectionsView, &RowCardList::partPressed, this, &BrowserServicesPage::pressConnection);
    QObject::connect(_proposalsView, &RowCardList::partPressed, this, &BrowserServicesPage::pressProposal);

    QObject::connect(&link, &NetworkLink::changed, this, &BrowserServicesPage::scopeChanged);
    // Draws once before the first action, so the page has its contents before refresh is started.
    redraw();
    startRun([this] { return refresh(); });
}

BrowserServicesPage::~BrowserServicesPage()
{
    // Set before anything else, because closing the dialogs below may wake coroutines while their
    // QPointer to this page is still valid; the flag tells them to leave the members alone.
    _closed = true;
    QObject::disconnect(&_link, nullptr, this, nullptr);
    // The active connection takes precedence over a sign-in still pending; only one of them is
    // stopped.
    const std::optional<QString> working = _active ? _active : _pending;
    if (working)
        runDetached(quietStop(_services->session(), *working));
    // The new generation makes a run that is still waiting give up instead of finishing its work
    // on the page.
    ++_generation;
    removeDialogs();
}

Clock &BrowserServicesPage::clock() const { return _link.controller().clock(); }

void BrowserServicesPage::start(QCoro::Task<> task) { runDetached(std::move(task)); }

void BrowserServicesPage::startRun(Action action) { start(run(std::move(action))); }

// Wraps an action with the busy state, the error line and the redraws before and after it. The
// action is a parameter, so the coroutine frame keeps its captures alive until it ends.
QCoro::Task<> BrowserServicesPage::run(Action action)
{
    // A press that arrives while another action runs is dropped, not queued.
    if (_busy || _stale || _closed)
        co_return;
    QPointer<BrowserServicesPage> self(this);
    // A copy of the pointer keeps the session usable for the check after the action, even if the
    // page is gone by then.
    const std::shared_ptr<BrowserServiceSession> session = _services->session();
    const qint64 mine = ++_generation;
    _busy = true;
    _error.reset();
    _notice.reset();
    redraw();
    std::exception_ptr failure;
    try {
        co_await action();
        // An action that succeeded still counts as failed if the session stopped being current
        // meanwhile.
        session->ensureCurrent();
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before any member is touched. If the generation moved, someone else has taken over
    // the page's state, so neither _busy nor the error is written here.
    if (!self || _closed || _generation != mine)
        co_return;
    // The exception is thrown again just to learn its type: PageGone ends quietly, everything else
    // becomes the error line.
    if (failure && !_stale) {
        bool gone = false;
        try {
            std::rethrow_exception(failure);
        } catch (const browserpage::PageGone &) {
            gone = true;
        } catch (...) {
        }
        if (!gone)
            _error = browserServicesError(failure);
    }
    _busy = false;
    redraw();
}

// Gathers both answers in locals and assigns the members only after the last wait, so the page
// never shows new accounts beside an old record.
QCoro::Task<> BrowserServicesPage::refresh()
{
    QPointer<BrowserServicesPage> self(this);
    const std::shared_ptr<BrowserServices> services = _services;
    std::vector<Json> connections;
    try {
        connections = co_await services->session()->accounts();
    } catch (...) {
        // Remembering the silence keeps the connect buttons disabled; the rethrow lets run show
        // the error.
        if (browserpage::live(self))
            _hostAnswered = false;
        throw;
    }
    if (browserpage::live(self))
        _hostAnswered = true;
    // The record is read only after the host has answered, so a failing host leaves the lists as
    // they were.
    Json record = co_await services->data()->read();
    if (!browserpage::live(self))
        co_return;
    _connections = std::move(connections);
    // A missing key yields null here; showLists tests for an object before it looks anything up.
    _accounts = record["accounts"];
    _proposals.clear();
    // Walks the values and ignores the keys; a missing drafts entry is null and gives no turns.
    for (auto it = record["drafts"].begin(); it != record["drafts"].end(); ++it)
        _proposals.push_back(it.value());
    redraw();
}

// Shows a dialog and waits for it. True means accepted, false means rejected, and an empty result
// means that the page was closed or stale, or removed the dialog itself.
QCoro::Task<std::optional<bool>> BrowserServicesPage::dialog(DialogBuilder builder)
{
    if (_closed || _stale)
        co_return std::nullopt;
    QPointer<BrowserServicesPage> self(this);
    // Over the page's topmost open dialog, so that a picker stays usable.
    QWidget *root = window() ? window() : this;
    for (auto it = _dialogs.rbegin(); it != _dialogs.rend(); ++it) {
        if (*it && (*it)->isVisible()) {
            root = it->data();
            break;
        }
    }
    QDialog *made = builder(root);
    QPointer<QDialog> held(made);
    _dialogs << held;
    redraw();
    // Shared between the handler and this coroutine, so the answer remains readable even when the
    // dialog has been deleted.
    auto answer = std::make_shared<std::optional<bool>>();
    // Connected before the wait below, so the answer is already stored when the same signal
    // resumes the coroutine.
    QObject::connect(made, &QDialog::finished, made, [answer, made](int code) {
        if (!made->property("removed").toBool())
            *answer = code == QDialog::Accepted;
    });
    // Created before the dialog opens, so that a finish during opening is not missed.
    SignalWait finished(made, &QDialog::finished);
    made->setModal(true);
    // Wrapped lines take the height they need at the dialog's width.
    made->adjustSize();
    made->open();
    co_await finished;
    if (self) {
        _dialogs.removeAll(held);
        // Null entries are left by dialogs that were destroyed with their parent; they are dropped
        // too, since redraw treats a non-empty list as an open dialog.
        _dialogs.removeAll(QPointer<QDialog>());
        if (!_closed)
            redraw();
    }
    if (held) {
        held->hide();
        // Deleted later, not at once, because this code may be running inside the dialog's own
        // finished signal.
        held->deleteLater();
    }
    co_return *answer;
}

// Works on a copy, as rejecting a dialog can resume dialog(), which edits the list. The newest
// goes first, so a dialog is closed before the one it stands on.
void BrowserServicesPage::removeDialogs()
{
    const auto open = _dialogs;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if (QDialog *shownDialog = it->data()) {
            // The mark has to be set before the rejection, because the finished handler reads it
            // to leave the answer empty.
            shownDialog->setProperty("removed", true);
            shownDialog->reject();
        }
    }
}

// Called on every change of the link. If ensureCurrent does not throw, the session still belongs
// to the present scope and the page stays as it is.
void BrowserServicesPage::scopeChanged()
{
    const std::shared_ptr<BrowserServiceSession> session = _services->session();
    try {
        session->ensureCurrent();
        return;
    } catch (...) {
    }
    ++_generation;
    // The generation and this flag change before the dialogs close, so coroutines woken by the
    // closing already find the page not live.
    _stale = true;
    session->close();
    removeDialogs();
    if (_closed)
        return;
    // The former scope's accounts and drafts are dropped, not merely hidden.
    _connections.clear();
    _proposals.clear();
    _accounts = Json::object();
    _error.reset();
    _notice.reset();
    redraw();
}

// ---- layout -------------------------------------------------------------------------

void BrowserServicesPage::redraw()
{
    if (_closed)
        return;
    _refresh->setEnabled(!_busy && !_stale);
    _staleText->setVisible(_stale);
    _scroll->setVisible(!_stale);
    // The upper part is built anew on each redraw, so widgets made below must not be kept across
    // one.
    QVBoxLayout *column = replacePageContent(_content, _scroll->widget(), _body, 0);
    showLists();
    if (_stale) {
        if (_middle) {
            // deleteLater acts only when control returns to the event loop, so hiding makes the
            // part vanish at once.
            _middle->hide();
            _middle->deleteLater();
        }
        _content->show();
        return;
    }
    column->setSpacing(10);
    QLabel *intro = wrappedLine(kIntro, _content);
    intro->setObjectName(QStringLiteral("browserIntro"));
    column->addWidget(intro);
    // With a dialog open the action is usually waiting for the reader, so no progress is shown;
    // dialog() redraws when one opens or closes.
    if (_busy && _dialogs.isEmpty()) {
        auto *progress = new QProgressBar(_content);
        progress->setObjectName(QStringLiteral("browserProgress"));
        // An empty range turns the bar into a moving indicator without a percentage.
        progress->setRange(0, 0);
        progress->setMaximumHeight(4);
        progress->setTextVisible(false);
        column->addWidget(progress);
    }
    if (_error) {
        QLabel *line = browserpage::errorLine(*_error, _content);
        line->setObjectName(QStringLiteral("browserError"));
        column->addWidget(line);
    }
    if (_notice) {
        QLabel *line = wrappedLine(*_notice, _content);
        line->setObjectName(QStringLiteral("browserNotice"));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(line);
    }
    if (_pending)
        column->addWidget(signInCard(_content));

    auto *providers = new QHBoxLayout;
    providers->setSpacing(8);
    for (const auto &[key, name] : browserProviders()) {
        // Connecting needs an idle page, no sign-in already pending and a host that answered the
        // last time it was asked.
        QPushButton *button = cardButton(_content, providers, QStringLiteral("browserConnect-") + key,
                                         QStringLiteral("Подключить ") + name, !_busy && !_pending && _hostAnswered);
        button->setProperty("skin", QStringLiteral("filled"));
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, key = key, name = name] { start(connectProvider(key, name)); });
    }
    providers->addStretch(1);
    column->addLayout(providers);
    // Held back while busy, since a check that is still running may yet get an answer.
    if (!_busy && !_hostAnswered) {
        QLabel *why = wrappedLine(kHostSilent, _content);
        why->setObjectName(QStringLiteral("browserConnectUnavailable"));
        column->addWidget(why);
    }

    // Drawn at once, not at the layout's next turn.
    _content->show();

    // The index is looked up only now, because placing _content has shifted the connections view.
    column = replacePageContent(_middle, _scroll->widget(), _body, _body->indexOf(_connectionsView) + 1);
    column->setSpacing(10);
    auto *other = new QPushButton(QStringLiteral("Другие подключения"), _middle);
    other->setObjectName(QStringLiteral("browserOtherConnections"));
    other->setProperty("skin", QStringLiteral("outlined"));
    other->setEnabled(!_busy);
    QObject::connect(other, &QPushButton::clicked, this, &BrowserServicesPage::openOtherConnections);
    column->addWidget(other, 0, Qt::AlignLeft);

    if (!_proposals.empty()) {
        QLabel *heading = wrappedLine(QStringLiteral("Черновики и результаты"), _middle, true);
        heading->setObjectName(QStringLiteral("browserProposalsHeading"));
        QFont font = heading->font();
        font.setPointSizeF(font.pointSizeF() * 1.15);
        heading->setFont(font);
        column->addWidget(heading);
    }
    _middle->show();
}

// Builds a list parallel to _connections, in which entry i belongs to connection i. A connection
// without a local record gets null instead of being skipped, which would shift all later entries.
void BrowserServicesPage::showLists()
{
    std::vector<Json> locals;
    for (const Json &connection : _connections) {
        const std::string key = _services->data()->accountId(browserpage::text(connection, "id")).toStdString();
        // The key is tested before indexing, because indexing a non-const object with an unknown
        // key would add an entry.
        const bool found = _accounts.is_object() && _accounts.contains(key) && _accounts[key].is_object();
        locals.push_back(found ? _accounts[key] : Json());
    }
    _connectionsModel->setConnections(_connections, locals, _busy);
    _proposalsModel->setProposals(_proposals, _busy);
    _connectionsView->setVisible(!_stale && !_connections.empty());
    _proposalsView->setVisible(!_stale && !_proposals.empty());
}

QWidget *BrowserServicesPage::signInCard(QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("browserSignIn"));
    card->setProperty("skin", QStringLiteral("card"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    column->addWidget(wrappedLine(QStringLiteral("Завершите вход в отдельном окне. Затем нажмите «Я вошёл»."), card));
    auto *row = new QHBoxLayout;
    // Confirming needs an idle page and a recorded attempt, while the cancel button stays enabled
    // so that a sign-in can be given up at any moment.
    QPushButton *done = cardButton(card, row, QStringLiteral("browserLoggedIn"), QStringLiteral("Я вошёл"),
                                   !_busy && _attempt.has_value());
    done->setProperty("skin", QStringLiteral("filled"));
    QObject::connect(done, &QPushButton::clicked, this, [this] { startRun([this] { return finishLogin(); }); });
    QPushButton *cancel =
        cardButton(card, row, QStringLiteral("browserCancelLogin"), QStringLiteral("Отменить вход"), true);
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        // Tested again at the click, as the pending sign-in may have ended since the card was
        // drawn.
        if (_pending)
            start(stop(*_pending));
    });
    row->addStretch(1);
    column->addLayout(row);
    return card;
}

// Looks the connection up by id, so a press on a row that has since disappeared does nothing.
// Parts sent through startRun are dropped while the page is busy; those sent through start do not
// pass that test.
void BrowserServicesPage::pressConnection(const QString &id, const QString &part)
{
    const auto found = std::find_if(_connections.begin(), _connections.end(),
                                    [&id](const Json &each) { return browserpage::text(each, "id") == id; });
    if (found == _connections.end())
        return;
    // Copied, because a refresh can replace the list while the started coroutine still works.
    const Json connection = *found;
    if (part == QLatin1String("browserAssistant")) {
        // The new setting is the opposite of the check mark the row currently shows, so the press
        // follows what the reader sees.
        const QModelIndex row = _connectionsModel->index(_connectionsModel->rowOf(id), 0);
        const RowCard card = row.data(kRowCardRole).value<RowCard>();
        for (const RowCardLine &line : card.lines) {
            if (line.name == part)
                start(setAssistant(id, !line.checked));
        }
    } else if (part == QLatin1String("browserRelogin")) {
        // The id is captured by value, since the reference would not last until the action
        // finishes.
        startRun([this, id] { return startLogin(id); });
    } else if (part == QLatin1String("browserCheckAccount")) {
        start(checkAccount(connection));
    } else if (part == QLatin1String("browserChangeAccess")) {
        start(changeAccess(connection));
    } else if (part == QLatin1String("browserFiles")) {
        startRun([this, id] { return readResource(id, QStringLiteral("files")); });
    } else if (part == QLatin1String("browserCalendar")) {
        startRun([this, id] { return readResource(id, QStringLiteral("calendar")); });
    } else if (part == QLatin1String("browserReadMail")) {
        startRun([this, id] { return readMail(id); });
    } else if (part == QLatin1String("browserSearchMail")) {
        start(searchMail(id));
    } else if (part == QLatin1String("browserCompose")) {
        start(compose(id));
    } else if (part == QLatin1String("browserComposeEvent")) {
        start(composeEvent(id));
    } else if (part == QLatin1String("browserAdvancedMail")) {
        openAdvanced(connection, QStringLiteral("mail"));
    } else if (part == QLatin1String("browserAdvancedFiles")) {
        openAdvanced(connection, QStringLiteral("files"));
    } else if (part == QLatin1String("browserAdvancedCalendar")) {
        openAdvanced(connection, QStringLiteral("calendar"));
    } else if (part == QLatin1String("browserStop")) {
        // Started outside run, so its busy test cannot drop a stop while another action is in
        // progress.
        start(stop(id));
    } else if (part == QLatin1String("browserDisconnect")) {
        startRun([this, id] { return disconnectAccount(id); });
    }
}

// Finds the draft by id and passes on a copy, for the same reasons as pressConnection. Checking
// and reconciling share checkProposal; only reconciling passes true.
void BrowserServicesPage::pressProposal(const QString &id, const QString &part)
{
    const auto found = std::find_if(_proposals.begin(), _proposals.end(),
                                    [&id](const Json &each) { return browserpage::text(each, "id") == id; });
    if (found == _proposals.end())
        return;
    const Json proposal = *found;
    if (part == QLatin1String("browserReview"))
        start(review(proposal));
    else if (part == QLatin1String("browserCheckState"))
        start(checkProposal(proposal, false));
    else if (part == QLatin1String("browserReconcile"))
        start(checkProposal(proposal, true));
    else if (part == QLatin1String("browserReviewedUnknown"))
        start(reviewUnknown(proposal));
    else if (part == QLatin1String("browserRemove"))
        start(removeProposal(proposal));
}

void BrowserServicesPage::openAdvanced(const Json &connection, const QString &resource)
{
    if (_closed || _stale || _busy)
        return;
    // A connection without a revision is opened with 0.
    const qint64 revision = pageparts::integer(connection, "revision").value_or(0);
    AdvancedDriver driver =
        AdvancedDriver::local(_services, browserpage::text(connection, "id"), resource, revision);
    // The new page has no parent, so whoever handles the signal has to take it over.
    Q_EMIT pageRequested(new AdvancedServicesPage(std::move(driver), _link));
}

// The builder is optional and may return null; in both cases no page is requested.
void BrowserServicesPage::openOtherConnections()
{
    if (_busy || _closed || _stale || !_otherConnections)
        return;
    if (QWidget *page = _otherConnections(this))
        Q_EMIT pageRequested(page);
}

} // namespace quillon
