#include "coach_helpers.h"
#include "home_on_road.h"

#include "../workspace/road_support.h"

#include "coach_app.h"
#include "workspace.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

namespace {

// Two listed models, the first being the engine's default.
Json twoModels()
{
    const Json efforts = Json::array({{{"reasoningEffort", "low"}}, {{"reasoningEffort", "medium"}}});
    return Json::array({{{"result",
                          {{"data", Json::array({{{"model", "m-1"},
                                                  {"displayName", "Модель один"},
                                                  {"isDefault", true},
                                                  {"hidden", false},
                                                  {"defaultReasoningEffort", "medium"},
                                                  {"supportedReasoningEfforts", efforts}},
                                                 {{"model", "m-2"},
                                                  {"displayName", "Модель два"},
                                                  {"hidden", false},
                                                  {"defaultReasoningEffort", "low"},
                                                  {"supportedReasoningEfforts", efforts}}})}}}}});
}

QStringList pickerItems(QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemData(i).toString();
    return items;
}

} // namespace

// The model of the engine's own configuration stays in force until the
// owner chooses one, and the picker shows and offers it.
class EngineModelTest : public QObject {
    Q_OBJECT
private slots:
    void engineDefaultStands_data();
    void engineDefaultStands();
};

void EngineModelTest::engineDefaultStands_data()
{
    QTest::addColumn<QString>("stored");     // the owner's saved choice, empty for none
    QTest::addColumn<QString>("threadModel"); // what the thread's reply reports, empty for nothing
    QTest::addColumn<QString>("sent");        // the model every request carries, empty for none
    QTest::addColumn<QString>("current");     // the picker's current model
    QTest::addColumn<QStringList>("offered");

    const QStringList listed{QStringLiteral("m-1"), QStringLiteral("m-2")};
    QTest::newRow("no choice, engine default listed")
        << QString() << QString() << QString() << QStringLiteral("m-1") << listed;
    QTest::newRow("no choice, configured model not listed")
        << QString() << QStringLiteral("m-local") << QString() << QStringLiteral("m-local")
        << (QStringList(listed) << QStringLiteral("m-local"));
    QTest::newRow("owner chose a model")
        << QStringLiteral("m-2") << QStringLiteral("m-2") << QStringLiteral("m-2") << QStringLiteral("m-2") << listed;
}

void EngineModelTest::engineDefaultStands()
{
    QFETCH(QString, stored);
    QFETCH(QString, threadModel);
    QFETCH(QString, sent);
    QFETCH(QString, current);
    QFETCH(QStringList, offered);

    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    road::Road road(Json{{"schema", 2},
                         {"projectRoots", Json::array()},
                         {"selectedId", nullptr},
                         {"model", stored.isEmpty() ? Json(nullptr) : Json(stored.toStdString())},
                         {"projects", Json::array()}});
    Json answers = road::signedInAnswers();
    answers["model/list"] = twoModels();
    Json thread = {{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}};
    if (!threadModel.isEmpty())
        thread["model"] = threadModel.toStdString();
    answers["thread/start"] = Json::array({{{"result", thread}}});
    answers["thread/resume"] = Json::array({{{"result", thread}}});
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    road.scenario(Json{{"answers", answers}});
    road.connect();
    QVERIFY(road::failureOf(road.controller->createProject(QStringLiteral("Сайт пекарни"))).isEmpty());

    coachtest::HomeOnRoad opened(road);
    CoachHome *home = opened.home();
    auto *field = shown<QPlainTextEdit>(home, QStringLiteral("composer-input"));
    QVERIFY(field);
    field->setPlainText(QStringLiteral("Сделай страницу пекарни"));
    click(home, QStringLiteral("composer-send"));
    QTRY_COMPARE(road.requests("turn/start").size(), std::size_t(1));

    std::vector<Json> carrying = road.requests("thread/start");
    for (const Json &request : road.requests("thread/resume"))
        carrying.push_back(request);
    carrying.push_back(road.requests("turn/start")[0]);
    QVERIFY(carrying.size() >= 2);
    for (const Json &request : carrying) {
        const Json params = request.value("params", Json::object());
        if (sent.isEmpty()) {
            QVERIFY2(!params.contains("model"), params.dump().c_str());
            QVERIFY2(!params.contains("effort"), params.dump().c_str());
        } else {
            JSON_COMPARE(params.value("model", Json()), Json(sent.toStdString()));
        }
    }
    // Nothing the owner did not choose is saved as his choice.
    QCOMPARE(road.controller->model().value_or(QString()), stored);

    click(home, QStringLiteral("modelChip"));
    auto *sheet = coachtest::openDialog(QStringLiteral("modelSettingsSheet"));
    QVERIFY(sheet);
    auto *picker = sheet->findChild<QComboBox *>(QStringLiteral("model-selector"));
    QVERIFY(picker);
    QCOMPARE(picker->currentData().toString(), current);
    QCOMPARE(pickerItems(picker), offered);
    coachtest::shot(sheet, QStringLiteral("engine-model-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    sheet->close();
    opened.app.reset();
    qunsetenv("BRENNIK_RELAY_URL");
}

ZELVORA_TEST(EngineModelTest)
#include "engine_model_test.moc"
