#pragma once

#include "../service_signin/signin_rig.h"

#include "appearance_theme.h"
#include "item_views.h"
#include "keyed_rows_model.h"
#include "row_card.h"
#include "clock.h"
#include "coach_app.h"
#include "device_vault.h"
#include "network.h"
#include "workspace.h"
#include "course.h"
#include "network_page_view.h"
#include "progress.h"
#include "service_connections/api.h"
#include "service_connections/page.h"
#include "service_connections/store.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

#include <memory>

namespace pages {

using quillon::Json;
using zelvora::test::awaitTask;

inline const QString kOwnerMail = QStringLiteral("owner@gmail.com");
inline const QString kGoogleIdentity = QStringLiteral("108234567890");

// Saves a picture of the widget when ZELVORA_SCREENSHOTS names a folder.
inline void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty() || !widget)
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

template <typename T = QWidget>
T *shown(QWidget *root, const QString &name)
{
    if (!root)
        return nullptr;
    for (T *child : root->findChildren<T *>(name)) {
        if (child->isVisibleTo(root))
            return child;
    }
    return nullptr;
}

// A card of one of the page's lists: its view and its row.
struct Card {
    QAbstractItemView *view = nullptr;
    QPersistentModelIndex index;
    explicit operator bool() const { return view && index.isValid(); }
    quillon::RowCard shown() const
    {
        return *this ? index.data(quillon::kRowCardRole).value<quillon::RowCard>() : quillon::RowCard();
    }
    // The text of the card's line with this name.
    QString line(const QString &name) const { return shown().text(name); }
    // The names of the card's buttons, in order, and their texts.
    QStringList buttons() const { return shown().buttonNames(); }
    QStringList buttonTexts() const
    {
        QStringList texts;
        for (const QString &name : buttons())
            texts << shown().button(name)->text;
        return texts;
    }
    // Every text line of the card, top to bottom.
    QStringList texts() const
    {
        QStringList found;
        for (const quillon::RowCardLine &line : shown().lines) {
            if (line.kind == quillon::RowCardLine::Text)
                found << line.text;
        }
        return found;
    }
    // Whether the owner can press the button or switch; none when the card has no such part.
    std::optional<bool> enabled(const QString &part) const
    {
        const quillon::RowCard card = shown();
        if (const quillon::RowCardButton *button = card.button(part))
            return button->enabled;
        for (const quillon::RowCardLine &line : card.lines) {
            if (line.kind == quillon::RowCardLine::Check && line.name == part)
                return line.enabled;
        }
        return std::nullopt;
    }
    bool checked(const QString &part) const
    {
        for (const quillon::RowCardLine &line : shown().lines) {
            if (line.kind == quillon::RowCardLine::Check && line.name == part)
                return line.checked;
        }
        return false;
    }
    // Presses the button or switch where the card draws it.
    void press(const QString &part) const
    {
        QVERIFY2(*this, qPrintable(part));
        QVERIFY2(enabled(part) == true, qPrintable(part));
        QVERIFY2(zelvora::test::clickRowArea(view, index, part), qPrintable(part));
    }
    // Presses the button with this text.
    void pressText(const QString &text) const
    {
        for (const QString &name : buttons()) {
            if (shown().button(name)->text == text) {
                press(name);
                return;
            }
        }
        QFAIL(qPrintable(text));
    }
};

// The row of a page's list with this key.
inline Card cardIn(QWidget *page, const QString &list, const QString &key)
{
    auto *view = shown<QAbstractItemView>(page, list);
    if (!view)
        return {};
    return {view, zelvora::test::rowWith(view, key, quillon::kRowKeyRole)};
}


