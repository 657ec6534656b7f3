#pragma once

#include "../service_signin/signin_rig.h"

#include "appearance_theme.h"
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

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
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
inline QWidget *card(QWidget *page, const QString &provider)
{
    return shown(page, QStringLiteral("service-card-") + provider);
}

inline QWidget *draftCard(QWidget *page, const QString &id) { return shown(page, QStringLiteral("service-draft-") + id); }

inline QString lineOf(QWidget *root, const QString &name)
{
    auto *label = shown<QLabel>(root, name);
    return label ? label->text() : QString();
}

// The buttons of a draft card, in order.
inline QStringList draftButtons(QWidget *card)
{
    QStringList texts;
    if (!card)
        return texts;
    for (QPushButton *button : card->findChildren<QPushButton *>(QStringLiteral("draftButton")))
        texts << button->text();
    return texts;
}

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

inline QAbstractButton *connectButton(QWidget *page, const QString &provider)
{
    return shown<QAbstractButton>(card(page, provider), QStringLiteral("serviceConnect"));
}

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
