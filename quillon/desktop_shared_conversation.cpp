/*
 * Layers a network page over the local home and decides when the network's current conversation
 * comes to the front. Link notices are gathered by schedule() into one redraw and one silent
 * inquiry, while showShared() makes the same inquiry for the owner and turns its reason into an
 * error. inspectFor() records the outcome in _state, and redraw() turns that into widgets. A scope
 * string ties each outcome to one server, network and device, and a generation counter discards
 * replies that belong to a replaced link.
 */
#include "desktop_shared_conversation.h"
#include "pushed_pages.h"

#include "async.h"
#include "errors.h"
#include "network_page.h"
#include "relay_client.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace quillon {

const QString kCurrentConversationPath = QStringLiteral("/api/conversations/current");

namespace {

// The network page's section "Моя сеть", where the console form opens.
constexpr int kSharedSection = 1;

// Why the owner's own request opened no shared chat.
const QString kSharedChatSignedOut =
    QStringLiteral("Общий чат сети откроется после входа в сеть: войдите в «Аккаунт PELLICOR».");
const QString kSharedChatUntrusted =
    QStringLiteral("Этот компьютер ещё не подтверждён в сети: общий чат откроется после подтверждения.");
const QString kSharedChatBusy =
    QStringLiteral("Общий чат откроется, когда на этом компьютере закончится текущая задача.");
const QString kSharedChatNone = QStringLiteral(
    "В сети пока нет общего чата: он появляется, когда на пульте выбирают компьютер и его папку.");
const QString kSharedChatUnread = QStringLiteral("Не удалось узнать общий чат сети: ");

} // namespace

QString sharedConversationScope(const QString &serverBase, const std::optional<QString> &networkId,
                                const std::optional<QString> &deviceId)
{
    // Missing ids become empty parts but keep their separators: base "s" without a network and
    // with device "d" gives "s||d".
    return serverBase + u'|' + networkId.value_or(QString()) + u'|' + deviceId.value_or(QString());
}

QString sharedConversationScope(const NetworkLink &link)
{
    return sharedConversationScope(link.serverBase(), link.networkId(), link.deviceId());
}

// Decides whether the reply names a conversation to show. An explicit request accepts any host. An
// automatic one accepts only a host other than this device: with device id "a", host "a" is
// refused and host "b" accepted. Without a device id every host counts as another one.
bool sharedConversationSwitches(const Json &current, const std::optional<QString> &deviceId, bool explicitRequest)
{
    if (!current.is_object())
        return false;
    const auto conversation = current.find("conversation_id");
    const auto host = current.find("host_id");
    // Both fields must be present as strings; a null or a number in either means there is nothing
    // to show, even for an explicit request.
    if (conversation == current.end() || !conversation->is_string() || host == current.end() || !host->is_string())
        return false;
    if (explicitRequest)
        return true;
    return !deviceId || host->get<std::string>() != deviceId->toStdString();
}

bool sharedSwitchAllowed(const SharedSwitchFacts &facts, bool explicitRequest)
{
    // These four conditions hold back even an explicit request, whereas input that is not empty
    // holds back only an automatic one.
    if (facts.busy || facts.uncertain || facts.switchingProject || facts.consoleJob)
        return false;
    return explicitRequest || facts.inputEmpty;
}

DesktopSharedConversation::DesktopSharedConversation(NetworkLink *link, Predicate automatic, Predicate explicitAllowed,
                                                     QWidget *local, QWidget *parent)
    : QWidget(parent), _link(link), _automatic(std::move(automatic)), _explicit(std::move(explicitAllowed)),
      _local(local)
{
    setObjectName(QStringLiteral("sharedConversation"));
    _layers = new QStackedLayout(this);
    _layers->setContentsMargins(0, 0, 0, 0);
    _layers->addWidget(_local);
    _sharedLayer = new QStackedWidget(this);
    _sharedLayer->setObjectName(QStringLiteral("sharedLayer"));
    _layers->addWidget(_sharedLayer);
    _layers->setCurrentWidget(_local);
}

DesktopSharedConversation::~DesktopSharedConversation() { dispose(); }

void DesktopSharedConversation::dispose()
{
    if (_disposed)
        return;
    // Set before the rest so that schedule(), redraw() and showLocal() return early if disposing
    // the page leads back here. It also makes the destructor's call harmless after an explicit
    // dispose().
    _disposed = true;
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    _listening = false;
    if (_page)
        _page->dispose();
}

