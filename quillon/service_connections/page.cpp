/*
 * Builds the owner's way to mail, disk and calendar accounts, from a settings tile down to the
 * page of token-based connections. The tile pushes a screen, which holds a notice until the link
 * has a memory scope and then the browser services page; that page opens the token-based one
 * through a builder. There, work started by a press goes through run(), which lets one action in
 * at a time and turns its failure into a line on the page. Coroutines hold the shared Services and
 * a QPointer to the page, because the page may go while they wait. A change of scope closes the
 * store and leaves the page stale.
 */
#include "service_connections/page.h"

#include "async.h"
#include "clock.h"
#include "device_vault.h"
#include "errors.h"
#include "home_icons.h"
#include "network.h"
#include "page_content.h"
#include "page_dialogs.h"
#include "row_card_view.h"
#include "service_connections/api.h"
#include "service_connections/browser_page.h"
#include "service_connections/browser_services.h"
#include "service_connections/oauth.h"
#include "service_connections/page_parts.h"
#include "service_connections/page_shell.h"
#include "service_connections/store.h"
#include "workspace.h"
#include "skin_style.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

// Handed to servicePageFailure() by run() with each action, as the general sentence for a failure.
const QString kGeneralFailure = QStringLiteral("Не удалось завершить действие. Проверьте подключение");
const QString kStaleText = QStringLiteral("Аккаунт или доверие изменились. Закройте этот экран и откройте заново.");
const QString kSignInUnfinished = QStringLiteral("Вход не завершён. Проверьте аккаунт и настройку подключения");

// The browser host's folder: the data folder, above either profile, holds it.
QString browserFolder(const NetworkLink &link)
{
    // The browser folder is a sibling of the profile folder: "/data/one" gives "/data/browser".
    // cleanPath() drops a trailing slash first; with "/data/one/" absolutePath() would give
    // "/data/one" and the folder would land inside the profile.
    return QFileInfo(QDir::cleanPath(link.controller().profileDirectory())).absolutePath() + QStringLiteral("/browser");
}

// A pushed page leaves through its host's own back button, so the host
// forgets it exactly as when the owner leaves it.
void leavePushedPage(QWidget *page)
{
    // A page without a parent widget was not pushed anywhere, so there is nothing to leave.
    QWidget *holder = page ? page->parentWidget() : nullptr;
    if (!holder)
        return;
    // Looks only at the holder's direct children, so a back button deeper inside the page is not
    // pressed by mistake. The name is matched by its end without the first letter, so both
    // "pushedPageBack" and "somePushedPageBack" fit. The click may take the page down, hence the
    // return right after it.
    for (QAbstractButton *back : holder->findChildren<QAbstractButton *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (back->objectName().endsWith(QLatin1String("ushedPageBack"))) {
            back->click();
            return;
        }
    }
}

// Declared here because build() calls it before its definition, which stands in the second unnamed
// namespace further down; within one source file both are the same namespace.
BrowserServicesPage *_connectedServices(NetworkLink &link, const QString &scope);

} // namespace

// ---- the tile ------------------------------------------------------------------------

