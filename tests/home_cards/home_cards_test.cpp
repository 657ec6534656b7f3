#include "host_calls.h"
#include "cards_rig.h"

#include "async.h"
#include "desktop_host/channels.h"
#include "desktop_platform.h"
#include "home_cards.h"
#include "workspace_panels.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolButton>

using namespace quillon;
using cards::click;
using coachtest::shown;

namespace {

const QString kBusyRefusal = QStringLiteral("Сначала остановите текущую задачу");

// The card of the example with this title.
QFrame *exampleCard(CoachHome *home, const QString &title)
{
    for (QFrame *card : home->learning()->grid()->cards()) {
        if (card->property("exampleTitle").toString() == title)
            return card;
    }
    return nullptr;
}

QAbstractButton *chooseButton(CoachHome *home, const QString &title)
{
    QFrame *card = exampleCard(home, title);
    return card ? card->findChild<QAbstractButton *>(QStringLiteral("learningChoose")) : nullptr;
}

// Answers of an engine that is up but has no signed-in account.
Json signedOutAnswers()
{
    Json answers = road::signedInAnswers();
    answers["account/read"] = Json::array({{{"result", {{"account", nullptr}, {"requiresOpenaiAuth", true}}}}});
    return answers;
}

// The text of the first turn/start input item the engine read.
QString turnText(const road::Road &road)
{
    const std::vector<Json> starts = road.requests("turn/start");
    if (starts.empty())
        return QString();
    return QString::fromStdString(starts.front()["params"]["input"][0]["text"].get<std::string>());
}

using zelvora::test::HostCalls;

} // namespace

class HomeCardsTest : public QObject {
    Q_OBJECT
private slots:
    void learningSection();
    void examplesPerRow_data();
    void examplesPerRow();
    void choosingAnExample();
    void failedCreationChangesNothing();
    void busyDisablesTheExamples();
    void ownProjectFromTheLearningSection();
    void welcomeInAnEmptyChat();
    void flowChipsExplain();
    void connectionForms_data();
    void connectionForms();
    void connectingDisablesBothForms();
    void confirmingTheChosenAccount();
    void browserLoginAndCheck();
    void compactSettings();
    void lessonGoesWithTheFirstSend_data();
    void lessonGoesWithTheFirstSend();
};

void HomeCardsTest::learningSection()
{
    cards::Rig rig;
    rig.show(1100);
    CoachHome *home = rig.home();
    QVERIFY(!shown<QWidget>(home, QStringLiteral("learningView")));
    coachtest::click(home, QStringLiteral("tabLearn"));
    QVERIFY(shown<QWidget>(home, QStringLiteral("learningView")));
    QVERIFY(shown<QWidget>(home, QStringLiteral("learningIntro")));
    const std::vector<QFrame *> shownCards = home->learning()->grid()->cards();
    QCOMPARE(shownCards.size(), std::size_t(4));
    for (std::size_t i = 0; i < shownCards.size(); ++i) {
        const LearningExample &example = learningExamples()[i];
        QFrame *card = shownCards[i];
        QVERIFY(card->isVisibleTo(home));
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("learningExampleTitle"))->text(), example.title);
        QStringList checks;
        for (QLabel *label : card->findChildren<QLabel *>(QStringLiteral("learningExampleCheck")))
            checks << label->text();
        QCOMPARE(checks, (QStringList{QStringLiteral("• ") + example.checks[0], QStringLiteral("• ") + example.checks[1],
                                      QStringLiteral("• ") + example.checks[2]}));
        QVERIFY(chooseButton(home, example.title)->isEnabled());
    }
    // A wide window sets the cards two in a row, in their order.
    QCOMPARE(shownCards[0]->y(), shownCards[1]->y());
    QVERIFY(shownCards[2]->y() > shownCards[0]->y());
    QVERIFY(shownCards[0]->x() < shownCards[1]->x());
    QVERIFY(shownCards[0]->width() <= LearningView::kColumnWidth / 2);
    coachtest::shot(rig.app.get(), QStringLiteral("learning-wide"));
    QScrollBar *scroll = home->learning()->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    QVERIFY(shown<QWidget>(home, QStringLiteral("learningOwnIdea"))->visibleRegion().boundingRect().height() > 0);
    coachtest::shot(rig.app.get(), QStringLiteral("learning-wide-end"));
    QVERIFY(!shown<QWidget>(home, QStringLiteral("connectionCard")));

    // The cards take their colours from the palette in force.
    auto *intro = shown<QWidget>(home, QStringLiteral("learningIntro"));
    const QColor soft = appearancePaletteById(QStringLiteral("graphite"))->accentSoft;
    QVERIFY(intro->palette().color(QPalette::Window) != soft);
    zelvora::test::awaitTask(rig.appearance->apply(QStringLiteral("graphite")));
    QCoreApplication::processEvents();
    QCOMPARE(intro->palette().color(QPalette::Window), soft);
    coachtest::shot(rig.app.get(), QStringLiteral("learning-graphite"));

    rig.app->resize(600, 900);
    QCoreApplication::processEvents();
    QVERIFY(shownCards[1]->y() > shownCards[0]->y());
    QCOMPARE(shownCards[0]->x(), shownCards[1]->x());
    coachtest::shot(rig.app.get(), QStringLiteral("learning-narrow"));
}

