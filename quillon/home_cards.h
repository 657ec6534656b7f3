#pragma once

#include "json_types.h"

#include <QFrame>
#include <QIcon>
#include <QLayout>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

class QBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace quillon {

class BrennikController;
class CoachHome;
struct BrennikProject;

// One ready-made learning project.
struct LearningExample {
    QString title;   // the project's name and its exampleName
    QString summary; // one sentence on what the program does
    QString prompt;  // the task context of the project's first message
    QString icon;    // name for learningIcon
    QStringList checks;
};

// The four examples in the order the learning section shows them.
const std::vector<LearningExample> &learningExamples();

// The example a project was made from: the first whose title equals the
// project's exampleName; nullptr without a project or a match.
const LearningExample *lessonFor(const BrennikProject *project);
// The example of the selected project, or nullptr.
const LearningExample *lesson(const BrennikController &controller);

// What the composer holds after an example project was made.
QString exampleComposerText(const LearningExample &example);

// Example cards per row and the width of one at the available width.
int exampleColumns(int availableWidth);
int exampleCardWidth(int availableWidth, int columns);

// Icons of these cards, drawn in the colour: the examples' "calculator",
// "wallet", "timer", "catalog"; "handshake", "spinner", "compass", "tune";
// any other name is one of homeIcon's.
QIcon learningIcon(const QString &name, const QColor &color, int size = 24);

// One explanation chip of the strip above the panes.
struct FlowChip {
    QString title;
    QString text;
};
const std::vector<FlowChip> &flowChips();

// What the connection views read of the controller.
struct ConnectionState {
    bool connecting = false;
    bool connected = false;
    bool authenticated = false;
    bool canConfirmAccount = false;
    Json account = Json::object();
};
ConnectionState connectionStateOf(const BrennikController &controller);

enum class ConnectStep { None, Connect, ConfirmAccount, Login };

struct ConnectButtonRule {
    QString label;
    ConnectStep step = ConnectStep::None; // None: the button is disabled
};
ConnectButtonRule connectButtonRule(const ConnectionState &state);
// The card stands until the engine is connected and signed in.
bool needsConnectionCard(const ConnectionState &state);
// "Я вошёл — проверить": connected without a usable account.
bool offersAccountCheck(const ConnectionState &state);
QString connectionHeading(const ConnectionState &state);
QString connectionText(const ConnectionState &state);

// Carries out the connect button's step against the controller. The login
// step then opens the browser address the controller holds, if any.
QCoro::Task<> runConnectStep(BrennikController &controller, ConnectStep step, QString expectedIdentity);

// The example cards, as many per row as the width allows.
class ExampleGridLayout : public QLayout {
public:
    static constexpr int kGap = 16;

    explicit ExampleGridLayout(QWidget *parent = nullptr);
    ~ExampleGridLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    int arrange(const QRect &rect, bool apply) const;
    std::vector<QLayoutItem *> _items;
};

// The four example cards of the learning section.
class ExampleGrid : public QWidget {
    Q_OBJECT
public:
    explicit ExampleGrid(CoachHome &home, QWidget *parent = nullptr);
    void refresh();
    std::vector<QFrame *> cards() const { return _cards; }

private:
    void restyle();

    CoachHome &_home;
    std::vector<QFrame *> _cards;
    std::vector<QPushButton *> _choose;
    std::vector<QLabel *> _icons;
};

// Section "Учиться": the introduction, the example cards and the way to an
// own project.
class LearningView : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kColumnWidth = 1120;
    static constexpr int kPadding = 24;
    static constexpr int kStepsInRowWidth = 640;

    explicit LearningView(CoachHome &home, QWidget *parent = nullptr);
    void refresh();
    ExampleGrid *grid() const { return _grid; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void restyle();
    void placeColumn();

    CoachHome &_home;
    QWidget *_content;
    ExampleGrid *_grid;
    QFrame *_intro;
    QBoxLayout *_steps;
    QFrame *_ownIdea;
};

// Makes the example's project and, once it exists, sets the home screen
// up for its first message. Runs through the home screen's guard.
QCoro::Task<> chooseLearningExample(CoachHome &home, const LearningExample &example);

// The chat pane's content while the selected chat has no messages.
class WelcomeCard : public QFrame {
    Q_OBJECT
public:
    explicit WelcomeCard(CoachHome &home, QWidget *parent = nullptr);
    void refresh();

private:
    void restyle();

    CoachHome &_home;
    QPushButton *_chooseLesson;
    QPushButton *_ownIdea;
};

// The four explanation chips above the panes.
class FlowStrip : public QFrame {
    Q_OBJECT
public:
    explicit FlowStrip(CoachHome &home, QWidget *parent = nullptr);

private:
    void restyle();

    std::vector<QPushButton *> _chips;
};

// The engine-connection card for a wide window.
class ConnectionCard : public QFrame {
    Q_OBJECT
public:
    explicit ConnectionCard(CoachHome &home, QWidget *parent = nullptr);
    void refresh();

private:
    void restyle();

    CoachHome &_home;
    QLabel *_icon;
    QLabel *_heading;
    QLabel *_text;
    QPushButton *_connect;
    QPushButton *_help;
    QPushButton *_check;
};

// The engine-connection card for a narrow window: one row.
class CompactConnectionCard : public QFrame {
    Q_OBJECT
public:
    explicit CompactConnectionCard(CoachHome &home, QWidget *parent = nullptr);
    void refresh();

private:
    void restyle();

    CoachHome &_home;
    QPushButton *_connect;
    QToolButton *_settings;
};

} // namespace quillon
