/*
 * Builds the settings and network page in its two forms, a desktop one with section tabs on top
 * and a console one with navigation at the bottom, and keeps it in step with a NetworkLink. The
 * constructor lays the widgets out once; after that refresh() turns the link's state, the chosen
 * section and the page's own flags into texts, visibility and enabled states. Actions that wait
 * for the link or controller go through start() and run(), which admit one at a time and report a
 * failure on the page. Parts made elsewhere are registered by name and fetched while the page is
 * being built. Full-size pages leave through the pageRequested signal.
 */
#include "network_page_view.h"
#include "skin_style.h"

#include "appearance_gallery.h"
#include "assistant_settings_page.h"
#include "async.h"
#include "automation_settings.h"
#include "console_pairing_hint.h"
#include "desktop_version_label.h"
#include "device_resources_ui.h"
#include "file_exchange_page.h"
#include "home_icons.h"
#include "messaging_settings.h"
#include "network_page.h"
#include "network_devices_panel.h"
#include "network_vscode_tab.h"
#include "vscode_chats.h"
#include "page_dialogs.h"
#include "phone_controls_page.h"
#include "updates_card.h"
#include "workspace.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

namespace quillon {

namespace {

// Default text of the note under the account buttons. redrawAccount() replaces it with a more
// specific one when the console page reports an unsettled send.
const QString kAccountChangeWaits = QStringLiteral("Смена аккаунта доступна после завершения задачи.");

// Indexes into the _body stack. They must follow the order in which buildFrame() adds the pages:
// assistant 0, settings list 1, gallery 2, services 3, phone 4. Inserting a page without changing
// both places makes refresh() bring the wrong one to the front.
enum BodyPage { kAssistantBody = 0, kSettingsBody, kGalleryBody, kServicesBody, kPhoneBody };

// Makes a wrapping label. The parent may be null when the caller hands the label to something that
// adopts it, as the privacy text does with expandable(). Without a name the object name stays
// empty.
QLabel *label(const QString &text, QWidget *parent, bool bold = false, const char *name = nullptr)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    if (bold) {
        QFont font = l->font();
        font.setBold(true);
        l->setFont(font);
    }
    if (name)
        l->setObjectName(QString::fromLatin1(name));
    return l;
}

// Secondary text: the text colour halfway to the background, for every palette.
class MutedLabel : public QLabel {
public:
    MutedLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        setWordWrap(true);
        tone();
    }

protected:
    // setPalette() inside tone() sends another PaletteChange to this same label before it returns.
    // The _toning flag makes that nested event stop here; without it the two functions would call
    // each other without end.
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange && !_toning)
            tone();
    }

private:
    // Mixes three parts of text colour with two parts of background, per channel in whole numbers:
    // black ink 0 on white ground 255 gives (0 * 3 + 255 * 2) / 5 = 102. The colours are read from
    // the parent, because this label's own WindowText already holds the mixed tone and reading it
    // back would fade the text further with each palette change. Only a label without a parent
    // falls back to its own palette.
    void tone()
    {
        _toning = true;
        const QWidget *from = parentWidget() ? parentWidget() : this;
        const QColor ink = from->palette().color(QPalette::WindowText);
        const QColor ground = from->palette().color(QPalette::Window);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, QColor((ink.red() * 3 + ground.red() * 2) / 5,
                                                (ink.green() * 3 + ground.green() * 2) / 5,
                                                (ink.blue() * 3 + ground.blue() * 2) / 5));
        setPalette(p);
        _toning = false;
    }
    bool _toning = false;
};

QLabel *muted(const QString &text, QWidget *parent) { return new MutedLabel(text, parent); }

// The look is picked by the dynamic "skin" property, which is left unset when no skin is given.
// The object name is how the widget can be found from outside, so renaming one can break lookups.
QPushButton *button(const QString &text, const char *name, QWidget *parent, const char *skin = nullptr)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    if (skin)
        b->setProperty("skin", QString::fromLatin1(skin));
    return b;
}

QFrame *card(QWidget *parent, const char *name)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setProperty("skin", QStringLiteral("card"));
    return frame;
}

// A tile with a title over a line; clicking anywhere on it acts.
QPushButton *tile(const QString &title, const QString &subtitle, const char *name, QWidget *parent)
{
    // Title and subtitle are one button text split by a line break, which is what makes the whole
    // area a single click target with one focus stop.
    QPushButton *b = button(title + u'\n' + subtitle, name, parent, "outlined");
    setButtonLayout(b, Qt::AlignLeft, QSize(14, 10));
    b->setMinimumHeight(56);
    return b;
}

// A closed-at-first entry that shows its body when its header is clicked.
QWidget *expandable(const QString &title, QWidget *body, const char *name, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QString::fromLatin1(name));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *toggle = new QToolButton(box);
    toggle->setObjectName(QString::fromLatin1(name) + QStringLiteral("Toggle"));
    toggle->setText(title);
    toggle->setCheckable(true);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setAutoRaise(true);
    layout->addWidget(toggle);
    // The box takes ownership of the body, so callers may create it without a parent. The explicit
    // hide matters: a child that was not hidden by hand would appear as soon as the box is shown,
    // while the arrow still points right.
    body->setParent(box);
    body->setVisible(false);
    layout->addWidget(body);
    // The captured pointers are both children of the box, and the box is the context of the
    // connection, so the handler cannot run after they have gone with it.
    QObject::connect(toggle, &QToolButton::toggled, box, [toggle, body](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        body->setVisible(open);
    });
    return box;
}

// The messaging data lies beside the profile folder, not inside it: a profile at /data/profile
// gives /data/messaging. QDir::cdUp() moves only when the parent folder exists.
QString messagingFolder(const NetworkLink &link)
{
    QDir data(link.controller().profileDirectory());
    data.cdUp();
    return data.filePath(QStringLiteral("messaging"));
}

// A slot shows only when the rule holds and something was put in it.
void showSlot(QWidget *slot, bool rule) { slot->setVisible(rule && slot->layout() && slot->layout()->count() > 0); }

// A bridge the relay shut off (access stopped) stays off until the owner
// switches it on again, so the switch offers that.
bool relayRunning(const NetworkLink &link) { return link.relayEnabled() && !link.accessStopped(); }

} // namespace

// The section is clamped to the range from 0 to kServicesSection, so an out-of-range start value
// lands on the nearest end. buildFrame() has to come before the connection and the first
// refresh(), since refresh() uses the widgets without checking most of them for null.
NetworkPageView::NetworkPageView(NetworkPage &page, NetworkLink &link, bool console, int initialSection,
                                 std::function<void()> onShowLocal)
    : QWidget(&page), _page(page), _link(link), _console(console), _onShowLocal(std::move(onShowLocal)),
      _desktopSection(qBound(0, initialSection, int(kServicesSection)))
{
    setObjectName(QStringLiteral("networkPageView"));
    buildFrame();
    // buildForm() fills in a name meant for an ordinary computer. A link that only controls others
    // gets a different default, which the owner can still edit before signing in.
    if (link.controlOnly())
        _deviceField->setText(QStringLiteral("Пульт на компьютере"));
    _serverField->setText(link.base().toString());
    connect(&link, &NetworkLink::changed, this, &NetworkPageView::refresh);
    refresh();
    // The page is already drawn in its signed-out state at this point. A saved sign-in is restored
    // in the background, and the refresh afterwards runs whether it worked or not.
    if (!link.signedIn()) {
        // Both guarded pointers are passed to the coroutine as parameters and not as captures.
        // Parameters are copied into the coroutine's own frame, while captures would live in the
        // temporary lambda, which is gone by the time the restore resumes.
        QPointer<NetworkPageView> self(this);
        // A failed restore is not shown here: the link keeps its own detail.
        runDetached([](QPointer<NetworkPageView> self, QPointer<NetworkLink> link) -> QCoro::Task<> {
            try {
                if (link)
                    co_await link->restore();
            } catch (...) {
            }
            if (self && !self->_disposed)
                self->refresh();
        }(self, QPointer<NetworkLink>(&link)));
    }
}

