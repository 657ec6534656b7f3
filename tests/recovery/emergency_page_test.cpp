#include "../device_resources/resource_rig.h"
#include "../support/json_metatype.h"

#include "emergency_page.h"
#include "network_page.h"
#include "network_page_rules.h"

#include <QDir>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace zelvora::test;
using quillon::EmergencyPage;
using quillon::Json;

namespace {

Json handled(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

struct EmergencyRig {
    ResourceRig r;

    explicit EmergencyRig(bool serviceThere = true, Json devices = Json())
    {
        if (devices.is_null()) {
            devices = Json::array();
            devices.push_back(Json::parse(R"({"id": "host-1", "name": "Рабочий ПК", "kind": "host", "trusted": true, "revoked": false, "online": false})"));
            devices.push_back(Json::parse(R"({"id": "phone-1", "kind": "phone", "trusted": true})"));
        }
        Json routes = Json::array();
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, devices));
        if (serviceThere) {
            routes.push_back(handled("POST", "/api/emergency/recovery/v1/requests", "emergency_request"));
            routes.push_back(handled("GET", "/api/emergency/recovery/v1/requests/[0-9]+", "emergency_poll"));
        } else {
            routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/emergency/recovery/v1/requests"), 404,
                                   Json::parse(R"({"detail": "Не найдено"})")));
        }
        for (const Json &entry : accountRoutes())
            routes.push_back(entry);
        r.relay.setRoutes(routes);
        awaitTask(r.link->refresh());
    }

    int polls()
    {
        return int(r.relay.requests().filter(QRegularExpression(QStringLiteral("\\AGET /api/emergency/recovery/v1/requests/"))).size());
    }

    void setAttempt(const std::function<void(Json &)> &change)
    {
        Json state = r.relay.state();
        for (auto &[id, attempt] : state["emergency"].items())
            change(attempt);
        r.relay.setState(state);
    }
};

QString mainText(EmergencyPage &page) { return page.findChild<QPushButton *>(QStringLiteral("emergencyMain"))->text(); }

} // namespace

class EmergencyPageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void statusLines_data();
    void statusLines();
    void unavailableServiceKeepsTheAttempt();
    void finishedWithoutDetailsIsPolledTwentyTicks();
    void timesBeyondTheSignedRangeAreNotShown_data();
    void timesBeyondTheSignedRangeAreNotShown();
    void settingsTileOpensThePage();
    void statusAgreesWithTheButton_data();
    void statusAgreesWithTheButton();
};

void EmergencyPageTest::statusLines_data()
{
    QTest::addColumn<Json>("result");
    QTest::addColumn<QString>("status");
    QTest::newRow("expired") << Json::parse(R"({"phase": "expired_not_started", "code": "expired_not_started"})")
                             << QStringLiteral("Запрос истёк до запуска. Действия не выполнялись.");
    QTest::newRow("diagnosing") << Json::parse(R"({"phase": "pending", "details": {"stage": "diagnosing"}})")
                                << QStringLiteral("Агент выполняет диагностику. Можно ждать здесь.");
    QTest::newRow("pending") << Json::parse(R"({"phase": "pending"})")
                             << QStringLiteral("Сервер принял запрос. Ожидаем исполнителя.");
    QTest::newRow("ready") << Json::parse(R"({"phase": "completed", "code": "control_ready"})")
                           << QStringLiteral("Проверки клиента пройдены. Проверьте обычную отправку.");
    QTest::newRow("other") << Json::parse(R"({"phase": "completed", "code": "new_code"})")
                           << QStringLiteral("Результат неизвестен. Повторного запуска не будет; можно проверить эту же попытку.");
}

void EmergencyPageTest::statusLines()
{
    QFETCH(Json, result);
    QFETCH(QString, status);
    QCOMPARE(quillon::emergencyStatus(result, true), status);
}

void EmergencyPageTest::unavailableServiceKeepsTheAttempt()
{
    EmergencyRig e(false);
    EmergencyPage page(*e.r.link, std::nullopt, false);
    page.resize(500, 700);
    page.show();
    // One host: chosen as the page is drawn; nothing sent at the start.
    QCOMPARE(page.target().value_or(QString()), QStringLiteral("host-1"));
    QCOMPARE(page.findChild<QComboBox *>(QStringLiteral("emergencyHost"))->count(), 1);
    QTest::qWait(50);
    QVERIFY(e.r.relay.requests().filter(QStringLiteral("emergency")).isEmpty());
    QCOMPARE(mainText(page), QStringLiteral("Восстановить управление"));
    page.findChild<QPushButton *>(QStringLiteral("emergencyMain"))->click();
    QTRY_VERIFY(!page.sending());
    QCOMPARE(page.errorText().value_or(QString()),
             QStringLiteral("Аварийная служба на сервере недоступна. Результат не подтверждён; попытка сохранена."));
    QVERIFY(page.requestId().has_value());
    QCOMPARE(mainText(page), QStringLiteral("Проверить попытку"));
    QCOMPARE(page.status(), QStringLiteral("Сохранено на телефоне. Сервер ещё не подтвердил приём."));
}

