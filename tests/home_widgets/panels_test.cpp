/*
 * Drives the workspace's three panes and the conversation's message cards through real widgets, by
 * events, clicks and direct changes of state. The pane tests change a WorkspaceLayout, directly or
 * through dividers and buttons, and read back both its numbers and the geometry of the panels
 * built on it. The card tests build a ConversationMessageCard from a ConversationMessage and look
 * for its parts by object name, so those names are part of what is checked. Most expected widths
 * follow from one sum: window width less the shown panes and a 14 px divider beside each side
 * pane.
 */
#include "test_support.h"
#include "widget_helpers.h"

#include "appearance_theme.h"
#include "clock.h"
#include "workspace_panels.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

using namespace quillon;
using homewidgets::shot;

namespace {

// Sends press, move and release straight to the divider, so each is handled before the next and no
// event loop is needed. The whole distance comes in one move, which lets a caller overshoot a
// limit by far.
void drag(PanelDivider *divider, double dx)
{
    const QPointF start(divider->width() / 2.0, divider->height() / 2.0);
    const QPointF startGlobal = divider->mapToGlobal(start);
    QMouseEvent press(QEvent::MouseButtonPress, start, startGlobal, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(divider, &press);
    // For a move Qt names no button as the cause and gives the held ones in the next argument; the
    // release below is the reverse, with the left button as the cause and none held.
    QMouseEvent move(QEvent::MouseMove, start + QPointF(dx, 0), startGlobal + QPointF(dx, 0), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(divider, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, start + QPointF(dx, 0), startGlobal + QPointF(dx, 0),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(divider, &release);
}

// Sends only the press. With repeat set, it looks like one the keyboard makes while a key is held
// down.
void key(QWidget *target, int code, bool repeat = false)
{
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(target, &press);
}

// The pane comes back without a parent, so the caller has to place it in a widget tree. Its line
// edit is named after it, as in "nav-field", so a test can find it and see whether its text
// survives.
QWidget *pane(const QString &name, const QString &text)
{
    auto *widget = new QWidget;
    widget->setObjectName(name);
    auto *column = new QVBoxLayout(widget);
    auto *field = new QLineEdit(widget);
    field->setObjectName(name + QStringLiteral("-field"));
    column->addWidget(new QLabel(text, widget));
    column->addWidget(field);
    column->addStretch(1);
    return widget;
}

struct Panels {
    // Declared before the panels, so it is destroyed after them: they work on this layout for as
    // long as they live.
    WorkspaceLayout layout;
    std::unique_ptr<WorkspacePanels> panels;
    Panels(int width, bool withSecondary = true)
    {
        panels = std::make_unique<WorkspacePanels>(layout, pane(QStringLiteral("nav"), QStringLiteral("Чаты")),
                                                   pane(QStringLiteral("talk"), QStringLiteral("Диалог")),
                                                   withSecondary ? pane(QStringLiteral("info"), QStringLiteral("Сведения"))
                                                                 : nullptr,
                                                   true);
        // Sized before it is shown, so the first arrangement is already made at the width under
        // test.
        panels->resize(width, 500);
        panels->show();
    }
    // Searches at any depth and gives null when no widget has the name.
    QWidget *child(const char *name) const { return panels->findChild<QWidget *>(QString::fromLatin1(name)); }
};

} // namespace

class WorkspacePanelsTest : public QObject {
    Q_OBJECT
private slots:
    void paneWidths_data();
    void paneWidths();
    void panesAt1100();
    void dividerDragStopsAtLimits();
    void dividerKeysAndReset();
    void focusModeAndToggles();
    void hiddenPaneKeepsItsContent();
    void secondaryPaneMadeWhenFirstShown();
    void paneButtonTooltips();
    void workToggleVisibility();
};

void WorkspacePanelsTest::paneWidths_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("secondaryOpen");
    QTest::addColumn<bool>("focus");
    QTest::addColumn<double>("navigation");
    QTest::addColumn<double>("conversation");
    QTest::addColumn<double>("secondary");
    QTest::addColumn<bool>("secondaryShown");
    // 1100 - 240 - 260 - 2 * 14 = 572.
    QTest::newRow("1100 both") << 1100 << true << false << 240.0 << 572.0 << 260.0 << true;
    // Both side panes give way, from 240 and 260 down to 200 each: 800 - 200 - 200 - 2 * 14 = 372.
    QTest::newRow("800 both") << 800 << true << false << 200.0 << 372.0 << 200.0 << true;
    // With the details hidden their divider goes too: 1100 - 240 - 14 = 846. The hidden pane still
    // reports its 260, here and in focus mode, so whether it is shown must be read from its flag
    // and not from its width.
    QTest::newRow("1100 details hidden") << 1100 << false << false << 240.0 << 846.0 << 260.0 << false;
    QTest::newRow("focus") << 1100 << true << true << 240.0 << 1100.0 << 260.0 << false;
}

void WorkspacePanelsTest::paneWidths()
{
    QFETCH(int, width);
    QFETCH(bool, secondaryOpen);
    QFETCH(bool, focus);
    QFETCH(double, navigation);
    QFETCH(double, conversation);
    QFETCH(double, secondary);
    QFETCH(bool, secondaryShown);
    WorkspaceLayout layout;
    // A new layout has the details collapsed, so one toggle opens them.
    if (secondaryOpen)
        layout.toggleSecondary();
    if (focus)
        layout.toggleFocus();
    const WorkspacePaneWidths w = workspacePaneWidths(width, layout, true, true);
    QCOMPARE(w.navigation, navigation);
    QCOMPARE(w.conversation, conversation);
    QCOMPARE(w.secondary, secondary);
    QCOMPARE(w.secondaryShown, secondaryShown);
    // The chat list is not collapsed in these rows, so only focus mode can hide it.
    QCOMPARE(w.navigationShown, !focus);
}

void WorkspacePanelsTest::panesAt1100()
{
    Panels p(1100);
    // Toggled after show(), with no wait before the checks: the panes must be arranged again by
    // the time the toggle returns.
    p.layout.toggleSecondary();
    QCOMPARE(p.child("nav")->width(), 240);
    QCOMPARE(p.panels->conversationCard()->width(), 572);
    QCOMPARE(p.child("info")->width(), 260);
    // This is 840, and with the pane's own 260 it ends exactly at the window's 1100.
    QCOMPARE(p.child("info")->x(), 240 + 14 + 572 + 14);
    QVERIFY(p.child("nav")->isVisible());
    QVERIFY(p.child("info")->isVisible());
    shot(p.panels.get(), QStringLiteral("panels-1100"));
}

void WorkspacePanelsTest::dividerDragStopsAtLimits()
{
    Panels p(1100);
    // 240 + 500 would be 740. Without the details the window would allow 1100 - 420 - 14 = 666, so
    // the fixed cap of 380 decides.
    drag(p.panels->navigationDivider(), 500);
    QCOMPARE(p.layout.navigationWidth(), 380.0);
    QCOMPARE(p.child("nav")->width(), 380);
    // 380 - 1000 falls below zero and stops at the least width, 200.
    drag(p.panels->navigationDivider(), -1000);
    QCOMPARE(p.layout.navigationWidth(), 200.0);

    // With the details open the limit is 1100 - 420 - 14 - 214 = 452, capped to 380;
    // in a window of 900 it is 252.
    p.panels->resize(900, 500);
    p.layout.toggleSecondary();
    drag(p.panels->navigationDivider(), 500);
    QCOMPARE(p.layout.navigationWidth(), 252.0);
    // Moving the secondary divider left widens the right pane.
    p.panels->resize(1400, 500);
    // At 900 px a right pane of 310 would leave the conversation 900 - 200 - 2 * 14 - 310 = 362
    // even beside the narrowest chat list, less than its 420. Hence the wider window for 260 + 50
    // = 310.
    drag(p.panels->secondaryDivider(), -50);
    QCOMPARE(p.layout.secondaryWidth(), 310.0);
}

void WorkspacePanelsTest::dividerKeysAndReset()
{
    Panels p(1100);
    PanelDivider *divider = p.panels->navigationDivider();
    // Keyboard focus is given only in the active window, so the check of hasFocus() after the
    // click needs this wait.
    p.panels->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(p.panels.get()));
    QTest::mouseClick(divider, Qt::LeftButton);
    QVERIFY(divider->hasFocus());
    // One press is a step of 24: 240 + 24 = 264.
    key(divider, Qt::Key_Right);
    QCOMPARE(p.layout.navigationWidth(), 264.0);
    // A repeated press is ignored, so holding the key does not run the divider along.
    key(divider, Qt::Key_Right, true);
    QCOMPARE(p.layout.navigationWidth(), 264.0);
    key(divider, Qt::Key_Left);
    // Two steps back: 264 - 2 * 24 = 216. Home then returns to the starting width.
    key(divider, Qt::Key_Left);
    QCOMPARE(p.layout.navigationWidth(), 216.0);
    key(divider, Qt::Key_Home);
    QCOMPARE(p.layout.navigationWidth(), 240.0);

    p.layout.toggleSecondary();
    PanelDivider *secondary = p.panels->secondaryDivider();
    QTest::mouseClick(secondary, Qt::LeftButton);
    // Left widens this pane, as dragging left does, since it lies to the right of its divider: 260
    // + 24 = 284.
    key(secondary, Qt::Key_Left);
    QCOMPARE(p.layout.secondaryWidth(), 284.0);
    // At 800 px both side panes are shown at 200, yet the reset must bring the stored width to
    // 260. The layout keeps the width wished for, not the one there is room for.
    p.panels->resize(800, 500);
    QTest::mouseDClick(secondary, Qt::LeftButton);
    QCOMPARE(p.layout.secondaryWidth(), 260.0);
    QCOMPARE(divider->toolTip(), QStringLiteral("Ширина списка чатов: перетащите; двойное нажатие — исходный размер"));
    QCOMPARE(secondary->toolTip(), QStringLiteral("Ширина сведений о проекте: перетащите; двойное нажатие — исходный размер"));
}

void WorkspacePanelsTest::focusModeAndToggles()
{
    WorkspaceLayout layout;
    layout.toggleSecondary();   // details shown
    layout.toggleNavigation();  // chat list collapsed
    layout.toggleFocus();
    QVERIFY(layout.dialogFocus());
    // Focus mode hides the chat list whatever its own state, so the toggle leaves focus mode and
    // makes sure the list is open. The details return as they were before focus.
    layout.toggleNavigation();
    QVERIFY(!layout.dialogFocus());
    QVERIFY(!layout.navigationCollapsed());
    QVERIFY(!layout.secondaryCollapsed());

    layout.toggleSecondary(); // details collapsed
    // Going into focus mode and out again leaves each pane's own collapsed state alone: the list
    // open, the details collapsed.
    layout.toggleFocus();
    layout.toggleFocus();
    QVERIFY(!layout.navigationCollapsed());
    QVERIFY(layout.secondaryCollapsed());

    // A layout has no window to measure, so only the fixed limits apply: 1000 is cut to 380, and
    // below 10 is raised to 200.
    layout.resizeNavigation(1000);
    QCOMPARE(layout.navigationWidth(), 380.0);
    layout.resizeSecondary(10);
    QCOMPARE(layout.secondaryWidth(), 200.0);
}

void WorkspacePanelsTest::hiddenPaneKeepsItsContent()
{
    Panels p(1100);
    auto *field = p.panels->findChild<QLineEdit *>(QStringLiteral("nav-field"));
    field->insert(QStringLiteral("поиск"));
    p.layout.toggleNavigation();
    // The field is hidden, not deleted; the same pointer is used again after the second toggle.
    QVERIFY(!field->isVisible());
    // The divider gives up its room along with the list, so the conversation starts at the very
    // edge.
    QCOMPARE(p.panels->conversationCard()->x(), 0);
    p.layout.toggleNavigation();
    QVERIFY(field->isVisible());
    QCOMPARE(field->text(), QStringLiteral("поиск"));
}

void WorkspacePanelsTest::secondaryPaneMadeWhenFirstShown()
{
    WorkspaceLayout layout;
    // Here the panes come later through setPanes(), and the third is given as a function that
    // makes it on demand.
    WorkspacePanels panels(layout, true);
    int made = 0;
    panels.setPanes(pane(QStringLiteral("nav"), QStringLiteral("Чаты")), pane(QStringLiteral("talk"), QStringLiteral("Диалог")),
                    [&made](QWidget *parent) {
                        ++made;
                        QWidget *info = pane(QStringLiteral("info"), QStringLiteral("Сведения"));
                        // The function is handed the parent and must return a widget inside it.
                        // Changing the parent leaves a widget hidden, so showing it falls to the
                        // panels.
                        info->setParent(parent);
                        return info;
                    });
    panels.resize(1100, 500);
    panels.show();
    // Hidden at the start: not made, but its room is kept for it.
    QCOMPARE(made, 0);
    // The same 1100 - 240 - 14 as for a pane that exists but is hidden.
    QCOMPARE(panels.conversationCard()->width(), 846);
    QVERIFY(!panels.secondaryDivider()->isVisible());

    layout.toggleSecondary();
    // Made within the toggle itself, so the pane can be looked up on the next line.
    QCOMPARE(made, 1);
    auto *field = panels.findChild<QLineEdit *>(QStringLiteral("info-field"));
    QVERIFY(field && field->isVisible());
    // The pane sits in the panels' own window and has not become a window of its own.
    QCOMPARE(field->window(), panels.window());
    QCOMPARE(panels.findChild<QWidget *>(QStringLiteral("info"))->width(), 260);
    QVERIFY(panels.secondaryDivider()->isVisible());
    // Typed text serves as a mark: a pane made anew would have an empty field.
    field->insert(QStringLiteral("заметка"));

    // Hidden and shown again: the same pane, made once.
    layout.toggleSecondary();
    QVERIFY(!field->isVisible());
    layout.toggleSecondary();
    QCOMPARE(made, 1);
    QVERIFY(field->isVisible());
    QCOMPARE(field->text(), QStringLiteral("заметка"));
}

void WorkspacePanelsTest::paneButtonTooltips()
{
    WorkspaceLayout layout;
    WorkspacePanelActions actions(layout, true, true);
    auto *list = actions.findChild<QToolButton *>(QStringLiteral("pane-chat-list"));
    auto *details = actions.findChild<QToolButton *>(QStringLiteral("pane-details"));
    auto *focus = actions.findChild<QToolButton *>(QStringLiteral("pane-focus"));
    // A tooltip names what the next click will do. The list is open and so offers to collapse,
    // while the details start collapsed and offer to expand.
    QCOMPARE(list->toolTip(), QStringLiteral("Свернуть список чатов"));
    QCOMPARE(details->toolTip(), QStringLiteral("Развернуть сведения о проекте"));
    QCOMPARE(focus->toolTip(), QStringLiteral("Развернуть диалог"));
    details->click();
    QVERIFY(!layout.secondaryCollapsed());
    QCOMPARE(details->toolTip(), QStringLiteral("Свернуть сведения о проекте"));
    focus->click();
    QCOMPARE(focus->toolTip(), QStringLiteral("Вернуть обычный вид"));
    // Focus mode hides the list without marking it collapsed, and the tooltip goes by what is
    // seen. The click below then only leaves focus mode: the list is still not collapsed at the
    // end.
    QCOMPARE(list->toolTip(), QStringLiteral("Развернуть список чатов"));
    list->click();
    QVERIFY(!layout.dialogFocus());

    // When the panes do not stand side by side, the buttons ask for a pane by signal instead of
    // toggling the layout. So the details button offers to expand although the layout has the
    // details open.
    actions.setSideBySide(false);
    QSignalSpy showList(&actions, &WorkspacePanelActions::showChatListRequested);
    QSignalSpy showDetails(&actions, &WorkspacePanelActions::showDetailsRequested);
    QCOMPARE(list->toolTip(), QStringLiteral("Список чатов"));
    QCOMPARE(details->toolTip(), QStringLiteral("Развернуть сведения о проекте"));
    list->click();
    details->click();
    QCOMPARE(showList.count(), 1);
    QCOMPARE(showDetails.count(), 1);
    QVERIFY(!layout.navigationCollapsed());

    // With the last argument false there is no details button at all.
    WorkspacePanelActions console(layout, true, false);
    QVERIFY(!console.findChild<QToolButton *>(QStringLiteral("pane-details")));
}

void WorkspacePanelsTest::workToggleVisibility()
{
    WorkspaceLayout layout;
    const QStringList key{QStringLiteral("desktop"), QStringLiteral("p1")};
    QWidget host;
    // Owned by host through its parent, hence the reference to a heap object and no delete.
    auto &toggle = *new ConversationWorkToggle(layout, key, false, &host);
    host.show();
    QVERIFY(!toggle.isVisible());
    // Only the flag changes here: the toggle appears once the conversation has work messages to
    // fold.
    toggle.setConversation(key, true);
    QVERIFY(toggle.isVisible());
    QCOMPARE(toggle.button()->text().contains(QStringLiteral("Свернуть весь ход работы")), true);
    toggle.button()->click();
    // The click is recorded in the layout under this conversation's key. The other key, asked at
    // the end, still has generation 0.
    QCOMPARE(layout.workFor(key).collapsed, true);
    QCOMPARE(layout.workFor(key).generation, 1);
    QVERIFY(toggle.button()->text().contains(QStringLiteral("Развернуть весь ход работы")));
    // Collapsed, the toggle stays even when no work message remains.
    toggle.setConversation(key, false);
    QVERIFY(toggle.isVisible());
    QCOMPARE(layout.workFor({QStringLiteral("desktop"), QStringLiteral("p2")}).generation, 0);
}

class MessageCardTest : public QObject {
    Q_OBJECT
private slots:
    void labelsByKind_data();
    void labelsByKind();
    void collapsedWorkHidesUnlessItAsks();
    void finalAnswerWithoutText();
    void ownerCardIgnoresAssistantParts();
    void foldChoiceFollowsIdentity();
    void answerButtonOnlyWithAction();
    void copyShowsNoticeForFourSeconds();
    void streamedTextIsAppended();
    void hintsLeaveTheTextAtItsWidth();
    void cardFollowsTheTheme();
    void screenshots();
};

namespace {

// Leaving out the phase gives a message with none, which is not the same as an empty phase.
ConversationMessage message(const QString &text, bool owner, std::optional<QString> phase = std::nullopt)
{
    ConversationMessage m;
    m.text = text;
    m.fromOwner = owner;
    m.phase = std::move(phase);
    return m;
}

// A card without a label gives an empty string, so a comparison fails instead of reading through
// null.
QString labelOf(const ConversationMessageCard &card)
{
    auto *label = card.findChild<QLabel *>(QStringLiteral("message-label"));
    return label ? label->text() : QString();
}

// The shape a card accepts is a list of objects with a title and options; a bare string is tried
// in answerButtonOnlyWithAction().
const Json kQuestions = Json::parse(R"([{"title":"Какой формат?","options":["PDF","DOCX"]}])");

} // namespace

void MessageCardTest::labelsByKind_data()
{
    QTest::addColumn<bool>("owner");
    // An empty string stands for no phase and is turned into an empty optional in the test.
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("label");
    QTest::newRow("owner") << true << QString() << QStringLiteral("ВЫ");
    QTest::newRow("commentary") << false << QStringLiteral("commentary") << QStringLiteral("Ход работы");
    QTest::newRow("partial") << false << QStringLiteral("partial_answer") << QStringLiteral("Промежуточный ответ");
    QTest::newRow("final") << false << QStringLiteral("final_answer") << QStringLiteral("Итоговый ответ");
    // A phase without a label of its own gets the same one as a message with no phase.
    QTest::newRow("reasoning") << false << QStringLiteral("reasoning") << QStringLiteral("Помощник");
    QTest::newRow("no phase") << false << QString() << QStringLiteral("Помощник");
}

void MessageCardTest::labelsByKind()
{
    QFETCH(bool, owner);
    QFETCH(QString, phase);
    QFETCH(QString, label);
    ConversationMessage m = message(QStringLiteral("текст"), owner,
                                    phase.isEmpty() ? std::nullopt : std::optional<QString>(phase));
    ConversationMessageCard card(m, nullptr);
    QCOMPARE(labelOf(card), label);
    QVERIFY(!card.takesNoSpace());
    // The work fold hides only work messages.
    m.workCollapsed = true;
    // A new card is built because the fold is taken from the message. The owner's, final,
    // reasoning and phaseless messages must all stay in sight.
    ConversationMessageCard folded(m, nullptr);
    QCOMPARE(folded.takesNoSpace(), phase == QLatin1String("commentary") || phase == QLatin1String("partial_answer"));
}

void MessageCardTest::collapsedWorkHidesUnlessItAsks()
{
    ConversationMessage m = message(QStringLiteral("думаю"), false, QStringLiteral("commentary"));
    m.workCollapsed = true;
    ConversationMessageCard hidden(m, nullptr);
    QVERIFY(hidden.takesNoSpace());
    // The height is 0 straight from the constructor, before any show or layout.
    QCOMPARE(hidden.height(), 0);
    // A question outranks the fold: hidden with the work, it could not be answered.
    m.questions = kQuestions;
    ConversationMessageCard asking(m, nullptr);
    QVERIFY(!asking.takesNoSpace());
    auto *questions = asking.findChild<QLabel *>(QStringLiteral("message-questions"));
    QVERIFY(questions);
    // Only the title is in this label; the options PDF and DOCX are not.
    QCOMPARE(questions->text(), QStringLiteral("Какой формат?"));
}

void MessageCardTest::finalAnswerWithoutText()
{
    // With no text there is nothing to read or copy, so both buttons and the text widget are left
    // out, but the label and the rule still mark where the answer ended.
    ConversationMessageCard card(message(QString(), false, QStringLiteral("final_answer")), nullptr);
    QVERIFY(card.findChild<QLabel *>(QStringLiteral("message-label")));
    QVERIFY(!card.findChild<QToolButton *>(QStringLiteral("message-read")));
    QVERIFY(!card.findChild<QToolButton *>(QStringLiteral("message-copy")));
    QVERIFY(!card.findChild<MessageText *>(QStringLiteral("message-text")));
    QVERIFY(card.findChild<QFrame *>(QStringLiteral("message-rule")));
}

void MessageCardTest::ownerCardIgnoresAssistantParts()
{
    ConversationMessage m = message(QStringLiteral("Сделай отчёт"), true);
    // Streaming, questions and an answer action would each add a part to an assistant's card; on
    // the owner's card all three are set and none may show.
    m.streaming = true;
    m.questions = kQuestions;
    m.answerable = true;
    ConversationMessageCard card(m, nullptr);
    QVERIFY(!card.findChild<QToolButton *>(QStringLiteral("message-copy")));
    QVERIFY(!card.findChild<QLabel *>(QStringLiteral("message-typing")));
    QVERIFY(!card.findChild<QLabel *>(QStringLiteral("message-questions")));
    QVERIFY(!card.findChild<QPushButton *>(QStringLiteral("message-answer")));

    // The counterpart: streaming on an assistant's message does bring the typing line, so its
    // absence above is due to the owner.
    ConversationMessage assistant = message(QStringLiteral("пишу"), false, QStringLiteral("final_answer"));
    assistant.streaming = true;
    ConversationMessageCard writing(assistant, nullptr);
    QCOMPARE(writing.findChild<QLabel *>(QStringLiteral("message-typing"))->text(), QStringLiteral("Печатает…"));
}

void MessageCardTest::foldChoiceFollowsIdentity()
{
    // Declared first because the cards hold a pointer to it. It is all that outlives the first
    // card, so a fold found later can have come only from here.
    ConversationViewState storage;
    ConversationMessage m = message(QStringLiteral("шаг 1"), false, QStringLiteral("commentary"));
    m.identity = QStringLiteral("desktop/p1/item-1/0");
    {
        ConversationMessageCard card(m, &storage);
        // isVisible() is false for any child of a window that is not shown, so the text checks
        // need this.
        card.show();
        auto *fold = card.findChild<QPushButton *>(QStringLiteral("message-fold"));
        QVERIFY(fold->text().contains(QStringLiteral("Свернуть")));
        QVERIFY(card.findChild<MessageText *>(QStringLiteral("message-text"))->isVisible());
        fold->click();
        QVERIFY(card.folded());
        QVERIFY(fold->text().contains(QStringLiteral("Развернуть")));
        QVERIFY(!card.findChild<MessageText *>(QStringLiteral("message-text"))->isVisible());
    }
    // Built again (scrolled back into view): still folded.
    ConversationMessageCard again(m, &storage);
    QVERIFY(again.folded());
    // A conversation-wide toggle renews the identity: unfolded again.
    m.identity = QStringLiteral("desktop/p1/item-1/2");
    ConversationMessageCard renewed(m, &storage);
    QVERIFY(!renewed.folded());
    // Without an identity there is nothing to file the choice under, so the card starts unfolded
    // even with a storage given.
    m.identity.reset();
    ConversationMessageCard anonymous(m, &storage);
    QVERIFY(!anonymous.folded());
}

void MessageCardTest::cardFollowsTheTheme()
{
    auto controller = AppearanceController::memory();
    // Applying a palette is a coroutine; waitFor runs the event loop until it is done, so the
    // colours are settled before the next line.
    QCoro::waitFor(controller->apply(QStringLiteral("plum")));
    auto *home = new QWidget;
    AppearanceApp root(controller.get(), home, studioBaseTheme(), QStringLiteral("Зельвора"));
    // The box's border and the label of a final answer are in the accent.
    auto inAccent = [](ConversationMessageCard *card, const QColor &accent) {
        auto *box = card->findChild<QFrame *>(QStringLiteral("message-box"));
        auto *label = card->findChild<QLabel *>(QStringLiteral("message-label"));
        // No layout holds the card, so the test gives it a width and the height it asks for at
        // that width before drawing it.
        card->resize(320, card->heightForWidth(320));
        const QImage drawn = card->grab().toImage();
        // The border is sampled at the middle of the top and left edges, away from the corners.
        // The label's colour is read from its palette, since letters are drawn with blended edges.
        const QRect edge = box->geometry();
        return drawn.pixelColor(edge.center().x(), edge.top()) == accent
               && drawn.pixelColor(edge.left(), edge.center().y()) == accent
               && label->palette().color(QPalette::WindowText) == accent;
    };
    const AppearancePalette *plum = appearancePaletteById(QStringLiteral("plum"));
    const AppearancePalette *night = appearancePaletteById(QStringLiteral("night"));
    // If both palettes shared an accent, a card that never changed colour would pass.
    QVERIFY(plum->accent != night->accent);

    // Made under the root: in its colours from the start.
    auto *card = new ConversationMessageCard(message(QStringLiteral("Готово"), false, QStringLiteral("final_answer")),
                                             nullptr, home);
    QVERIFY(inAccent(card, plum->accent));
    // The same card is looked at again: it has to take the new colours without being rebuilt.
    QCoro::waitFor(controller->apply(QStringLiteral("night")));
    QVERIFY(inAccent(card, night->accent));

    // Made outside any root, then moved under one.
    auto *loose = new ConversationMessageCard(message(QStringLiteral("Ещё"), false, QStringLiteral("final_answer")),
                                              nullptr);
    // Outside a root the card has no accent to follow. This also shows that the check can fail,
    // which gives the one after setParent() its meaning.
    QVERIFY(!inAccent(loose, night->accent));
    loose->setParent(home);
    QVERIFY(inAccent(loose, night->accent));
}

void MessageCardTest::answerButtonOnlyWithAction()
{
    ConversationMessage m = message(QStringLiteral("Уточните"), false, QStringLiteral("final_answer"));
    m.questions = kQuestions;
    ConversationMessageCard without(m, nullptr);
    // The questions are shown even when they can't be answered from here; only the button depends
    // on the action.
    QVERIFY(without.findChild<QLabel *>(QStringLiteral("message-questions")));
    QVERIFY(!without.findChild<QPushButton *>(QStringLiteral("message-answer")));
    m.answerable = true;
    ConversationMessageCard with(m, nullptr);
    QSignalSpy asked(&with, &ConversationMessageCard::answerRequested);
    with.findChild<QPushButton *>(QStringLiteral("message-answer"))->click();
    QCOMPARE(asked.count(), 1);
    // A string instead of a list counts as no questions, although the message is still marked
    // answerable.
    m.questions = Json("не список");
    ConversationMessageCard invalid(m, nullptr);
    QVERIFY(!invalid.findChild<QLabel *>(QStringLiteral("message-questions")));
}

void MessageCardTest::copyShowsNoticeForFourSeconds()
{
    // Declared before the card, which keeps a pointer to it. The notice is timed by this clock, so
    // the test takes no real seconds.
    TestClock clock;
    ConversationMessageCard card(message(QStringLiteral("Готово: отчёт"), false, QStringLiteral("final_answer")), nullptr,
                                 nullptr, &clock);
    card.show();
    card.findChild<QToolButton *>(QStringLiteral("message-copy"))->click();
    // The clipboard gets the message text alone, without the card's label.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Готово: отчёт"));
    auto *notice = card.findChild<QLabel *>(QStringLiteral("message-notice"));
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->text(), QStringLiteral("Ответ скопирован"));
    // One millisecond short of 4000 the notice still shows; the next step brings it to 4000 and it
    // goes.
    clock.advance(3999);
    QVERIFY(notice->isVisible());
    clock.advance(1);
    QVERIFY(!notice->isVisible());

