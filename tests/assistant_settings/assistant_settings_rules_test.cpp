/*
 * Checks the rules behind the assistant page without an engine or a controller. Plain functions
 * are given their inputs directly: assistantSettingsView turns a set of flags into texts,
 * visibility and enabled states, and others trim the engine path, accept an address or put a quota
 * window into words. QuotaCard is built from a JSON record with a given time, so its texts do not
 * depend on when the tests run.
 */
#include "test_support.h"

#include "assistant_settings_page.h"
#include "clock.h"
#include "errors.h"
#include "quota_card.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace quillon;

// Lets test columns and QFETCH carry the inputs struct as a QVariant. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(AssistantSettingsInputs)

namespace {

// Collects every label of that name at any depth, so a comparison with a list also catches a label
// that appears twice. An absent label gives an empty list.
QStringList labelTexts(QWidget *root, const QString &name)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>(name))
        texts << label->text();
    return texts;
}

} // namespace

class AssistantSettingsRulesTest : public QObject {
    Q_OBJECT
private slots:
    void connectionView_data();
    void connectionView();
    void busyDisablesEverythingButTheGuide();
    void errorLine();
    void enginePath_data();
    void enginePath();
    void onlyHttpsOpens_data();
    void onlyHttpsOpens();
    void hiddenModelsOfferNothing();
    void quotaWindows_data();
    void quotaWindows();
    void quotaStaleness();
    void quotaCardShowsTheRecord();
    void quotaCardWithoutRecord();
};

void AssistantSettingsRulesTest::connectionView_data()
{
    QTest::addColumn<AssistantSettingsInputs>("in");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("connect");
    // Shown buttons in row order after the connect button.
    QTest::addColumn<QStringList>("others");

    // Inputs left at their defaults mean no connection, no account and nothing running.
    AssistantSettingsInputs off;
    QTest::newRow("not connected") << off << "Нет подключения" << "Подключить Codex" << QStringList{};

    AssistantSettingsInputs confirm;
    confirm.connected = true;
    confirm.canConfirmAccount = true;
    QTest::newRow("offered account without email")
        << confirm << "Нужен вход в аккаунт" << "Переподключить"
        << QStringList{"Использовать выбранный аккаунт", "Я вошёл — проверить", "Отключить"};

    // Differs from the row above by the email alone, which then replaces the general words in the
    // button.
    AssistantSettingsInputs named = confirm;
    named.offeredEmail = QStringLiteral("anna@example.org");
    QTest::newRow("offered account with email")
        << named << "Нужен вход в аккаунт" << "Переподключить"
        << QStringList{"Использовать anna@example.org", "Я вошёл — проверить", "Отключить"};

    // Connected with no account on offer, so the sign-in button turns to the browser.
    AssistantSettingsInputs browser;
    browser.connected = true;
    QTest::newRow("browser sign-in") << browser << "Нужен вход в аккаунт" << "Переподключить"
                                     << QStringList{"Войти через браузер", "Я вошёл — проверить", "Отключить"};

    AssistantSettingsInputs ready;
    ready.connected = true;
    ready.signedIn = true;
    QTest::newRow("signed in") << ready << "Codex подключён" << "Переподключить" << QStringList{"Отключить"};
}

void AssistantSettingsRulesTest::connectionView()
{
    QFETCH(AssistantSettingsInputs, in);
    QFETCH(QString, title);
    QFETCH(QString, connect);
    QFETCH(QStringList, others);
    const AssistantSettingsView v = assistantSettingsView(in);
    QCOMPARE(v.title, title);
    QCOMPARE(v.connectText, connect);
    // Rebuilt from the shown flags in row order, so a wrong flag and a wrong text both end up as a
    // difference in one list.
    QStringList shown;
    if (v.signInShown)
        shown << v.signInText;
    if (v.checkShown)
        shown << QStringLiteral("Я вошёл — проверить");
    if (v.disconnectShown)
        shown << QStringLiteral("Отключить");
    QCOMPARE(shown, others);
    // Holds for the unconnected row as well, where three of these buttons are hidden: being
    // enabled depends on what is running and not on being shown.
    QVERIFY(v.connectEnabled && v.signInEnabled && v.checkEnabled && v.disconnectEnabled);
    QVERIFY(!v.taskLine);
}