void EmergencyPageTest::finishedWithoutDetailsIsPolledTwentyTicks()
{
    EmergencyRig e;
    EmergencyPage page(*e.r.link, QStringLiteral("host-1"), true);
    page.resize(500, 700);
    page.show();
    QTRY_VERIFY(page.result().has_value() && !page.sending());
    QCOMPARE(page.status(), QStringLiteral("Запрос получен исполнителем."));
    QVERIFY(page.pollTimerRunning());
    QVERIFY(page.trace().contains(QStringLiteral("Попытка №1")));
    e.setAttempt([](Json &attempt) {
        attempt["phase"] = "completed";
        attempt["code"] = "control_ready";
        attempt.erase("details");
    });
    const int before = e.polls();
    for (int tick = 0; tick < 40 && page.pollTimerRunning(); ++tick) {
        const int seen = e.polls();
        e.r.rig.clock.advance(EmergencyPage::kPollMs);
        QTRY_VERIFY(e.polls() > seen || !page.pollTimerRunning());
        QTRY_VERIFY(!page.sending());
        QTest::qWait(20);
    }
    QVERIFY(!page.pollTimerRunning());
    QVERIFY(e.polls() - before <= EmergencyPage::kDetailTicks + 1);
    QVERIFY(e.polls() - before >= EmergencyPage::kDetailTicks - 1);
    QCOMPARE(mainText(page), QStringLiteral("Новая попытка"));
    QVERIFY(page.trace().contains(
        QStringLiteral("Итоговый ответ агента пока не получен. Повторная проверка не запускает диагностику заново.")));
}

// A server's number above the signed 64-bit range is no time at all: the
// trace leaves it out rather than showing it wrapped into 1969.
void EmergencyPageTest::timesBeyondTheSignedRangeAreNotShown_data()
{
    QTest::addColumn<Json>("patch");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("absent");
    const Json firstAbove = Json::parse("9223372036854775808");
    const Json largest = Json::parse("18446744073709551615");
    QTest::newRow("issued just above") << Json::object({{"issued", firstAbove}}) << QStringLiteral("✓ Принято сервером")
                                       << QStringLiteral("Отправлена: ");
    QTest::newRow("issued at the top") << Json::object({{"issued", largest}}) << QStringLiteral("✓ Принято сервером")
                                       << QStringLiteral("Отправлена: ");
    QTest::newRow("details_updated") << Json::object({{"details_updated", firstAbove}})
                                     << QStringLiteral("✓ Получено исполнителем")
                                     << QStringLiteral("Последняя связь с исполнителем: ");
    Json details = Json::object();
    details["stage"] = "received";
    details["trace"] = Json::array({Json::object({{"stage", "received"}, {"at", firstAbove}})});
    QTest::newRow("trace time") << Json::object({{"details", details}}) << QStringLiteral("✓ Получено исполнителем")
                                << QStringLiteral("✓ Получено исполнителем · ");
}

void EmergencyPageTest::timesBeyondTheSignedRangeAreNotShown()
{
    QFETCH(Json, patch);
    QFETCH(QString, shown);
    QFETCH(QString, absent);
    EmergencyRig e;
    EmergencyPage page(*e.r.link, QStringLiteral("host-1"), true);
    page.resize(500, 700);
    page.show();
    QTRY_VERIFY(page.result().has_value() && !page.sending());
    e.setAttempt([&patch](Json &attempt) {
        for (const auto &[key, value] : patch.items())
            attempt[key] = value;
    });
    const std::string key = patch.begin().key();
    const int seen = e.polls();
    e.r.rig.clock.advance(EmergencyPage::kPollMs);
    QTRY_VERIFY(e.polls() > seen);
    QTRY_VERIFY(!page.sending() && page.result() && page.result()->value(key, Json()) == patch[key]);
    const QStringList lines = page.trace();
    QVERIFY2(lines.contains(shown), qPrintable(lines.join(u'\n')));
    for (const QString &line : lines)
        QVERIFY2(!line.startsWith(absent), qPrintable(line));
}