    // The full text opens in a dialog of its own, with its own copy button and notice.
    card.findChild<QToolButton *>(QStringLiteral("message-read"))->click();
    QWidget *page = homewidgets::openDialog<QDialog>(QStringLiteral("conversation-text-page"));
    QVERIFY(page);
    QCOMPARE(page->windowTitle(), QStringLiteral("Полный текст ответа"));
    page->findChild<QPushButton *>(QStringLiteral("conversation-text-copy"))->click();
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("conversation-text-notice"))->text(),
             QStringLiteral("Текст скопирован"));
    page->close();
}

void MessageCardTest::hintsLeaveTheTextAtItsWidth()
{
    QString text;
    // 1800 characters take many lines at 700 px, so a layout at another width would give another
    // height.
    for (int i = 0; i < 300; ++i)
        text += QStringLiteral("слово ");
    ConversationMessageCard card(message(text, false, QStringLiteral("final_answer")), nullptr);
    auto *body = card.findChild<MessageText *>(QStringLiteral("message-text"));
    const int height = card.heightForWidth(700);
    // Asking for the height lays the document out at the room the text gets inside the card: 700
    // less its surroundings, hence only "more than 600".
    const qreal laid = body->document()->textWidth();
    QVERIFY2(laid > 600, qPrintable(QString::number(laid)));
    // A hint is read as the text stands: no layout at the hint's own, narrow width.
    QVERIFY(card.sizeHint().isValid());
    QVERIFY(card.findChild<QFrame *>(QStringLiteral("message-box"))->sizeHint().isValid());
    // If a hint changed the text width, the height measured before it would no longer match the
    // text as laid out.
    QCOMPARE(body->document()->textWidth(), laid);
    // Placed at the width it was measured at, the text keeps that width.
    card.resize(700, height);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    QCOMPARE(body->document()->textWidth(), laid);
    // Showing the card must not alter its answer either, or the list holding it would have to move
    // its rows.
    QCOMPARE(card.heightForWidth(700), height);
}