NetworkPageView::~NetworkPageView() { dispose(); }

// Ends the page's reaction to the link before the widget itself is deleted, and may be called more
// than once. Widgets stay in place; the flag is what makes refresh() and the delayed callbacks
// return early.
void NetworkPageView::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    disconnect(&_link, nullptr, this, nullptr);
}

// Takes a snapshot of everything settingsView() needs to decide which groups to show. An empty
// device id counts as no id. The section is the desktop one even on a console, where it keeps its
// starting value because setDesktopSection() does nothing there.
SettingsContext NetworkPageView::context() const
{
    SettingsContext c;
    c.console = _console;
    c.section = _desktopSection;
    c.signedIn = _link.signedIn();
    c.trusted = _link.trusted();
    c.controlOnly = _link.controlOnly();
    c.hasDeviceId = _link.deviceId().has_value() && !_link.deviceId()->isEmpty();
    c.otherHost = hasOtherHost(_link.devices(), _link.deviceId());
    return c;
}

// Creates the bar, the desktop tabs, the body stack and the console navigation from top to bottom.
// Most texts are left empty here, since the first refresh() fills them in. On a console _tabs is
// not made, and on a desktop _nav is not made, so code that touches either must check the mode or
// the pointer.
void NetworkPageView::buildFrame()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("networkPageBar"));
    bar->setProperty("skin", QStringLiteral("appBar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 4, 8, 4);
    _back = button(QStringLiteral("‹ Назад"), "consoleBack", bar, "text");
    connect(_back, &QPushButton::clicked, this, [this] { setConsoleTab(kConversationTab); });
    barRow->addWidget(_back);
    _title = label(QString(), bar, true, "networkPageTitle");
    QFont big = _title->font();
    // The title grows from the default font size: 10 points become 11 on a console and 13 on a
    // desktop.
    big.setPointSizeF(big.pointSizeF() * (_console ? 1.1 : 1.3));
    _title->setFont(big);
    barRow->addWidget(_title, 1);
    // The menu exists only when the creator supplied a way back to the local chats, so later uses
    // of _workMode have to allow for null.
    if (_onShowLocal) {
        _workMode = new QToolButton(bar);
        _workMode->setObjectName(QStringLiteral("workModeMenu"));
        _workMode->setToolTip(QStringLiteral("Рабочий режим"));
        _workMode->setText(QStringLiteral("Рабочий режим"));
        _workMode->setPopupMode(QToolButton::InstantPopup);
        auto *menu = new QMenu(_workMode);
        QAction *local = menu->addAction(QStringLiteral("Локальные чаты этого компьютера"));
        local->setObjectName(QStringLiteral("showLocal"));
        local->setData(QStringLiteral("local"));
        connect(local, &QAction::triggered, this, [this] {
            if (_onShowLocal)
                _onShowLocal();
        });
        _workMode->setMenu(menu);
        barRow->addWidget(_workMode);
    }
    auto *account = new QToolButton(bar);
    account->setObjectName(QStringLiteral("accountButton"));
    account->setToolTip(QStringLiteral("Аккаунт PELLICOR"));
    account->setAutoRaise(true);
    _accountButton = account;
    connect(account, &QToolButton::clicked, this, &NetworkPageView::openNetworkAccount);
    barRow->addWidget(account);
    barRow->addWidget(new DesktopVersionLabel(bar));
    layout->addWidget(bar);

    if (!_console) {
        _tabs = new QTabBar(this);
        _tabs->setObjectName(QStringLiteral("networkTabs"));
        _tabs->setExpanding(false);
        _tabs->setUsesScrollButtons(true);
        _tabs->setDrawBase(true);
        // The tab index is used directly as the section number, so the order of these labels must
        // match the section constants and the icon list in paintIcons().
        const QStringList labels = {QStringLiteral("Помощник"),          QStringLiteral("Моя сеть"),
                                    QStringLiteral("Папки"),             QStringLiteral("Чаты"),
                                    QStringLiteral("Файлы"),             QStringLiteral("Варианты оформления"),
                                    QStringLiteral("Почта и сервисы")};
        for (const QString &text : labels)
            _tabs->addTab(text);
        _tabs->setTabData(kServicesSection, QStringLiteral("services-settings-tab"));
        // The starting tab is chosen before the signal is connected. Otherwise the change would
        // reach setDesktopSection() and refresh(), which needs the scroll area and the other
        // widgets created further down.
        _tabs->setCurrentIndex(_desktopSection);
        connect(_tabs, &QTabBar::currentChanged, this, &NetworkPageView::setDesktopSection);
        layout->addWidget(_tabs);
    }

    _body = new QStackedWidget(this);
    _body->setObjectName(QStringLiteral("networkPageBody"));
    // Assistant column: the service connections tile, the timed assignments
    // and the assistant settings.
    _assistant = new QWidget(_body);
    _assistant->setObjectName(QStringLiteral("assistantColumn"));
    auto *assistant = new QVBoxLayout(_assistant);
    assistant->addWidget(slot(QStringLiteral("serviceConnectionsLinkSlot"), _assistant));
    // A console never shows the column; its cards would check the engine for nothing.
    if (!_console) {
        auto *settings = new AssistantSettings(_link.controller(), _assistant);
        connect(settings, &AssistantSettings::pageRequested, this, &NetworkPageView::pageRequested);
        assistant->addWidget(settings, 1);
    }
    _body->addWidget(_assistant);

    // One scrolling list serves the network, folders, chats and files sections as well as the
    // console settings. refresh() shows and hides its groups, so changing between those sections
    // does not change the page of the stack.
    _scroll = new QScrollArea(_body);
    _scroll->setObjectName(QStringLiteral("settingsList"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    // The list is created without a parent and the scroll area takes ownership. It is built before
    // _phoneControls exists, so code in the build functions below may use that widget only later,
    // from click handlers or from refresh().
    _scroll->setWidget(buildSettings());
    _body->addWidget(_scroll);

    // A console gets an empty widget in the gallery's place, which keeps the indexes of the pages
    // after it unchanged.
    _gallery = _console ? new QWidget(_body) : new AppearanceGallery(_body);
    _body->addWidget(_gallery);
    _services = slot(QStringLiteral("serviceConnectionsScreenSlot"), _body);
    _body->addWidget(_services);
    // Only a console ever shows the console's page; the desktop builds none.
    _phoneControls = _console ? slot(QStringLiteral("phoneControlsSlot"), _body) : new QWidget(_body);
    // Names the plain desktop widget the same way slot() names the console one, so a search by
    // object name gives the same result in both modes.
    _phoneControls->setObjectName(QStringLiteral("phoneControlsSlot"));
    _body->addWidget(_phoneControls);
    layout->addWidget(_body, 1);

    if (_console) {
        _nav = new QTabBar(this);
        _nav->setObjectName(QStringLiteral("consoleNavigation"));
        _nav->setExpanding(true);
        const QStringList labels = {QStringLiteral("Разговор"), QStringLiteral("Чаты"), QStringLiteral("Настройки"),
                                    QStringLiteral("Файлы")};
        for (int i = 0; i < labels.size(); ++i)
            _nav->addTab(QString());
        // The tabs start without text and the full names wait in this property. refresh() reads
        // them back and writes only the name of the current tab, leaving the others as icons.
        _nav->setProperty("labels", labels);
        // Connected after the tabs and the labels property are in place. QTabBar reports a current
        // tab as soon as the first one is added, and a refresh at that moment would index into a
        // label list that is still empty.
        connect(_nav, &QTabBar::currentChanged, this, &NetworkPageView::setConsoleTab);
        layout->addWidget(_nav);
    }
    // Has to come last, because it works on the account button and on whichever tab bar was made
    // above.
    paintIcons();
}

// The icons are drawn in the current text colour and do not follow the palette by themselves, so
// they are made again after a theme change. Each list runs parallel to the tabs: seven icons for
// the desktop, four for the console.
void NetworkPageView::paintIcons()
{
    const QColor ink = palette().color(QPalette::WindowText);
    _accountButton->setIcon(homeIcon(QStringLiteral("person"), ink));
    if (_tabs) {
        const QStringList icons = {QStringLiteral("build"),  QStringLiteral("link"), QStringLiteral("folder"),
                                   QStringLiteral("bubble"), QStringLiteral("file"), QStringLiteral("web"),
                                   QStringLiteral("read")};
        for (int i = 0; i < icons.size(); ++i)
            _tabs->setTabIcon(i, homeIcon(icons[i], ink, 18));
    }
    if (_nav) {
        const QStringList icons = {QStringLiteral("bubble"), QStringLiteral("checklist"), QStringLiteral("build"),
                                   QStringLiteral("file")};
        for (int i = 0; i < icons.size(); ++i)
            _nav->setTabIcon(i, homeIcon(icons[i], ink, 20));
    }
}

void NetworkPageView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        paintIcons();
    QWidget::changeEvent(event);
}

namespace {

// The map is created on first use, so registration does not depend on the order in which static
// objects are set up. It is shared by all pages of the process.
std::map<QString, NetworkPageView::SlotContent> &slotContents()
{
    static std::map<QString, NetworkPageView::SlotContent> contents;
    return contents;
}

} // namespace

// Registers the function that creates the content for a named place; a second call with the same
// name replaces the first. slot() looks the name up once while a page is being built, so a later
// registration changes only pages created after it.
void NetworkPageView::useSlotContent(const QString &name, SlotContent content)
{
    slotContents()[name] = std::move(content);
}

// Returns an empty placeholder when nothing is registered under the name or when the function
// returns null. The caller can add it to a layout either way, and showSlot() keeps a place with no
// content hidden.
QWidget *NetworkPageView::slot(const QString &name, QWidget *parent)
{
    // A place kept for a part that the app adds beside this page.
    auto *place = new QWidget(parent);
    place->setObjectName(name);
    auto *layout = new QVBoxLayout(place);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto found = slotContents().find(name);
    if (found != slotContents().end() && found->second) {
        if (QWidget *content = found->second(_link)) {
            // Adding the content to the layout also makes it a child of the place, so it is
            // deleted together with the page.
            layout->addWidget(content);
            // A part that opens full pages has them pushed like the page's own.
            if (content->metaObject()->indexOfSignal("pageRequested(QWidget*)") >= 0)
                connect(content, SIGNAL(pageRequested(QWidget*)), this, SIGNAL(pageRequested(QWidget*)));
            // The content's class is not known here, so its signals are matched by their text
            // signature. A part that lacks one is simply not connected, and a part that renames
            // one loses the connection without a build error.
            if (content->metaObject()->indexOfSignal("openNetworkSettingsRequested()") >= 0)
                connect(content, SIGNAL(openNetworkSettingsRequested()), this, SLOT(openNetworkAccount()));
            if (content->metaObject()->indexOfSignal("showConversationRequested()") >= 0)
                connect(content, SIGNAL(showConversationRequested()), this, SLOT(showConversationTab()));
        }
    }
    return place;
}

// The order of the addWidget calls is the order on screen. All groups are created once, whatever
// the section, and refresh() decides which are visible; a new group therefore needs a visibility
// line there too.
QWidget *NetworkPageView::buildSettings()
{
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("settingsColumn"));
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(10);

    _servicesTile = slot(QStringLiteral("serviceConnectionsTileSlot"), list);
    column->addWidget(_servicesTile);
    auto *appearance = tile(QStringLiteral("Варианты оформления"), QStringLiteral("20 тем · нажмите, чтобы применить"),
                            "appearance-settings-entry", list);
    // A new page is made for each click and has no parent, so whoever receives the signal has to
    // take it over.
    connect(appearance, &QPushButton::clicked, this, [this] { Q_EMIT pageRequested(new AppearanceGalleryPage); });
    _appearanceCard = appearance;
    column->addWidget(_appearanceCard);
    _updates = new DesktopUpdatesCard(_link.controller(), _link.controlOnly(), list);
    column->addWidget(_updates);
    auto *messaging = new MessagingSettingsLink(messagingFolder(_link), list);
    connect(messaging, &MessagingSettingsLink::pageRequested, this, &NetworkPageView::pageRequested);
    _messaging = messaging;
    column->addWidget(_messaging);
    _networkHeading = buildNetworkHeading(list);
    column->addWidget(_networkHeading);
    _folders = buildFolders(list);
    column->addWidget(_folders);
    auto *chats = new NetworkVscodeTab(_link, list);
    connect(chats, &NetworkVscodeTab::pageRequested, this, &NetworkPageView::pageRequested);
    // Continuing a chat from this list asks the owner of the page to close it.
    connect(chats, &NetworkVscodeTab::continued, this, &NetworkPageView::closeRequested);
    _chats = chats;
    column->addWidget(_chats);
    _files = buildFiles(list);
    column->addWidget(_files);
    _accountGroup = buildAccountGroup(list);
    column->addWidget(_accountGroup);
    // Shows the result of the last action, or the link's own status detail when there is none. The
    // text can be selected so that an error can be copied.
    _status = label(QString(), list, false, "networkStatus");
    _status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSkin(_status, QStringLiteral("error"));
    column->addWidget(_status);
    _about = expandable(QStringLiteral("О подключении и приватности"),
                        label(QStringLiteral("Компьютер должен быть включён, а пульт и Codex подключены. HTTPS защищает "
                                             "канал, но сервер видит сообщения. Сквозного шифрования пока нет. "
                                             "Повторный вход с сохранённым ключом сохраняет номер устройства. Вход "
                                             "можно отключить, устройство заблокировать или забыть."),
                              nullptr),
                        "aboutConnection", list);
    column->addWidget(_about);
    column->addStretch(1);
    return list;
}

// Keeps the heading and three independent places together. The group can be hidden as a whole,
// while each place also has its own rule in refresh() and stays hidden when it has no content.
QWidget *NetworkPageView::buildNetworkHeading(QWidget *parent)
{
    auto *group = new QWidget(parent);
    group->setObjectName(QStringLiteral("networkHeadingGroup"));
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    _heading = label(QString(), group, true, "networkHeading");
    QFont big = _heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.2);
    _heading->setFont(big);
    layout->addWidget(_heading);
    _intro = label(QString(), group, false, "networkIntro");
    layout->addWidget(_intro);
    _engineAccount = slot(QStringLiteral("accountControlsSlot"), group);
    layout->addWidget(_engineAccount);
    _emergency = slot(QStringLiteral("emergencyTileSlot"), group);
    layout->addWidget(_emergency);
    _ownerRecovery = slot(QStringLiteral("ownerRecoveryCardSlot"), group);
    layout->addWidget(_ownerRecovery);
    return group;
}