ServiceConnectionsLink::ServiceConnectionsLink(NetworkLink &link, std::function<void()> openSignIn, QWidget *parent)
    : QFrame(parent), _link(link), _openSignIn(std::move(openSignIn))
{
    // Without a callback the request leaves as a signal, so _openSignIn can be called in either
    // case. Capturing this is fine as long as the function is called through the living tile, as
    // open() does.
    if (!_openSignIn)
        _openSignIn = [this] { Q_EMIT openNetworkSettingsRequested(); };
    setObjectName(QStringLiteral("serviceConnectionsLink"));
    setProperty("skin", QStringLiteral("card"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    auto *row = new QPushButton(this);
    row->setObjectName(QStringLiteral("services-settings-entry"));
    row->setProperty("skin", QStringLiteral("text"));
    row->setCursor(Qt::PointingHandCursor);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(12, 8, 12, 8);
    auto *icon = new QLabel(row);
    icon->setPixmap(homeIcon(QStringLiteral("read"), palette().color(QPalette::WindowText), 22).pixmap(22, 22));
    line->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new QLabel(QStringLiteral("Почта и сервисы"), row);
    auto *subtitle = new QLabel(QStringLiteral("Google · Яндекс · Mail — аккаунты и разрешения"), row);
    subtitle->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    line->addLayout(texts, 1);
    auto *chevron = new QLabel(QStringLiteral("›"), row);
    line->addWidget(chevron);
    // The labels lie on top of the button; without this they would be the widgets under the mouse
    // and the row would miss clicks made on its text or icon.
    for (QLabel *label : {icon, title, subtitle, chevron})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A push button computes its size from its own text and icon, both absent here, and ignores a
    // layout set on it. The height is therefore taken from the layout, or the row would be too low
    // for its two lines of text.
    row->setMinimumHeight(line->sizeHint().height());
    layout->addWidget(row);
    QObject::connect(row, &QPushButton::clicked, this, &ServiceConnectionsLink::open);
}

void ServiceConnectionsLink::open()
{
    // The callback has to exist before the screen it closes, so it gets a shared holder that is
    // filled once the screen is made. The holder keeps a QPointer, which turns null if the screen
    // is deleted first.
    auto screen = std::make_shared<QPointer<ServiceConnectionsScreen>>();
    QPointer<ServiceConnectionsLink> self(this);
    // The screen closes itself before the account section is shown.
    auto callback = [screen, self] {
        if (*screen)
            leavePushedPage(screen->data());
        // The tile may itself be gone once the page has left, so it is checked again before its
        // callback is used.
        if (self && self->_openSignIn)
            self->_openSignIn();
    };
    // Made without a parent: the screen travels with pageRequested, and whoever shows it gives it
    // the parent that leavePushedPage() later looks for.
    auto *made = new ServiceConnectionsScreen(_link, callback);
    *screen = made;
    // Pages that the screen asks for are passed on as the tile's own requests, so they reach the
    // same receiver as the screen did. This is connected before the screen is handed over.
    QObject::connect(made, &ServiceConnectionsScreen::pageRequested, this, &ServiceConnectionsLink::pageRequested);
    Q_EMIT pageRequested(made);
}

// ---- the screen ----------------------------------------------------------------------

ServiceConnectionsScreen::ServiceConnectionsScreen(NetworkLink &link, std::function<void()> openSignIn, QWidget *parent)
    : QWidget(parent), _link(link), _openSignIn(std::move(openSignIn))
{
    if (!_openSignIn)
        _openSignIn = [this] { Q_EMIT openNetworkSettingsRequested(); };
    setObjectName(QStringLiteral("serviceConnectionsScreen"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    // Gives the screen content from the start, since build() does nothing until the screen is
    // visible.
    showNotice(std::nullopt);
    QObject::connect(&link, &NetworkLink::changed, this, &ServiceConnectionsScreen::build);
}

void ServiceConnectionsScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The base class runs first, and then build() finds isVisible() true. Showing the screen again
    // is harmless: with a page in place build() changes nothing.
    build();
}

// Runs at each show and each change of the link, and swaps the notice for the browser page as soon
// as there is a scope. While _page is set it does nothing, so a later change of scope does not
// replace the page from here.
void ServiceConnectionsScreen::build()
{
    // A screen that is not shown builds when it is: only then may it take
    // the folder's browser session.
    if (!isVisible())
        return;
    const std::optional<QString> scope = _link.memoryScope();
    std::optional<QString> refusal;
    if (!_page && scope) {
        try {
            // May throw before _page is set. The notice then stays and shows the refusal, and the
            // next change or show tries again.
            BrowserServicesPage *made = _connectedServices(_link, *scope);
            _page = made;
            QObject::connect(made, &BrowserServicesPage::pageRequested, this, &ServiceConnectionsScreen::pageRequested);
            // _notice exists here, because the constructor made it and only this branch, taken
            // when _page was unset, drops it. It is hidden at once so that it does not share the
            // column with the new page until its deferred deletion.
            _notice->hide();
            _notice->deleteLater();
            _notice = nullptr;
            _column->addWidget(made);
        } catch (const UserError &error) {
            refusal = error.text();
        }
    }
    if (!_page)
        showNotice(refusal);
}

// Builds the notice on the first call and keeps it; later calls change only the hint. The hint
// label belongs to the notice and is made again together with it.
void ServiceConnectionsScreen::showNotice(const std::optional<QString> &refusal)
{
    if (!_notice) {
        _notice = new QWidget(this);
        _notice->setObjectName(QStringLiteral("service-login-required"));
        auto *layout = new QVBoxLayout(_notice);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto *bar = new QFrame(_notice);
        bar->setProperty("skin", QStringLiteral("appBar"));
        auto *barRow = new QHBoxLayout(bar);
        barRow->setContentsMargins(16, 8, 16, 8);
        auto *title = new QLabel(QStringLiteral("Почта и сервисы"), bar);
        QFont titleFont = title->font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
        title->setFont(titleFont);
        barRow->addWidget(title, 1);
        layout->addWidget(bar);
        auto *scroll = new QScrollArea(_notice);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto *body = new QWidget(scroll);
        auto *column = new QVBoxLayout(body);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(12);
        QLabel *heading = wrappedLine(QStringLiteral("Google · Яндекс · Mail"), body, true);
        QFont big = heading->font();
        big.setPointSizeF(big.pointSizeF() * 1.5);
        heading->setFont(big);
        column->addWidget(heading);
        column->addWidget(
            wrappedLine(QStringLiteral("Здесь подключаются ваши личные аккаунты почты, дисков и календарей."), body));
        _hint = wrappedLine(QString(), body);
        _hint->setObjectName(QStringLiteral("serviceLoginHint"));
        column->addWidget(_hint);
        column->addWidget(wrappedLine(QStringLiteral("Пароль от почты вводится только на сайте выбранного сервиса, не в чате."), body));
        auto *open = new QPushButton(QStringLiteral("Открыть вход в Зельвору"), body);
        open->setObjectName(QStringLiteral("serviceOpenSignIn"));
        QObject::connect(open, &QPushButton::clicked, this, [this] {
            if (_openSignIn)
                _openSignIn();
        });
        column->addWidget(open, 0, Qt::AlignLeft);
        column->addStretch(1);
        scroll->setWidget(body);
        layout->addWidget(scroll, 1);
        _column->addWidget(_notice);
    }
    // The order matters: a refusal means a scope existed but the page could not be made, so its
    // own text wins. Without a refusal, a signed-in owner is told to confirm the device, and one
    // who is not signed in is told to sign in.
    if (refusal)
        _hint->setText(*refusal);
    else if (_link.signedIn())
        _hint->setText(QStringLiteral("Сначала подтвердите это устройство в своей сети Зельворы. Подключения другого "
                                      "владельца не открываются."));
    else
        _hint->setText(QStringLiteral("Сначала войдите в свой аккаунт Зельворы. Затем выберите Google, Яндекс или Mail "
                                      "и войдите в почту в отдельном окне сервиса."));
}

namespace {

// The page of the other connections, made anew each time it is opened, on
// its own store of the scope the browser page was made for.
QWidget *legacy(QPointer<NetworkLink> link, const QString &scope, ConnectionStore::CurrentScope currentScope)
{
    // The builder can be called long after it was made, when the link may be gone; the caller then
    // gets a null page.
    if (!link)
        return nullptr;
    try {
        OSDeviceStore &deviceStore = link->deviceVault().store();
        // The store is bound to the fixed scope and also gets a function that tells the present
        // one, so a scope that has moved on since the browser page was made can be noticed.
        auto store = std::make_unique<ConnectionStore>(deviceStore, scope, currentScope, link->controller().clock());
        return new ServiceConnectionsPage(std::move(store), *link, serviceRegistrations());
    } catch (const UserError &error) {
        // A UserError becomes a page with its sentence, so the caller still receives a widget to
        // show and no exception passes through the builder.
        auto *refused = new QWidget;
        refused->setObjectName(QStringLiteral("serviceConnectionsRefused"));
        auto *column = new QVBoxLayout(refused);
        column->addWidget(wrappedLine(error.text(), refused));
        column->addStretch(1);
        return refused;
    }
}

// Puts together the session, its data and the page for one scope. A UserError from here is caught
// by build() and shown as the refusal.
BrowserServicesPage *_connectedServices(NetworkLink &link, const QString &scope)
{
    const QString folder = browserFolder(link);
    QPointer<NetworkLink> held(&link);
    // Asks the link anew at each call, unlike the scope text beside it, which is fixed at
    // creation. A link that is gone counts as no scope.
    ConnectionStore::CurrentScope currentScope = [held]() -> std::optional<QString> {
        return held ? held->memoryScope() : std::nullopt;
    };
    const std::shared_ptr<BrowserServiceSession> session = BrowserServiceSession::acquire(folder, scope, currentScope);
    OSDeviceStore &deviceStore = link.deviceVault().store();
    // The services and their data share one session, so both work in the same scope.
    auto services = std::make_shared<BrowserServices>(session, std::make_shared<BrowserServiceData>(deviceStore, session));
    // Holds the link weakly and copies the scope, so the builder does not depend on this call's
    // locals. The parent widget it is offered goes unused.
    auto builder = [held, scope, currentScope](QWidget *) { return legacy(held, scope, currentScope); };
    return new BrowserServicesPage(std::move(services), link, builder);
}

} // namespace

// ---- the API connections page -----------------------------------------------------------

ServiceConnectionsPage::ServiceConnectionsPage(std::unique_ptr<ConnectionStore> store, NetworkLink &link,
                                               Registrations registrations, QWidget *parent)
    : QWidget(parent), _services(std::make_shared<Services>()), _link(link), _registrations(std::move(registrations)),
      _clock(link.controller().clock())
{
    // The store sits in the shared Services, not in the page, so a coroutine that holds Services
    // can finish with the store after the page is deleted.
    _services->store = std::move(store);
    setObjectName(QStringLiteral("serviceConnectionsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    servicePageBar(this, layout, QStringLiteral("Подключения сервисов"), QStringLiteral("servicePageTitle"));
    _staleText = servicePageStaleNotice(this, layout, kStaleText, QStringLiteral("servicePageStale"));
    _body = servicePageBody(this, layout, QString(), &_scroll);
    _body->setSpacing(10);
    _servicesModel = new ServiceCardsModel(this);
    _draftsModel = new ServiceDraftsModel(this);
    _servicesView = new RowCardList(_scroll->widget());
    _servicesView->setObjectName(QStringLiteral("serviceCards"));
    _servicesView->setModel(_servicesModel);
    _draftsView = new RowCardList(_scroll->widget());
    _draftsView->setObjectName(QStringLiteral("serviceDrafts"));
    _draftsView->setModel(_draftsModel);
    // These two lists stay for the page's life while redraw() replaces the parts around them. With
    // its two parts added the column reads: content 0, service cards 1, middle 2, drafts 3.
    _body->insertWidget(0, _servicesView);
    _body->insertWidget(1, _draftsView);
    // Written as QObject::connect because the class has a connect() of its own, the sign-in
    // coroutine, which hides the inherited one.
    QObject::connect(_servicesView, &RowCardList::partPressed, this, &ServiceConnectionsPage::pressService);
    QObject::connect(_draftsView, &RowCardList::partPressed, this, &ServiceConnectionsPage::pressDraft);

    QObject::connect(&link, &NetworkLink::changed, this, &ServiceConnectionsPage::scopeChanged);
    // Draws the empty page first; the stored accounts and drafts follow from refresh(), run as an
    // ordinary action with its progress bar and error line.
    redraw();
    start(run([this]() { return refresh(); }));
}

ServiceConnectionsPage::~ServiceConnectionsPage() { dispose(); }

const ConnectionStore &ServiceConnectionsPage::store() const { return *_services->store; }

// Ends the page's work; a second call does nothing. The flag is set before anything is closed, so
// a coroutine that resumes because of the closing already finds shown() false and leaves the page
// alone.
void ServiceConnectionsPage::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    // Stops scopeChanged() from being called for a page whose store is closed.
    QObject::disconnect(&_link, nullptr, this, nullptr);
    _services->store->close();
    // Closing the sign-in is a coroutine, and the destructor cannot wait for it, so it runs on
    // detached.
    if (_auth)
        runDetached(_auth->close());
}

// Tells whether the page is still in use, not whether it is visible on screen: it stays true while
// the widget is hidden and turns false only in dispose().
bool ServiceConnectionsPage::shown() const { return !_disposed; }

qint64 ServiceConnectionsPage::now() const { return _clock.wallMillis(); }

// Nobody awaits a task started here, so it has to check for itself after each wait whether the
// page still exists.
void ServiceConnectionsPage::start(QCoro::Task<> task) { runDetached(std::move(task)); }

std::shared_ptr<DesktopServiceOAuth> ServiceConnectionsPage::createAuth() const
{
    // Shared ownership lets a running login keep its object while cancelSignIn() puts a new one
    // into _auth.
    return std::make_shared<DesktopServiceOAuth>(ServiceHttp(), ServiceMailTransport(), _clock);
}

ConnectedServicesApi &ServiceConnectionsPage::api()
{
    // Made on first use and kept in Services beside the store it refers to, so holding Services
    // keeps both alive.
    if (!_services->api)
        _services->api = std::make_unique<ConnectedServicesApi>(*_services->store, _registrations, ServiceHttp(),
                                                                ServiceMailTransport(), _clock);
    return *_services->api;
}

QCoro::Task<> ServiceConnectionsPage::refreshNoting(QPointer<ServiceConnectionsPage> self, QString notice)
{
    if (!self || !self->shown())
        co_return;
    // The notice is set after the refresh and not drawn here: run() cleared the old one at its
    // start, and its closing redraw() shows this one. Used outside run(), the notice would wait
    // for some later redraw.
    co_await self->refresh();
    if (self && self->shown())
        self->_notice = notice;
}

// Runs one action with the progress bar on and shows its failure as a line. A call made while
// another action runs, or on a stale or disposed page, is dropped and not queued.
QCoro::Task<> ServiceConnectionsPage::run(Action action)
{
    if (_busy || _stale || !shown())
        co_return;
    QPointer<ServiceConnectionsPage> self(this);
    // Set before the first wait, so a second press cannot pass the check above while this action
    // is under way.
    _busy = true;
    _error.reset();
    _notice.reset();
    redraw();
    QCoro::Task<std::optional<QString>> acting = servicePageFailure(std::move(action), kGeneralFailure);
    const std::optional<QString> failure = co_await std::move(acting);
    // The page may have been deleted during the wait; self is tested before a member is touched.
    if (!self || !self->shown())
        co_return;
    // If the scope changed meanwhile, the failure belongs to the former scope, and scopeChanged()
    // has already cleared the lines.
    if (failure && !_stale)
        _error = failure;
    _busy = false;
    redraw();
}

// Shows a dialog and waits for it: true when accepted, false when closed otherwise, nothing when
// it could not be shown or was taken down. It takes over the dialog and deletes it in each of
// these cases.
QCoro::Task<std::optional<bool>> ServiceConnectionsPage::ownDialog(QDialog *dialog)
{
    QPointer<QDialog> held(dialog);
    if (!shown() || _stale) {
        delete dialog;
        co_return std::nullopt;
    }
    QPointer<ServiceConnectionsPage> self(this);
    _openDialogs << held;
    // Shared with the slot, so the slot does not write into this coroutine's frame.
    auto answer = std::make_shared<std::optional<bool>>();
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answer](int code) { *answer = code == QDialog::Accepted; });
    // Set up before the dialog opens, so a finish cannot slip by unseen.
    SignalWait finished(dialog, &QDialog::finished);
    dialog->open();
    co_await finished;
    // The page may be gone by now, and the dialog with it, so each is checked separately. The
    // answer itself is in shared memory and still readable.
    if (self)
        self->_openDialogs.removeAll(held);
    // Taken down by a change of scope: no answer counts.
    if (held && held->property("removed").toBool())
        *answer = std::nullopt;
    if (held)
        held->deleteLater();
    co_return *answer;
}

QCoro::Task<> ServiceConnectionsPage::refresh()
{
    QPointer<ServiceConnectionsPage> self(this);
    // Keeps the store alive through both reads even if the page is deleted between them.
    const std::shared_ptr<Services> services = _services;
    std::vector<Json> accounts = co_await services->store->accounts();
    std::vector<Json> drafts = co_await services->store->drafts();
    // Throws when the scope changed during the reads, so records of the former scope do not get
    // onto the page. Both lists are held in locals until here and then replaced together.
    services->store->ensureCurrent();
    if (!self || !self->shown())
        co_return;
    _accounts = std::move(accounts);
    _drafts = std::move(drafts);
    redraw();
}

// The link reports many changes; only one that makes ensureCurrent() throw matters here. It then
// closes the store and the sign-in, takes down open dialogs and empties the page.
void ServiceConnectionsPage::scopeChanged()
{
    try {
        _services->store->ensureCurrent();
        return;
    } catch (...) {
    }
    _services->store->close();
    if (_auth)
        runDetached(_auth->close());
    // From the last opened to the first, so a dialog on top goes before the one beneath it.
    for (auto it = _openDialogs.rbegin(); it != _openDialogs.rend(); ++it) {
        if (QDialog *dialog = it->data()) {
            // ownDialog() reads this mark and gives no answer for the dialog, so even an accepted
            // one does not start its action.
            dialog->setProperty("removed", true);
            dialog->hide();
            dialog->deleteLater();
        }
    }
    if (!shown())
        return;
    // None of the page's methods sets this back: run() drops further actions and the owner has to
    // open the page again.
    _stale = true;
    // Cleared before redraw(), which passes the empty lists to both models, so the former scope's
    // accounts do not linger behind the notice.
    _accounts.clear();
    _drafts.clear();
    _error.reset();
    _notice.reset();
    redraw();
}

// Replaces the text parts above and between the lists by new widgets, while the lists themselves
// stay and only get new data. State has to be set before the call, since nothing is drawn from
// later changes until the next one.
void ServiceConnectionsPage::redraw()
{
    if (!shown())
        return;
    _staleText->setVisible(_stale);
    _scroll->setVisible(!_stale);
    QWidget *body = _scroll->widget();
    QVBoxLayout *column = replacePageContent(_content, body, _body, 0);
    // Comes before the stale branch returns, so a stale page empties and hides its lists too.
    showLists();
    if (_stale) {
        if (_middle) {
            _middle->hide();
            _middle->deleteLater();
        }
        _content->show();
        return;
    }
    column->setSpacing(10);
    column->addWidget(wrappedLine(QStringLiteral("Подключения принадлежат этому устройству. Доступ других устройств и ИИ "
                                                 "отдельно; пароли и ключи в чат не отправляйте."),
                                  _content));
    if (_busy) {
        auto *progress = new QProgressBar(_content);
        progress->setObjectName(QStringLiteral("servicePageProgress"));
        // An empty range makes the bar run without showing a share done.
        progress->setRange(0, 0);
        progress->setMaximumHeight(4);
        progress->setTextVisible(false);
        column->addWidget(progress);
    }
    if (_signingIn) {
        auto *cancel = new QPushButton(QStringLiteral("Отменить вход"), _content);
        cancel->setObjectName(QStringLiteral("serviceCancelSignIn"));
        cancel->setProperty("skin", QStringLiteral("text"));
        cancel->setIcon(homeIcon(QStringLiteral("close"), palette().color(QPalette::WindowText), 18));
        // Goes through start() and not run(): the sign-in itself keeps _busy set, so run() would
        // drop the cancel.
        QObject::connect(cancel, &QPushButton::clicked, this, [this] { start(cancelSignIn()); });
        column->addWidget(cancel, 0, Qt::AlignLeft);
    }
    if (_error) {
        QLabel *line = wrappedLine(*_error, _content);
        line->setObjectName(QStringLiteral("servicePageError"));
        setSkin(line, QStringLiteral("error"));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(line);
    }
    if (_notice) {
        QLabel *line = wrappedLine(*_notice, _content);
        line->setObjectName(QStringLiteral("servicePageNotice"));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(line);
    }
    // Drawn at once, not at the layout's next turn.
    _content->show();

    // The place is worked out from the cards' position and not fixed, since content has just been
    // replaced above them. With content at 0 and the cards at 1 this gives 2, just before the
    // drafts.
    column = replacePageContent(_middle, body, _body, _body->indexOf(_servicesView) + 1);
    if (!_drafts.empty()) {
        QLabel *heading = wrappedLine(QStringLiteral("Черновики и результаты"), _middle, true);
        QFont big = heading->font();
        big.setPointSizeF(big.pointSizeF() * 1.3);
        heading->setFont(big);
        column->addWidget(heading);
    }
    _middle->setVisible(!_drafts.empty());
}

void ServiceConnectionsPage::showLists()
{
    // The busy flag goes to the models with the data, so the cards are told of it at each redraw,
    // as is the present time.
    _servicesModel->setServices(_accounts, _registrations, now(), _busy);
    _draftsModel->setDrafts(_drafts, _busy);
    _servicesView->setVisible(!_stale);
    _draftsView->setVisible(!_stale && !_drafts.empty());
}

void ServiceConnectionsPage::pressService(const QString &provider, const QString &part)
{
    if (part == QLatin1String("serviceConnect")) {
        for (const ServiceDefinition &definition : serviceCatalog()) {
            if (definition.id() == provider)
                start(connect(definition.provider));
        }
        return;
    }
    // The other parts are an account's: "<id>/<part>".
    const QString id = part.section(u'/', 0, 0);
    // Takes all that follows the first slash, so a name with a slash of its own stays whole.
    // "a1/serviceRead-x" gives the id "a1" and the name "serviceRead-x"; cutting the 12 characters
    // of "serviceRead-" below leaves the capability "x".
    const QString name = part.section(u'/', 1);
    const auto found = std::find_if(_accounts.begin(), _accounts.end(),
                                    [&id](const Json &each) { return pageparts::text(each, "id") == id; });
    // The account may have left the list since the card was drawn; the press is then ignored.
    if (found == _accounts.end())
        return;
    // A copy, because the actions below refresh _accounts, and the iterator would not survive
    // that.
    const Json account = *found;
    // Asks for the opposite of what the record says, not of what the switch shows.
    if (name == QLatin1String("serviceAssistant"))
        start(setAssistantAllowed(id, !pageparts::flag(account, "assistant_allowed")));
    else if (name.startsWith(QLatin1String("serviceRead-")))
        start(read(account, name.mid(int(qstrlen("serviceRead-")))));
    else if (name == QLatin1String("serviceComposeMail"))
        start(compose(account));
    else if (name == QLatin1String("serviceComposeEvent"))
        start(composeCalendar(account));
    else if (name == QLatin1String("serviceDisconnect"))
        start(disconnectAccount(account));
}

void ServiceConnectionsPage::pressDraft(const QString &id, const QString &part)
{
    const auto found = std::find_if(_drafts.begin(), _drafts.end(),
                                    [&id](const Json &each) { return pageparts::text(each, "id") == id; });
    if (found == _drafts.end())
        return;
    // Copied for the coroutine, which may outlast this entry of _drafts. Both discard buttons lead
    // to the same action.
    const Json draft = *found;
    if (part == draftButtonName(DraftButton::review))
        start(review(draft));
    else if (part == draftButtonName(DraftButton::checkUnknown))
        start(checkUnknown(draft));
    else if (part == draftButtonName(DraftButton::ownerReview))
        start(ownerReview(draft));
    else if (part == draftButtonName(DraftButton::discardDraft) || part == draftButtonName(DraftButton::discardResult))
        start(discard(draft));
}

QDialog *ServiceConnectionsPage::dialogFrame(const QString &name, const QString &title, QVBoxLayout **column)
{
    return titledDialog(this, name, title, 460, column);
}

// ---- connecting ------------------------------------------------------------------------------

QCoro::Task<> ServiceConnectionsPage::connect(ServiceProvider provider)
{
    QPointer<ServiceConnectionsPage> self(this);
    const ServiceDefinition &entry = definition(provider);
    // Shared by the check boxes' slots and this coroutine, which reads the choice after the dialog
    // has closed.
    auto chosen = std::make_shared<QStringList>();

    QVBoxLayout *column = nullptr;
    QDialog *dialog = dialogFrame(QStringLiteral("serviceRightsDialog"), QStringLiteral("Подключить ") + entry.title, &column);
    column->addWidget(wrappedLine(
        QStringLiteral("Выберите действия. Разрешение отправки не отменяет подтверждение каждого письма."), dialog));
    if (provider == ServiceProvider::google)
        column->addWidget(wrappedLine(QStringLiteral("Чтение почты и Диска запрашивает доступ ко всему "
                                                     "соответствующему содержимому аккаунта."),
                                      dialog));
    if (provider == ServiceProvider::microsoft)
        column->addWidget(wrappedLine(QStringLiteral("Разрешение изменения календаря у Microsoft шире создания "
                                                     "встреч; Зельвора ограничивает доступные действия."),
                                      dialog));
    if (provider == ServiceProvider::yandex || provider == ServiceProvider::mailru)
        column->addWidget(wrappedLine(QStringLiteral("Почтовый OAuth может предоставлять более широкий доступ к ящику. "
                                                     "Зельвора отдельно ограничивает чтение, черновики и "
                                                     "подтверждённую отправку."),
                                      dialog));
    QList<QCheckBox *> rows;
    for (const QString &capability : entry.capabilities) {
        auto *row = new QCheckBox(capabilityLabel(capability), dialog);
        row->setObjectName(QStringLiteral("right-") + capability);
        row->setProperty("capability", capability);
        rows << row;
        column->addWidget(row);
    }
    QPushButton *go = dialogButtons(dialog, QStringLiteral("Продолжить вход"));
    // Stays off until at least one right is chosen, so a sign-in cannot start with an empty list.
    go->setEnabled(false);
    QObject::connect(go, &QPushButton::clicked, dialog, &QDialog::accept);
    for (QCheckBox *row : rows) {
        QObject::connect(row, &QCheckBox::toggled, dialog, [chosen, rows, go, row](bool on) {
            *chosen = toggledCapabilities(*chosen, row->property("capability").toString(), on);
            // One toggle may change other rights as well, so each box is set again from the
            // resulting list. Signals are blocked meanwhile, or each setChecked() would call this
            // slot again.
            for (QCheckBox *other : rows) {
                const QSignalBlocker quiet(other);
                other->setChecked(chosen->contains(other->property("capability").toString()));
            }
            go->setEnabled(!chosen->isEmpty());
        });
    }

    // Asked outside run(), so the page is not busy while the owner chooses. If another action is
    // running when the dialog is accepted, run() drops the sign-in.
    const std::optional<bool> answer = co_await ownDialog(dialog);
    // A refusal and a missing answer both differ from true, so either ends here.
    if (answer != true || !self || !self->shown() || self->_stale)
        co_return;

    const std::shared_ptr<Services> services = _services;
    const QStringList capabilities = *chosen;
    Action signIn = [self, services, provider, capabilities]() -> QCoro::Task<> {
        // Used only up to the first wait; after it the page may be gone and self is checked
        // instead.
        ServiceConnectionsPage *page = self.data();
        page->_signingIn = true;
        page->redraw();
        const auto found = page->_registrations.find(provider);
        if (found == page->_registrations.end())
            throw FormatError(QStringLiteral("no registration"), QStringLiteral("Разработчик ещё не настроил подключение"));
        // Copied, because the map belongs to the page and the login may outlast it.
        const ServiceRegistration registration = found->second;
        if (!page->_auth)
            page->_auth = page->createAuth();
        const std::shared_ptr<DesktopServiceOAuth> auth = page->_auth;
        const std::shared_ptr<ConnectionStore> store = services->store;
        // Lets the login check the scope while it runs: the guard throws once the store's scope is
        // no longer the current one. It holds the store itself, so it works without the page.
        ServiceGuard guard = [store] { store->ensureCurrent(); };
        std::optional<ServiceLogin> login;
        try {
            login = co_await auth->login(capabilities, guard, provider, registration);
        } catch (...) {
            // Takes the cancel button away before the error goes on to run(), which shows it.
            if (self && self->shown()) {
                self->_signingIn = false;
                self->redraw();
            }
            throw;
        }
        if (self && self->shown()) {
            self->_signingIn = false;
            self->redraw();
        }
        // A cancel that came once the code had arrived still ends the sign-in.
        if (auth->closed())
            throw FormatError(QStringLiteral("sign-in cancelled"), kSignInUnfinished);
        // The sign-in may take long, and the scope may have changed meanwhile; this throws before
        // the tokens are stored for a scope that is no longer current.
        store->ensureCurrent();
        co_await store->retain(login->provider, login->identity, login->label, login->email, login->accessToken,
                               login->refreshToken, login->expires, login->capabilities);
        const QString notice = QStringLiteral("Аккаунт подтверждён сервисом. Доступны выбранные действия.");
        // The account is stored by now, whether or not the page still exists; without the page
        // this returns at once.
        QCoro::Task<> noting = refreshNoting(self, notice);
        co_await std::move(noting);
    };
    co_await run(std::move(signIn));
}

QCoro::Task<> ServiceConnectionsPage::cancelSignIn()
{
    QPointer<ServiceConnectionsPage> self(this);
    const std::shared_ptr<DesktopServiceOAuth> closed = _auth;
    if (!closed)
        co_return;
    co_await closed->close();
    // A closed object would fail each later sign-in at the closed() check, so a new one takes its
    // place. The comparison covers two quick presses: both close the same object, the first to
    // resume replaces it, and the second finds another one and leaves it.
    if (self && self->shown() && !self->_stale && self->_auth == closed)
        self->_auth = self->createAuth();
}

QCoro::Task<> ServiceConnectionsPage::setAssistantAllowed(QString id, bool allowed)
{
    QPointer<ServiceConnectionsPage> self(this);
    const std::shared_ptr<Services> services = _services;
    Action change = [self, services, id, allowed]() -> QCoro::Task<> {
        // A failure here skips the refresh and reaches run(), which shows it as the error line.
        co_await services->store->setAssistantAllowed(id, allowed);
        if (self && self->shown())
            co_await self->refresh();
    };
    co_await run(std::move(change));
    // A dropped or failed change leaves the switch as the record has it.
    if (self && self->shown())
        self->redraw();
}

// ---- reading and disconnecting -------------------------------------------------------------

QCoro::Task<> ServiceConnectionsPage::read(Json account, QString capability)
{
    QPointer<ServiceConnectionsPage> self(this);
    const std::shared_ptr<Services> services = _services;
    const QString id = pageparts::text(account, "id");
    Action reading = [self, services, id, capability]() -> QCoro::Task<> {
        // The reference stays valid across the wait because the captured services own the object,
        // even if the page goes.
        ConnectedServicesApi &api = self->api();
        const std::vector<Json> items = co_await api.read(id, capability);
        if (!self || !self->shown())
            co_return;
        // Brings the cards up to date before the dialog covers them. This waits too, so the page
        // and its scope are checked again before a dialog is made.
        co_await self->refresh();
        if (!self || !self->shown() || self->_stale)
            co_return;
        QVBoxLayout *column = nullptr;
        QDialog *dialog = self->dialogFrame(QStringLiteral("serviceListDialog"), QStringLiteral("Первые 20 объектов"), &column);
        if (items.empty())
            column->addWidget(wrappedLine(QStringLiteral("В этой выборке объектов нет."), dialog));
        for (const Json &item : items) {
            auto *row = new QWidget(dialog);
            row->setObjectName(QStringLiteral("serviceListItem"));
            auto *lines = new QVBoxLayout(row);
            lines->setContentsMargins(0, 4, 0, 4);
            lines->addWidget(wrappedLine(pageparts::itemTitle(item), row, true));
            // The sender line is added only for items that carry one as text.
            if (item.is_object() && item.contains("from") && item["from"].is_string())
                lines->addWidget(wrappedLine(pageparts::text(item, "from"), row));
            column->addWidget(row);
        }
        auto *close = new QPushButton(QStringLiteral("Закрыть"), dialog);
        close->setObjectName(QStringLiteral("dialogConfirm"));
        QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
        column->addWidget(close, 0, Qt::AlignRight);
        // Awaited inside the action, so the page stays busy while the list is open and other
        // presses are dropped. The answer does not matter here.
        co_await self->ownDialog(dialog);
    };
    co_await run(std::move(reading));
}

QCoro::Task<> ServiceConnectionsPage::disconnectAccount(Json account)
{
    QPointer<ServiceConnectionsPage> self(this);
    const QString id = pageparts::text(account, "id");
    // Only a Google account is asked about first, since this ends all rights it gave; for other
    // providers the action starts at once.
    if (pageparts::text(account, "provider") == QLatin1String("google")) {
        QVBoxLayout *column = nullptr;
        QDialog *dialog =
            dialogFrame(QStringLiteral("serviceDisconnectDialog"), QStringLiteral("Отключить Google аккаунт?"), &column);
        QLabel *text = wrappedLine(QStringLiteral("Аккаунт: ") + pageparts::shownText(account, "label")
                                       + QStringLiteral("\n\nБудут отключены все разрешения Зельворы для этого Google "
                                                        "аккаунта. Другие Google аккаунты и другие приложения сохранят "
                                                        "свой доступ."),
                                   dialog);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(text);
        QPushButton *yes = dialogButtons(dialog, QStringLiteral("Отключить этот аккаунт"));
        QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
        const std::optional<bool> answer = co_await ownDialog(dialog);
        if (answer != true || !self || !self->shown() || self->_stale)
            co_return;
    }
    const std::shared_ptr<Services> services = _services;
    Action disconnecting = [self, services, id]() -> QCoro::Task<> {
        const Json result = co_await self->api().disconnect(id);
        // Only the exact status "revoked" counts as confirmed by the service; any other value
        // gives the notice that sends the owner to the provider's settings. If disconnect()
        // throws, neither notice is set and run() shows the error.
        const QString notice = pageparts::text(result, "provider_status") == QLatin1String("revoked")
                                   ? QStringLiteral("Локальный доступ отключён, сервис подтвердил отзыв подключения.")
                                   : QStringLiteral("Локальный доступ отключён. Отзыв у поставщика не подтверждён; "
                                                    "проверьте его настройки подключений.");
        QCoro::Task<> noting = refreshNoting(self, notice);
        co_await std::move(noting);
    };
    co_await run(std::move(disconnecting));
}

} // namespace quillon