void MessageCardTest::streamedTextIsAppended()
{
    ConversationMessage m = message(QStringLiteral("Первая строка"), false, QStringLiteral("final_answer"));
    m.streaming = true;
    ConversationMessageCard card(m, nullptr);
    card.resize(500, card.heightForWidth(500));
    card.show();
    auto *body = card.findChild<MessageText *>(QStringLiteral("message-text"));
    const int before = card.heightForWidth(500);
    // A handle to the block itself, not a copy of its text. It equals the later first block only
    // if the document was added to rather than filled anew.
    QTextBlock first = body->document()->firstBlock();

    // Grown text: the same widget, the shown text kept and the rest appended.
    m.text += QStringLiteral("\nвторая\nтретья");
    // update() says whether the card could take the message as it is; on false the caller has to
    // build a new card.
    QVERIFY(card.update(m));
    QCOMPARE(card.findChild<MessageText *>(QStringLiteral("message-text")), body);
    QCOMPARE(body->toPlainText(), m.text);
    // Each line break starts a new block: the first line and the two added ones make 3.
    QCOMPARE(body->document()->blockCount(), 3);
    QCOMPARE(body->document()->firstBlock(), first);
    QVERIFY(card.heightForWidth(500) > before);
    QVERIFY(card.findChild<QLabel *>(QStringLiteral("message-typing")));

    // The stream ends: the typing line goes, the card stays.
    m.streaming = false;
    QVERIFY(card.update(m));
    // Retried because the typing label need not be gone the moment update() returns.
    QTRY_VERIFY(!card.findChild<QLabel *>(QStringLiteral("message-typing")));
    QCOMPARE(card.message(), m);

    // Text that does not continue the shown one is shown whole.
    m.text = QStringLiteral("Другой ответ");
    // Still true: replaced text is no reason for a new card, it just isn't appended.
    QVERIFY(card.update(m));
    QCOMPARE(body->toPlainText(), QStringLiteral("Другой ответ"));

    // Anything else about the message needs a new card.
    ConversationMessage other = m;
    other.phase = QStringLiteral("commentary");
    QVERIFY(!card.update(other));
    other = m;
    // A card without text has other parts, as finalAnswerWithoutText() shows, so losing the text
    // is refused.
    other.text.clear();
    QVERIFY(!card.update(other));
    other = m;
    // Streaming may end on a card but not begin again: m has it off by now.
    other.streaming = true;
    QVERIFY(!card.update(other));
}