// The folder cards themselves are not made here. _rootCards is an empty layout between the text
// and the buttons, and redrawFolders() puts the current list into it.
QWidget *NetworkPageView::buildFolders(QWidget *parent)
{
    auto *group = new QWidget(parent);
    group->setObjectName(QStringLiteral("foldersGroup"));
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label(QStringLiteral("Папки проектов для телефона"), group, true));
    layout->addWidget(label(QStringLiteral("Пульт может выбрать эти папки и проекты внутри них. У каждого проекта "
                                           "отдельный разговор."),
                            group));
    _rootCards = new QVBoxLayout;
    layout->addLayout(_rootCards);
    auto *row = new QHBoxLayout;
    _addRoot = button(QStringLiteral("Добавить каталог проектов"), "addProjectRoot", group);
    _refreshRoots = button(QStringLiteral("Обновить папки"), "refreshProjectRoots", group, "outlined");
    connect(_addRoot, &QPushButton::clicked, this, [this] { addRoot(); });
    connect(_refreshRoots, &QPushButton::clicked, this, [this] {
        // The action captures the controller and not the page, because it may still be waiting
        // when the page has been deleted. The same pattern is used for the link in the relay
        // buttons.
        BrennikController *controller = &_link.controller();
        start([controller]() -> QCoro::Task<> { co_await controller->refreshDirectoryProjects(); });
    });
    row->addWidget(_addRoot);
    row->addWidget(_refreshRoots);
    row->addStretch(1);
    layout->addLayout(row);
    return group;
}

