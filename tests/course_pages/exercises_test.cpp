/*
 * Runs the course's exercises on their own, without shell, page or store. A kind number selects
 * the exercise, Shown displays it and counts how often it reports completion, and the slots press
 * its buttons and read its feedback line. Wrong or early steps come before the right ones, so the
 * completion count shows both that mistakes do not complete an exercise and that success is
 * reported once.
 */
#include "course_helpers.h"

#include "exercises/exercises.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

using namespace quillon;
using namespace coursepages;

namespace {

// An exercise shown on its own, counting its completions.
template <typename T>
struct Shown {
    // Raised by the exercise's own callback, so it counts reports of completion and not presses.
    int completions = 0;
    std::unique_ptr<QWidget> widget;
    // Points into the widget owned above. It is null if the kind builds an exercise of another
    // type than T, so kind and T have to match.
    T *exercise = nullptr;

    explicit Shown(int kind)
    {
        // build() returns a bare pointer that the unique_ptr takes over. The callback keeps the
        // address of this object, so a Shown has to stay where it was constructed.
        widget.reset(Exercise{kind, [this] { ++completions; }}.build());
        exercise = qobject_cast<T *>(widget.get());
        widget->resize(760, 700);
        widget->show();
        // Handles the events queued by showing the widget before the slots ask what is visible.
        QCoreApplication::processEvents();
    }
    FeedbackLine *feedback() const { return exercise->feedback(); }
};

// Compared twice: after the wrong check, and again after a move that must not clear it.
const QString kOrderHint = QStringLiteral(
    "Сначала решите, зачем нужна функция и как принять её. Проверка результата идёт после изменения.");

} // namespace

class ExercisesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void kindsPickTheirExercise_data();
    void kindsPickTheirExercise();
    void launchNeedsEachStateInTurn();
    void orderByArrowsAndDrop();
    void decisionsOfTheTwoSets_data();
    void decisionsOfTheTwoSets();
    void dataListsFiveOfEight();
};

// The last row uses a number outside 0 to 7, which falls back to the decisions exercise.
void ExercisesTest::kindsPickTheirExercise_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << QStringLiteral("launchExercise");
    QTest::newRow("1") << 1 << QStringLiteral("orderExercise");
    QTest::newRow("2") << 2 << QStringLiteral("gitExercise");
    QTest::newRow("3") << 3 << QStringLiteral("filterExercise");
    QTest::newRow("4") << 4 << QStringLiteral("dataExercise");
    QTest::newRow("5") << 5 << QStringLiteral("decisionsExercise");
    QTest::newRow("6") << 6 << QStringLiteral("deployExercise");
    QTest::newRow("7") << 7 << QStringLiteral("decisionsExercise");
    QTest::newRow("other") << 12 << QStringLiteral("decisionsExercise");
}

void ExercisesTest::kindsPickTheirExercise()
{
    QFETCH(int, kind);
    QFETCH(QString, name);
    std::unique_ptr<QWidget> widget(Exercise{kind, [] {}}.build());
    QCOMPARE(widget->objectName(), name);
    // Three rows build this type. Kind 5 is the set of lesson 6 and not final; kind 7 is final,
    // and so is the fallback for 12. The cast is null for the other rows, which skip the check.
    if (auto *decisions = qobject_cast<DecisionsExercise *>(widget.get()))
        QCOMPARE(decisions->finalLesson, kind != 5);
}

// Tries the steps backwards first. Opening fails without a running process and running fails
// without files, each with a hint of its own; then the steps in order light the stations and
// complete the exercise.
void ExercisesTest::launchNeedsEachStateInTurn()
{
    Shown<LaunchExercise> shown(0);
    QVERIFY(press(named(shown.widget.get(), QStringLiteral("launchOpen"))));
    QCOMPARE(shown.feedback()->text(), QStringLiteral("Адрес не отвечает: локальный процесс не запущен."));
    QVERIFY(press(named(shown.widget.get(), QStringLiteral("launchRun"))));
    QCOMPARE(shown.feedback()->text(), QStringLiteral("Нечего запускать: сначала нужны файлы проекта."));
    // The refused run must leave its station dark, since a hint alone would not show that the
    // state stayed unchanged.
    QVERIFY(!shown.exercise->stations()[1]->property("highlighted").toBool());
    QCOMPARE(shown.completions, 0);
    for (const char *step : {"launchCreate", "launchRun", "launchOpen"})
        QVERIFY(press(named(shown.widget.get(), QString::fromLatin1(step))));
    for (Panel *station : shown.exercise->stations())
        QVERIFY(station->property("highlighted").toBool());
    QVERIFY(shown.feedback()->positive());
    QCOMPARE(shown.completions, 1);
}

