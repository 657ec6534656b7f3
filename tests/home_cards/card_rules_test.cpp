#include "cards_rig.h"

#include "home_cards.h"

using namespace quillon;

namespace {

Json project(const char *id, const Json &exampleName)
{
    return Json{{"id", id}, {"name", id}, {"exampleName", exampleName}, {"messages", Json::array()}};
}

Json environment(const Json &selected, const Json &exampleName)
{
    return Json{{"schema", 2},
                {"selectedId", selected},
                {"projects", Json::array({project("p-1", exampleName), project("p-2", "Каталог вещей")})}};
}

ConnectionState state(bool connecting, bool connected, bool authenticated, bool canConfirm, const Json &account)
{
    ConnectionState s;
    s.connecting = connecting;
    s.connected = connected;
    s.authenticated = authenticated;
    s.canConfirmAccount = canConfirm;
    s.account = account;
    return s;
}

} // namespace

Q_DECLARE_METATYPE(quillon::ConnectStep)

class CardRulesTest : public QObject {
    Q_OBJECT
private slots:
    void examples();
    void lessonOfTheSelectedProject_data();
    void lessonOfTheSelectedProject();
    void composerTextOfAnExample();
    void columns_data();
    void columns();
    void connectButton_data();
    void connectButton();
    void flowChips();
};

void CardRulesTest::examples()
{
    const std::vector<LearningExample> &all = learningExamples();
    QCOMPARE(all.size(), std::size_t(4));
    QStringList titles;
    for (const LearningExample &example : all) {
        titles << example.title;
        QCOMPARE(example.checks.size(), 3);
        QVERIFY(example.prompt.contains(QStringLiteral("index.html")));
    }
    QCOMPARE(titles, (QStringList{QStringLiteral("Калькулятор с историей"), QStringLiteral("Мои расходы"),
                                  QStringLiteral("Таймер работы"), QStringLiteral("Каталог вещей")}));
    QCOMPARE(all[0].icon, QStringLiteral("calculator"));
    QCOMPARE(all[0].checks.first(), QStringLiteral("2 + 3 × 4 даёт 14"));
    QCOMPARE(all[1].summary, QStringLiteral("Записывает покупки, считает сумму и показывает, на что уходят деньги."));
    QVERIFY(all[0].prompt.startsWith(QStringLiteral("Создай красивый калькулятор на HTML/CSS/JS: ")));
    QVERIFY(all[3].prompt.endsWith(QStringLiteral("Отметь ограничения хранения фотографий.")));
    QStringList icons;
    for (const LearningExample &example : all)
        icons << example.icon;
    QCOMPARE(QSet<QString>(icons.begin(), icons.end()).size(), 4);
}

void CardRulesTest::lessonOfTheSelectedProject_data()
{
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("expected");
    QTest::newRow("from an example") << QString::fromStdString(environment("p-1", "Мои расходы").dump())
                                     << QStringLiteral("Мои расходы");
    QTest::newRow("empty name") << QString::fromStdString(environment("p-1", "").dump()) << QString();
    QTest::newRow("no example name") << QString::fromStdString(environment("p-1", nullptr).dump()) << QString();
    QTest::newRow("unknown example") << QString::fromStdString(environment("p-1", "Мои доходы").dump()) << QString();
    QTest::newRow("case differs") << QString::fromStdString(environment("p-1", "мои расходы").dump()) << QString();
    QTest::newRow("no project") << QString::fromStdString(
        Json{{"schema", 2}, {"selectedId", nullptr}, {"projects", Json::array()}}.dump())
                                << QString();
}

void CardRulesTest::lessonOfTheSelectedProject()
{
    QFETCH(QString, environment);
    QFETCH(QString, expected);
    road::Road road(Json::parse(environment.toStdString()));
    const LearningExample *found = lesson(*road.controller);
    QCOMPARE(found ? found->title : QString(), expected);
    if (found)
        QCOMPARE(found, &learningExamples()[1]);
    QCOMPARE(lessonFor(nullptr), nullptr);
}

void CardRulesTest::composerTextOfAnExample()
{
    QCOMPARE(exampleComposerText(learningExamples()[2]),
             QStringLiteral("Хочу таймер работы. Чередует работу и отдых, позволяет остановиться и продолжить. "
                            "Сделай рабочую версию и помоги мне её проверить."));
    QCOMPARE(exampleComposerText(learningExamples()[0]),
             QStringLiteral("Хочу калькулятор с историей. Считает выражения, помнит предыдущие вычисления и помогает "
                            "заметить ошибки ввода. Сделай рабочую версию и помоги мне её проверить."));
}