bool DesktopSharedConversation::available() const
{
    // The scope is computed afresh and compared, so a change of server, network or device makes
    // the page unavailable at once, before a new inquiry has been answered.
    return _link && _state.shownScope && *_state.shownScope == sharedConversationScope(*_link) && _link->signedIn() &&
           _link->trusted();
}

bool DesktopSharedConversation::maySwitch(bool explicitRequest) const
{
    // A predicate that was not supplied permits the switch. A blocked account change is tested
    // here for explicit requests only.
    if (explicitRequest) {
        if (_link && _link->accountChangeBlocked())
            return false;
        return !_explicit || _explicit();
    }
    return !_automatic || _automatic();
}

QCoro::Task<> DesktopSharedConversation::showShared()
{
    QPointer<DesktopSharedConversation> self(this);
    QCoro::Task<std::optional<QString>> asking = inspectFor(true);
    const std::optional<QString> why = co_await std::move(asking);
    // The owner asked: a request that opens nothing says why.
    if (why && self && !self->_disposed)
        throw UserError(*why);
}

QCoro::Task<> DesktopSharedConversation::inspect(bool explicitRequest)
{
    QCoro::Task<std::optional<QString>> asking = inspectFor(explicitRequest);
    co_await std::move(asking);
}

void DesktopSharedConversation::showLocal()
{
    if (_disposed || (_link && _link->accountChangeBlocked()))
        return;
    // The scopes stay: the same conversation is not taken up again by itself.
    _state.shared = false;
    redraw();
}

void DesktopSharedConversation::schedule()
{
    // Several notices in one turn of the event loop lead to a single callback. The flag is cleared
    // before the work starts, so a notice that arrives during it schedules another pass.
    if (_disposed || _scheduled)
        return;
    _scheduled = true;
    QTimer::singleShot(0, this, [this] {
        _scheduled = false;
        if (_disposed)
            return;
        // Redrawing first removes a page of an outdated scope without waiting for the network.
        redraw();
        runDetached(inspect(false));
    });
}

void DesktopSharedConversation::setNetwork(NetworkLink *link)
{
    if (_disposed || link == _link)
        return;
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    _link = link;
    // The new link may have the same scope string as the old one, and would then not be asked
    // automatically if this mark remained.
    _state.inspectedScope.reset();
    // A request of the old link no longer counts as in flight.
    _state.inspecting = false;
    // An inquiry still waiting on the old link compares this number with its own copy and discards
    // its reply.
    ++_generation;
    // redraw() compares scopes and not links, so with equal scopes it would keep a page built on
    // the old link.
    dropPage();
    if (_listening) {
        // listen() returns at once while this flag is set, so it is lowered to let the new link be
        // connected.
        _listening = false;
        listen();
    }
    schedule();
}

void DesktopSharedConversation::listen()
{
    if (_listening || _disposed || !_link)
        return;
    _listening = true;
    connect(_link, &NetworkLink::changed, this, &DesktopSharedConversation::schedule);
}

void DesktopSharedConversation::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_listening || _disposed)
        return;
    listen();
    schedule();
}