// What a model said since the spies were made: dataChanged, rowsInserted,
// rowsRemoved, rowsMoved, modelReset, layoutChanged.
struct Said {
    QSignalSpy changed, inserted, removed, moved, reset, laidOut;
    explicit Said(QAbstractItemModel *model)
        : changed(model, &QAbstractItemModel::dataChanged), inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved), moved(model, &QAbstractItemModel::rowsMoved),
          reset(model, &QAbstractItemModel::modelReset), laidOut(model, &QAbstractItemModel::layoutChanged)
    {
    }
    QList<qsizetype> counts() const
    {
        return {changed.size(), inserted.size(), removed.size(), moved.size(), reset.size(), laidOut.size()};
    }
    // Only rows that changed: none came, went, moved or were reset.
    bool onlyChanges() const { return counts().mid(1) == QList<qsizetype>{0, 0, 0, 0, 0}; }
    void clear()
    {
        for (QSignalSpy *spy : {&changed, &inserted, &removed, &moved, &reset, &laidOut})
            spy->clear();
    }
};

// The visible button of the root with this text.
inline QPushButton *buttonNamed(QWidget *root, const QString &text)
{
    if (!root)
        return nullptr;
    for (QPushButton *button : root->findChildren<QPushButton *>()) {
        if (button->text() == text && button->isVisibleTo(root))
            return button;
    }
    return nullptr;
}

// Every visible label text under the root, in creation order.
inline QStringList textsOf(QWidget *root)
{
    QStringList texts;
    if (!root)
        return texts;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (label->isVisibleTo(root))
            texts << label->text();
    }
    return texts;
}

inline void press(QAbstractButton *button)
{
    QVERIFY2(button, "no such button");
    QVERIFY2(button->isEnabled(), qPrintable(button->text()));
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

// The newest visible dialog with this object name.
inline QDialog *openDialog(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            if (auto *dialog = qobject_cast<QDialog *>(widget))
                return dialog;
    }
    return nullptr;
}

// The relay's account routes of a signed-in device, and its sign-in result.
inline Json accountRoutes(bool trusted)
{
    Json me = Json::object();
    me["id"] = "dev-1";
    me["network_id"] = "net-1";
    me["username"] = "owner";
    me["trusted"] = trusted;
    Json routes = Json::array();
    routes.push_back(zelvora::test::route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, me));
    routes.push_back(zelvora::test::route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::array()));
    routes.push_back(zelvora::test::route(QStringLiteral("POST"), QStringLiteral("/api/logout"), 200, Json::object()));
    return routes;
}

inline Json signInResult(bool trusted)
{
    Json device = Json::object();
    device["id"] = "dev-1";
    device["trusted"] = trusted;
    Json result = Json::object();
    result["token"] = "token-0123456789abcdef";
    result["device"] = device;
    result["network_id"] = "net-1";
    result["username"] = "owner";
    return result;
}

// A profile with its controller on a test clock and the host's protected store in memory.
struct Profile {
    zelvora::test::TempHome home;
    quillon::TestClock clock;
    QString folder = home.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<quillon::BrennikController> controller;
    std::shared_ptr<quillon::MemoryDeviceStore> vault = std::make_shared<quillon::MemoryDeviceStore>();

    Profile()
    {
        QDir().mkpath(folder);
        controller = std::make_unique<quillon::BrennikController>(folder, clock);
        quillon::NetworkLink::useDeviceStore(vault);
    }
    ~Profile() { quillon::NetworkLink::useDeviceStore({}); }
};

inline const QString kSendPath = QStringLiteral("/gmail/v1/users/me/messages/send");

// The dialog with this name, once it shows.
inline QDialog *waitDialog(const QString &name)
{
    QDialog *dialog = nullptr;
    if (!QTest::qWaitFor([&] { return (dialog = openDialog(name)); }))
        return nullptr;
    return dialog;
}

// One profile on the test clock, its link to the relay stand-in and the
// studio's home screen over both, as the owner opens it.
struct Studio {
    Profile rig;
    zelvora::test::RelayStandIn relay;
    std::unique_ptr<quillon::NetworkLink> link;
    std::unique_ptr<quillon::AppearanceController> appearance = quillon::AppearanceController::memory();
    quillon::Course course;
    quillon::ProgressController progress{quillon::Progress{},
                                         quillon::ProgressStore(rig.home.dataDir() + QStringLiteral("/brennik"))};
    std::unique_ptr<quillon::AppearanceApp> window;
    quillon::CoachHome *home = nullptr;