// Only the hint and the error line are permanent. redrawFiles() inserts the resources panel and
// the file exchange above them when they are allowed, which is why the column is kept as a member.
QWidget *NetworkPageView::buildFiles(QWidget *parent)
{
    auto *group = new QWidget(parent);
    group->setObjectName(QStringLiteral("filesGroup"));
    _filesColumn = new QVBoxLayout(group);
    _filesColumn->setContentsMargins(0, 0, 0, 0);
    _filesHint = label(QStringLiteral("Войдите и подтвердите компьютер в разделе «Устройства», чтобы обмениваться "
                                      "файлами."),
                       group, false, "filesSignInHint");
    _filesColumn->addWidget(_filesHint);
    _receiveError = label(QString(), group, false, "fileReceiveError");
    setSkin(_receiveError, QStringLiteral("error"));
    _filesColumn->addWidget(_receiveError);
    return group;
}

// Builds the column for both states, signed in and signed out; redrawAccount() picks what is
// visible. The sign-in methods card is first here but changes places with the account card after
// sign-in, so positions in this column must be looked up or counted with that in mind.
QWidget *NetworkPageView::buildAccountGroup(QWidget *parent)
{
    auto *group = new QWidget(parent);
    group->setObjectName(QStringLiteral("accountGroup"));
    _accountColumn = new QVBoxLayout(group);
    _accountColumn->setContentsMargins(0, 0, 0, 0);
    _accountColumn->setSpacing(10);
    _identity = slot(QStringLiteral("identityLoginCardSlot"), group);
    _accountColumn->addWidget(_identity);

    QFrame *account = card(group, "accountCard");
    auto *accountLayout = new QVBoxLayout(account);
    accountLayout->addWidget(label(QStringLiteral("Аккаунт PELLICOR"), account, true));
    _accountName = label(QString(), account, false, "accountUsername");
    _accountName->setTextInteractionFlags(Qt::TextSelectableByMouse);
    accountLayout->addWidget(_accountName);
    accountLayout->addWidget(muted(QStringLiteral("Это аккаунт сети устройств. Аккаунт Codex находится в разделе "
                                                  "«Помощник»."),
                                   account));
    // Beside the buttons that need the relay: it does not answer now.
    _accountUnreachable = label(QStringLiteral("Сеть временно недоступна. Сохранённый вход не удалён."), account, false,
                                "accountUnreachable");
    setSkin(_accountUnreachable, QStringLiteral("error"));
    accountLayout->addWidget(_accountUnreachable);
    auto *leaveRow = new QHBoxLayout;
    _switchAccount = button(QStringLiteral("Сменить аккаунт"), "switchAccount", account, "outlined");
    _logout = button(QStringLiteral("Выйти"), "logoutAccount", account, "outlined");
    // Both buttons lead to the same logout. The flag only changes the wording of the question and
    // of the message afterwards.
    connect(_switchAccount, &QPushButton::clicked, this, [this] { leaveAccount(true); });
    connect(_logout, &QPushButton::clicked, this, [this] { leaveAccount(false); });
    leaveRow->addWidget(_switchAccount);
    leaveRow->addWidget(_logout);
    leaveRow->addStretch(1);
    accountLayout->addLayout(leaveRow);
    _blockedNote = muted(kAccountChangeWaits, account);
    _blockedNote->setObjectName(QStringLiteral("accountBlockedNote"));
    accountLayout->addWidget(_blockedNote);
    // The refusal leads to where the unsettled send is checked.
    _blockedDetails = button(QStringLiteral("Открыть подробности"), "accountBlockedDetails", account, "outlined");
    // The console page is searched for at the moment of the click. On a desktop, or when nothing
    // was registered for that place, there is none and the click does nothing.
    connect(_blockedDetails, &QPushButton::clicked, this, [this] {
        if (PhoneControls *controls = _phoneControls->findChild<PhoneControls *>())
            controls->details();
    });
    accountLayout->addWidget(_blockedDetails, 0, Qt::AlignLeft);
    _accountCard = account;
    _accountColumn->addWidget(_accountCard);

    auto *devices = tile(QStringLiteral("Моя сеть"), QStringLiteral("Устройства, подключения и права доступа"),
                         "networkDevicesTile", group);
    connect(devices, &QPushButton::clicked, this, [this] {
        // The page's own signal is connected before the page is handed over, so that pages opened
        // from it travel the same way.
        auto *page = new NetworkDevicesPage(_link);
        connect(page, &NetworkDevicesPage::pageRequested, this, &NetworkPageView::pageRequested);
        Q_EMIT pageRequested(page);
    });
    _devicesTile = devices;
    _accountColumn->addWidget(_devicesTile);
    _memoryEntry = slot(QStringLiteral("ownerMemoryEntrySlot"), group);
    _accountColumn->addWidget(_memoryEntry);
    _pairing = slot(QStringLiteral("devicePairingCardSlot"), group);
    _accountColumn->addWidget(_pairing);

    QFrame *relay = card(group, "relayBlock");
    auto *relayLayout = new QVBoxLayout(relay);
    _relayLine = label(QString(), relay, true, "relayLine");
    relayLayout->addWidget(_relayLine);
    _relayPairing = muted(studioPairingWhere(), relay);
    _relayPairing->setObjectName(QStringLiteral("relayPairingWhere"));
    _relayPairing->setWordWrap(true);
    relayLayout->addWidget(_relayPairing);
    auto *relayRow = new QHBoxLayout;
    _relaySwitch = button(QString(), "relaySwitch", relay);
    // The direction is decided on click by relayRunning(), the same test that sets the button's
    // text, so the text and the effect agree. For example, a relay that is enabled while access is
    // stopped counts as not running, and the click calls enable().
    connect(_relaySwitch, &QPushButton::clicked, this, [this] {
        NetworkLink *link = &_link;
        if (relayRunning(_link))
            start([link]() -> QCoro::Task<> { co_await link->disable(); });
        else
            start([link]() -> QCoro::Task<> { co_await link->enable(); });
    });
    _refreshDevices = button(QStringLiteral("Обновить устройства"), "refreshDevices", relay, "outlined");
    connect(_refreshDevices, &QPushButton::clicked, this, [this] {
        NetworkLink *link = &_link;
        start([link]() -> QCoro::Task<> { co_await link->refresh(); });
    });
    relayRow->addWidget(_relaySwitch);
    relayRow->addWidget(_refreshDevices);
    relayRow->addStretch(1);
    relayLayout->addLayout(relayRow);
    _server = label(QString(), relay, false, "relayServer");
    _server->setTextInteractionFlags(Qt::TextSelectableByMouse);
    relayLayout->addWidget(_server);
    _connection = muted(QString(), relay);
    _connection->setObjectName(QStringLiteral("connectionStatus"));
    relayLayout->addWidget(_connection);
    _relay = relay;
    _accountColumn->addWidget(_relay);

    _form = buildForm(group);
    _accountColumn->addWidget(_form);
    return group;
}

