#include "page_rig.h"

#include "../coach_app/coach_helpers.h"
#include "../coach_app/home_on_road.h"

#include "coach_app.h"
#include "identity_login.h"
#include "network.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>

using namespace zelvora::test;
using quillon::Json;

namespace homenet {

// What the relay does to a studio whose owner signed in from "Моя сеть".
enum class Relay {
    Steady,      // nothing: the first sign-in as it ends
    OtherHost,   // the network also holds another computer
    SignedOut,   // the owner never signed in
    FlowLeft,    // signed out, a browser sign-in of an earlier run still waits
    Gone,        // the relay is stopped; the studio starts again
    Stopped,     // the relay stops while the page is open
    Closed4003,  // the relay closes the bridge: access is off
    LostSession, // the relay forgot the session; the studio starts again
};

// The account, the sign-in exchange and the account's devices as the relay
// lists them; `devices` in place of the devices that signed in, when given.
Json relayRoutes(const Json &devices = Json())
{
    Json routes = rememberedRoutes();
    for (Json &r : routes) {
        if (r.value("path", Json()) != "/api/devices")
            continue;
        if (devices.is_null()) {
            r.erase("body");
            r.erase("status");
            r["action"] = "devices";
        } else {
            r["body"] = devices;
        }
    }
    return routes;
}

QStringList shownTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisibleTo(root) && !label->text().isEmpty())
            texts << label->text();
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>())
        if (button->isVisibleTo(root) && !button->text().isEmpty())
            texts << button->text();
    return texts;
}

// A studio home over the stand-in engine, with the relay stand-in as its
// relay; the owner reaches "Моя сеть" through the top bar.
struct Studio {
    road::Road road;
    std::unique_ptr<RelayStandIn> relay = std::make_unique<RelayStandIn>();
    std::shared_ptr<quillon::MemoryDeviceStore> store = std::make_shared<quillon::MemoryDeviceStore>();
    std::unique_ptr<coachtest::HomeOnRoad> opened;

    explicit Studio(const Json &routes)
    {
        road.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        quillon::NetworkLink::useDeviceStore(store);
        Json state = ownerAccountState();
        state["bridge_ready"] = true;
        relay->setState(state);
        relay->setRoutes(routes);
        qputenv("BRENNIK_RELAY_URL", relay->base().toString().toUtf8());
    }
    ~Studio()
    {
        opened.reset();
        quillon::NetworkLink::useDeviceStore({});
        qunsetenv("BRENNIK_RELAY_URL");
    }

    quillon::CoachHome *home() const { return opened->home(); }
    quillon::NetworkLink &link() const { return *home()->network(); }

    // The app as it opens, then "Аккаунт PELLICOR" of its top bar.
    quillon::NetworkPage *openNetwork()
    {
        opened = std::make_unique<coachtest::HomeOnRoad>(road);
        coachtest::click(home(), QStringLiteral("topAccount"));
        quillon::NetworkPage *page = nullptr;
        [&] { QTRY_VERIFY((page = shown<quillon::NetworkPage>(home(), QStringLiteral("networkPage")))); }();
        return page;
    }

    // The sign-in form of the page, as the owner fills it in.
    void signIn(quillon::NetworkPage *page)
    {
        QTRY_VERIFY(shown<QWidget>(page, QStringLiteral("signInForm")));
        QTest::keyClicks(shown<QLineEdit>(page, QStringLiteral("accountNameField")), QStringLiteral("owner"));
        QTest::keyClicks(shown<QLineEdit>(page, QStringLiteral("passwordField")), QStringLiteral("secret"));
        coachtest::click(page, QStringLiteral("signInSubmit"));
        QTRY_VERIFY_WITH_TIMEOUT(link().signedIn() && link().bridgeReady(), 20000);
    }

    // Closes the app and opens it again.
    quillon::NetworkPage *restart()
    {
        opened.reset();
        return openNetwork();
    }

    // A browser sign-in that an earlier run started and left waiting.
    void leaveFlow()
    {
        Json journal = Json::object();
        journal["flow_id"] = "0123456789abcdef0123456789abcdef";
        journal["secret"] = "secret-of-the-flow";
        journal["result_key"] = "result-key-of-the-flow";
        journal["expires"] = QDateTime::currentSecsSinceEpoch() + 600;
        journal["base"] = relay->base().toString().toStdString();
        journal["purpose"] = "login";
        writeFile(road.profile + u'/' + quillon::IdentityLogin::kJournalFile, quillon::protectIdentityJournal(journal));
    }
};

} // namespace homenet

Q_DECLARE_METATYPE(homenet::Relay)

// Each part of "Моя сеть" says what holds now, and only that.
class HomeNetworkTest : public QObject {
    Q_OBJECT
private slots:
    void pageTellsTheLinkState_data();
    void pageTellsTheLinkState();
};

