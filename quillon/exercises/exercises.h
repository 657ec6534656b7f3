#pragma once

// The trainer of each lesson: a small modelled situation the learner works
// through by pressing buttons. Nothing here runs a command; completion is
// reported to the lesson page, which records it.

#include "simulations.h"

#include <QFrame>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class FeedbackLine;
class Panel;

// Picks the exercise of a lesson by its position in the course.
struct Exercise {
    int kind = 0;
    std::function<void()> onComplete;

    // The exercise of the table: 0 launch, 1 order, 2 git, 3 filter, 4 data,
    // 5 decisions (investigation), 6 deploy, any other decisions (final).
    QWidget *build(QWidget *parent = nullptr) const;
};

// What every exercise has: its completion callback, a heading with a lead
// and the feedback line.
class ExerciseView : public QWidget {
    Q_OBJECT
public:
    ExerciseView(std::function<void()> onComplete, QWidget *parent);
    FeedbackLine *feedback() const { return _feedback; }

protected:
    void addHeading(const QString &title, const QString &lead);
    void addFeedback();
    // The buttons' row, wrapping where the width ends.
    QPushButton *addButton(const QString &name, const QString &label, const QString &icon,
                           std::function<void()> onPressed);
    void complete();
    QVBoxLayout *column() const { return _column; }

private:
    std::function<void()> _onComplete;
    QVBoxLayout *_column;
    QWidget *_buttons = nullptr;
    FeedbackLine *_feedback = nullptr;
};

// One step of an exercise the learner has or has not done yet: a filled
// check when done, an empty circle when not, and its name.
class CheckChip : public QFrame {
    Q_OBJECT
public:
    CheckChip(const QString &name, const QString &label, QWidget *parent = nullptr);
    void setDone(bool done);
    bool done() const { return _done; }
    QString label() const;

private:
    void restyle();
    QLabel *_icon;
    QLabel *_label;
    bool _done = false;
};

// Lesson 1: files, a process and a result are three states.
class LaunchExercise : public ExerciseView {
    Q_OBJECT
public:
    LaunchExercise(std::function<void()> onComplete, QWidget *parent = nullptr);

    bool filesCreated = false;
    bool serverRunning = false;
    bool pageOpened = false;
    QString message = QStringLiteral("В папке пока пусто. Поручите агенту создать файлы.");

    void run(int step);
    // The station cards, drawn highlighted once their state is reached.
    std::vector<Panel *> stations() const { return _stations; }

private:
    void refresh();

    std::vector<Panel *> _stations;
    std::vector<QLabel *> _stationStates;
};

// Lesson 2: the order of the work, sorted by dragging or by arrows.
class OrderExercise : public ExerciseView {
    Q_OBJECT
public:
    OrderExercise(std::function<void()> onComplete, QWidget *parent = nullptr);

    static const QStringList titles;
    static const QStringList hints;
    std::vector<int> order{2, 0, 3, 1};
    bool solved = false;
    QString message = QStringLiteral("Соберите последовательность работы. Это не обязательный порядок слов в промпте.");

    void move(int from, int to);
    // A card dragged from `from` and dropped before the slot `to` (0 .. 4).
    void drop(int from, int to);
    void check();

    // The drop slot at a height inside the card list.
    int slotAt(int y) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();

    QWidget *_list = nullptr;
    std::vector<QFrame *> _cards;
    std::vector<QLabel *> _handles;
    std::vector<QLabel *> _titles;
    std::vector<QLabel *> _hints;
    std::vector<QToolButton *> _up;
    std::vector<QToolButton *> _down;
    QPoint _pressAt;
    int _pressed = -1;
};

// Lesson 3: a commit is a point to return to, even of a broken version.
class GitExercise : public ExerciseView {
    Q_OBJECT
public:
    GitExercise(std::function<void()> onComplete, QWidget *parent = nullptr);
    GitSimulation simulation;
    void act(const std::function<void(GitSimulation &)> &operation);

private:
    void refresh();
    QLabel *_file;
    QLabel *_state;
    QLabel *_result;
    QLabel *_history;
};

// Lesson 4: a delete button bound to the row number removes another record.
class FilterExercise : public ExerciseView {
    Q_OBJECT
public:
    FilterExercise(std::function<void()> onComplete, QWidget *parent = nullptr);
    FilterSimulation simulation;
    void remove(const QString &item);

private:
    void refresh();
    void rebuildRows();
    QStringList _shown; // the search rows drawn now
    QVBoxLayout *_rows;
    QLabel *_full;
    QRadioButton *_byRow;
    QRadioButton *_byId;
};

// Lesson 5: memory, the browser's storage and a copy of the data.
class DataExercise : public ExerciseView {
    Q_OBJECT
public:
    static constexpr int kListed = 5;

    DataExercise(std::function<void()> onComplete, QWidget *parent = nullptr);
    DataSimulation simulation;
    void act(const std::function<void(DataSimulation &)> &operation);

private:
    void refresh();
    QCheckBox *_persistent;
    QLabel *_persistentHint;
    QLabel *_origin;
    QLabel *_count;
    QLabel *_records;
    CheckChip *_reloadChip;
    CheckChip *_restoredChip;
    CheckChip *_badFileChip;
};

// Lessons 6 and 8: three decisions, each explained once taken.
class DecisionsExercise : public ExerciseView {
    Q_OBJECT
public:
    struct Question {
        QString question;
        QStringList options;
        int answer = 0;
        QString explanation;
    };
    static constexpr int kQuestions = 3;

    DecisionsExercise(bool finalLesson, std::function<void()> onComplete, QWidget *parent = nullptr);

    const bool finalLesson;
    const std::vector<Question> &questions() const;
    int answered = 0;
    bool wrong = false;
    std::optional<QString> message;

    void choose(int option);

private:
    void refresh();
    QProgressBar *_progress;
    QLabel *_question;
    std::vector<QPushButton *> _options;
    QLabel *_done;
};

// Lesson 7: a push is not a site; release, update and roll back.
class DeployExercise : public ExerciseView {
    Q_OBJECT
public:
    DeployExercise(std::function<void()> onComplete, QWidget *parent = nullptr);
    DeploySimulation simulation;
    void act(const std::function<void(DeploySimulation &)> &operation);

private:
    void refresh();
    QLabel *_hosted;
    QLabel *_local;
    QLabel *_repository;
};

} // namespace quillon
