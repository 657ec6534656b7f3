#pragma once

#include "json_types.h"
#include "network_page.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QStackedLayout;
class QStackedWidget;

namespace quillon {

// The relay path of the network's current conversation.
extern const QString kCurrentConversationPath;

// Whose conversation a link looks at: server base, network id and device id
// joined by "|", as the link's memory scope is. A missing id is empty.
QString sharedConversationScope(const QString &serverBase, const std::optional<QString> &networkId,
                                const std::optional<QString> &deviceId);
QString sharedConversationScope(const NetworkLink &link);

// Whether the relay's answer on the current conversation takes this desktop
// to it: both ids must be texts, and a conversation this device hosts is
// followed only on the owner's own request.
bool sharedConversationSwitches(const Json &current, const std::optional<QString> &deviceId, bool explicitRequest);

// What the home screen knows when it is asked whether it may be left.
struct SharedSwitchFacts {
    bool busy = false;
    bool uncertain = false;
    bool switchingProject = false;
    bool consoleJob = false;
    bool inputEmpty = true;
};

// An idle controller and no console job; an automatic switch also needs an
// empty composer, so nothing the owner is typing is hidden from them.
bool sharedSwitchAllowed(const SharedSwitchFacts &facts, bool explicitRequest);

struct DesktopSharedConversationState {
    bool shared = false;                   // the shared view is chosen
    std::optional<QString> shownScope;     // the scope the shared view was opened for
    std::optional<QString> inspectedScope; // the scope last asked about automatically
    bool inspecting = false;               // a relay request is in flight
};

// Wraps the studio's home and shows, in its place, the network page in its
// console form while the network's current conversation is hosted by
// another computer and this desktop is idle. The home stays alive beneath,
// so nothing typed or scrolled there is lost.
class DesktopSharedConversation : public QWidget {
    Q_OBJECT
public:
    using Predicate = std::function<bool()>;

    DesktopSharedConversation(NetworkLink *link, Predicate automatic, Predicate explicitAllowed, QWidget *local,
                              QWidget *parent = nullptr);
    ~DesktopSharedConversation() override;

    const DesktopSharedConversationState &state() const { return _state; }
    NetworkLink *network() const { return _link; }
    QWidget *local() const { return _local; }
    // The console-form page while the shared view is available.
    NetworkPage *sharedPage() const { return _page; }
    // The shown scope is the current one and the link is signed in and trusted.
    bool available() const;
    bool sharedShown() const { return available() && _state.shared; }

    // The owner's request from the home screen: an explicit inspect. When it
    // opens no shared chat it fails with the reason, for the owner to read.
    QCoro::Task<> showShared();
    // Back to the local home, unless the account must not change now.
    void showLocal();
    QCoro::Task<> inspect(bool explicitRequest = false);
    bool maySwitch(bool explicitRequest) const;
    // After the current frame, while the view exists: redraw and inspect.
    void schedule();
    // A new link: the old one is no longer listened to and the inspected
    // scope is forgotten.
    void setNetwork(NetworkLink *link);
    // Stops listening; later answers change nothing.
    void dispose();

Q_SIGNALS:
    void sharedShownChanged(bool shown);

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // The inspection; for the owner's request, why it opened nothing.
    QCoro::Task<std::optional<QString>> inspectFor(bool explicitRequest);
    void listen();
    void redraw();
    void dropPage();
    void pushSharedPage(QWidget *page);

    QPointer<NetworkLink> _link;
    Predicate _automatic;
    Predicate _explicit;
    QWidget *_local;
    QStackedLayout *_layers = nullptr;
    // The shared layer: the console-form page and what it opens above it.
    QStackedWidget *_sharedLayer = nullptr;
    QPointer<NetworkPage> _page;
    std::optional<QString> _pageScope;
    DesktopSharedConversationState _state;
    bool _listening = false;
    bool _scheduled = false;
    bool _wasShown = false;
    bool _disposed = false;
    // Bumped when the link is replaced, so an answer for the old one is dropped.
    quint64 _generation = 0;
};

} // namespace quillon