void CardRulesTest::columns_data()
{
    QTest::addColumn<int>("available");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("cardWidth");
    QTest::newRow("701") << 701 << 2 << 342;
    QTest::newRow("700") << 700 << 1 << 700;
    QTest::newRow("1120") << 1120 << 2 << 552;
    QTest::newRow("320") << 320 << 1 << 320;
}

void CardRulesTest::columns()
{
    QFETCH(int, available);
    QFETCH(int, columns);
    QFETCH(int, cardWidth);
    QCOMPARE(exampleColumns(available), columns);
    QCOMPARE(exampleCardWidth(available, columns), cardWidth);
}

void CardRulesTest::connectButton_data()
{
    QTest::addColumn<bool>("connecting");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("authenticated");
    QTest::addColumn<bool>("canConfirm");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("label");
    QTest::addColumn<quillon::ConnectStep>("step");
    QTest::addColumn<bool>("card");
    QTest::addColumn<bool>("check");
    QTest::addColumn<QString>("heading");
    const QString first = QStringLiteral("Сначала познакомимся с вашим помощником");
    const QString login = QStringLiteral("Остался вход в аккаунт");
    QTest::newRow("connecting") << true << false << false << false << QStringLiteral("{}")
                                << QStringLiteral("Подключаем…") << ConnectStep::None << true << false << first;
    QTest::newRow("connecting while connected") << true << true << false << true << QStringLiteral("{}")
                                                << QStringLiteral("Подключаем…") << ConnectStep::None << true << true
                                                << login;
    QTest::newRow("not connected") << false << false << false << false << QStringLiteral("{}")
                                   << QStringLiteral("Подключить Codex") << ConnectStep::Connect << true << false
                                   << first;
    QTest::newRow("confirm with email")
        << false << true << false << true << QStringLiteral("{\"type\":\"chatgpt\",\"email\":\"owner@example.test\"}")
        << QStringLiteral("Использовать owner@example.test") << ConnectStep::ConfirmAccount << true << true << login;
    QTest::newRow("confirm without email")
        << false << true << false << true << QStringLiteral("{\"type\":\"chatgpt\"}")
        << QStringLiteral("Использовать выбранный аккаунт") << ConnectStep::ConfirmAccount << true << true << login;
    QTest::newRow("confirm with empty email")
        << false << true << false << true << QStringLiteral("{\"type\":\"chatgpt\",\"email\":\"\"}")
        << QStringLiteral("Использовать выбранный аккаунт") << ConnectStep::ConfirmAccount << true << true << login;
    QTest::newRow("signed out") << false << true << false << false << QStringLiteral("{}")
                                << QStringLiteral("Войти через браузер") << ConnectStep::Login << true << true << login;
    QTest::newRow("ready") << false << true << true << false << QStringLiteral("{\"email\":\"owner@example.test\"}")
                           << QStringLiteral("Войти через браузер") << ConnectStep::Login << false << false << login;
}

void CardRulesTest::connectButton()
{
    QFETCH(bool, connecting);
    QFETCH(bool, connected);
    QFETCH(bool, authenticated);
    QFETCH(bool, canConfirm);
    QFETCH(QString, account);
    QFETCH(QString, label);
    QFETCH(quillon::ConnectStep, step);
    QFETCH(bool, card);
    QFETCH(bool, check);
    QFETCH(QString, heading);
    const ConnectionState s = state(connecting, connected, authenticated, canConfirm, Json::parse(account.toStdString()));
    const ConnectButtonRule rule = connectButtonRule(s);
    QCOMPARE(rule.label, label);
    QCOMPARE(rule.step, step);
    QCOMPARE(needsConnectionCard(s), card);
    QCOMPARE(offersAccountCheck(s), check);
    QCOMPARE(connectionHeading(s), heading);
    QCOMPARE(connectionText(s).contains(QStringLiteral("Пароль вводится в браузере")), connected);
}

void CardRulesTest::flowChips()
{
    QStringList titles;
    for (const FlowChip &chip : quillon::flowChips())
        titles << chip.title;
    QCOMPARE(titles, (QStringList{QStringLiteral("Вы"), QStringLiteral("Codex"), QStringLiteral("Файлы"),
                                  QStringLiteral("Результат")}));
    QCOMPARE(quillon::flowChips()[3].text,
             QStringLiteral("Откройте программу и попробуйте её как пользователь. Текст «готово» ещё не доказывает, "
                            "что всё работает."));
}

ZELVORA_TEST(CardRulesTest)
#include "card_rules_test.moc"