// Compares nothing itself: it only draws one card of each kind, in the default look and in
// graphite, for the pictures.
void MessageCardTest::screenshots()
{
    for (const QString &palette : {QString(), QStringLiteral("graphite")}) {
        auto *column = new QWidget;
        auto *layout = new QVBoxLayout(column);
        ConversationMessage owner = message(QStringLiteral("Собери отчёт по продажам за неделю"), true);
        ConversationMessage work = message(QStringLiteral("Открываю таблицу и считаю итоги…"), false,
                                           QStringLiteral("commentary"));
        ConversationMessage partial = message(QStringLiteral("Нашёл 3 файла с данными."), false,
                                              QStringLiteral("partial_answer"));
        ConversationMessage done = message(QStringLiteral("Отчёт готов: report.pdf"), false, QStringLiteral("final_answer"));
        done.questions = kQuestions;
        done.answerable = true;
        ConversationMessage writing = message(QStringLiteral("Пишу ответ"), false);
        writing.streaming = true;
        // The braces copy the messages, so every card must have its message filled in before this
        // line.
        for (const ConversationMessage &m : {owner, work, partial, done, writing})
            layout->addWidget(new ConversationMessageCard(m, nullptr, column));
        auto root = homewidgets::rooted(column, palette);
        root->resize(640, 900);
        root->show();
        // The palette is part of the name, so the second picture does not overwrite the first.
        shot(root.get(), palette.isEmpty() ? QStringLiteral("message-cards") : QStringLiteral("message-cards-") + palette);
    }
}

// Q_OBJECT classes declared in a .cpp need their moc output included below, after the declarations
// it refers to.
ZELVORA_TEST(WorkspacePanelsTest)
ZELVORA_TEST(MessageCardTest)
#include "panels_test.moc"