void HomeCardsTest::examplesPerRow_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("sideBySide");
    QTest::newRow("701") << 701 << true;
    QTest::newRow("700") << 700 << false;
}

void HomeCardsTest::examplesPerRow()
{
    QFETCH(int, width);
    QFETCH(bool, sideBySide);
    cards::Rig rig;
    rig.show();
    ExampleGrid grid(*rig.home());
    grid.resize(width, 1400);
    grid.show();
    QCoreApplication::processEvents();
    QCOMPARE(grid.width(), width);
    const std::vector<QFrame *> all = grid.cards();
    if (sideBySide) {
        const int cardWidth = (width - ExampleGridLayout::kGap) / 2;
        QCOMPARE(all[0]->geometry(), QRect(0, 0, cardWidth, all[0]->height()));
        QCOMPARE(all[1]->geometry(), QRect(cardWidth + ExampleGridLayout::kGap, 0, cardWidth, all[0]->height()));
        QCOMPARE(all[2]->y(), all[0]->height() + ExampleGridLayout::kGap);
        QCOMPARE(all[3]->y(), all[2]->y());
    } else {
        int y = 0;
        for (QFrame *card : all) {
            QCOMPARE(card->geometry(), QRect(0, y, width, card->height()));
            y += card->height() + ExampleGridLayout::kGap;
        }
    }
    for (QFrame *card : all)
        QVERIFY(card->height() >= card->sizeHint().height() || card->height() >= card->heightForWidth(card->width()));
}

void HomeCardsTest::choosingAnExample()
{
    cards::Rig rig;
    rig.show();
    CoachHome *home = rig.home();
    home->setTried(true);
    home->input()->setPlainText(QStringLiteral("черновик"));
    home->setTab(1);
    click(chooseButton(home, QStringLiteral("Таймер работы")));
    QTRY_COMPARE(home->tab(), 0);
    const BrennikProject *made = rig.c().project();
    QVERIFY(made);
    QCOMPARE(made->name, QStringLiteral("Таймер работы"));
    QCOMPARE(made->exampleName, std::optional<QString>(QStringLiteral("Таймер работы")));
    QCOMPARE(lesson(rig.c()), &learningExamples()[2]);
    QCOMPARE(home->input()->toPlainText(),
             QStringLiteral("Хочу таймер работы. Чередует работу и отдых, позволяет остановиться и продолжить. "
                            "Сделай рабочую версию и помоги мне её проверить."));
    QVERIFY(!home->tried());
    QVERIFY(shown<QWidget>(home, QStringLiteral("workspaceBody")));
    // Nothing was sent: the new chat is still empty and shows the welcome.
    QVERIFY(made->messages.empty());
    QVERIFY(shown<QWidget>(home, QStringLiteral("welcomeCard")));
    QCOMPARE(home->snackText(), std::nullopt);
}