void EmergencyPageTest::settingsTileOpensThePage()
{
    EmergencyRig e;
    auto *page = new quillon::NetworkPage(*e.r.link, false, quillon::kNetworkSection);
    QWidget root;
    auto *column = new QVBoxLayout(&root);
    column->addWidget(page);
    QPointer<QWidget> opened;
    connect(page, &quillon::NetworkPage::pageRequested, this, [&](QWidget *next) {
        opened = next;
        page->hide();
        next->setParent(&root);
        column->addWidget(next);
        next->show();
    });
    root.resize(700, 900);
    root.show();
    QPushButton *tile = nullptr;
    QTRY_VERIFY((tile = page->findChild<QPushButton *>(QStringLiteral("emergencyTile"))) && tile->isVisibleTo(page));
    QTest::mouseClick(tile, Qt::LeftButton);
    auto *emergency = qobject_cast<EmergencyPage *>(opened.data());
    QVERIFY(emergency);
    QCOMPARE(emergency->target().value_or(QString()), QStringLiteral("host-1"));
    QTest::qWait(50);
    QVERIFY(e.r.relay.requests().filter(QStringLiteral("emergency")).isEmpty());
    QTest::mouseClick(emergency->findChild<QPushButton *>(QStringLiteral("emergencyMain")), Qt::LeftButton);
    QTRY_VERIFY(emergency->result().has_value() && !emergency->sending());
    QCOMPARE(emergency->status(), QStringLiteral("Запрос получен исполнителем."));
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        root.grab().save(QDir(folder).filePath(QStringLiteral("emergency-from-settings.png")));
    }
    page->dispose();
}

void EmergencyPageTest::statusAgreesWithTheButton_data()
{
    QTest::addColumn<Json>("devices");
    QTest::addColumn<QString>("status");
    // Without a computer to recover the settings offer no tile; the page,
    // opened all the same, says why it cannot send.
    QTest::newRow("no computer") << Json::parse(R"([{"id": "phone-1", "kind": "phone", "trusted": true}])")
                                 << QStringLiteral("Запрос отправить некуда: в сети нет доверенного компьютера с Зельворой.");
    QTest::newRow("two computers, none chosen")
        << Json::parse(R"([{"id": "host-1", "name": "Рабочий ПК", "kind": "host", "trusted": true, "online": false},
                          {"id": "host-2", "name": "Домашний ПК", "kind": "host", "trusted": true, "online": false}])")
        << QStringLiteral("Выберите компьютер, чтобы отправить запрос восстановления.");
}

// From the settings tile: while the button cannot send, the line says why.
void EmergencyPageTest::statusAgreesWithTheButton()
{
    QFETCH(Json, devices);
    QFETCH(QString, status);
    EmergencyRig e(true, devices);
    auto *page = new quillon::NetworkPage(*e.r.link, false, quillon::kNetworkSection);
    QWidget root;
    auto *column = new QVBoxLayout(&root);
    column->addWidget(page);
    QPointer<QWidget> opened;
    connect(page, &quillon::NetworkPage::pageRequested, this, [&](QWidget *next) {
        opened = next;
        page->hide();
        next->setParent(&root);
        column->addWidget(next);
        next->show();
    });
    root.resize(700, 900);
    root.show();
    QPushButton *tile = nullptr;
    const bool computer = quillon::hasOtherHost(e.r.link->devices(), e.r.link->deviceId());
    if (computer) {
        QTRY_VERIFY((tile = page->findChild<QPushButton *>(QStringLiteral("emergencyTile"))) && tile->isVisibleTo(page));
        QTest::mouseClick(tile, Qt::LeftButton);
    } else {
        tile = page->findChild<QPushButton *>(QStringLiteral("emergencyTile"));
        QVERIFY(!tile || !tile->isVisibleTo(page));
        Q_EMIT page->pageRequested(new EmergencyPage(*e.r.link, std::nullopt, false));
    }
    auto *emergency = qobject_cast<EmergencyPage *>(opened.data());
    QVERIFY(emergency);
    QVERIFY(!emergency->findChild<QPushButton *>(QStringLiteral("emergencyMain"))->isEnabled());
    QCOMPARE(emergency->findChild<QLabel *>(QStringLiteral("emergencyStatus"))->text(), status);
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        root.grab().save(QDir(folder).filePath(QStringLiteral("emergency-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') + QStringLiteral(".png")));
    }
    page->dispose();
}

ZELVORA_TEST(EmergencyPageTest)
#include "emergency_page_test.moc"