void HomeNetworkTest::pageTellsTheLinkState_data()
{
    using homenet::Relay;
    QTest::addColumn<Relay>("relay");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("absent");
    const QString emergency = QStringLiteral("Аварийное управление\nВосстановить управление");
    const QString resume = QStringLiteral("Проверить результат входа");
    const QString cancel = QStringLiteral("Отменить вход");
    QTest::newRow("first sign-in") << Relay::Steady << QStringLiteral("accountCard") << QStringLiteral("Выйти")
                                   << QStringList{emergency, resume, cancel};
    QTest::newRow("another computer") << Relay::OtherHost << QStringLiteral("networkHeadingGroup") << emergency
                                      << QStringList{resume, cancel};
    QTest::newRow("signed out") << Relay::SignedOut << QStringLiteral("signInForm") << QStringLiteral("Войти")
                                << QStringList{QStringLiteral("Быстрый вход"), resume, cancel};
    QTest::newRow("sign-in left waiting") << Relay::FlowLeft << QStringLiteral("identityLoginCard") << resume
                                          << QStringList{emergency};
    QTest::newRow("relay gone") << Relay::Gone << QStringLiteral("accountCard")
                                << QStringLiteral("Сеть временно недоступна. Сохранённый вход не удалён.")
                                << QStringList{emergency};
    QTest::newRow("relay stopped while open") << Relay::Stopped << QStringLiteral("accountCard")
                                              << QStringLiteral("Сеть временно недоступна. Сохранённый вход не удалён.")
                                              << QStringList{};
    QTest::newRow("bridge closed with 4003") << Relay::Closed4003 << QStringLiteral("relayBlock")
                                             << QStringLiteral("Включить пульт")
                                             << QStringList{QStringLiteral("Выключить пульт")};
    QTest::newRow("session lost") << Relay::LostSession << QStringLiteral("signInForm")
                                  << QStringLiteral("Сессия истекла — войдите в сеть заново")
                                  << QStringList{QStringLiteral("Выйти")};
}

void HomeNetworkTest::pageTellsTheLinkState()
{
    using homenet::Relay;
    QFETCH(Relay, relay);
    QFETCH(QString, where);
    QFETCH(QString, text);
    QFETCH(QStringList, absent);
    const Json twoComputers = Json::parse(R"([
        {"id": "dev-1", "name": "Мой компьютер", "kind": "host", "trusted": true, "online": true},
        {"id": "host-2", "name": "Домашний ПК", "kind": "host", "trusted": true, "online": false}])");
    homenet::Studio studio(homenet::relayRoutes(relay == Relay::OtherHost ? twoComputers : Json()));
    if (relay == Relay::FlowLeft)
        studio.leaveFlow();
    quillon::NetworkPage *page = studio.openNetwork();
    QVERIFY(page);
    if (relay != Relay::SignedOut && relay != Relay::FlowLeft) {
        studio.signIn(page);
        if (QTest::currentTestFailed())
            return;
    }
    switch (relay) {
    case Relay::Gone:
        studio.relay.reset();
        page = studio.restart();
        QTRY_VERIFY(!studio.link().statusDetail().isEmpty());
        break;
    case Relay::Stopped:
        studio.relay.reset();
        QTRY_VERIFY(!studio.link().bridgeReady());
        // The watchdog's next step meets the stopped relay.
        studio.road.clock.advance(6000);
        QTRY_VERIFY(studio.link().connectionStatus().startsWith(QStringLiteral("Связь потеряна. Повтор через")));
        break;
    case Relay::Closed4003:
        QCOMPARE(studio.relay->bridgeClose(4003), 1);
        QTRY_COMPARE(studio.link().connectionStatus(), QStringLiteral("Доступ отключён — проверьте вход и доверие"));
        break;
    case Relay::LostSession: {
        Json forgotten = Json::object();
        forgotten["tokens"] = Json::array();
        studio.relay->setState(forgotten);
        page = studio.restart();
        QTRY_VERIFY(!studio.link().signedIn() && studio.link().accessStopped());
        break;
    }
    default:
        break;
    }
    QVERIFY(page);
    QWidget *part = nullptr;
    QTRY_VERIFY2((part = shown<QWidget>(page, where)), qPrintable(where));
    QTRY_VERIFY2(homenet::shownTexts(part).contains(text), qPrintable(homenet::shownTexts(part).join(u'|')));
    const QStringList texts = homenet::shownTexts(page);
    for (const QString &gone : absent)
        QVERIFY2(!texts.contains(gone), qPrintable(gone));
    // The picture shows the part that says it.
    for (QWidget *up = part->parentWidget(); up; up = up->parentWidget())
        if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
            scroll->ensureWidgetVisible(part, 0, 24);
            break;
        }
    shot(studio.opened->app.get(),
         QStringLiteral("home-network-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
}

ZELVORA_TEST(HomeNetworkTest)
#include "home_network_test.moc"
