#include "coach_helpers.h"
#include "home_on_road.h"

#include "../workspace/road_support.h"

#include "coach_app.h"
#include "desktop_composer.h"
#include "workspace.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

namespace {

Json turnNote(const std::string &method, const std::string &turn, const std::string &status = std::string())
{
    Json params = {{"threadId", "thr-1"}, {"turn", {{"id", turn}}}};
    if (!status.empty())
        params["turn"]["status"] = status;
    return Json{{"method", method}, {"params", params}};
}

// The composer's own line under the field, empty while it says nothing.
QString composerLine(DesktopComposer *composer)
{
    return composer->error().value_or(QString());
}

// Typed key by key as a Russian keyboard layout gives it: each key carries
// its Cyrillic text (QTest's key clicks take Latin-1 only).
void typeText(QWidget *field, const QString &text)
{
    for (const QChar letter : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(letter));
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(letter));
        QCoreApplication::sendEvent(field, &release);
    }
}

const QString kFollowing = QStringLiteral("Теперь добавь страницу с ценами");

} // namespace

// A press of «Сделать» right after an answer either sends the task or says
// in the composer why it cannot, at every point between the end of the turn
// and the controller's rest.
class SendPressTest : public QObject {
    Q_OBJECT
private slots:
    void pressAfterAnAnswer_data();
    void pressAfterAnAnswer();
};

void SendPressTest::pressAfterAnAnswer_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("said");

    QTest::newRow("at rest after the answer") << QStringLiteral("rest") << kFollowing << true << QString();
    QTest::newRow("outcome of the turn not settled")
        << QStringLiteral("unsettled") << kFollowing << false
        << QStringLiteral("Результат предыдущего задания неизвестен. Требуется сверка; автоматический повтор заблокирован.");
    QTest::newRow("nothing typed") << QStringLiteral("rest") << QStringLiteral("   ") << false
                                   << DesktopComposer::kEmptyTask;
}

void SendPressTest::pressAfterAnAnswer()
{
    QFETCH(QString, point);
    QFETCH(QString, typed);
    QFETCH(bool, sent);
    QFETCH(QString, said);

    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    road::Road road;
    Json answers = road::signedInAnswers();
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                                         {{"result", {{"turn", {{"id", "turn-2"}}}}}}});
    const Json script = Json::array({
        Json{{"await", "turn/start"}},
        Json{{"write", turnNote("turn/started", "turn-1")}},
        Json{{"write",
              {{"method", "item/agentMessage/delta"},
               {"params", {{"threadId", "thr-1"}, {"turnId", "turn-1"}, {"itemId", "msg-1"}, {"delta", "Страница готова"}}}}}},
        Json{{"write", turnNote("turn/completed", "turn-1", "completed")}},
    });
    road.scenario(Json{{"answers", answers}, {"script", script}});
    QVERIFY(road::failureOf(road.controller->createProject(QStringLiteral("Сайт пекарни"))).isEmpty());
    road.connect();

    coachtest::HomeOnRoad opened(road);
    CoachHome *home = opened.home();
    auto *field = shown<QPlainTextEdit>(home, QStringLiteral("composer-input"));
    QVERIFY(field);
    field->setFocus();
    typeText(field, QStringLiteral("Сделай страницу пекарни"));
    click(home, QStringLiteral("composer-send"));
    QTRY_COMPARE(road.requests("turn/start").size(), std::size_t(1));
    QTRY_VERIFY(!road.controller->busy());
    QTRY_COMPARE(shown<QPushButton>(home, QStringLiteral("composer-send"))->text(), QStringLiteral("Сделать"));

    if (point == QLatin1String("unsettled"))
        road.controller->turnJournalPending = [] { return true; };

    field->setFocus();
    typeText(field, typed);
    click(home, QStringLiteral("composer-send"));
    DesktopComposer *composer = home->findChild<DesktopComposer *>();
    QVERIFY(composer);
    QTRY_VERIFY(!composer->sending());
    if (sent) {
        QTRY_COMPARE(road.requests("turn/start").size(), std::size_t(2));
        QVERIFY(road.requests("turn/start")[1].dump().find(kFollowing.toStdString()) != std::string::npos);
        QTRY_COMPARE(home->input()->toPlainText(), QString());
        QCOMPARE(composerLine(composer), QString());
    } else {
        QTRY_COMPARE(composerLine(composer), said);
        QCOMPARE(road.requests("turn/start").size(), std::size_t(1));
        QCOMPARE(home->input()->toPlainText(), typed);
        auto *line = shown<QLabel>(composer, QStringLiteral("composer-error"));
        QVERIFY(line);
        QCOMPARE(line->text(), said);
    }
    coachtest::shot(opened.app.get(), QStringLiteral("send-press-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    opened.app.reset();
    qunsetenv("BRENNIK_RELAY_URL");
}

ZELVORA_TEST(SendPressTest)
#include "send_press_test.moc"
