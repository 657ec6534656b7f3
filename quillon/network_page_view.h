/*
 * Declares the widget that draws the network page for one link, either as a console or as a
 * desktop page. User actions go through run() or start(), and their outcome is kept in _busy and
 * _message, which the getters expose. The view's own state is the chosen tab or section, the
 * sign-in mode and the pointers to its child widgets. The build functions return the larger parts,
 * while the redraw functions update parts that already exist.
 */
#pragma once

#include "network_page_rules.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// Forward declarations are enough because the header holds only pointers and references to these
// classes. Code that calls into them has to include their headers.
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class DeviceResourcesPanel;
class FileExchangePage;
class NetworkDevicesPanel;
class NetworkLink;
class NetworkPage;

// The body of the network page: the frame, its tabs or console destinations,
// the settings list and the page's own actions. Rules that are not about
// drawing live in network_page_rules.
class NetworkPageView : public QWidget {
    Q_OBJECT
public:
    // Both page and link are kept as references, so they must outlive the view.
    NetworkPageView(NetworkPage &page, NetworkLink &link, bool console, int initialSection,
                    std::function<void()> onShowLocal);
    ~NetworkPageView() override;

    // What the app puts in a named place of the page (an account card, say);
    // a place without one stays empty and hidden.
    using SlotContent = std::function<QWidget *(NetworkLink &link)>;
    // Static, so a registration belongs to the whole program rather than to one view. The link is
    // an argument of the function, so content need not capture one.
    static void useSlotContent(const QString &name, SlotContent content);

    // One page action: busy while it runs, its failure becomes the message.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);
    // Returns nothing to await, so a caller learns the outcome only through busy() and message().
    // Use run() when a later step depends on the action having ended.
    void start(std::function<QCoro::Task<>()> action);
    QDialog *leaveAccount(bool switchAccount);
    QDialog *addRoot();
    // The sign-in or registration form's submission.
    QCoro::Task<> submit();
    void setRegistering(bool registering);
    void setDesktopSection(int section);
    void setConsoleTab(int tab);
    void refresh();

public Q_SLOTS:
    void openNetworkAccount();
    // Takes no argument, so a signal without parameters can be connected to it directly.
    void showConversationTab() { setConsoleTab(kConversationTab); }

public:

    bool busy() const { return _busy; }
    // No value means there is no message, which differs from an empty text. The reference points
    // into the view, so copy it before anything that may replace the message or delete the view.
    const std::optional<QString> &message() const { return _message; }
    bool registering() const { return _registering; }
    int consoleTab() const { return _consoleTab; }
    int desktopSection() const { return _desktopSection; }
    QWidget *accountSection() const;
    SettingsContext context() const;
    QScrollArea *settingsList() const { return _scroll; }
    // Stops the page's work on the link; the link stays open.
    void dispose();

Q_SIGNALS:
    void pageRequested(QWidget *page);
    void closeRequested();

protected:
    // Qt passes a key press up to the parent when the focused child ignores it, so keys that an
    // input field accepts do not arrive here.
    void keyPressEvent(QKeyEvent *event) override;
    // Qt reports palette, style and language changes through this handler.
    void changeEvent(QEvent *event) override;

private:
    void buildFrame();
    QWidget *buildSettings();
    QWidget *buildNetworkHeading(QWidget *parent);
    QWidget *buildFolders(QWidget *parent);
    QWidget *buildFiles(QWidget *parent);
    QWidget *buildAccountGroup(QWidget *parent);
    QWidget *buildForm(QWidget *parent);
    QWidget *slot(const QString &name, QWidget *parent);
    void redrawFolders();
    void redrawFiles(const SettingsView &view);
    void redrawAccount(const SettingsView &view);
    // Icons follow the palette in force.
    void paintIcons();

    NetworkPage &_page;
    NetworkLink &_link;
    bool _console;
    std::function<void()> _onShowLocal;
    bool _disposed = false;