void HomeCardsTest::failedCreationChangesNothing()
{
    cards::Rig rig;
    Json answers = road::signedInAnswers();
    answers["thread/start"] = Json::array({{{"error", {{"code", -32000}, {"message", "thread refused"}}}}});
    rig.road.scenario(Json{{"answers", answers}});
    rig.road.connect();
    QVERIFY(rig.c().connected() && rig.c().authenticated());
    rig.show();
    CoachHome *home = rig.home();
    home->setTried(true);
    home->setTab(1);
    home->input()->setPlainText(QStringLiteral("мой черновик"));
    click(chooseButton(home, QStringLiteral("Мои расходы")));
    QTRY_VERIFY(home->snackText().has_value());
    QVERIFY(home->snackText()->contains(QStringLiteral("thread refused")));
    QCOMPARE(home->tab(), 1);
    QCOMPARE(home->input()->toPlainText(), QStringLiteral("мой черновик"));
    QVERIFY(home->tried());
    QCOMPARE(rig.c().selectedId(), std::nullopt);
}

void HomeCardsTest::busyDisablesTheExamples()
{
    cards::Rig rig;
    Json answers = road::signedInAnswers();
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    rig.road.scenario(Json{{"answers", answers}});
    QVERIFY(road::failureOf(rig.c().createProject(QStringLiteral("Сайт пекарни"))).isEmpty());
    rig.road.connect();
    rig.show();
    CoachHome *home = rig.home();
    QVERIFY(chooseButton(home, QStringLiteral("Каталог вещей"))->isEnabled());
    QVERIFY(cards::button(home->welcome(), QStringLiteral("welcomeOwnIdea"))->isEnabled());

    bool started = false;
    zelvora::test::awaitTask([](BrennikController &c, bool &started) -> QCoro::Task<> {
        started = co_await c.send(QStringLiteral("Сделай страницу"));
    }(rig.c(), started));
    QVERIFY(started);
    QVERIFY(rig.c().busy());
    for (const LearningExample &example : learningExamples())
        QTRY_VERIFY(!chooseButton(home, example.title)->isEnabled());
    QTRY_VERIFY(!cards::button(home->welcome(), QStringLiteral("welcomeOwnIdea"))->isEnabled());
    QVERIFY(cards::button(home->learning(), QStringLiteral("learningCreateOwn"))->isEnabled());

    // An example chosen while the task runs is refused by the controller and
    // leaves the screen as it was.
    home->setTab(1);
    home->input()->setPlainText(QStringLiteral("следующая мысль"));
    zelvora::test::awaitTask(home->guard([home]() { return chooseLearningExample(*home, learningExamples()[0]); }));
    QCOMPARE(home->snackText(), std::optional<QString>(kBusyRefusal));
    QCOMPARE(home->tab(), 1);
    QCOMPARE(home->input()->toPlainText(), QStringLiteral("следующая мысль"));
    QCOMPARE(rig.c().projects().size(), std::size_t(1));

    // The own-project button still opens the name dialog; the controller refuses.
    coachtest::click(home, QStringLiteral("learningCreateOwn"));
    QCOMPARE(home->tab(), 0);
    cards::nameTheProject(QStringLiteral("Своё"));
    QTRY_COMPARE(home->snackText(), std::optional<QString>(kBusyRefusal));
    QCOMPARE(rig.c().projects().size(), std::size_t(1));
}

void HomeCardsTest::ownProjectFromTheLearningSection()
{
    cards::Rig rig;
    rig.show();
    CoachHome *home = rig.home();
    home->setTab(1);
    home->input()->setPlainText(QStringLiteral("остаток"));
    coachtest::click(home, QStringLiteral("learningCreateOwn"));
    QCOMPARE(home->tab(), 0);
    cards::nameTheProject(QStringLiteral("Расписание команды"));
    QTRY_VERIFY(rig.c().project());
    QCOMPARE(rig.c().project()->name, QStringLiteral("Расписание команды"));
    QCOMPARE(rig.c().project()->exampleName, std::nullopt);
    QCOMPARE(lesson(rig.c()), nullptr);
    QTRY_COMPARE(home->input()->toPlainText(), QString());
}