    // Signed in (and trusted) as asked; the home screen shown.
    explicit Studio(bool signIn = true, bool trusted = true)
    {
        relay.setRoutes(accountRoutes(trusted));
        link = std::make_unique<quillon::NetworkLink>(*rig.controller, relay.base(), false);
        if (signIn)
            awaitTask(link->adoptIdentity(signInResult(trusted)));
        window = std::make_unique<quillon::AppearanceApp>(appearance.get(), nullptr, quillon::studioBaseTheme(),
                                                          QStringLiteral("Зельвора"));
        home = new quillon::CoachHome(*rig.controller, course, progress, link.get(), window.get());
        window->setHome(home);
        window->resize(1100, 820);
        window->show();
    }
    ~Studio()
    {
        window.reset();
        QCoreApplication::processEvents();
        link.reset();
    }

    QString scope() const { return link->memoryScope().value_or(QString()); }

    // A store of the scope in force, as the page makes its own.
    std::unique_ptr<quillon::ConnectionStore> store()
    {
        quillon::NetworkLink *held = link.get();
        return std::make_unique<quillon::ConnectionStore>(
            link->deviceVault().store(), scope(), [held]() -> std::optional<QString> { return held->memoryScope(); },
            rig.clock);
    }

    // The network page from the home screen's settings, on the given tab.
    quillon::NetworkPageView *settings(int tab)
    {
        QTest::mouseClick(shown<QAbstractButton>(home, QStringLiteral("topSettings")), Qt::LeftButton);
        auto *view = shown<quillon::NetworkPageView>(home, QStringLiteral("networkPageView"));
        if (view && tab != 0) {
            auto *tabs = view->findChild<QTabBar *>(QStringLiteral("networkTabs"));
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(tab).center());
        }
        return view;
    }

    // The API connections page reached from the "Почта и сервисы" tab.
    quillon::ServiceConnectionsPage *servicePage()
    {
        settings(quillon::kServicesSection);
        QPushButton *other = nullptr;
        if (!QTest::qWaitFor([&] { return (other = shown<QPushButton>(home, QStringLiteral("browserOtherConnections"))); }))
            return nullptr;
        QTest::mouseClick(other, Qt::LeftButton);
        quillon::ServiceConnectionsPage *page = nullptr;
        const bool loaded = QTest::qWaitFor([&] {
            page = shown<quillon::ServiceConnectionsPage>(home, QStringLiteral("serviceConnectionsPage"));
            return page && !page->busy();
        });
        (void)loaded;
        return page;
    }
};

// A provider registration per provider, through the environment the app reads.
struct Registrations {
    QStringList set;
    void put(const QByteArray &name, const QByteArray &value)
    {
        qputenv(name.constData(), value);
        set << QString::fromLatin1(name);
    }
    void add(const char *provider, const QByteArray &clientId, bool pkceApproved = false,
             const QByteArray &redirect = {}, const QByteArray &secret = {})
    {
        const QByteArray prefix = QByteArray("ZELVORA_") + provider;
        put(prefix + "_CLIENT_ID", clientId);
        if (!redirect.isEmpty())
            put(prefix + "_REDIRECT_URI", redirect);
        if (!secret.isEmpty())
            put(prefix + "_CLIENT_SECRET", secret);
        if (pkceApproved)
            put(prefix + "_PUBLIC_PKCE_APPROVED", "true");
    }
    ~Registrations()
    {
        for (const QString &name : set)
            qunsetenv(name.toLatin1().constData());
    }
};

// The card of a provider, the block of an account and the card of a draft.
inline Card card(QWidget *page, const QString &provider) { return cardIn(page, QStringLiteral("serviceCards"), provider); }

inline Card draftCard(QWidget *page, const QString &id) { return cardIn(page, QStringLiteral("serviceDrafts"), id); }