void AssistantSettingsRulesTest::busyDisablesEverythingButTheGuide()
{
    // A task in the controller locks whatever could change the connection or the model, and only
    // this case brings up the task line.
    AssistantSettingsInputs task;
    task.connected = true;
    task.modelsOffered = true;
    task.controllerBusy = true;
    AssistantSettingsView v = assistantSettingsView(task);
    QVERIFY(v.taskLine);
    QVERIFY(!v.connectEnabled && !v.disconnectEnabled && !v.modelsEnabled && !v.pathEnabled && !v.signInEnabled);
    // Re-reading the account is the page's own action: only the page's busy stops it.
    QVERIFY(v.checkEnabled);
    QVERIFY(v.quotaRefresh);

    // An action of the page itself goes further and also stops the account check and the quota
    // refresh, without a task line.
    AssistantSettingsInputs page;
    page.connected = true;
    page.modelsOffered = true;
    page.pageBusy = true;
    v = assistantSettingsView(page);
    QVERIFY(!v.taskLine);
    QVERIFY(!v.connectEnabled && !v.disconnectEnabled && !v.modelsEnabled && !v.pathEnabled && !v.signInEnabled
            && !v.checkEnabled && !v.quotaRefresh);

    // A connect in progress is enough to lock the connect button, even with both busy flags off.
    AssistantSettingsInputs connecting;
    connecting.connecting = true;
    QVERIFY(!assistantSettingsView(connecting).connectEnabled);
}

void AssistantSettingsRulesTest::errorLine()
{
    AssistantSettingsInputs in;
    QCOMPARE(assistantSettingsView(in).error, std::nullopt);
    in.controllerError = QStringLiteral("Связь закрыта");
    QCOMPARE(assistantSettingsView(in).error, in.controllerError);
    // With both errors set, the page's own one is shown and hides the controller's.
    in.pageError = QStringLiteral("Нужен HTTPS-адрес");
    QCOMPARE(assistantSettingsView(in).error, in.pageError);
}

void AssistantSettingsRulesTest::enginePath_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("given");
    // Where no path is given the program column is not compared.
    QTest::newRow("empty") << "" << "" << false;
    QTest::newRow("blanks") << " \t  " << "" << false;
    QTest::newRow("plain") << "/opt/codex/codex" << "/opt/codex/codex" << true;
    QTest::newRow("trimmed") << "  /opt/codex/codex \t" << "/opt/codex/codex" << true;
    QTest::newRow("inner blank kept") << " /opt/my codex/codex " << "/opt/my codex/codex" << true;
}

void AssistantSettingsRulesTest::enginePath()
{
    QFETCH(QString, field);
    QFETCH(QString, program);
    QFETCH(bool, given);
    const std::optional<QString> path = assistantEnginePath(field);
    // A blank field gives no value at all and not an empty path, so a caller can tell that nothing
    // was typed.
    QCOMPARE(path.has_value(), given);
    if (given)
        QCOMPARE(*path, program);
}

void AssistantSettingsRulesTest::onlyHttpsOpens_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https") << "https://developers.openai.com/codex/cli" << true;
    // Schemes are compared without regard to case.
    QTest::newRow("upper-case scheme") << "HTTPS://example.org/" << true;
    QTest::newRow("http") << "http://example.org/" << false;
    // The desktop channel itself would open this one; the page does not.
    QTest::newRow("http loopback") << "http://127.0.0.1:1455/" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("no scheme") << "example.org" << false;
    QTest::newRow("empty") << "" << false;
}

void AssistantSettingsRulesTest::onlyHttpsOpens()
{
    QFETCH(QString, address);
    QFETCH(bool, accepted);
    try {
        requireHttpsAddress(address);
        // Reached only when nothing was thrown, so a refused address that gets through fails here,
        // and an accepted one that throws fails in the handler.
        QVERIFY(accepted);
    } catch (const UserError &refused) {
        QVERIFY(!accepted);
        QCOMPARE(refused.text(), QStringLiteral("Нужен HTTPS-адрес"));
    }
}

void AssistantSettingsRulesTest::hiddenModelsOfferNothing()
{
    QVERIFY(!offersVisibleModel({}));
    // A model counts as hidden only when it says so: the second list below passes through m-2,
    // which has no hidden field.
    QVERIFY(!offersVisibleModel({Json{{"model", "m-1"}, {"hidden", true}}}));
    QVERIFY(offersVisibleModel({Json{{"model", "m-1"}, {"hidden", true}}, Json{{"model", "m-2"}}}));
    QVERIFY(offersVisibleModel({Json{{"model", "m-1"}, {"hidden", false}}}));
}

void AssistantSettingsRulesTest::quotaWindows_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QString>("text");
    QTest::newRow("five hours") << "300" << "5 ч.";
    // 90 / 60 gives 1.5 hours, and 10080 / 1440 in the next row gives 7 days. Below an hour the
    // minutes are written as they are, and from 1440 on the rows read in days.
    QTest::newRow("hour and a half") << "90" << "1.5 ч.";
    QTest::newRow("week") << "10080" << "7 дн.";
    QTest::newRow("one day") << "1440" << "1 дн.";
    QTest::newRow("minutes") << "45" << "45 мин.";
    QTest::newRow("an hour") << "60" << "1 ч.";
    // The inner quotes make this a JSON string, which is not taken for a number even though it
    // holds a digit.
    QTest::newRow("not a number") << "\"5\"" << "Окно";
    QTest::newRow("absent") << "null" << "Окно";
}