void HomeCardsTest::welcomeInAnEmptyChat()
{
    cards::Rig rig;
    rig.show();
    CoachHome *home = rig.home();
    QVERIFY(shown<QWidget>(home, QStringLiteral("welcomeCard")));
    QVERIFY(!shown<QWidget>(home, QStringLiteral("messageArea")));
    QCOMPARE(shown<QLabel>(home, QStringLiteral("welcomeHeading"))->text(), QStringLiteral("Вы придумываете."));
    QCOMPARE(shown<QLabel>(home, QStringLiteral("welcomeHeadingSecond"))->text(),
             QStringLiteral("Помощник разбирается с кодом."));
    QCOMPARE(shown<QLabel>(home, QStringLiteral("welcomeHint"))->text(),
             QStringLiteral("Нажимайте на схему сверху — она объясняет, кто что делает."));
    coachtest::shot(rig.app.get(), QStringLiteral("welcome"));

    coachtest::click(home, QStringLiteral("welcomeChooseLesson"));
    QCOMPARE(home->tab(), 1);
    QVERIFY(shown<QWidget>(home, QStringLiteral("learningView")));
    home->setTab(0);

    coachtest::click(home, QStringLiteral("welcomeOwnIdea"));
    cards::nameTheProject(QStringLiteral("Сайт пекарни"));
    QTRY_VERIFY(rig.c().project());
    QCOMPARE(rig.c().project()->name, QStringLiteral("Сайт пекарни"));
    // The new chat has no messages yet: still the welcome.
    QVERIFY(shown<QWidget>(home, QStringLiteral("welcomeCard")));
}

void HomeCardsTest::flowChipsExplain()
{
    cards::Rig rig;
    rig.show();
    CoachHome *home = rig.home();
    QVERIFY(shown<QWidget>(home, QStringLiteral("flowStrip")));
    const QList<QPushButton *> chips = home->flow()->findChildren<QPushButton *>(QStringLiteral("flowChip"));
    QCOMPARE(chips.size(), 4);
    for (int i = 0; i < chips.size(); ++i) {
        const FlowChip &chip = flowChips()[std::size_t(i)];
        QCOMPARE(chips[i]->text(), chip.title);
        click(chips[i]);
        QDialog *dialog = coachtest::openDialog(QStringLiteral("detailsDialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), chip.title);
        QCOMPARE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("detailsText"))->toPlainText(), chip.text);
        click(dialog->findChild<QAbstractButton *>(QStringLiteral("detailsClose")));
        QVERIFY(!dialog->isVisible());
    }
    // The focus mode hides the strip.
    home->layout().toggleFocus();
    QTRY_VERIFY(!shown<QWidget>(home, QStringLiteral("flowStrip")));
    home->layout().toggleFocus();
    QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("flowStrip")));
}

void HomeCardsTest::connectionForms_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("full");
    QTest::newRow("699") << 699 << false;
    QTest::newRow("700") << 700 << true;
}

void HomeCardsTest::connectionForms()
{
    QFETCH(int, width);
    QFETCH(bool, full);
    cards::Rig rig;
    rig.show(width);
    CoachHome *home = rig.home();
    QCOMPARE(home->width(), width);
    QCOMPARE(bool(shown<QWidget>(home, QStringLiteral("connectionCard"))), full);
    QCOMPARE(bool(shown<QWidget>(home, QStringLiteral("compactConnectionCard"))), !full);
    auto *connect = shown<QPushButton>(home, full ? QStringLiteral("connectButton") : QStringLiteral("compactConnectButton"));
    QVERIFY(connect);
    QCOMPARE(connect->text(), QStringLiteral("Подключить Codex"));
    QVERIFY(connect->isEnabled());
    if (full) {
        QCOMPARE(shown<QLabel>(home, QStringLiteral("connectionHeading"))->text(),
                 QStringLiteral("Сначала познакомимся с вашим помощником"));
        QVERIFY(!shown<QWidget>(home, QStringLiteral("connectionCheck")));
        coachtest::click(home, QStringLiteral("connectionHelp"));
        QDialog *dialog = coachtest::openDialog(QStringLiteral("detailsDialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Как установить связь"));
        QVERIFY(dialog->findChild<QPlainTextEdit *>(QStringLiteral("detailsText"))
                    ->toPlainText()
                    .startsWith(QStringLiteral("В настольной сборке движок Codex устанавливается вместе с приложением.")));
        dialog->close();
    } else {
        QCOMPARE(shown<QToolButton>(home, QStringLiteral("connectionSettings"))->toolTip(),
                 QStringLiteral("Настроить связь"));
    }
    coachtest::shot(rig.app.get(), full ? QStringLiteral("connection-wide") : QStringLiteral("connection-compact"));

    // The connect button reaches the engine.
    rig.road.scenario(Json{{"answers", road::signedInAnswers()}});
    rig.road.connect();
    rig.c().disconnect();
    rig.c().notifyListeners();
    QTRY_VERIFY(connect->isVisible() && connect->isEnabled());
    click(connect);
    QTRY_VERIFY(rig.c().connected() && rig.c().authenticated());
    // Connected and signed in: no card in either form.
    QTRY_VERIFY(!shown<QWidget>(home, QStringLiteral("connectionCard")));
    QTRY_VERIFY(!shown<QWidget>(home, QStringLiteral("compactConnectionCard")));
}