void DesktopSharedConversation::keyPressEvent(QKeyEvent *event)
{
    // The system's back action does not leave the shared conversation.
    if (sharedShown() && (event->key() == Qt::Key_Back || event->key() == Qt::Key_Escape)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Gives the reason when nothing was opened. No value means either success or nothing to report,
// such as an inquiry already in flight or a reply that came too late.
QCoro::Task<std::optional<QString>> DesktopSharedConversation::inspectFor(bool explicitRequest)
{
    if (_disposed || !_link)
        co_return std::nullopt;
    NetworkLink *link = _link;
    if (!link->signedIn() || !link->trusted()) {
        // Forgetting both scopes makes redraw() drop the page and lets the same network be asked
        // again after the next sign-in or confirmation.
        _state.inspectedScope.reset();
        _state.shownScope.reset();
        _state.shared = false;
        redraw();
        co_return link->signedIn() ? kSharedChatUntrusted : kSharedChatSignedOut;
    }
    if (_state.inspecting)
        co_return std::nullopt;
    const QString taken = sharedConversationScope(*link);
    // Automatic requests ask once per scope; an explicit one always goes on to ask again.
    if (!explicitRequest && _state.inspectedScope == taken)
        co_return std::nullopt;
    if (!link->deviceId())
        co_return kSharedChatUntrusted;
    // Leaves before the scope is marked as inspected, so a later notice tries again once switching
    // is allowed.
    if (!maySwitch(explicitRequest))
        co_return kSharedChatBusy;
    // Both marks are set before the first suspension, so a request arriving during the wait finds
    // them and leaves.
    _state.inspectedScope = taken;
    _state.inspecting = true;

    QPointer<DesktopSharedConversation> self(this);
    const quint64 generation = _generation;
    const QString path = kCurrentConversationPath;
    Json current;
    std::optional<QString> failure;
    try {
        current = co_await link->call(path);
    } catch (const RelayFailure &refused) {
        // Silent for the home's own asks: the local home stays, and this
        // scope is not asked again by itself.
        failure = refused.status() == 404 ? kSharedChatNone : kSharedChatUnread + refused.detail();
    } catch (...) {
        failure = kSharedChatUnread + currentFailureText();
    }
    // After setNetwork() the inspecting flag may already belong to a newer request, so a stale
    // reply leaves without touching _state. The guarded pointer is tested first because the widget
    // itself may be gone.
    if (!self || self->_disposed || self->_generation != generation)
        co_return std::nullopt;
    std::optional<QString> why = failure;
    if (!failure) {
        const bool still = _link && sharedConversationScope(*_link) == taken && _link->signedIn() &&
                           _link->trusted() && maySwitch(explicitRequest);
        if (!still) {
            // Things moved during the wait: the next notice asks again.
            if (_link && sharedConversationScope(*_link) == taken)
                _state.inspectedScope.reset();
        } else if (sharedConversationSwitches(current, _link->deviceId(), explicitRequest)) {
            _state.shownScope = taken;
            _state.shared = true;
            redraw();
        } else {
            why = kSharedChatNone;
        }
    }
    _state.inspecting = false;
    co_return why;
}

void DesktopSharedConversation::redraw()
{
    if (_disposed)
        return;
    const bool isAvailable = available();
    // _pageScope remembers what the page was built for. A page of another scope is dropped even
    // while the shared conversation as such is available.
    if (!isAvailable || _pageScope != _state.shownScope)
        dropPage();
    if (isAvailable && !_page) {
        // A new scope always gets a fresh page.
        QPointer<DesktopSharedConversation> self(this);
        _page = new NetworkPage(*_link, true, kSharedSection, [self] {
            if (self)
                self->showLocal();
        });
        _page->setObjectName(QStringLiteral("sharedNetworkPage"));
        _pageScope = _state.shownScope;
        _sharedLayer->addWidget(_page);
        _sharedLayer->setCurrentWidget(_page);
        connect(_page, &NetworkPage::pageRequested, this, &DesktopSharedConversation::pushSharedPage);
        // The page's own close (a chat continued here) hands back to the local chats.
        connect(_page, &NetworkPage::closeRequested, this, &DesktopSharedConversation::showLocal, Qt::QueuedConnection);
    }
    // A page that is available but not wanted stays alive behind the local home, so showLocal()
    // does not lose its state.
    const bool shown = isAvailable && _state.shared;
    _layers->setCurrentWidget(shown ? static_cast<QWidget *>(_sharedLayer) : _local);
    if (shown != _wasShown) {
        // Updated before the signal, so a receiver that leads back into redraw() does not cause
        // the same notice twice.
        _wasShown = shown;
        Q_EMIT sharedShownChanged(shown);
    }
}

void DesktopSharedConversation::dropPage()
{
    if (_page)
        _page->dispose();
    // Empties the whole stack, including pages put above the shared one by pushSharedPage().
    while (_sharedLayer->count() > 0) {
        QWidget *layer = _sharedLayer->widget(0);
        _sharedLayer->removeWidget(layer);
        // removeWidget() leaves the widget a child of the stack, so it is hidden explicitly.
        // Deletion is deferred because this can run inside a callback of that very page.
        layer->hide();
        layer->deleteLater();
    }
    _page = nullptr;
    _pageScope.reset();
}

void DesktopSharedConversation::pushSharedPage(QWidget *page)
{
    pushPageOnto(*_sharedLayer, page, {QStringLiteral("sharedPushedPage"), QStringLiteral("sharedPushedPageBack")}, nullptr);
}

} // namespace quillon
