#pragma once

// The practice course's page: its own app root, the shell with the
// dashboard, the navigation and the dialogs, and the page of one lesson.

#include "course.h"

#include <QFrame>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class AppearanceApp;
class AppearanceController;
class FeedbackLine;
class Panel;
class ProgressController;

// The fixed name of a lesson by its position 0 .. 7.
struct LessonTitle {
    QString title;
    QString subtitle;
    QString icon; // a Material icon name
};
const std::vector<LessonTitle> &lessonTitles();

class LessonPage;

// The lesson entries of the navigation, the same in the side column and in the drawer.
class CourseNavigation : public QFrame {
    Q_OBJECT
public:
    CourseNavigation(bool inDrawer, QWidget *parent = nullptr);
    bool inDrawer() const { return _inDrawer; }
    // Highlights the entry of `selected` (−1: "Мой маршрут") and marks the completed lessons.
    // `trainersPassed` counts the lessons whose trainer is passed.
    void refresh(int selected, const std::vector<bool> &completed, int trainersPassed = 0);
    QLabel *footer() const { return _footer; }

Q_SIGNALS:
    void chosen(int position);
    void libraryRequested();

private:
    void restyle();
    std::vector<QPushButton *> entryButtons() const;
    void paintEntry(QPushButton *button);

    bool _inDrawer;
    std::vector<QPushButton *> _entries; // dashboard, then the eight lessons
    QPushButton *_library;
    QLabel *_footer;
    QLabel *_counts;
    QProgressBar *_bar;
    QLabel *_tile;
};

// The frame of the course: top bar, save banner, navigation and the body.
class BrennikShell : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumnFrom = 980;
    static constexpr int kColumnWidth = 248;
    static constexpr int kSaveStateAbove = 600;
    static constexpr int kContentWidth = 1120;
    static constexpr int kTwoCardsAbove = 650;
    static constexpr int kHeroSideAbove = 700;
    static constexpr int kHeroLargeFrom = 500;
    static constexpr int kCopiedMillis = 4000;
    static constexpr int kReleaseMillis = 250;
    static constexpr int kMaxImportLength = 100'000;

    BrennikShell(const Course &course, ProgressController &controller, QWidget *parent = nullptr);
    ~BrennikShell() override;

    const Course &course() const { return _course; }
    ProgressController &controller() const { return _controller; }
    int selected() const { return _selected; }
    int generation() const { return _generation; }
    void select(int position);
    // The number of lessons that count as completed.
    int completed() const;
    bool lessonCompleted(int position) const;

    QDialog *library();
    QDialog *exportProgress();
    QDialog *importProgress();
    void about();

    // The parts tests look into.
    QWidget *dashboard() const { return _dashboard; }
    CourseNavigation *navigation(bool inDrawer) const { return inDrawer ? _drawerNavigation : _columnNavigation; }
    QWidget *sideColumn() const { return _side; }
    QWidget *drawer() const { return _drawer; }
    LessonPage *lessonPage() const { return _lesson; }
    void openDrawer();
    void closeDrawer();

Q_SIGNALS:
    // The learner leaves the course for the home screen.
    void closeRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildTopBar(QVBoxLayout *page);
    QWidget *buildDashboard();
    void applyWidth();
    void placeCards();
    void refresh();
    void showBody();
    void restyle();

    Course _course;
    ProgressController &_controller;
    int _selected = -1;
    int _generation = 0;
    // The key of the lesson page shown: its position and the generation.
    QString _pageKey;

    QFrame *_topBar = nullptr;
    QToolButton *_menuButton = nullptr;
    QLabel *_heading = nullptr;
    QLabel *_saveState = nullptr;
    QToolButton *_appMenu = nullptr;
    QFrame *_banner = nullptr;
    QLabel *_bannerText = nullptr;
    QWidget *_side = nullptr;
    CourseNavigation *_columnNavigation = nullptr;
    QWidget *_scrim = nullptr;
    QFrame *_drawer = nullptr;
    CourseNavigation *_drawerNavigation = nullptr;
    QStackedWidget *_body = nullptr;
    QScrollArea *_dashboard = nullptr;
    QWidget *_dashboardContent = nullptr;
    Panel *_hero = nullptr;
    QLabel *_heroHeading = nullptr;
    QPushButton *_heroButton = nullptr;
    QWidget *_heroSide = nullptr;
    QGridLayout *_cards = nullptr;
    std::vector<QFrame *> _lessonCards;
    std::vector<QLabel *> _cardStates;
    int _cardColumns = 0;
    LessonPage *_lesson = nullptr;
};

// The course's app root: the course theme around the shell.
class BrennikApp : public QWidget {
    Q_OBJECT
public:
    static const QString kTitle;

    // The appearance controller is that of the nearest scope above the
    // place the page opens at (none: the default look).
    BrennikApp(const Course &course, ProgressController &controller, AppearanceController *appearance,
               QWidget *parent = nullptr);

    BrennikShell *shell() const { return _shell; }
    AppearanceApp *root() const { return _root; }

Q_SIGNALS:
    void closeRequested();

private:
    AppearanceApp *_root;
    BrennikShell *_shell;
};

// One lesson: trainer, practice with the engine and the explanation.
class LessonPage : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kCopiedMillis = 4000;

    LessonPage(const Lesson &lesson, int index, ProgressController &controller, std::function<void()> onNext,
               QWidget *parent = nullptr);
    ~LessonPage() override;

    const Lesson &lesson() const { return _lesson; }
    int index() const { return _index; }
    int tab() const { return _tab; }
    void setTab(int tab);
    int attempt() const { return _attempt; }
    // The exercise in force (a fresh one after each repeat).
    QWidget *exercise() const { return _exercise; }
    QPlainTextEdit *notes() const { return _notes; }
    // The assignment text shown and copied: the prompt, or the goal without one.
    QString assignment() const;
    void copyAssignment();
    void repeat();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildTrainer(QVBoxLayout *column);
    void buildPractice(QVBoxLayout *column);
    void buildWhy(QVBoxLayout *column);
    void makeExercise();
    void refresh();
    void noteEdited();

    Lesson _lesson;
    int _index;
    ProgressController &_controller;
    std::function<void()> _onNext;
    int _tab = 0;
    int _attempt = 0;

    QWidget *_content = nullptr;
    QButtonGroup *_tabs = nullptr;
    QWidget *_trainer = nullptr;
    QWidget *_practice = nullptr;
    QWidget *_why = nullptr;
    QVBoxLayout *_exerciseSlot = nullptr;
    QWidget *_exercise = nullptr;
    QLabel *_trainerLine = nullptr;
    QComboBox *_os = nullptr;
    QLabel *_copied = nullptr;
    QTimer *_copiedTimer = nullptr;
    std::vector<QCheckBox *> _checks;
    QPlainTextEdit *_notes = nullptr;
    QCheckBox *_challenge = nullptr;
    FeedbackLine *_feedback = nullptr;
};

} // namespace quillon