void HomeCardsTest::connectingDisablesBothForms()
{
    cards::Rig rig;
    Json answers = road::signedInAnswers();
    answers["initialize"] = Json::array({{{"none", true}}});
    rig.road.scenario(Json{{"answers", answers}});
    rig.show(1100);
    CoachHome *home = rig.home();
    runDetached(rig.c().connect(rig.road.engine()));
    QTRY_VERIFY(rig.c().connecting());
    QCoreApplication::processEvents();
    auto *wide = shown<QPushButton>(home, QStringLiteral("connectButton"));
    QVERIFY(wide);
    QTRY_COMPARE(wide->text(), QStringLiteral("Подключаем…"));
    QVERIFY(!wide->isEnabled());
    QVERIFY(!shown<QWidget>(home, QStringLiteral("connectionCheck")));
    coachtest::shot(rig.app.get(), QStringLiteral("connection-wide-connecting"));

    rig.app->resize(600, 760);
    QCoreApplication::processEvents();
    QVERIFY(!shown<QWidget>(home, QStringLiteral("connectionCard")));
    auto *compact = shown<QPushButton>(home, QStringLiteral("compactConnectButton"));
    QVERIFY(compact);
    QCOMPARE(compact->text(), QStringLiteral("Подключаем…"));
    QVERIFY(!compact->isEnabled());
}

void HomeCardsTest::confirmingTheChosenAccount()
{
    cards::Rig rig;
    zelvora::test::writeFile(rig.road.profile + QStringLiteral("/account-switch.json"),
                             QByteArray("{\"confirmation_required\":true}"));
    Json answers = road::signedInAnswers();
    answers["account/read"] = Json::array({{{"result", {{"account", {{"type", "chatgpt"}, {"planType", "plus"}}}}}}});
    rig.road.scenario(Json{{"answers", answers}});
    rig.road.connect();
    QVERIFY(rig.c().connected());
    QVERIFY(rig.c().canConfirmAccount());
    QVERIFY(!rig.c().authenticated());
    rig.show(1100);
    CoachHome *home = rig.home();
    auto *connect = shown<QPushButton>(home, QStringLiteral("connectButton"));
    QCOMPARE(connect->text(), QStringLiteral("Использовать выбранный аккаунт"));
    QCOMPARE(shown<QLabel>(home, QStringLiteral("connectionHeading"))->text(), QStringLiteral("Остался вход в аккаунт"));
    QCOMPARE(shown<QLabel>(home, QStringLiteral("connectionText"))->text(),
             QStringLiteral("Пароль вводится в браузере. Зельвора его не получает."));
    QVERIFY(shown<QWidget>(home, QStringLiteral("connectionCheck")));
    coachtest::shot(rig.app.get(), QStringLiteral("connection-wide-confirm"));

    click(connect);
    QTRY_VERIFY(rig.c().authenticated());
    QCOMPARE(home->snackText(), std::nullopt);
    QTRY_VERIFY(!shown<QWidget>(home, QStringLiteral("connectionCard")));
}