void AssistantSettingsRulesTest::quotaWindows()
{
    QFETCH(QString, minutes);
    QFETCH(QString, text);
    // The column holds JSON text, which lets one table supply numbers, a string and null.
    QCOMPARE(quotaWindow(Json::parse(minutes.toStdString())), text);
}

void AssistantSettingsRulesTest::quotaStaleness()
{
    const qint64 now = 1'765'000'000'000;
    // The limit is three minutes and belongs to the stale side: 179 seconds are still fresh, 180
    // are not.
    QVERIFY(!quotaReadingStale(now - (2 * 60 + 59) * 1000, now));
    QVERIFY(quotaReadingStale(now - 3 * 60 * 1000, now));
    QVERIFY(!quotaReadingStale(now, now));
}

void AssistantSettingsRulesTest::quotaCardShowsTheRecord()
{
    const qint64 now = 1'765'000'000'000;
    // 100 - 37.4 = 62.6 is shown as 63 percent left. The reset time is in seconds, while
    // quotaMoment below takes milliseconds, hence the three extra zeros there.
    Json primary = {{"usedPercent", 37.4}, {"windowDurationMins", 300}, {"resetsAt", 1'765'003'600}};
    Json bucket = {{"id", "codex"}, {"name", "Codex"}, {"primary", primary}, {"secondary", nullptr}};
    // With neither window known, the bucket still appears by name, with a line saying that its
    // remainder was not reported.
    Json silent = {{"id", "other"}, {"name", "Другой"}, {"primary", nullptr}, {"secondary", nullptr}};
    // The record carries an error and was checked three minutes before now, so the card must show
    // the old numbers, the error and the stale note together.
    Json quota = {{"buckets", Json::array({bucket, silent})},
                  {"reset", Json::object()},
                  {"identity", "id-1"},
                  {"checked_at", isoUtcFromMillis(now - 3 * 60 * 1000, true).toStdString()},
                  {"error", "Не удалось обновить лимиты Codex"}};
    // Captured by reference, so it is declared before the card that holds the callback.
    int refreshed = 0;
    QuotaCard card(quota, [&refreshed] { ++refreshed; }, now);
    QCOMPARE(labelTexts(&card, "quotaTitle"), QStringList{"Остаток лимитов Codex"});
    QCOMPARE(labelTexts(&card, "quotaBucket"), (QStringList{"Codex", "Другой"}));
    QCOMPARE(labelTexts(&card, "quotaWindow"), QStringList{"5 ч.: осталось 63%"});
    QCOMPARE(labelTexts(&card, "quotaResets"),
             QStringList{QStringLiteral("Обновление: ") + quotaMoment(1'765'003'600'000)});
    QCOMPARE(labelTexts(&card, "quotaUnknown"), QStringList{"Остаток для этого лимита не сообщён"});
    QCOMPARE(labelTexts(&card, "quotaError"), QStringList{"Не удалось обновить лимиты Codex"});
    QCOMPARE(labelTexts(&card, "quotaChecked"),
             QStringList{QStringLiteral("Данные устарели. Проверено: ") + quotaMoment(now - 3 * 60 * 1000)});
    QVERIFY(labelTexts(&card, "quotaEmpty").isEmpty());
    auto *refresh = card.findChild<QPushButton *>(QStringLiteral("quotaRefresh"));
    QVERIFY(refresh);
    QCOMPARE(refresh->text(), QStringLiteral("Обновить лимиты"));
    refresh->click();
    QCOMPARE(refreshed, 1);
    // The moment is written with milliseconds.
    QVERIFY(quotaMoment(1'765'003'600'123).endsWith(QStringLiteral(".123")));
}

void AssistantSettingsRulesTest::quotaCardWithoutRecord()
{
    // An empty object means nothing has been read yet. The empty callback leaves the card nothing
    // to call, and no refresh button may appear.
    QuotaCard card(Json::object(), {}, 0);
    QCOMPARE(labelTexts(&card, "quotaEmpty"), QStringList{"Лимиты пока недоступны. Подключите Codex на компьютере."});
    QVERIFY(labelTexts(&card, "quotaChecked").isEmpty());
    QVERIFY(!card.findChild<QPushButton *>());
}

ZELVORA_TEST(AssistantSettingsRulesTest)
#include "assistant_settings_rules_test.moc"