// Builds one form for both signing in and registering. The extra help and the repeated password
// are always created, and redrawAccount() shows them only while _registering is set.
QWidget *NetworkPageView::buildForm(QWidget *parent)
{
    QFrame *form = card(parent, "signInForm");
    auto *layout = new QVBoxLayout(form);
    layout->addWidget(label(QStringLiteral("Аккаунт PELLICOR"), form, true));
    // Why the saved sign-in no longer holds, where the owner signs in again.
    _sessionNote = label(QString(), form, false, "signInSessionNote");
    setSkin(_sessionNote, QStringLiteral("error"));
    layout->addWidget(_sessionNote);
    auto *modeRow = new QHBoxLayout;
    modeRow->setSpacing(0);
    _mode = new QButtonGroup(form);
    QPushButton *signIn = button(QStringLiteral("Вход"), "modeSignIn", form, "outlined");
    QPushButton *signUp = button(QStringLiteral("Регистрация"), "modeRegister", form, "outlined");
    for (QPushButton *b : {signIn, signUp})
        b->setCheckable(true);
    signIn->setChecked(true);
    // The ids carry meaning: 0 is sign-in and 1 is registration. Other functions reach the buttons
    // through them.
    _mode->addButton(signIn, 0);
    _mode->addButton(signUp, 1);
    _mode->setExclusive(true);
    // idClicked comes from a click and not from setChecked(), so setRegistering() can set the
    // checked button itself without being called again.
    connect(_mode, &QButtonGroup::idClicked, this, [this](int id) { setRegistering(id == 1); });
    modeRow->addWidget(signIn);
    modeRow->addWidget(signUp);
    modeRow->addStretch(1);
    layout->addLayout(modeRow);

    layout->addWidget(label(QStringLiteral("Имя аккаунта"), form));
    _accountField = new QLineEdit(form);
    _accountField->setObjectName(QStringLiteral("accountNameField"));
    _accountField->setPlaceholderText(QStringLiteral("Например, home_owner"));
    _accountField->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    layout->addWidget(_accountField);
    _accountHelp = muted(QString(), form);
    layout->addWidget(_accountHelp);

    layout->addWidget(label(QStringLiteral("Пароль"), form));
    auto *passwordRow = new QHBoxLayout;
    _passwordField = new QLineEdit(form);
    _passwordField->setObjectName(QStringLiteral("passwordField"));
    passwordRow->addWidget(_passwordField, 1);
    _eye = new QToolButton(form);
    _eye->setObjectName(QStringLiteral("showPassword"));
    _eye->setAutoRaise(true);
    // Only the flag changes here. refresh() then applies it to both password fields, so they
    // cannot end up in different modes.
    connect(_eye, &QToolButton::clicked, this, [this] {
        _showPassword = !_showPassword;
        refresh();
    });
    passwordRow->addWidget(_eye);
    layout->addLayout(passwordRow);
    _passwordHelp = muted(QStringLiteral("Придумайте пароль от 10 символов."), form);
    layout->addWidget(_passwordHelp);
    _repeatLabel = label(QStringLiteral("Повторите пароль"), form);
    layout->addWidget(_repeatLabel);
    _repeatField = new QLineEdit(form);
    _repeatField->setObjectName(QStringLiteral("passwordRepeatField"));
    layout->addWidget(_repeatField);

    layout->addWidget(label(QStringLiteral("Название компьютера"), form));
    _deviceField = new QLineEdit(QStringLiteral("Мой компьютер"), form);
    _deviceField->setObjectName(QStringLiteral("deviceNameField"));
    _deviceField->setPlaceholderText(QStringLiteral("Например, Домашний Ubuntu"));
    layout->addWidget(_deviceField);
    layout->addWidget(muted(QStringLiteral("Любое понятное вам название. Можно по-русски."), form));

    _submit = button(QString(), "signInSubmit", form);
    // submit() runs inside run(), so an exception thrown while checking the fields or by the link
    // ends up as the message on the page.
    connect(_submit, &QPushButton::clicked, this, [this] { start([this] { return submit(); }); });
    layout->addWidget(_submit, 0, Qt::AlignLeft);

    // The address field sits in a closed entry, but its value is used for each sign-in even if the
    // entry was never opened. The constructor fills it with the link's current address.
    auto *advanced = new QWidget;
    auto *advancedLayout = new QVBoxLayout(advanced);
    advancedLayout->setContentsMargins(0, 0, 0, 0);
    advancedLayout->addWidget(label(QStringLiteral("Адрес сети"), advanced));
    _serverField = new QLineEdit(advanced);
    _serverField->setObjectName(QStringLiteral("serverField"));
    advancedLayout->addWidget(_serverField);
    layout->addWidget(expandable(QStringLiteral("Расширенные настройки подключения"), advanced, "advancedConnection", form));
    return form;
}