    std::optional<QString> _message;
    bool _busy = false;
    bool _registering = false;
    bool _showPassword = false;
    int _consoleTab = kConversationTab;
    // Has no default here, unlike _consoleTab, so the constructor must set it before anything
    // reads it.
    int _desktopSection;

    // Frame.
    QPushButton *_back = nullptr;
    // These raw pointers start as null and do not return to null when Qt deletes a widget. Code
    // that rebuilds a part must assign its pointers again.
    QLabel *_title = nullptr;
    QToolButton *_workMode = nullptr;
    QToolButton *_accountButton = nullptr;
    QTabBar *_tabs = nullptr;
    QTabBar *_nav = nullptr;
    QStackedWidget *_body = nullptr;
    QWidget *_assistant = nullptr;
    QWidget *_gallery = nullptr;
    QWidget *_services = nullptr;
    QWidget *_phoneControls = nullptr;
    QScrollArea *_scroll = nullptr;

    // Settings list.
    QWidget *_servicesTile = nullptr;
    QWidget *_appearanceCard = nullptr;
    QWidget *_updates = nullptr;
    QWidget *_messaging = nullptr;
    QWidget *_networkHeading = nullptr;
    QLabel *_heading = nullptr;
    QLabel *_intro = nullptr;
    QWidget *_engineAccount = nullptr;
    QWidget *_emergency = nullptr;
    QWidget *_ownerRecovery = nullptr;
    QWidget *_folders = nullptr;
    QVBoxLayout *_rootCards = nullptr;
    QString _rootsDrawn;
    // A QPointer turns null by itself when the widget is deleted, so test it before each use.
    QPointer<QWidget> _rootList;
    QPushButton *_addRoot = nullptr;
    QPushButton *_refreshRoots = nullptr;
    QWidget *_chats = nullptr;
    QWidget *_files = nullptr;
    QVBoxLayout *_filesColumn = nullptr;
    // Guarded like _rootList: these two panels may be destroyed while the view lives on, and the
    // pointers then read as null.
    QPointer<DeviceResourcesPanel> _resources;
    QPointer<FileExchangePage> _exchange;
    QString _exchangeDevice;
    QLabel *_filesHint = nullptr;
    QLabel *_receiveError = nullptr;
    QWidget *_accountGroup = nullptr;
    QVBoxLayout *_accountColumn = nullptr;
    QWidget *_identity = nullptr;
    QWidget *_accountCard = nullptr;
    QLabel *_accountName = nullptr;
    QLabel *_accountUnreachable = nullptr;
    QPushButton *_switchAccount = nullptr;
    QPushButton *_logout = nullptr;
    QLabel *_blockedNote = nullptr;
    QPushButton *_blockedDetails = nullptr;
    QWidget *_devicesTile = nullptr;
    QPointer<NetworkDevicesPanel> _devicesPanel;
    QWidget *_memoryEntry = nullptr;
    QWidget *_pairing = nullptr;
    QWidget *_relay = nullptr;
    QLabel *_relayLine = nullptr;
    QLabel *_relayPairing = nullptr;
    QPushButton *_relaySwitch = nullptr;
    QPushButton *_refreshDevices = nullptr;
    QLabel *_server = nullptr;
    QLabel *_connection = nullptr;
    QLabel *_status = nullptr;
    QWidget *_about = nullptr;

    // Sign-in form.
    QWidget *_form = nullptr;
    QLabel *_sessionNote = nullptr;
    // A QButtonGroup draws nothing and only ties buttons together, so the buttons themselves need
    // their own place in a layout.
    QButtonGroup *_mode = nullptr;
    QLineEdit *_accountField = nullptr;
    QLabel *_accountHelp = nullptr;
    QLineEdit *_passwordField = nullptr;
    QLabel *_passwordHelp = nullptr;
    QToolButton *_eye = nullptr;
    QLabel *_repeatLabel = nullptr;
    QLineEdit *_repeatField = nullptr;
    QLineEdit *_deviceField = nullptr;
    QPushButton *_submit = nullptr;
    QLineEdit *_serverField = nullptr;
};

} // namespace quillon