// An account's block in its provider's card: the card's parts named after the account.
struct Block {
    Card card;
    QString id;
    explicit operator bool() const { return bool(card); }
    QString part(const QString &name) const { return id + u'/' + name; }
    QString line(const QString &name) const { return card.line(part(name)); }
    bool checked(const QString &name) const { return card.checked(part(name)); }
    void press(const QString &name) const { card.press(part(name)); }
    // The block's text lines, and its buttons' texts.
    QStringList texts() const
    {
        QStringList found;
        for (const quillon::RowCardLine &line : card.shown().lines) {
            if (line.kind == quillon::RowCardLine::Text && line.name.startsWith(id + u'/'))
                found << line.text;
        }
        return found;
    }
    QStringList buttonTexts() const
    {
        QStringList found;
        for (const QString &name : card.buttons()) {
            if (name.startsWith(id + u'/'))
                found << card.shown().button(name)->text;
        }
        return found;
    }
};

inline Block accountBlock(QWidget *page, const QString &id)
{
    auto *view = shown<QAbstractItemView>(page, QStringLiteral("serviceCards"));
    if (!view)
        return {};
    const QModelIndex row = zelvora::test::rowWhere(view, [&id](const QModelIndex &index) {
        return index.data(quillon::ServiceCardsModel::AccountsRole).toStringList().contains(id);
    });
    return {Card{view, row}, id};
}

inline QString lineOf(QWidget *root, const QString &name)
{
    auto *label = shown<QLabel>(root, name);
    return label ? label->text() : QString();
}

// The buttons of a draft card, in order.
inline QStringList draftButtons(const Card &card) { return card.buttonTexts(); }

// A Google account as a finished sign-in leaves it, stored before the page opens.
inline QString retainGoogle(quillon::ConnectionStore &store, const QStringList &capabilities, qint64 expires,
                            const QString &token = QStringLiteral("at-google-0123456789"),
                            const QString &refresh = QStringLiteral("rt-google-0123456789"))
{
    store.ensureCurrent();
    return awaitTask(store.retain(quillon::ServiceProvider::google, kGoogleIdentity, kOwnerMail, kOwnerMail, token,
                                  refresh, expires, capabilities));
}

// The Google account the provider stand-in signs in, and its OAuth routes.
inline void serveGoogle(zelvora::test::RelayStandIn &providers, const Json &extraRoutes = Json::array())
{
    Json routes = extraRoutes;
    for (const Json &rule : zelvora::test::providerRoutes())
        routes.push_back(rule);
    providers.setRoutes(routes);
    Json state = Json::object();
    state["oauth_account"] = zelvora::test::account(kGoogleIdentity, kOwnerMail);
    providers.setState(state);
}

// The owner's browser: the provider's page opened by the app, its redirect
// followed to the app's loopback listener.
inline int playBrowser(const QString &address, zelvora::test::ConnectTunnel &tunnel)
{
    const QUrl redirect = zelvora::test::visitAuthorization(address, tunnel);
    const QByteArray target =
        redirect.path(QUrl::FullyEncoded).toLatin1() + '?' + redirect.query(QUrl::FullyEncoded).toLatin1();
    return zelvora::test::rawRequest(quint16(redirect.port()), "GET", target,
                                     "127.0.0.1:" + QByteArray::number(redirect.port()))
        .status;
}

// The connect button of a provider's card.
struct ConnectButton {
    Card card;
    bool isEnabled() const { return card.enabled(QStringLiteral("serviceConnect")) == true; }
    QString text() const
    {
        // The card drawn now, kept while its button is read.
        const quillon::RowCard shown = card.shown();
        const quillon::RowCardButton *button = shown.button(QStringLiteral("serviceConnect"));
        return button ? button->text : QString();
    }
    void press() const { card.press(QStringLiteral("serviceConnect")); }
};

inline ConnectButton connectButton(QWidget *page, const QString &provider) { return {card(page, provider)}; }

// Ticks the rights in the open rights dialog and goes on to the sign-in.
inline void chooseRights(const QStringList &rights)
{
    QDialog *dialog = nullptr;
    QVERIFY(QTest::qWaitFor([&] { return (dialog = openDialog(QStringLiteral("serviceRightsDialog"))); }));
    for (const QString &right : rights)
        shown<QCheckBox>(dialog, QStringLiteral("right-") + right)->click();
    press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
}

} // namespace pages