// Wraps an action with the busy state, the message and the closing refresh. The action is taken by
// value so that it lives in this coroutine's frame: the lambdas passed in are coroutines
// themselves, and their captures must stay alive until they finish. The old message is cleared
// before the action starts, so a message the action sets itself remains visible afterwards.
QCoro::Task<> NetworkPageView::run(std::function<QCoro::Task<>()> action)
{
    // The page may be deleted while the action waits. After the co_await, members may be touched
    // only through this pointer and only once it has been checked.
    QPointer<NetworkPageView> self(this);
    _busy = true;
    _message.reset();
    refresh();
    try {
        co_await action();
    } catch (...) {
        // Read inside the handler, while the exception is still the current one, and before the
        // page is checked.
        const QString failure = currentFailureText();
        if (self)
            self->_message = failure;
    }
    // The busy flag is cleared in both branches, but a disposed page is not redrawn.
    if (self && !self->_disposed) {
        self->_busy = false;
        self->refresh();
    } else if (self) {
        self->_busy = false;
    }
}

// Entry point for the page's actions and for those of the devices panel. A second request during a
// running action is dropped, not queued. A QCoro task runs at once up to its first suspension, so
// _busy is already set when this returns and a quick double click cannot start two actions.
void NetworkPageView::start(std::function<QCoro::Task<>()> action)
{
    if (_busy)
        return;
    runDetached(run(std::move(action)));
}

// Copies the fields before the first wait, so the rest does not depend on the widgets.
// Registration is followed by a login with the same details. The login goes through the local link
// pointer and continues even if the page disappears in between, so the link has to outlive this
// call.
QCoro::Task<> NetworkPageView::submit()
{
    QPointer<NetworkPageView> self(this);
    SignInFields fields;
    fields.accountName = _accountField->text();
    fields.password = _passwordField->text();
    fields.passwordRepeat = _repeatField->text();
    fields.deviceName = _deviceField->text();
    fields.server = _serverField->text();
    fields.registering = _registering;
    const SignInRequest request = checkSignIn(fields);
    // The address stays replaced whatever happens next.
    _link.setBase(request.base);
    NetworkLink *link = &_link;
    if (fields.registering) {
        co_await link->registerAccount(request.accountName, request.password);
        // The form switches to sign-in as soon as the account exists. If the login below then
        // fails, the next press signs in and does not try to register the same name again.
        if (self) {
            self->_registering = false;
            self->_mode->button(0)->setChecked(true);
            self->_repeatField->clear();
            self->_message = QStringLiteral("Аккаунт создан. Если вход прервался, нажмите «Войти».");
            self->refresh();
        }
    }
    co_await link->login(request.accountName, request.password, request.deviceName);
    if (self) {
        // Reached only when the login returned without an exception. After a failure the password
        // stays in the field for another try.
        self->_passwordField->clear();
        self->_message.reset();
    }
}

// Changes the form between signing in and registering. The repeated password and the last message
// belong to the previous mode and are cleared; the name and the password are kept.
void NetworkPageView::setRegistering(bool registering)
{
    if (_busy)
        return;
    _registering = registering;
    _mode->button(registering ? 1 : 0)->setChecked(true);
    _repeatField->clear();
    _message.reset();
    refresh();
}

// Serves both the tab bar and calls from code. Values outside the range are ignored, including the
// -1 a tab bar reports when it has no current tab. The member is set before the tab:
// setCurrentIndex() calls this function again, and the nested call finds the index already equal,
// refreshes and ends.
void NetworkPageView::setDesktopSection(int section)
{
    if (_console || section < 0 || section > kServicesSection)
        return;
    _desktopSection = section;
    if (_tabs->currentIndex() != section)
        _tabs->setCurrentIndex(section);
    refresh();
}

// The console counterpart, with the same guard against repeated calls through the tab bar. The
// back button and the back key also come here.
void NetworkPageView::setConsoleTab(int tab)
{
    if (!_console || tab < 0 || tab > kConsoleFilesTab)
        return;
    _consoleTab = tab;
    if (_nav->currentIndex() != tab)
        _nav->setCurrentIndex(tab);
    refresh();
}

// The answer depends on the sign-in state, so a caller should ask again after a change and not
// keep the pointer.
QWidget *NetworkPageView::accountSection() const { return _link.signedIn() ? _accountCard : _identity; }

// Brings the list with the account part to the front, then slides to the account card, or to the
// sign-in form when signed out.
void NetworkPageView::openNetworkAccount()
{
    if (_console)
        setConsoleTab(kConsoleSettingsTab);
    else
        setDesktopSection(kNetworkSection);
    QPointer<NetworkPageView> self(this);
    // After this frame, when the list has laid out the section.
    QTimer::singleShot(0, this, [self] {
        if (!self || self->_disposed)
            return;
        QWidget *target = self->_link.signedIn() ? self->_accountCard : self->_form;
        // Visibility is tested relative to the scrolled list, so the check works even if the
        // window is not on screen. A target hidden by refresh() has no useful position and is
        // skipped.
        if (!target || !target->isVisibleTo(self->_scroll->widget()))
            return;
        QScrollBar *bar = self->_scroll->verticalScrollBar();
        // The target's top edge in list coordinates is the wanted scroll value, limited to what
        // the bar can reach. With a target at 900 and a maximum of 600 the slide ends at 600.
        const int y = qBound(bar->minimum(), target->mapTo(self->_scroll->widget(), QPoint(0, 0)).y(), bar->maximum());
        auto *slide = new QPropertyAnimation(bar, "value", self);
        slide->setDuration(200);
        slide->setEndValue(y);
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

// Asks first and logs out only after the dialog is accepted. The dialog is returned without
// waiting for an answer, so the logout happens later, and it is dropped if another action is
// running by then.
QDialog *NetworkPageView::leaveAccount(bool switchAccount)
{
    QDialog *dialog = confirmDialog(this, QStringLiteral("leaveAccountDialog"), leaveTitle(switchAccount), kLeaveText,
                                    leaveConfirm(switchAccount));
    QPointer<NetworkPageView> self(this);
    connect(dialog, &QDialog::accepted, this, [self, switchAccount] {
        if (!self || self->_disposed)
            return;
        NetworkPageView *view = self.data();
        self->start([view, self, switchAccount]() -> QCoro::Task<> {
            NetworkLink *link = &view->_link;
            co_await link->logout();
            // The raw view pointer may be used below only because this check follows the wait. If
            // logout() throws, these lines are skipped, so the fields keep their text and run()
            // shows the failure.
            if (!self)
                co_return;
            view->_accountField->clear();
            view->_passwordField->clear();
            view->_repeatField->clear();
            view->_registering = false;
            view->_mode->button(0)->setChecked(true);
            view->_message = leaveOutcome(switchAccount);
        });
    });
    return dialog;
}

// Asks for a folder path and passes it to the controller. The text is trimmed, and an empty one
// closes the dialog without doing anything.
QDialog *NetworkPageView::addRoot()
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("addRootDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Каталог проектов на компьютере"));
    dialog->setMinimumWidth(460);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(label(QStringLiteral("Каталог проектов на компьютере"), dialog, true));
    layout->addWidget(label(QStringLiteral("Полный путь к каталогу с проектами"), dialog));
    auto *field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("rootPathField"));
    layout->addWidget(field);
    QPushButton *add = dialogButtons(dialog, QStringLiteral("Добавить"));
    QPointer<NetworkPageView> self(this);
    connect(add, &QPushButton::clicked, dialog, [self, dialog, field] {
        // The path is read before accept(), since the dialog deletes itself and the field after
        // closing.
        const QString path = field->text().trimmed();
        dialog->accept();
        if (path.isEmpty() || !self || self->_disposed)
            return;
        BrennikController *controller = &self->_link.controller();
        self->start([controller, path]() -> QCoro::Task<> { co_await controller->addProjectRoot(path); });
    });
    // open() returns at once, so the caller gets the dialog while it is still on screen.
    dialog->open();
    return dialog;
}

