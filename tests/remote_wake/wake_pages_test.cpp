// The local wake settings card, the inspection page and the local AMT
// settings page, over the real wake host of one desktop on a fake machine.

#include "amt_stub.h"
#include "host_rig.h"

#include "../support/json_metatype.h"
#include "async.h"
#include "local_resource_store.h"
#include "remote_wake_amt_settings.h"
#include "remote_wake_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::LocalAMTSettings;
using quillon::LocalWakeSettings;
using quillon::RemoteWakePage;

namespace wake_pages {

Json access(bool wake, bool diagnostics, bool mediator, bool power)
{
    Json s = Json::object();
    s["voice_messages"] = false;
    s["roots"] = Json::array();
    s["wake_enabled"] = wake;
    s["wake_diagnostics"] = diagnostics;
    s["wake_mediator"] = mediator;
    s["power_network_enabled"] = power;
    s["power_shutdown_enabled"] = power;
    return s;
}

template <typename T>
T *child(QWidget *root, const char *name)
{
    return root->findChild<T *>(QString::fromLatin1(name));
}

bool visible(QWidget *root, const char *name)
{
    QWidget *found = child<QWidget>(root, name);
    return found && found->isVisibleTo(root);
}

void pagesShot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The card of the rig's desktop, shown and loaded.
struct CardRig {
    HostRig h;
    std::unique_ptr<LocalWakeSettings> card;