void HomeCardsTest::browserLoginAndCheck()
{
    HostCalls host;
    cards::Rig rig;
    const std::string authUrl =
        "https://auth.openai.com/oauth/authorize?client_id=app&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback";
    Json answers = signedOutAnswers();
    // Once the browser sign-in is done the engine has the account.
    answers["account/read"].push_back({{"result", {{"account", {{"type", "chatgpt"}, {"email", "owner@example.test"}}}}}});
    answers["account/logout"] = Json::array({{{"result", Json::object()}}});
    answers["account/login/start"] = Json::array({{{"result", {{"loginId", "login-1"}, {"authUrl", authUrl}}}}});
    const Json script = Json::array({
        Json{{"await", "account/login/start"}},
        // The sign-in ends after the start's answer has been taken in.
        Json{{"sleepMs", 100}},
        Json{{"write", {{"method", "account/login/completed"}, {"params", {{"loginId", "login-1"}, {"success", true}}}}}},
    });
    rig.road.scenario(Json{{"answers", answers}, {"script", script}});
    rig.road.connect();
    QVERIFY(rig.c().connected() && !rig.c().authenticated());
    rig.show(1100);
    CoachHome *home = rig.home();
    auto *connect = shown<QPushButton>(home, QStringLiteral("connectButton"));
    QCOMPARE(connect->text(), QStringLiteral("Войти через браузер"));
    QVERIFY(shown<QWidget>(home, QStringLiteral("connectionCheck")));
    coachtest::shot(rig.app.get(), QStringLiteral("connection-wide-login"));

    click(connect);
    QTRY_COMPARE(host.methods, QStringList{QStringLiteral("openUrl")});
    QCOMPARE(host.arguments.front(), QString::fromStdString(authUrl));
    QCOMPARE(rig.road.requests("account/login/start").size(), std::size_t(1));
    QCOMPARE(home->snackText(), std::nullopt);

    // The account switch waits for the owner's confirmation.
    QTRY_COMPARE(connect->text(), QStringLiteral("Использовать owner@example.test"));
    QVERIFY(!rig.c().authenticated());
    const std::size_t reads = rig.road.requests("account/read").size();
    coachtest::click(home, QStringLiteral("connectionCheck"));
    QTRY_COMPARE(rig.road.requests("account/read").size(), reads + 1);
    QCOMPARE(home->snackText(), std::nullopt);

    click(connect);
    QTRY_VERIFY(rig.c().authenticated());
    QTRY_VERIFY(!shown<QWidget>(home, QStringLiteral("connectionCard")));
    QCOMPARE(home->snackText(), std::nullopt);
}

void HomeCardsTest::compactSettings()
{
    cards::Rig rig;
    rig.show(600);
    CoachHome *home = rig.home();
    coachtest::click(home, QStringLiteral("connectionSettings"));
    QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("networkPage")));
    coachtest::click(home, QStringLiteral("networkPageBack"));
    QTRY_VERIFY(!shown<QWidget>(home, QStringLiteral("networkPage")));
    QVERIFY(shown<QWidget>(home, QStringLiteral("compactConnectionCard")));
}

void HomeCardsTest::lessonGoesWithTheFirstSend_data()
{
    QTest::addColumn<bool>("earlierMessage");
    QTest::newRow("first message") << false;
    QTest::newRow("later message") << true;
}

void HomeCardsTest::lessonGoesWithTheFirstSend()
{
    QFETCH(bool, earlierMessage);
    Json messages = Json::array();
    if (earlierMessage)
        messages.push_back(Json{{"role", "user"}, {"text", "Привет"}});
    Json environment{{"schema", 2},
                     {"selectedId", "p-1"},
                     {"projects",
                      Json::array({Json{{"id", "p-1"},
                                        {"name", "Каталог вещей"},
                                        {"threadId", "thr-1"},
                                        {"exampleName", "Каталог вещей"},
                                        {"messages", messages}}})}};
    cards::Rig rig(environment);
    Json answers = road::signedInAnswers();
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    rig.road.scenario(Json{{"answers", answers}});
    rig.road.connect();
    QVERIFY(rig.c().connected() && rig.c().authenticated());
    rig.show();
    CoachHome *home = rig.home();
    home->input()->setPlainText(QStringLiteral("Начнём"));
    coachtest::click(home, QStringLiteral("composer-send"));
    QTRY_COMPARE(rig.road.requests("turn/start").size(), std::size_t(1));
    const QString sent = turnText(rig.road);
    QVERIFY2(sent.startsWith(QStringLiteral("Начнём")), qPrintable(sent));
    QCOMPARE(sent.contains(learningExamples()[3].prompt), !earlierMessage);
    QTRY_COMPARE(home->input()->toPlainText(), QString());
}

ZELVORA_TEST(HomeCardsTest)
#include "home_cards_test.moc"