// Back and Escape return to the conversation tab when backStaysOnPage() says the step belongs to
// this page. In other cases the event goes on to the base class, so the surroundings can handle
// it.
void NetworkPageView::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Back || event->key() == Qt::Key_Escape) && backStaysOnPage(_console, _consoleTab)) {
        setConsoleTab(kConversationTab);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void NetworkPageView::redrawFolders()
{
    // Set before the early return below, because the busy state can change while the list of
    // folders stays the same.
    _addRoot->setEnabled(!_busy);
    _refreshRoots->setEnabled(!_busy);
    // The same folders stay drawn: a rebuilt list would move the focus and
    // the scroll position under the owner.
    const QString drawn = _link.controller().projectRoots().join(QChar(0x1f)) + QChar(0x1f)
                          + palette().color(QPalette::WindowText).name();
    // The key is the folders joined by a separator character, followed by the text colour: /a and
    // /b with black text give /a, /b and #000000 in one string. The colour is part of it because
    // the folder icons are drawn in it, so the first redraw after a theme change builds the cards
    // again.
    if (_rootList && drawn == _rootsDrawn)
        return;
    _rootsDrawn = drawn;
    if (_rootList) {
        // deleteLater() removes the old list only when control is back in the event loop. Hiding
        // it first keeps the old and the new cards from showing together until then.
        _rootList->hide();
        _rootList->deleteLater();
    }
    _rootList = new QWidget(_folders);
    auto *column = new QVBoxLayout(_rootList);
    column->setContentsMargins(0, 0, 0, 0);
    const QStringList &roots = _link.controller().projectRoots();
    if (roots.isEmpty()) {
        QFrame *empty = card(_rootList, "noProjectRoots");
        auto *layout = new QVBoxLayout(empty);
        layout->addWidget(label(QStringLiteral("Пока нет опубликованных папок. Добавьте каталог, который хотите видеть "
                                               "на телефоне."),
                                empty));
        column->addWidget(empty);
    }
    for (const QString &root : roots) {
        QFrame *entry = card(_rootList, "projectRootCard");
        auto *row = new QHBoxLayout(entry);
        auto *icon = new QLabel(entry);
        icon->setPixmap(homeIcon(QStringLiteral("folder"), palette().color(QPalette::WindowText), 22).pixmap(22));
        row->addWidget(icon, 0, Qt::AlignTop);
        auto *text = new QVBoxLayout;
        QLabel *path = label(root, entry);
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->addWidget(path);
        text->addWidget(muted(QStringLiteral("Доступен телефону и доверенным устройствам"), entry));
        row->addLayout(text, 1);
        column->addWidget(entry);
    }
    _rootCards->addWidget(_rootList);
    _addRoot->setEnabled(!_busy);
    _refreshRoots->setEnabled(!_busy);
}

// Creates and deletes the two file panels as the view allows them. refresh() calls this even when
// the files group is hidden, so a panel that is no longer allowed does not stay alive out of
// sight.
void NetworkPageView::redrawFiles(const SettingsView &view)
{
    if (view.resourcesPanel && !_resources) {
        _resources = new DeviceResourcesPanel(_link, _files);
        connect(_resources, &DeviceResourcesPanel::pageRequested, this, &NetworkPageView::pageRequested);
        _filesColumn->insertWidget(0, _resources);
    } else if (!view.resourcesPanel && _resources) {
        delete _resources.data();
    }
    const QString device = _link.deviceId().value_or(QString());
    // The exchange is bound to the device id it was created with. If the id changes from A to B,
    // the old panel is deleted here and the next block makes a new one for B. The guarded pointer
    // becomes null on deletion, which is what lets that block run.
    if (_exchange && (!view.fileExchange || device != _exchangeDevice))
        delete _exchange.data();
    if (view.fileExchange && !_exchange) {
        _exchangeDevice = device;
        _exchange = new FileExchangePage(_link, device, _link.bridgeReady(), _files);
        // The resources panel takes index 0 when present, so the exchange goes to 1 behind it, or
        // to 0 when it is alone.
        _filesColumn->insertWidget(_resources ? 1 : 0, _exchange);
    }
    // The bridge can come and go while the panel lives, so the permission is passed on at each
    // refresh and not only at creation.
    if (_exchange)
        _exchange->setAddingAllowed(_link.bridgeReady());
    _filesHint->setVisible(!view.fileExchange);
    const QString receive = _link.fileReceiveError().value_or(QString());
    _receiveError->setText(receive);
    _receiveError->setVisible(!receive.isEmpty());
}

// Brings the whole account group in line with the link: the cards, the devices panel, the relay
// block and the sign-in form. It also applies the busy state to their buttons and fields.
void NetworkPageView::redrawAccount(const SettingsView &view)
{
    const bool signedIn = _link.signedIn();
    const bool blocked = _link.accountChangeBlocked();
    // The sign-in methods card leads the group while signed out and follows
    // the account card once signed in. It moves only when that changes: taking
    // it out and back lays the whole group out again and repaints it.
    const int identityAt = signedIn ? 1 : 0;
    if (_accountColumn->indexOf(_identity) != identityAt) {
        // The target index counts the column without this card, so it has to be removed first.
        // After sign-in the account card moves up to 0 and the card goes in at 1; after sign-out
        // it returns to 0.
        _accountColumn->removeWidget(_identity);
        _accountColumn->insertWidget(identityAt, _identity);
    }
    showSlot(_identity, view.identityCard);
    _accountCard->setVisible(view.accountCard);
    // A missing name and an empty one are treated alike, and the optional is dereferenced only
    // when it holds text.
    _accountName->setText(_link.username().value_or(QString()).isEmpty() ? QStringLiteral("Вход выполнен")
                                                                           : *_link.username());
    _accountUnreachable->setVisible(signedIn && _link.relayUnreachable());
    _switchAccount->setEnabled(!_busy && !blocked);
    _logout->setEnabled(!_busy && !blocked);
    // Without a console page there is no unsettled send to report. The note then keeps its general
    // text, and the details button stays hidden even while an account change is blocked.
    const PhoneControls *controls = _phoneControls->findChild<PhoneControls *>();
    const std::optional<QString> unsettled = controls ? controls->state().unsettledSend() : std::nullopt;
    _blockedNote->setText(unsettled ? unsettledSendNote(*unsettled) : kAccountChangeWaits);
    _blockedNote->setVisible(blocked);
    _blockedDetails->setVisible(blocked && unsettled.has_value());
    _devicesTile->setVisible(view.devicesTile);
    if (view.devicesPanel && !_devicesPanel) {
        QPointer<NetworkPageView> self(this);
        // The panel receives a way to ask whether the page is busy and a way to start actions. Its
        // actions therefore share the page's one-at-a-time rule and its message line. Both
        // functions hold a guarded pointer and do nothing harmful once the page has gone.
        _devicesPanel = new NetworkDevicesPanel(
            _link, [self] { return self && self->_busy; },
            [self](std::function<QCoro::Task<>()> action) {
                if (self)
                    self->start(std::move(action));
            },
            _accountGroup);
        connect(_devicesPanel, &NetworkDevicesPanel::pageRequested, this, &NetworkPageView::pageRequested);
        // The place is looked up from the devices tile, so the panel follows it directly wherever
        // the tile stands in the column.
        _accountColumn->insertWidget(_accountColumn->indexOf(_devicesTile) + 1, _devicesPanel);
    } else if (!view.devicesPanel && _devicesPanel) {
        delete _devicesPanel.data();
    }
    if (_devicesPanel)
        _devicesPanel->redraw();
    showSlot(_memoryEntry, view.memoryEntry);
    showSlot(_pairing, view.pairingCard);
    _relay->setVisible(view.relayBlock);
    _relayLine->setVisible(view.relayLine);
    _relayPairing->setVisible(view.relayLine);
    _relayLine->setText(_link.bridgeReady() ? QStringLiteral("Пульт включён. Телефон может давать задачи.")
                                            : QStringLiteral("Пульт выключен"));
    _relaySwitch->setVisible(view.relaySwitch);
    _relaySwitch->setText(relayRunning(_link) ? QStringLiteral("Выключить пульт") : QStringLiteral("Включить пульт"));
    _relaySwitch->setEnabled(!_busy);
    _refreshDevices->setEnabled(!_busy);
    _server->setText(QStringLiteral("Сервер: ") + _link.base().toString());
    _connection->setText(_link.connectionStatus());
    _connection->setVisible(connectionLineShown(_link.controlOnly(), _link.connectionStatus()));

    _form->setVisible(view.signInForm);
    // The connection status doubles as the reason for a lost session. It appears on the form only
    // when access was stopped, nobody is signed in and there is a text to show.
    _sessionNote->setText(_link.connectionStatus());
    _sessionNote->setVisible(!signedIn && _link.accessStopped() && !_link.connectionStatus().isEmpty());
    for (QAbstractButton *choice : _mode->buttons())
        choice->setEnabled(!_busy);
    _accountHelp->setText(_registering ? QStringLiteral("Придумайте имя: 3–64 символа, латиница, цифры, _ или -.")
                                       : QStringLiteral("Имя, которое вы выбрали при регистрации."));
    _passwordHelp->setVisible(_registering);
    const QLineEdit::EchoMode echo = _showPassword ? QLineEdit::Normal : QLineEdit::Password;
    _passwordField->setEchoMode(echo);
    _repeatField->setEchoMode(echo);
    _eye->setToolTip(_showPassword ? QStringLiteral("Скрыть пароль") : QStringLiteral("Показать пароль"));
    _eye->setText(_showPassword ? QStringLiteral("Скрыть") : QStringLiteral("Показать"));
    _repeatLabel->setVisible(_registering);
    _repeatField->setVisible(_registering);
    // Locked during an action so that what is on screen stays what was submitted. This includes
    // the address in the closed entry.
    for (QLineEdit *field : {_accountField, _passwordField, _repeatField, _deviceField, _serverField})
        field->setEnabled(!_busy);
    _submit->setEnabled(!_busy);
    _submit->setText(_busy ? QStringLiteral("Подождите…")
                           : (_registering ? QStringLiteral("Создать аккаунт") : QStringLiteral("Войти")));
}

// The one place that writes the page's state into its widgets. It runs after each change of the
// link, the tab, the mode or the busy flag, so it must be repeatable and must not start actions
// itself.
void NetworkPageView::refresh()
{
    if (_disposed)
        return;
    const SettingsContext c = context();
    const SettingsView view = settingsView(c);
    const bool signedIn = _link.signedIn();
    // A refresh never moves the page the owner is reading.
    QScrollBar *bar = _scroll->verticalScrollBar();
    const int readAt = bar->value();
    // Runs when the function ends, after the groups have been shown or hidden. If the list became
    // shorter than the old position, for example position 500 with a new maximum of 300, the bar
    // is left where it is.
    const auto keepPlace = qScopeGuard([bar, readAt] {
        if (bar->value() != readAt && readAt <= bar->maximum())
            bar->setValue(readAt);
    });

    _title->setText(networkPageTitle(_console, _desktopSection));
    _back->setVisible(_console && _consoleTab != kConversationTab);
    // Leaving for the local chats is held back by the same condition that blocks an account
    // change.
    if (_workMode)
        _workMode->setEnabled(!_link.accountChangeBlocked());
    if (_nav) {
        // Signed out, the console has no navigation, and the choice of the body page below leads
        // to the settings list whatever tab was last open.
        _nav->setVisible(signedIn);
        const QStringList labels = _nav->property("labels").toStringList();
        for (int i = 0; i < _nav->count(); ++i)
            _nav->setTabText(i, i == _consoleTab ? labels[i] : QString());
    }

    // The settings list is the default, so desktop sections without a page of their own end up
    // there. On a signed-in console, each tab but the settings shares the phone page (4), which
    // learns from its "section" property whether to draw chats (1), files (2) or the conversation
    // (0).
    int page = kSettingsBody;
    if (_console) {
        page = signedIn && _consoleTab != kConsoleSettingsTab ? kPhoneBody : kSettingsBody;
    } else if (_desktopSection == kServicesSection) {
        page = kServicesBody;
    } else if (_desktopSection == kAppearanceSection) {
        page = kGalleryBody;
    } else if (_desktopSection == kAssistantSection) {
        page = kAssistantBody;
    }
    _body->setCurrentIndex(page);
    // The console page draws the section of the tab in front.
    if (QWidget *controls = _phoneControls->findChild<QWidget *>(QStringLiteral("phoneControls")))
        controls->setProperty("section", _consoleTab == kConsoleChatsTab ? 1 : _consoleTab == kConsoleFilesTab ? 2 : 0);

    // Places filled from outside go through showSlot(), which also hides them when empty. Widgets
    // the page made itself follow their rule directly.
    showSlot(_servicesTile, view.servicesTile);
    _appearanceCard->setVisible(view.appearanceCard);
    _updates->setVisible(view.updatesCard);
    _messaging->setVisible(view.messagingTile);
    _networkHeading->setVisible(view.networkHeading);
    _heading->setText(view.heading);
    _intro->setText(view.intro);
    _intro->setVisible(!view.intro.isEmpty());
    showSlot(_engineAccount, view.engineAccount);
    showSlot(_emergency, view.emergency);
    showSlot(_ownerRecovery, view.ownerRecovery);
    _folders->setVisible(view.folders);
    // The folder list is brought up to date only while it is shown. Nothing is lost by that, since
    // opening the section calls refresh() again.
    if (view.folders)
        redrawFolders();
    _chats->setVisible(view.chats);
    _files->setVisible(view.files);
    redrawFiles(view);
    _accountGroup->setVisible(view.accountGroup);
    redrawAccount(view);
    // The page's own message wins over the link's detail until the next action or a change of the
    // form's mode clears it. An empty message also counts as set and hides the line.
    const QString status = _message.value_or(_link.statusDetail());
    _status->setText(status);
    _status->setVisible(!status.isEmpty());
    _about->setVisible(view.about);
}

} // namespace quillon