    explicit CardRig(const Json &settings, bool load = true)
    {
        h.res.store().save(settings);
        if (load)
            open();
    }
    void open()
    {
        card = std::make_unique<LocalWakeSettings>(*h.res.link);
        card->resize(520, 760);
        card->show();
        QVERIFY(waitUntil([this] { return !card->busy(); }, 10'000));
    }
    QCheckBox *box(const char *name) const { return child<QCheckBox>(card.get(), name); }
    // Clicks a switch and waits until its action ended.
    void click(const char *name)
    {
        QTest::mouseClick(box(name), Qt::LeftButton, {}, QPoint(8, box(name)->height() / 2));
        QVERIFY(waitUntil([this] { return !card->busy(); }, 60'000));
    }
    Json stored() const { return h.res.store().settings(); }
    QString notice() const { return card->notice().value_or(QString()); }
    QString error() const { return card->error().value_or(QString()); }
};

// An inspection the test lets finish when it likes.
class Gate : public QObject {
    Q_OBJECT
public:
    int calls = 0;
    Json result;
    bool fail = false;
    void open() { Q_EMIT opened(); }
    quillon::WakeInspect inspect()
    {
        QPointer<Gate> self(this);
        return [self]() -> QCoro::Task<Json> {
            ++self->calls;
            quillon::SignalWait waiting(self.data(), &Gate::opened);
            co_await waiting;
            if (self->fail)
                throw quillon::UserError(QStringLiteral("сбой чтения"));
            co_return self->result;
        };
    }

Q_SIGNALS:
    void opened();
};

Json device(const std::string &id, const char *kind, bool trusted = true, bool revoked = false)
{
    Json d = Json::object();
    d["id"] = id;
    d["name"] = "ПК " + id;
    d["kind"] = kind;
    d["trusted"] = trusted;
    d["revoked"] = revoked;
    d["online"] = true;
    return d;
}

// The rig's desktop with the device list of the relay.
void serveDevices(HostRig &h, const Json &devices)
{
    Json routes = Json::array();
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, devices));
    for (const Json &r : accountRoutes())
        routes.push_back(r);
    routes.push_back(actionRoute("/api/wake-permission", "wake_permission_post"));
    h.res.relay.setRoutes(routes);
    awaitTask(h.res.link->refresh());
}

Json amtNetwork()
{
    return Json::array({device("dev-1", "host"), device("tgt-1", "host"), device("con-1", "phone"),
                        device("old-1", "host", true, true), device("new-1", "host", false)});
}

// The page of the rig's desktop with the target chosen and the fields typed.
struct AmtPage {
    std::unique_ptr<LocalAMTSettings> page;
    explicit AmtPage(HostRig &h)
    {
        page = std::make_unique<LocalAMTSettings>(*h.res.link);
        page->resize(520, 700);
        page->show();
    }
    QLineEdit *edit(const char *name) const { return child<QLineEdit>(page.get(), name); }
    void fill(const QString &address, const QString &fingerprint, const QString &password = QStringLiteral("geheim-1"))
    {
        QComboBox *targets = child<QComboBox>(page.get(), "localAmtTarget");
        targets->setCurrentIndex(targets->findData(QStringLiteral("tgt-1")));
        Q_EMIT targets->activated(targets->currentIndex());
        edit("localAmtAddress")->setText(address);
        edit("localAmtFingerprint")->setText(fingerprint);
        edit("localAmtUser")->setText(QStringLiteral("admin"));
        QTest::keyClicks(edit("localAmtPassword"), password);
    }
    QString save()
    {
        QPushButton *button = child<QPushButton>(page.get(), "localAmtSave");
        if (!button->isEnabled())
            return QStringLiteral("<disabled>");
        QTest::mouseClick(button, Qt::LeftButton);
        if (!waitUntil([this] { return !page->saving(); }, 60'000))
            return QStringLiteral("<still saving>");
        return page->message().value_or(QString());
    }
};

const QString kAddressRule = QStringLiteral("Проверьте адрес HTTPS с портом 16993 и отпечаток сертификата из 64 знаков.");
const QString kSaved = QStringLiteral("Подключение сохранено защищённо. Теперь с телефона нажмите «Проверить удалённый "
                                      "запуск». Физическое включение ещё не проверено.");

} // namespace wake_pages

using namespace wake_pages;

class WakePagesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void notices_data();
    void notices();
    void inspectionEntries_data();
    void inspectionEntries();
    void wakeSwitchTurnsDiagnosticsOnOnly();
    void networkPowerSwitchesTheOthers();
    void systemConfigurationOutcomes();
    void aFailureAfterTheSaveShowsWhatIsStored();
    void anotherScopeLoadsAfresh();
    void aFailedFirstLoadLeavesTheSwitchesUsable();
    void pendingPowerTest();
    void inspectionPageChecksOnceAtATime();
    void amtAddressRules_data();
    void amtAddressRules();
    void amtTargetsAndAllowedDevices();
    void amtPageSaves();
    void amtPageRefusals();
    void amtHostNameFailsInTheBuiltProgram();
};

void WakePagesTest::notices_data()
{
    QTest::addColumn<Json>("result");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("wake");
    QTest::addColumn<QString>("power");
    const QString managed = QStringLiteral("Пробуждением в современном режиме ожидания управляет система. Настройки "
                                           "старого режима не менялись; проверьте пробуждение с телефона.");
    const QString unconfirmed = QStringLiteral("ОС не подтвердила все изменения. Разрешение приложения сохранено; "
                                               "системная настройка требует проверки.");
    const QString powerConfigured = QStringLiteral("Разрешение сети и настройка ОС сохранены. Пробуждение ещё не проверено.");
    const QString powerOnly = QStringLiteral("Разрешение сети сохранено. Возможность пробуждения зависит от оборудования "
                                             "и доступного пути.");
    QTest::newRow("managed by the system")
        << Json::parse(R"({"configured": true, "managed_by_os": true})") << true << managed << powerConfigured;
    QTest::newRow("configured on") << Json::parse(R"({"configured": true})") << true
                                   << QStringLiteral("Настройка ОС сохранена. Настоящее пробуждение проверьте с телефона.")
                                   << powerConfigured;
    QTest::newRow("configured off") << Json::parse(R"({"configured": true})") << false
                                    << QStringLiteral("Сетевое пробуждение отключено в доступных настройках ОС.")
                                    << powerConfigured;
    QTest::newRow("not confirmed") << Json::parse(R"({"configured": false, "needs_authorization": true})") << true
                                   << unconfirmed << powerOnly;
    QTest::newRow("configured as text") << Json::parse(R"({"configured": "true"})") << true << unconfirmed << powerOnly;
}

void WakePagesTest::notices()
{
    QFETCH(Json, result);
    QFETCH(bool, enabled);
    QFETCH(QString, wake);
    QFETCH(QString, power);
    QCOMPARE(quillon::wakeSwitchNotice(result, enabled), wake);
    QCOMPARE(quillon::networkPowerNotice(result), power);
}

void WakePagesTest::inspectionEntries_data()
{
    QTest::addColumn<Json>("inspection");
    QTest::addColumn<QStringList>("texts");
    const QString unknown = QStringLiteral("ОС не предоставила все сведения об адаптере. Поддержка пока неизвестна; это не "
                                           "означает, что пробуждение невозможно.");
    const QString none = QStringLiteral("Готовое сетевое пробуждение пока не обнаружено. Это не запрещает работу при "
                                        "включённом ПК.");
    const QString notConfirmed = QStringLiteral("Настроенное аппаратное управление пока не подтверждено");
    const QString path = QStringLiteral("Физическое пробуждение ещё не проверено. Компьютер этой проверкой не усыплялся "
                                        "и не выключался.");
    QTest::newRow("one enabled adapter")
        << Json::parse(R"({"minimum": {"supported": true}, "interfaces": [{"name": "eth0", "wake_magic": "Enabled"}]})")
        << QStringList{QStringLiteral("ОС и архитектура подходят этому настольному каналу"),
                       QStringLiteral("Обнаружены сетевые адаптеры с поддержкой: 1. Требуется проверка всей цепочки."),
                       notConfirmed, path};
    QTest::newRow("nothing known")
        << Json::parse(R"({"minimum": {"supported": false, "reason": "Нужна 64-битная ОС"}, "interfaces": [{"name": "a"}, {"name": "b"}]})")
        << QStringList{QStringLiteral("Нужна 64-битная ОС"), unknown, notConfirmed, path};
    QTest::newRow("unknown reading")
        << Json::parse(R"({"interfaces": [{"name": "a", "wake_magic": "Unknown"}, {"name": "b", "supported": false, "wake_magic": "Disabled"}]})")
        << QStringList{QStringLiteral("Сведения пока недоступны"), unknown, notConfirmed, path};
    QTest::newRow("two supported, controller candidate")
        << Json::parse(R"({"interfaces": [{"supported": true, "wake_magic": "Disabled"}, {"supported": false, "wake_magic": "Enabled"}, {"supported": false, "wake_magic": "Disabled"}], "hardware_management": "candidate_not_provisioned"})")
        << QStringList{QStringLiteral("Сведения пока недоступны"),
                       QStringLiteral("Обнаружены сетевые адаптеры с поддержкой: 2. Требуется проверка всей цепочки."),
                       QStringLiteral("Обнаружен системный интерфейс контроллера. Настроенное Intel AMT этим ещё не подтверждено."),
                       path};
    QTest::newRow("known unsupported") << Json::parse(R"({"interfaces": [{"supported": false, "wake_magic": "Unsupported"}]})")
                                       << QStringList{QStringLiteral("Сведения пока недоступны"), none, notConfirmed, path};
    QTest::newRow("no interfaces") << Json::object()
                                   << QStringList{QStringLiteral("Сведения пока недоступны"), none, notConfirmed, path};
}

void WakePagesTest::inspectionEntries()
{
    QFETCH(Json, inspection);
    QFETCH(QStringList, texts);
    QStringList got;
    QStringList titles;
    for (const quillon::WakeInspectionEntry &entry : quillon::wakeInspectionEntries(inspection)) {
        got << entry.text;
        titles << entry.title;
    }
    QCOMPARE(got, texts);
    QCOMPARE(titles, QStringList({QStringLiteral("1. Требования приложения"), QStringLiteral("2. Возможности пробуждения"),
                                  QStringLiteral("Встроенное аппаратное управление"),
                                  QStringLiteral("3. Проверка всего пути")}));
}

void WakePagesTest::wakeSwitchTurnsDiagnosticsOnOnly()
{
    CardRig c(access(false, false, false, false));
    QVERIFY(!c.card->wakeSwitch());
    QVERIFY(c.box("localWakeSwitch")->isEnabled());
    // The switches stay where they are while the card's state changes.
    const auto places = [&c] {
        QCoreApplication::processEvents();
        QList<int> tops;
        for (const char *name : {"localWakeSwitch", "localWakeMediator", "localNetworkPower", "localWakeDiagnostics"})
            tops << c.box(name)->mapTo(c.card.get(), QPoint(0, 0)).y();
        return tops;
    };
    const QList<int> before = places();
    c.click("localWakeSwitch");
    QCOMPARE(c.error(), QString());
    QTRY_COMPARE(c.notice().isEmpty(), false);
    QCOMPARE(places(), before);
    JSON_COMPARE(c.stored()["wake_enabled"], Json(true));
    JSON_COMPARE(c.stored()["wake_diagnostics"], Json(true));
    QVERIFY(c.box("localWakeSwitch")->isChecked());
    QVERIFY(c.box("localWakeDiagnostics")->isChecked());
    QCOMPARE(c.notice(), QStringLiteral("Настройка ОС сохранена. Настоящее пробуждение проверьте с телефона."));
    // The owner's choice was recorded for publication, and the adapter switched.
    const std::optional<Json> owner =
        awaitTask(c.h.host->journal().read(QString::fromLatin1(quillon::VaultWakeJournal::kOwnerPermissionId)));
    QVERIFY(owner);
    JSON_COMPARE((*owner)["enabled"], Json(true));
    QCOMPARE(c.h.machine.load()["adapters"]["eth0"]["wake"].get<std::string>(), std::string("g"));
    pagesShot(c.card.get(), QStringLiteral("local-wake-card-on"));

    c.click("localWakeSwitch");
    JSON_COMPARE(c.stored()["wake_enabled"], Json(false));
    JSON_COMPARE(c.stored()["wake_diagnostics"], Json(true));
    QVERIFY(!c.box("localWakeSwitch")->isChecked());
    QVERIFY(c.box("localWakeDiagnostics")->isChecked());
    QCOMPARE(c.notice(), QStringLiteral("Сетевое пробуждение отключено в доступных настройках ОС."));
    QCOMPARE(c.h.machine.load()["adapters"]["eth0"]["wake"].get<std::string>(), std::string("d"));

    // Diagnostics and the mediator change their own key alone.
    c.click("localWakeDiagnostics");
    c.click("localWakeMediator");
    JSON_COMPARE(c.stored(), access(false, false, true, false));
    QVERIFY(c.card->mediatorSwitch());
    QVERIFY(!c.card->diagnosticsSwitch());
}

void WakePagesTest::networkPowerSwitchesTheOthers()
{
    CardRig c(access(true, true, true, true));
    QVERIFY(c.card->networkPower());
    c.click("localNetworkPower");
    QCOMPARE(c.error(), QString());
    JSON_COMPARE(c.stored(), access(false, true, false, false));
    for (const char *name : {"localWakeSwitch", "localWakeMediator", "localNetworkPower"})
        QVERIFY2(!c.box(name)->isChecked(), name);
    QVERIFY(c.box("localWakeDiagnostics")->isChecked());

    c.h.res.relay.clearLog();
    c.card->change(false);
    JSON_COMPARE(c.stored()["wake_diagnostics"], Json(false));
    c.click("localNetworkPower");
    QCOMPARE(c.error(), QString());
    JSON_COMPARE(c.stored(), access(true, true, true, true));
    for (const char *name : {"localWakeSwitch", "localWakeMediator", "localNetworkPower", "localWakeDiagnostics"})
        QVERIFY2(c.box(name)->isChecked(), name);
    QCOMPARE(c.notice(), QStringLiteral("Разрешение сети и настройка ОС сохранены. Пробуждение ещё не проверено."));
    // Switched on from the card, the power trust refreshed its membership at once.
    bool fetched = false;
    for (const QString &request : c.h.res.relay.requests())
        fetched = fetched || request.startsWith(QStringLiteral("GET /api/power-membership/"));
    QVERIFY(fetched);
}

void WakePagesTest::systemConfigurationOutcomes()
{
    {
        // Modern standby: the system keeps its own wake.
        CardRig c(access(false, false, false, false), false);
        c.h.machine.power("freeze mem", "[s2idle]", "", "0:0");
        c.open();
        c.click("localWakeSwitch");
        QCOMPARE(c.notice(), QStringLiteral("Пробуждением в современном режиме ожидания управляет система. Настройки "
                                            "старого режима не менялись; проверьте пробуждение с телефона."));
        QVERIFY(!visible(c.card.get(), "localWakeAuthorize"));
    }
    // A plain run the system refuses asks for the owner's authorization.
    CardRig c(access(false, false, false, false), false);
    c.h.machine.state["adapters"]["eth0"]["set_fails"] = true;
    c.h.machine.state["pkexec"] = "allow";
    c.h.machine.save();
    c.open();
    c.click("localWakeSwitch");
    QCOMPARE(c.notice(), QStringLiteral("ОС не подтвердила все изменения. Разрешение приложения сохранено; системная "
                                        "настройка требует проверки."));
    QVERIFY(c.card->needsAuthorization());
    QVERIFY(visible(c.card.get(), "localWakeAuthorize"));
    JSON_COMPARE(c.stored()["wake_enabled"], Json(true));
    pagesShot(c.card.get(), QStringLiteral("local-wake-card-authorization"));
    // A session without a polkit agent: the card names what is missing.
    c.h.machine.state["pkexec"] = "no_agent";
    c.h.machine.save();
    QTest::mouseClick(child<QPushButton>(c.card.get(), "localWakeAuthorize"), Qt::LeftButton);
    QVERIFY(waitUntil([&c] { return !c.card->busy(); }, 60'000));
    QVERIFY2(c.notice().contains(QStringLiteral("агент аутентификации polkit")), qPrintable(c.notice()));
    QVERIFY(visible(c.card.get(), "localWakeAuthorize"));
    pagesShot(c.card.get(), QStringLiteral("local-wake-card-no-polkit-agent"));
    c.h.machine.state["pkexec"] = "allow";
    c.h.machine.state["adapters"]["eth0"]["set_fails"] = false;
    c.h.machine.save();
    QTest::mouseClick(child<QPushButton>(c.card.get(), "localWakeAuthorize"), Qt::LeftButton);
    QVERIFY(waitUntil([&c] { return !c.card->busy(); }, 60'000));
    QCOMPARE(c.notice(), QStringLiteral("Настройка ОС сохранена. Пробуждение ещё нужно проверить."));
    QVERIFY(!c.card->needsAuthorization());
    QVERIFY(!visible(c.card.get(), "localWakeAuthorize"));
    QVERIFY(c.h.machine.calls().contains("pkexec"));
}

void WakePagesTest::aFailureAfterTheSaveShowsWhatIsStored()
{
    CardRig c(access(false, false, false, false));
    // The system's configuration cannot even inspect the machine.
    platform::powerSettings().interpreter = c.h.machine.file(QStringLiteral("missing-python"));
    c.click("localWakeSwitch");
    QVERIFY(!c.error().isEmpty());
    QVERIFY(visible(c.card.get(), "localWakeError"));
    JSON_COMPARE(c.stored()["wake_enabled"], Json(true));
    // The switch shows what access.json holds, not its old position.
    QVERIFY(c.card->wakeSwitch());
    QVERIFY(c.box("localWakeSwitch")->isChecked());
    QVERIFY(c.box("localWakeDiagnostics")->isChecked());
    QVERIFY(c.box("localWakeSwitch")->isEnabled());
    pagesShot(c.card.get(), QStringLiteral("local-wake-card-failure"));
}

void WakePagesTest::anotherScopeLoadsAfresh()
{
    CardRig c(access(true, true, true, true));
    QVERIFY(c.card->wakeSwitch() && c.card->mediatorSwitch() && c.card->diagnosticsSwitch());
    struct Seen {
        bool busy = false;
        bool enabled = true;
        bool wake = true, mediator = true, diagnostics = true, power = false;
        bool taken = false;
    } seen;
    // Listening after the card: this runs once the card has taken the change.
    QObject watcher;
    connect(c.h.res.link.get(), &quillon::NetworkLink::changed, &watcher, [&] {
        if (seen.taken || c.card->scope() != QLatin1String("net-2|dev-1"))
            return;
        seen.taken = true;
        seen.busy = c.card->busy();
        seen.enabled = c.box("localWakeSwitch")->isEnabled() || c.box("localNetworkPower")->isEnabled()
                       || c.box("localWakeDiagnostics")->isEnabled() || c.box("localWakeMediator")->isEnabled();
        seen.wake = c.box("localWakeSwitch")->isChecked();
        seen.mediator = c.box("localWakeMediator")->isChecked();
        seen.diagnostics = c.box("localWakeDiagnostics")->isChecked();
        seen.power = c.box("localNetworkPower")->isChecked();
    });
    Json moved = meReply();
    moved["network_id"] = "net-2";
    Json routes = Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, moved)});
    for (const Json &r : accountRoutes())
        routes.push_back(r);
    c.h.res.relay.setRoutes(routes);
    awaitTask(c.h.res.link->refresh());
    QVERIFY(seen.taken);
    QVERIFY(seen.busy);
    QVERIFY(!seen.enabled);
    QVERIFY(!seen.wake && !seen.mediator && !seen.diagnostics);
    QVERIFY(seen.power);
    // The other network's settings (none yet) are loaded.
    QVERIFY(waitUntil([&c] { return !c.card->busy(); }));
    QCOMPARE(c.card->loadedScope().value_or(QString()), QStringLiteral("net-2|dev-1"));
    QVERIFY(!c.card->wakeSwitch());
    QVERIFY(!c.card->networkPower());
    QVERIFY(c.box("localWakeSwitch")->isEnabled());
}

void WakePagesTest::aFailedFirstLoadLeavesTheSwitchesUsable()
{
    CardRig c(access(true, true, true, true), false);
    writeFile(c.h.res.store().config(), "{not json");
    c.open();
    QCOMPARE(c.error(), QStringLiteral("Не удалось прочитать разрешение"));
    for (const char *name : {"localWakeSwitch", "localWakeMediator", "localNetworkPower", "localWakeDiagnostics"}) {
        QVERIFY2(c.box(name)->isEnabled(), name);
        QVERIFY2(!c.box(name)->isChecked(), name);
    }
    QVERIFY(visible(c.card.get(), "localWakeError"));
}

void WakePagesTest::pendingPowerTest()
{
    CardRig c(access(true, true, true, true));
    quillon::BrennikController &controller = c.h.controller();
    QVERIFY(!visible(c.card.get(), "localWakeFinish"));
    controller.beginPowerTransition(QStringLiteral("test-0123456789abcdef"));
    QCoreApplication::processEvents();
    // While the transition runs there is nothing to finish yet.
    QVERIFY(!visible(c.card.get(), "localWakeFinish"));
    c.card->finishPendingTest();
    QTRY_COMPARE(c.error(), QStringLiteral("Проверка ещё выполняется"));
    controller.holdPowerTransition(QStringLiteral("test-0123456789abcdef"));
    QTRY_VERIFY(visible(c.card.get(), "localWakeFinish"));
    pagesShot(c.card.get(), QStringLiteral("local-wake-card-pending-test"));
    QTest::mouseClick(child<QPushButton>(c.card.get(), "localWakeFinish"), Qt::LeftButton);
    QTRY_VERIFY(!controller.powerTestId());
    QTRY_VERIFY(!visible(c.card.get(), "localWakeFinish"));
}

void WakePagesTest::inspectionPageChecksOnceAtATime()
{
    Gate gate;
    gate.result = Json::parse(R"({"minimum": {"supported": true}, "interfaces": [{"name": "eth0", "wake_magic": "Enabled"}]})");
    RemoteWakePage page(QStringLiteral("Этот компьютер"), gate.inspect());
    page.resize(520, 640);
    page.show();
    QCOMPARE(child<QLabel>(&page, "remoteWakePageTitle")->text(), QStringLiteral("Удалённый запуск · Этот компьютер"));
    // Opening the page inspects nothing.
    QCOMPARE(gate.calls, 0);
    QPushButton *check = child<QPushButton>(&page, "wake-check");
    QCOMPARE(check->text(), QStringLiteral("Проверить удалённый запуск"));
    QTest::mouseClick(check, Qt::LeftButton);
    QCOMPARE(check->text(), QStringLiteral("Проверяем…"));
    QVERIFY(!check->isEnabled());
    page.check();
    QCoreApplication::processEvents();
    QCOMPARE(gate.calls, 1);
    gate.open();
    QTRY_VERIFY(!page.checking());
    QVERIFY(page.inspection());
    const auto shownTexts = [&page] {
        QStringList texts;
        for (QLabel *label : page.findChildren<QLabel *>(QStringLiteral("remoteWakeEntryText")))
            if (label->isVisibleTo(&page))
                texts << label->text();
        return texts;
    };
    // A layout shows the new rows on the next turn of the event loop.
    QTRY_COMPARE(shownTexts().size(), 4);
    const QStringList texts = shownTexts();
    QCOMPARE(texts[1], QStringLiteral("Обнаружены сетевые адаптеры с поддержкой: 1. Требуется проверка всей цепочки."));
    QVERIFY(visible(&page, "remoteWakeClosing"));
    pagesShot(&page, QStringLiteral("remote-wake-page"));

    gate.fail = true;
    QTest::mouseClick(check, Qt::LeftButton);
    QVERIFY(!page.inspection());
    gate.open();
    QTRY_VERIFY(!page.checking());
    QCOMPARE(page.error().value_or(QString()), QStringLiteral("Проверка не завершена. Проверьте подключение устройства."));
    QCOMPARE(gate.calls, 2);
}

void WakePagesTest::amtAddressRules_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("fingerprint");
    QTest::addColumn<bool>("valid");
    const QString digest(64, u'a');
    QTest::newRow("valid") << "https://192.168.1.30:16993/wsman" << digest << true;
    QTest::newRow("upper-case digest") << "https://192.168.1.30:16993/wsman" << QString(64, u'F') << true;
    QTest::newRow("host name passes here") << "https://amt.example:16993/wsman" << digest << true;
    QTest::newRow("no port") << "https://192.168.1.30/wsman" << digest << false;
    QTest::newRow("port 443") << "https://192.168.1.30:443/wsman" << digest << false;
    QTest::newRow("path with slash") << "https://192.168.1.30:16993/wsman/" << digest << false;
    QTest::newRow("http") << "http://192.168.1.30:16993/wsman" << digest << false;
    QTest::newRow("bare query") << "https://192.168.1.30:16993/wsman?" << digest << false;
    QTest::newRow("bare fragment") << "https://192.168.1.30:16993/wsman#" << digest << false;
    QTest::newRow("user info") << "https://admin@192.168.1.30:16993/wsman" << digest << false;
    QTest::newRow("63 digits") << "https://192.168.1.30:16993/wsman" << QString(63, u'a') << false;
    QTest::newRow("not hex") << "https://192.168.1.30:16993/wsman" << QString(64, u'g') << false;
}

void WakePagesTest::amtAddressRules()
{
    QFETCH(QString, address);
    QFETCH(QString, fingerprint);
    QFETCH(bool, valid);
    QCOMPARE(quillon::validAmtAddress(address, fingerprint), valid);
    if (valid)
        return;
    // On the page the same address starts no program.
    HostRig h;
    StubInstall stub;
    serveDevices(h, amtNetwork());
    AmtPage p(h);
    p.fill(address, fingerprint);
    QCOMPARE(p.save(), kAddressRule);
    QVERIFY(!stub.started());
    QCOMPARE(p.edit("localAmtPassword")->text(), QString());
}

void WakePagesTest::amtTargetsAndAllowedDevices()
{
    std::vector<Json> devices;
    for (const Json &d : amtNetwork())
        devices.push_back(d);
    Json nameless = device("bare-1", "host");
    nameless.erase("name");
    devices.push_back(nameless);
    devices.push_back(device("con-1", "phone"));
    QStringList targets;
    for (const Json &d : quillon::amtTargets(devices, QStringLiteral("dev-1")))
        targets << QString::fromStdString(d["id"].get<std::string>());
    QCOMPARE(targets, QStringList({QStringLiteral("tgt-1"), QStringLiteral("bare-1")}));
    QCOMPARE(quillon::amtAllowedDevices(devices, QStringLiteral("dev-1")),
             QStringList({QStringLiteral("dev-1"), QStringLiteral("tgt-1"), QStringLiteral("con-1"), QStringLiteral("bare-1")}));
    QCOMPARE(quillon::amtAllowedDevices({}, QStringLiteral("dev-1")), QStringList({QStringLiteral("dev-1")}));
    // The drop-down shows a device without a name by its id.
    HostRig h;
    serveDevices(h, Json(devices));
    AmtPage p(h);
    QComboBox *box = child<QComboBox>(p.page.get(), "localAmtTarget");
    QCOMPARE(box->count(), 2);
    QCOMPARE(box->itemText(1), QStringLiteral("bare-1"));
    QCOMPARE(box->currentIndex(), -1);
    QVERIFY(!child<QPushButton>(p.page.get(), "localAmtSave")->isEnabled());
}

void WakePagesTest::amtPageSaves()
{
    HostRig h;
    StubInstall stub;
    serveDevices(h, amtNetwork());
    AmtPage p(h);
    QCOMPARE(child<QLineEdit>(p.page.get(), "localAmtPassword")->echoMode(), QLineEdit::Password);
    p.fill(QStringLiteral("  https://192.168.1.30:16993/wsman "), QStringLiteral("  ") + QString(64, u'D') + QStringLiteral(" "));
    pagesShot(p.page.get(), QStringLiteral("local-amt-page-filled"));
    QCOMPARE(p.save(), kSaved);
    QCOMPARE(p.edit("localAmtPassword")->text(), QString());
    QCOMPARE(p.edit("localAmtUser")->text(), QStringLiteral("admin"));
    pagesShot(p.page.get(), QStringLiteral("local-amt-page-saved"));
    const Json sent = Json::parse(readFile(stub.log).trimmed().toStdString());
    JSON_COMPARE(sent["operation"], Json("validate"));
    JSON_COMPARE(sent["amt"]["endpoint"], Json("https://192.168.1.30:16993/wsman"));
    JSON_COMPARE(sent["amt"]["certificate_sha256"], Json(std::string(64, 'd')));
    JSON_COMPARE(sent["amt"]["password"], Json("geheim-1"));
    const QString id = quillon::wakeDigest(Json::array({"net-1", "tgt-1", "amt"}));
    const Json record = *awaitTask(h.host->journal().read(QStringLiteral("profile-") + id));
    JSON_COMPARE(record["amt"]["certificate_sha256"], Json(std::string(64, 'd')));
    QStringList allowed;
    for (const auto &[key, value] : record["allowed"].items())
        allowed << QString::fromStdString(key);
    allowed.sort();
    QCOMPARE(allowed, QStringList({QStringLiteral("con-1"), QStringLiteral("dev-1"), QStringLiteral("tgt-1")}));
    // The same data again (password typed anew) keeps the stored revision.
    QTest::keyClicks(p.edit("localAmtPassword"), QStringLiteral("geheim-1"));
    QCOMPARE(p.save(), kSaved);
    JSON_COMPARE((*awaitTask(h.host->journal().read(QStringLiteral("profile-") + id)))["revision"], record["revision"]);
    QCOMPARE(p.edit("localAmtPassword")->text(), QString());

    // Another account on the link disables the page.
    Json moved = meReply();
    moved["network_id"] = "net-2";
    Json routes = Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, moved)});
    for (const Json &r : accountRoutes())
        routes.push_back(r);
    h.res.relay.setRoutes(routes);
    awaitTask(h.res.link->refresh());
    QVERIFY(!p.page->valid());
    QVERIFY(visible(p.page.get(), "localAmtInvalid"));
    QCOMPARE(child<QLabel>(p.page.get(), "localAmtInvalid")->text(),
             QStringLiteral("Аккаунт изменился. Откройте настройки заново."));
    QVERIFY(!p.edit("localAmtAddress")->isEnabled());
    QVERIFY(!child<QPushButton>(p.page.get(), "localAmtSave")->isEnabled());
}