void ExercisesTest::orderByArrowsAndDrop()
{
    Shown<OrderExercise> shown(1);
    QWidget *w = shown.widget.get();
    // The cards share the name orderTitle for their titles, so the title is looked up inside a
    // card chosen by its position.
    FIND(firstTitle, QLabel, named(w, QStringLiteral("orderCard0")), "orderTitle");
    QCOMPARE(firstTitle->text(), QStringLiteral("Поручить изменение"));
    FIND(lastTitle, QLabel, named(w, QStringLiteral("orderCard3")), "orderTitle");
    QCOMPARE(lastTitle->text(), QStringLiteral("Определить условия"));
    FIND(up0, QToolButton, w, "orderUp0");
    FIND(down3, QToolButton, w, "orderDown3");
    // The top card cannot go up nor the bottom card down, so no arrow leads out of the list.
    QVERIFY(!up0->isEnabled() && !down3->isEnabled());
    QCOMPARE(up0->toolTip(), QStringLiteral("Выше: Поручить изменение"));
    QCOMPARE(down3->toolTip(), QStringLiteral("Ниже: Определить условия"));

    FIND(check, QPushButton, w, "orderCheck");
    QVERIFY(press(check));
    QCOMPARE(shown.feedback()->text(), kOrderHint);
    QVERIFY(!shown.feedback()->positive());
    QCOMPARE(shown.completions, 0);

    // A move keeps the message; a drop below itself lands one higher.
    shown.exercise->drop(0, 4);
    QCOMPARE(shown.exercise->order, (std::vector<int>{0, 3, 1, 2}));
    QCOMPARE(shown.feedback()->text(), kOrderHint);
    // Moving upwards needs no such correction: the 2 at position 3 goes straight to position 1.
    shown.exercise->drop(3, 1);
    QCOMPARE(shown.exercise->order, (std::vector<int>{0, 2, 3, 1}));
    // Arrows do the rest: 0, 2, 3, 1 -> 0, 1, 2, 3.
    for (const char *arrow : {"orderUp3", "orderUp2"})
        QVERIFY(press(named(w, QString::fromLatin1(arrow))));
    QCOMPARE(shown.exercise->order, (std::vector<int>{0, 1, 2, 3}));
    QVERIFY(press(check));
    QVERIFY(shown.exercise->solved && shown.feedback()->positive());
    QCOMPARE(shown.completions, 1);
    shot(w, QStringLiteral("exercise-order"));
}

void ExercisesTest::decisionsOfTheTwoSets_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("question");
    QTest::newRow("lesson 6") << 5 << QStringLiteral("Сначала причина потом правка")
                              << QStringLiteral("Поиск «ДОМ» не находит «Дом». Ваш первый шаг?");
    QTest::newRow("lesson 8") << 7 << QStringLiteral("Вы управляете разработкой")
                              << QStringLiteral("Новый каталог книг. С чего начать?");
}

// Both sets are answered by the same options: 1, 0, 1. The first press takes option 0, which is
// wrong for the first question and must leave both the bar and the question as they were.
void ExercisesTest::decisionsOfTheTwoSets()
{
    QFETCH(int, kind);
    QFETCH(QString, heading);
    QFETCH(QString, question);
    Shown<DecisionsExercise> shown(kind);
    QWidget *w = shown.widget.get();
    FIND(title, QLabel, w, "sectionTitle");
    QCOMPARE(title->text(), heading);
    FIND(text, QLabel, w, "decisionsQuestion");
    QCOMPARE(text->text(), question);
    QVERIFY(!shown.feedback()->isVisible());
    FIND(bar, QProgressBar, w, "decisionsProgress");

    // Wrong first: the bar stays and the line is a hint.
    QVERIFY(press(named(w, QStringLiteral("decisionOption0"))));
    QCOMPARE(bar->value(), 0);
    QVERIFY(shown.feedback()->isVisible() && !shown.feedback()->positive());
    QCOMPARE(text->text(), question);
    // The buttons are looked up again for each question, so the loop does not rely on them
    // outliving an answer.
    for (const char *right : {"decisionOption1", "decisionOption0", "decisionOption1"})
        QVERIFY(press(named(w, QString::fromLatin1(right))));
    QCOMPARE(bar->value(), 3);
    FIND(done, QLabel, w, "decisionsDone");
    QVERIFY(done->isVisible());
    QCOMPARE(done->text(), QStringLiteral("Решения приняты. Теперь проверьте навык в настоящем проекте."));
    QVERIFY(!named(w, QStringLiteral("decisionOption0"))->isVisible());
    QVERIFY(shown.feedback()->positive());
    // One completion for three right answers, and none for the wrong one before them.
    QCOMPARE(shown.completions, 1);
}

// Two records exist at the start, so six more make eight. The count covers them all while the list
// stops after the first five.
void ExercisesTest::dataListsFiveOfEight()
{
    Shown<DataExercise> shown(4);
    QWidget *w = shown.widget.get();
    for (int i = 0; i < 6; ++i)
        QVERIFY(press(named(w, QStringLiteral("dataAdd"))));
    FIND(count, QLabel, w, "dataCount");
    QCOMPARE(count->text(), QStringLiteral("8 записей"));
    FIND(records, QLabel, w, "dataRecords");
    QCOMPARE(records->text().split(u'\n').size(), 5);
    // The list is cut at its end: the oldest record stays and later ones are left out.
    QVERIFY(records->text().startsWith(QStringLiteral("• Подготовить проект\n")));
    QVERIFY(!records->text().contains(QStringLiteral("Новое дело 6")));
    QVERIFY(press(named(w, QStringLiteral("dataClear"))));
    QCOMPARE(records->text(), QStringLiteral("Список пуст"));
    QCOMPARE(shown.completions, 0);
}

ZELVORA_TEST(ExercisesTest)
#include "exercises_test.moc"