void WakePagesTest::amtPageRefusals()
{
    HostRig h;
    StubInstall stub;
    h.settings(false, true);
    serveDevices(h, amtNetwork());
    {
        AmtPage p(h);
        p.fill(QStringLiteral("https://192.168.1.30:16993/wsman"), QString(64, u'a'));
        QCOMPARE(p.save(), QStringLiteral("Сначала разрешите этому компьютеру помогать пробуждать устройства."));
        QCOMPARE(p.edit("localAmtPassword")->text(), QString());
    }
    h.settings(true, true);
    Json many = Json::array({device("dev-1", "host"), device("tgt-1", "host")});
    for (int i = 0; i < 31; ++i)
        many.push_back(device("con-" + std::to_string(100 + i), "phone"));
    serveDevices(h, many);
    {
        AmtPage p(h);
        p.fill(QStringLiteral("https://192.168.1.30:16993/wsman"), QString(64, u'a'));
        QCOMPARE(p.save(), QStringLiteral("Для этого профиля доступно до 32 связанных пультов."));
    }
    QVERIFY(!stub.started());
}

void WakePagesTest::amtHostNameFailsInTheBuiltProgram()
{
    HostRig h;
    const quillon::AmtProgramSettings saved = quillon::amtProgramSettings();
    // The real `brisolt` of this build, under its pinned digest.
    quillon::amtProgramSettings().programFolder = buildPath(QStringLiteral("bin"));
    quillon::amtProgramSettings().digest = QString::fromLatin1(quillon::kPinnedBrisoltDigest);
    serveDevices(h, amtNetwork());
    AmtPage p(h);
    p.fill(QStringLiteral("https://amt.example:16993/wsman"), QString(64, u'a'));
    const QString message = p.save();
    quillon::amtProgramSettings() = saved;
    QCOMPARE(message, QStringLiteral("Результат AMT не подтверждён. Автоматического повтора нет."));
    QCOMPARE(p.edit("localAmtPassword")->text(), QString());
}

ZELVORA_TEST(WakePagesTest)
#include "wake_pages_test.moc"
