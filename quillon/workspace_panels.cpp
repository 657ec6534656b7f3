/*
 * Places up to three panes side by side with draggable dividers, and draws the message cards of
 * the conversation. WorkspaceLayout is the shared state: dividers and buttons write to it, and its
 * changed signal makes the panels, the action buttons and the work toggle read it again. A message
 * card is built once for its kind of message, recolored with the theme, and fed streamed text
 * through update, which returns false when the card cannot show the change. The card's text widget
 * splits a long last paragraph into blocks, so that appended text reshapes just the tail.
 */
#include "workspace_panels.h"

#include "appearance_theme.h"
#include "home_icons.h"
#include "home_text.h"
#include "question_sets.h"
#include "rounded_box.h"
#include "skin_style.h"
#include "widget_shown.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillon {

namespace {

// The upper bound is raised to kMinWidth first, since std::clamp is undefined when its low bound
// exceeds the high one. A limit of -34 in a narrow window gives 200.
double clampWidth(double value, double limit)
{
    return std::clamp(value, WorkspaceLayout::kMinWidth, std::max(WorkspaceLayout::kMinWidth, limit));
}

// The midpoint of each channel, alpha included, rounded down: 255 and 240 give 247.
QColor blend(const QColor &a, const QColor &b)
{
    return QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2,
                  (a.alpha() + b.alpha()) / 2);
}

QColor inkOf(const QWidget *widget)
{
    return skinColor(widget, QColor(defaultLook::darkInk));
}

// Shows a short notice in a label and hides it after the interval.
void flashNotice(QLabel *label, const QString &text, std::unique_ptr<Timer> &timer, Clock &clock, qint64 millis)
{
    label->setText(text);
    label->show();
    // Replacing the timer destroys the one of an earlier notice, so that one cannot hide the new
    // text too soon.
    timer = clock.createTimer();
    // The timer belongs to the caller and may outlive the label; a tick after the label's deletion
    // then does nothing.
    QPointer<QLabel> target(label);
    QObject::connect(timer.get(), &Timer::timeout, label, [target] {
        if (target)
            target->hide();
    });
    timer->start(millis, false);
}

// The conversation's rounded card.
class ConversationCardFrame : public QWidget {
public:
    // The content may be null. WorkspacePanels makes the card empty and adds the conversation to
    // its layout later, so the layout has to exist from the start.
    explicit ConversationCardFrame(QWidget *content, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("workspace-conversation"));
        auto *layout = new QVBoxLayout(this);
        // Keeps the content clear of the 1.5 wide border painted below it.
        layout->setContentsMargins(2, 2, 2, 2);
        if (content)
            layout->addWidget(content);
        followAppearance(this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppearancePalette *palette = appliedAppearance(this);
        QPainter painter(this);
        // Inset by half the pen width, 0.75 of 1.5, so that the whole stroke falls inside the
        // widget and is not clipped.
        drawRoundedBox(painter, QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 18,
                       QPen(palette ? palette->accent : QColor(0xFF42786E), 1.5),
                       palette ? palette->panel : QColor(0xFFEDF3F1));
    }
};

} // namespace

// Works out the pane widths without touching a widget. The navigation pane is settled first and
// the secondary pane takes its limit from what is left. With 900 available, default widths and
// both panes shown, the navigation limit is 252 and its width 240; the secondary limit is 900 -
// 254 - 434 = 212, so 260 shrinks to 212, and the conversation gets exactly 420.
WorkspacePaneWidths workspacePaneWidths(double available, const WorkspaceLayout &layout, bool sideBySide,
                                        bool hasSecondary)
{
    WorkspacePaneWidths w;
    w.navigationShown = sideBySide && !layout.dialogFocus() && !layout.navigationCollapsed();
    w.secondaryShown = sideBySide && hasSecondary && !layout.dialogFocus() && !layout.secondaryCollapsed();
    // 420: the conversation's reserved width; 14: a divider; 214: the
    // narrowest secondary pane with its divider; 434: conversation plus divider.
    w.navigationLimit = std::min(WorkspaceLayout::kMaxWidth, available - 420 - 14 - (w.secondaryShown ? 214 : 0));
    // Only the result is clamped, not the width stored in the layout, so a pane squeezed by a
    // narrow window gets its chosen width back when the window grows.
    w.navigation = clampWidth(layout.navigationWidth(), w.navigationLimit);
    const double navigationSpace = w.navigationShown ? w.navigation + PanelDivider::kWidth : 0;
    w.secondaryLimit = std::min(WorkspaceLayout::kMaxWidth, available - navigationSpace - 434);
    w.secondary = clampWidth(layout.secondaryWidth(), w.secondaryLimit);
    // May fall below 420 and even below zero, as the side panes do not shrink under their minimum:
    // 400 available with both shown gives 400 - 214 - 214 = -28. The caller has to clamp it.
    w.conversation = available - navigationSpace - (w.secondaryShown ? w.secondary + PanelDivider::kWidth : 0);
    return w;
}

// ---- PanelDivider ----

PanelDivider::PanelDivider(const QString &label, bool secondary, QWidget *parent)
    : QWidget(parent), _label(label), _secondary(secondary)
{
    setObjectName(secondary ? QStringLiteral("workspace-secondary-divider")
                            : QStringLiteral("workspace-navigation-divider"));
    setFixedWidth(kWidth);
    setCursor(Qt::SplitHCursor);
    setToolTip(label + QStringLiteral(": перетащите; двойное нажатие — исходный размер"));
    setAccessibleName(label);
    // A click gives the divider the focus and with it the arrow and Home keys; the Tab key does
    // not stop here.
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_Hover);
    followAppearance(this, [this] { update(); });
}

void PanelDivider::paintEvent(QPaintEvent *)
{
    const AppearancePalette *palette = appliedAppearance(this);
    const QColor color = _hovered ? (palette ? palette->accent : QColor(0xFF42786E))
                                  : (palette ? palette->lineColor : QColor(0xFFB0C5BF));
    const double gripWidth = _hovered ? 4 : 3;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const QRectF grip((width() - gripWidth) / 2, (height() - 44) / 2.0, gripWidth, 44);
    painter.drawRoundedRect(grip, gripWidth / 2, gripWidth / 2);
}

void PanelDivider::enterEvent(QEnterEvent *event)
{
    _hovered = true;
    update();
    QWidget::enterEvent(event);
}

void PanelDivider::leaveEvent(QEvent *event)
{
    _hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void PanelDivider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Set by hand, so the arrow keys work right after a press.
    setFocus(Qt::MouseFocusReason);
    // Global coordinates are needed because the divider moves along with the drag; a position
    // relative to the widget would shift under the pointer.
    _lastX = event->globalPosition().x();
}

void PanelDivider::mouseMoveEvent(QMouseEvent *event)
{
    // Without a left press on this divider there is no start point, and the move is not a drag.
    if (!_lastX || !(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    const double x = event->globalPosition().x();
    const double dx = x - *_lastX;
    // Each signal carries the step since the previous move, not the distance from the press: 100,
    // 104, 109 emits 4 and then 5.
    _lastX = x;
    if (dx != 0)
        Q_EMIT dragged(dx);
}

void PanelDivider::mouseReleaseEvent(QMouseEvent *event)
{
    _lastX.reset();
    QWidget::mouseReleaseEvent(event);
}

// Qt delivers the second press of a double click here instead of to mousePressEvent, so no start
// point is set and moving on with the button held does not drag.
void PanelDivider::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT resetRequested();
}

void PanelDivider::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key != Qt::Key_Left && key != Qt::Key_Right && key != Qt::Key_Home)
        return QWidget::keyPressEvent(event);
    // Accepted before the repeat check, so the repeats of a held key are not passed on to the
    // parent either.
    event->accept();
    // Only the press counts: a held key does not keep resizing.
    if (event->isAutoRepeat())
        return;
    // Keys send the same signals as the mouse. Right thus widens the navigation pane but narrows
    // the secondary one, because its receiver subtracts the step.
    if (key == Qt::Key_Left)
        Q_EMIT dragged(-kKeyStep);
    else if (key == Qt::Key_Right)
        Q_EMIT dragged(kKeyStep);
    else
        Q_EMIT resetRequested();
}

// ---- WorkspacePanels ----

WorkspacePanels::WorkspacePanels(WorkspaceLayout &layout, QWidget *navigation, QWidget *conversation,
                                 QWidget *secondary, bool sideBySide, QWidget *parent)
    : WorkspacePanels(layout, sideBySide, parent)
{
    // The delegated constructor has already made the card that the conversation goes into.
    setPanes(navigation, conversation, secondary);
}

// The card exists from here on, while panes and dividers come with setPanes. The first relayout
// therefore runs without them and has to cope with null pointers.
WorkspacePanels::WorkspacePanels(WorkspaceLayout &layout, bool sideBySide, QWidget *parent)
    : QWidget(parent), _layout(layout), _sideBySide(sideBySide)
{
    setObjectName(QStringLiteral("workspace-panels"));
    _card = new ConversationCardFrame(nullptr, this);
    connect(&_layout, &WorkspaceLayout::changed, this, &WorkspacePanels::relayout);
    relayout();
}

void WorkspacePanels::setPanes(QWidget *navigation, QWidget *conversation, QWidget *secondary)
{
    placePanes(navigation, conversation, secondary, nullptr);
}

// The secondary pane is not made here: the factory is kept until relayout first has to show the
// pane.
void WorkspacePanels::setPanes(QWidget *navigation, QWidget *conversation, PaneFactory secondary)
{
    placePanes(navigation, conversation, nullptr, std::move(secondary));
}

// Common part of both setPanes forms, which pass either a secondary pane or a factory for one. The
// dividers are made once and kept by later calls, so their connections are not doubled. A null
// conversation leaves the card's content as it is.
void WorkspacePanels::placePanes(QWidget *navigation, QWidget *conversation, QWidget *secondary,
                                 PaneFactory makeSecondary)
{
    // A pane made in place keeps its parent, so it is not styled again.
    auto adopt = [](QWidget *pane, QWidget *holder) {
        if (pane && pane->parentWidget() != holder)
            pane->setParent(holder);
    };
    _navigation = navigation;
    adopt(navigation, this);
    // Made after the navigation pane, so the tab order runs left to right.
    if (!_navigationDivider) {
        _navigationDivider = new PanelDivider(QStringLiteral("Ширина списка чатов"), false, this);
        connect(_navigationDivider, &PanelDivider::dragged, this, [this](double dx) {
            // The step starts from the width on screen, not the stored one. With 380 stored and a
            // limit of 252, a drag by -10 gives 242; starting from 380 would give 370, clamped
            // back to 252, and the divider would seem stuck.
            const double limit = std::max(WorkspaceLayout::kMinWidth, _widths.navigationLimit);
            _layout.resizeNavigation(
                clampWidth(std::min(_layout.navigationWidth(), limit) + dx, _widths.navigationLimit));
        });
        connect(_navigationDivider, &PanelDivider::resetRequested, this,
                [this] { _layout.resizeNavigation(WorkspaceLayout::kDefaultNavigationWidth); });
    }
    if (conversation) {
        adopt(conversation, _card);
        _card->layout()->addWidget(conversation);
    }
    _secondary = secondary;
    _makeSecondary = std::move(makeSecondary);
    // A factory alone is enough to make the divider. relayout uses the divider without a check as
    // soon as a secondary pane exists, so it must be there before the factory runs.
    if ((secondary || _makeSecondary) && !_secondaryDivider) {
        _secondaryDivider = new PanelDivider(QStringLiteral("Ширина сведений о проекте"), true, this);
        connect(_secondaryDivider, &PanelDivider::dragged, this, [this](double dx) {
            // Moving the divider to the left widens the right pane.
            const double limit = std::max(WorkspaceLayout::kMinWidth, _widths.secondaryLimit);
            _layout.resizeSecondary(clampWidth(std::min(_layout.secondaryWidth(), limit) - dx, _widths.secondaryLimit));
        });
        connect(_secondaryDivider, &PanelDivider::resetRequested, this,
                [this] { _layout.resizeSecondary(WorkspaceLayout::kDefaultSecondaryWidth); });
    }
    adopt(secondary, this);
    relayout();
}

void WorkspacePanels::setSideBySide(bool sideBySide)
{
    _sideBySide = sideBySide;
    relayout();
}

void WorkspacePanels::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// The single place that positions the panes, run on every layout change, resize and pane change.
// It computes the widths anew and keeps them in _widths, where the divider handlers read the
// current limits.
void WorkspacePanels::relayout()
{
    // A factory still waiting counts as a secondary pane, otherwise the pane would not be given
    // space and so would not be made.
    _widths = workspacePaneWidths(width(), _layout, _sideBySide, _secondary || _makeSecondary);
    if (_widths.secondaryShown && !_secondary && _makeSecondary) {
        // The factory is taken out of the member before the call, so a relayout set off while the
        // pane is being made cannot run it a second time.
        const PaneFactory make = std::exchange(_makeSecondary, nullptr);
        _secondary = make(this);
    }
    const int h = height();
    int x = 0;
    // Hidden panes keep their widgets (and so their state); they are only
    // not shown, which also keeps them from taking focus or clicks.
    if (_navigation) {
        setShown(_navigation, _widths.navigationShown);
        setShown(_navigationDivider, _widths.navigationShown);
        if (_widths.navigationShown) {
            // Widths are rounded to whole pixels one by one, and x carries the rounded sum, so
            // neighbors meet without a gap or an overlap.
            const int w = qRound(_widths.navigation);
            _navigation->setGeometry(x, 0, w, h);
            x += w;
            _navigationDivider->setGeometry(x, 0, PanelDivider::kWidth, h);
            x += PanelDivider::kWidth;
        }
    } else if (_navigationDivider) {
        _navigationDivider->hide();
    }
    // A window too narrow for the minimum widths gives a negative value here; the card then
    // shrinks to nothing.
    const int conversation = std::max(0, qRound(_widths.conversation));
    _card->setGeometry(x, 0, conversation, h);
    x += conversation;
    // The divider needs both a pane and room for it, so it stays hidden when the pane is missing.
    if (_secondaryDivider)
        setShown(_secondaryDivider, _secondary && _widths.secondaryShown);
    if (_secondary) {
        setShown(_secondary, _widths.secondaryShown);
        if (_widths.secondaryShown) {
            _secondaryDivider->setGeometry(x, 0, PanelDivider::kWidth, h);
            x += PanelDivider::kWidth;
            _secondary->setGeometry(x, 0, qRound(_widths.secondary), h);
        }
    }
}

// ---- WorkspacePanelActions ----

WorkspacePanelActions::WorkspacePanelActions(WorkspaceLayout &layout, bool sideBySide, bool hasSecondary,
                                             QWidget *parent)
    : QWidget(parent), _layout(layout), _sideBySide(sideBySide)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    const auto make = [&](const char *name) {
        auto *button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(name));
        button->setAutoRaise(true);
        row->addWidget(button);
        return button;
    };
    _chatList = make("pane-chat-list");
    // Without a secondary pane _details stays null, and the code below tests for that.
    if (hasSecondary)
        _details = make("pane-details");
    _focus = make("pane-focus");
    // Side by side, the button folds the pane through the shared layout. Otherwise the layout is
    // left alone and the owner is asked by signal to show the list.
    connect(_chatList, &QToolButton::clicked, this, [this] {
        if (_sideBySide)
            _layout.toggleNavigation();
        else
            Q_EMIT showChatListRequested();
    });
    if (_details) {
        connect(_details, &QToolButton::clicked, this, [this] {
            if (_sideBySide)
                _layout.toggleSecondary();
            else
                Q_EMIT showDetailsRequested();
        });
    }
    connect(_focus, &QToolButton::clicked, &_layout, &WorkspaceLayout::toggleFocus);
    connect(&_layout, &WorkspaceLayout::changed, this, &WorkspacePanelActions::refresh);
    followAppearance(this, [this] { refresh(); });
}

void WorkspacePanelActions::setSideBySide(bool sideBySide)
{
    _sideBySide = sideBySide;
    refresh();
}

void WorkspacePanelActions::refresh()
{
    const QColor ink = inkOf(this);
    const bool focus = _layout.dialogFocus();
    if (_sideBySide) {
        // Focus mode hides the pane without setting its collapsed flag, so both are needed to tell
        // what is on screen.
        const bool hidden = _layout.navigationCollapsed() || focus;
        _chatList->setToolTip(hidden ? QStringLiteral("Развернуть список чатов") : QStringLiteral("Свернуть список чатов"));
        _chatList->setIcon(homeIcon(hidden ? QStringLiteral("sidebar") : QStringLiteral("left"), ink));
    } else {
        _chatList->setToolTip(QStringLiteral("Список чатов"));
        _chatList->setIcon(homeIcon(QStringLiteral("sidebar"), ink));
    }
    if (_details) {
        // When panes are not side by side the details count as hidden, because a click then asks
        // for them to be shown.
        const bool hidden = !_sideBySide || _layout.secondaryCollapsed() || focus;
        _details->setToolTip(hidden ? QStringLiteral("Развернуть сведения о проекте")
                                    : QStringLiteral("Свернуть сведения о проекте"));
        _details->setIcon(homeIcon(hidden ? QStringLiteral("info") : QStringLiteral("right"), ink));
    }
    _focus->setToolTip(focus ? QStringLiteral("Вернуть обычный вид") : QStringLiteral("Развернуть диалог"));
    _focus->setIcon(homeIcon(focus ? QStringLiteral("fullscreen-exit") : QStringLiteral("fullscreen"), ink));
    // The buttons carry just an icon, so the tooltip also serves as their name for assistive
    // tools. It is copied last, after the texts have been chosen.
    for (QToolButton *button : {_chatList, _details, _focus}) {
        if (button)
            button->setAccessibleName(button->toolTip());
    }
}

// ---- ConversationWorkToggle ----

ConversationWorkToggle::ConversationWorkToggle(WorkspaceLayout &layout, const QStringList &key, bool hasWork,
                                               QWidget *parent)
    : QWidget(parent), _layout(layout), _key(key), _hasWork(hasWork)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    _button = new QPushButton(this);
    _button->setObjectName(QStringLiteral("work-toggle"));
    _button->setFlat(true);
    _button->setProperty("skin", QStringLiteral("text"));
    row->addWidget(_button);
    row->addStretch(1);
    // The key is read at the time of the click, so the same button serves whichever conversation
    // setConversation gave last.
    connect(_button, &QPushButton::clicked, this, [this] { _layout.toggleWork(_key); });
    connect(&_layout, &WorkspaceLayout::changed, this, &ConversationWorkToggle::refresh);
    followAppearance(this, [this] { refresh(); });
}

void ConversationWorkToggle::setConversation(const QStringList &key, bool hasWork)
{
    _key = key;
    _hasWork = hasWork;
    refresh();
}

void ConversationWorkToggle::refresh()
{
    const bool collapsed = _layout.workFor(_key).collapsed;
    // A collapsed conversation keeps the toggle even when no work is reported, since otherwise
    // there would be no button here to unfold it again.
    setVisible(_hasWork || collapsed);
    _button->setText(collapsed ? QStringLiteral("Развернуть весь ход работы") : QStringLiteral("Свернуть весь ход работы"));
    _button->setIcon(homeIcon(collapsed ? QStringLiteral("expand") : QStringLiteral("collapse"), inkOf(this)));
    // The fold state is also given as a description, for those who cannot see the icon.
    _button->setAccessibleDescription(collapsed ? QString() : QStringLiteral("expanded"));
}

// An absent phase compares unequal to both strings, so a message without one is not work.
bool isPublicWork(std::string_view role, std::optional<std::string_view> phase)
{
    return role == "assistant" && (phase == "commentary" || phase == "partial_answer");
}

bool isPublicWorkMessage(const Json &message)
{
    if (!message.is_object())
        return false;
    // Compared in place: a long chat asks this of every message.
    const auto role = message.find("role");
    const auto phase = message.find("phase");
    // The string types are checked first because get_ref throws when the value has another type.
    if (role == message.end() || !role->is_string() || phase == message.end() || !phase->is_string())
        return false;
    return isPublicWork(role->get_ref<const std::string &>(), phase->get_ref<const std::string &>());
}

// ---- openConversationText ----

QWidget *openConversationText(QWidget *context, const QString &text, const QString &title, Clock *clock)
{
    // A null context is allowed: the dialog then has no parent and opens at 800 by 600. A clock
    // passed in must outlive the page, because the copy button keeps a plain pointer to it.
    Clock *time = clock ? clock : &systemClock();
    QWidget *window = context ? context->window() : nullptr;
    auto *page = new QDialog(window);
    page->setObjectName(QStringLiteral("conversation-text-page"));
    // The page deletes itself when closed, so a caller must not use the returned pointer after
    // that.
    page->setAttribute(Qt::WA_DeleteOnClose);
    // A dialog is a window of its own and would not take over the font and palette of its parent
    // window without this.
    page->setAttribute(Qt::WA_WindowPropagation);
    page->setWindowTitle(title);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);

    auto *bar = new QWidget(page);
    bar->setProperty("skin", QStringLiteral("appBar"));
    auto *barRow = new QHBoxLayout(bar);
    auto *heading = new QLabel(title, bar);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    auto *copy = new QPushButton(QStringLiteral("Копировать весь текст"), bar);
    copy->setObjectName(QStringLiteral("conversation-text-copy"));
    copy->setIcon(homeIcon(QStringLiteral("copy"), inkOf(context)));
    barRow->addWidget(heading, 1);
    barRow->addWidget(copy);
    column->addWidget(bar);

    auto *body = new QPlainTextEdit(page);
    body->setObjectName(QStringLiteral("conversation-text-body"));
    body->setReadOnly(true);
    body->setPlainText(text);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto *bodyBox = new QVBoxLayout;
    bodyBox->setContentsMargins(16, 16, 16, 16);
    bodyBox->addWidget(body);
    column->addLayout(bodyBox, 1);
    auto *notice = new QLabel(page);
    notice->setObjectName(QStringLiteral("conversation-text-notice"));
    notice->setContentsMargins(16, 0, 16, 12);
    notice->hide();
    column->addWidget(notice);

    // Shared with the click handler, which keeps the timer alive as long as the connection exists.
    // The inner pointer is replaced with every copy.
    auto timer = std::make_shared<std::unique_ptr<Timer>>();
    QObject::connect(copy, &QPushButton::clicked, page, [text, notice, timer, time] {
        // Takes the text given at opening, whole, whatever is selected in the body.
        QGuiApplication::clipboard()->setText(text);
        flashNotice(notice, QStringLiteral("Текст скопирован"), *timer, *time, ConversationMessageCard::kNoticeMillis);
    });
    page->resize(window ? window->size() : QSize(800, 600));
    page->show();
    return page;
}

// ---- ConversationViewState ----

std::optional<bool> ConversationViewState::read(const QString &identity) const
{
    // Nothing recorded is told apart from a recorded false, so the caller picks its own default.
    const auto it = _values.find(identity);
    return it == _values.end() ? std::nullopt : std::optional<bool>(it->second);
}

void ConversationViewState::write(const QString &identity, bool value)
{
    _values[identity] = value;
}

// ---- MessageText ----

MessageText::MessageText(QWidget *parent) : QTextEdit(parent)
{
    setObjectName(QStringLiteral("message-text"));
    setReadOnly(true);
    setAcceptRichText(false);
    // Each appended piece and each split or join of held lines is an edit, and the document would
    // otherwise keep undo steps for them.
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    // Both bars stay off because the widget is made as tall as its text.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // Shown text, not an editor: no blinking caret.
    setCursorWidth(0);
    viewport()->setAutoFillBackground(false);
    // With no margin, the document's height is the height of the text alone, and the size
    // functions add only the frame to it.
    document()->setDocumentMargin(0);
    // Places the viewport now, while the document is empty: placed for the
    // first time later, it would lay the text out again at its own width.
    setViewportMargins(0, 0, 0, 0);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes the layouts ask heightForWidth instead of relying on the hint's height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The height follows the laid-out text; the card's layout asks again.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] {
        // Rounded up so the last line is not cut. A piece that fits on the last line leaves the
        // height unchanged and costs no new layout of the card.
        const int height = int(std::ceil(document()->size().height()));
        if (height != _laidHeight) {
            _laidHeight = height;
            updateGeometry();
        }
    });
}

// Applies to the text already there and is remembered, because setText clears the document and has
// to set the format again. Merging keeps the marks of held blocks; 160 means 1.6 times the natural
// line height.
void MessageText::setLineHeight(int percent)
{
    _lineHeight = percent;
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(percent, QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(format);
}

namespace {

// Marks a block whose text continues the paragraph before it.
constexpr int kContinuesParagraph = QTextFormat::UserProperty + 1;

bool continuesParagraph(const QTextBlock &block)
{
    // A block without the property reads as false, so ordinary paragraphs need no mark.
    return block.blockFormat().boolProperty(kContinuesParagraph);
}

} // namespace

// Streamed text grows at its end, so a new text that starts with the old one is handled by
// inserting the rest: "Hel" to "Hello" inserts "lo". Any other change rebuilds the document.
void MessageText::setText(const QString &text)
{
    if (text == _text)
        return;
    QTextCursor cursor(document());
    // One edit: a cursor outside one finds its place on the line after each
    // move and insert, which shapes the whole paragraph once more.
    if (!_text.isEmpty() && text.startsWith(_text)) {
        // Done before the insert, so that the new piece lands in a short last block and reshapes
        // only that one.
        holdSettledLines();
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text.mid(_text.size()));
        cursor.endEditBlock();
    } else {
        document()->clear();
        // Clearing the document has removed the held blocks too, so the count must follow.
        _heldBlocks = 0;
        cursor.beginEditBlock();
        QTextBlockFormat format;
        format.setLineHeight(_lineHeight, QTextBlockFormat::ProportionalHeight);
        cursor.setBlockFormat(format);
        cursor.insertText(text);
        cursor.endEditBlock();
    }
    // The source text is kept apart from the document, which may hold extra breaks. A prefix check
    // against the document's own text would fail after the first split.
    _text = text;
    // The layouts above keep their heights until told.
    updateGeometry();
}

// Splits the last paragraph in front of its last kLiveLines lines. The lines before the split
// become a block of their own, which later inserts no longer touch. The split falls where a line
// breaks anyway, so the text looks the same.
void MessageText::holdSettledLines()
{
    QTextDocument *doc = document();
    // Held breaks fit only the width they were made at; at another width they would show as short
    // lines, so they are joined first.
    if (_heldBlocks > 0 && doc->textWidth() != _heldWidth)
        releaseHeldLines();
    const QTextBlock live = doc->lastBlock();
    // No width means that the text has not been laid out yet and has no lines to split at. A short
    // last paragraph is cheap enough to reshape whole.
    if (doc->textWidth() <= 0 || live.length() <= kLiveChars)
        return;
    // Broken where its lines break as laid out now: a piece at the end moves
    // none of the lines before the last ones.
    doc->documentLayout()->blockBoundingRect(live);
    const QTextLayout *layout = live.layout();
    // With no more than kLiveLines lines, none of them counts as settled yet.
    if (!layout || layout->lineCount() <= kLiveLines)
        return;
    // The first live line's offset within the block: with n lines, the line at index n -
    // kLiveLines.
    const int start = layout->lineAt(layout->lineCount() - kLiveLines).textStart();
    if (start <= 0)
        return;
    // The new block takes over the line height of the old one, and the mark lets joining and
    // copying tell this break from a real one.
    QTextBlockFormat format = live.blockFormat();
    format.setProperty(kContinuesParagraph, true);
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    // The offset counts from the start of the block, the cursor from the start of the document.
    cursor.setPosition(live.position() + start);
    cursor.insertBlock(format);
    cursor.endEditBlock();
    ++_heldBlocks;
    // The width is kept to notice later that the breaks no longer fit.
    _heldWidth = doc->textWidth();
}

// Joins the held blocks back into whole paragraphs, so the document matches _text again. Needed
// before anything that moves the line breaks, such as a new width or font.
void MessageText::releaseHeldLines()
{
    if (_heldBlocks == 0)
        return;
    // The starts are collected before the first change, because joining blocks while walking them
    // would alter the list being walked.
    std::vector<int> starts;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
        if (continuesParagraph(block))
            starts.push_back(block.position());
    }
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    // From the end, so the places still ahead keep their positions.
    for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
        cursor.setPosition(*start);
        // The character before a block's start is its paragraph break, so deleting it joins the
        // block to the one before.
        cursor.deletePreviousChar();
    }
    cursor.endEditBlock();
    _heldBlocks = 0;
}

// Besides giving the height, this may leave the document laid out at the asked width, although it
// is const. resizeEvent then finds the text ready and avoids a second pass.
int MessageText::heightForWidth(int width) const
{
    QTextDocument *doc = document();
    // At least 1, because a width of zero or less would not limit the lines.
    const int textWidth = qMax(1, width - 2 * frameWidth());
    const qreal laid = doc->textWidth();
    // Layouts ask a few pixels off the laid-out width (the card's border);
    // laying a long text out again for that would cost more than it shows,
    // and the widget's own resize lays it out at its real width.
    if (laid <= 0 || std::abs(laid - textWidth) > kWidthSlack) {
        // Held lines break where they broke at the old width.
        const_cast<MessageText *>(this)->releaseHeldLines();
        doc->setTextWidth(textWidth);
    }
    return int(std::ceil(doc->size().height())) + 2 * frameWidth();
}

QSize MessageText::sizeHint() const
{
    // The laid-out height as it is: a hint never lays the text out.
    const QTextDocument *doc = document();
    // Before the first layout there is no height to report, so one line stands in for it.
    const int height = doc->textWidth() > 0 ? int(std::ceil(doc->size().height())) + 2 * frameWidth()
                                            : fontMetrics().lineSpacing();
    // 400 is a placeholder width until the widget has one of its own.
    return QSize(width() > 0 ? width() : 400, height);
}

// Replaces the editor's own minimum, so the text does not keep the card from getting narrower.
QSize MessageText::minimumSizeHint() const { return QSize(0, 0); }

void MessageText::wheelEvent(QWheelEvent *event)
{
    // The surrounding list scrolls; the text itself never does.
    event->ignore();
}

void MessageText::resizeEvent(QResizeEvent *event)
{
    // The layouts above had the text laid out at this width already: told it
    // is a new width, the editor would lay a long text out once more.
    if (event->oldSize().width() != event->size().width() && document()->textWidth() == viewport()->width()) {
        // A copy of the event that differs in height alone, so the base class still places its
        // viewport but sees no new width.
        QResizeEvent sameWidth(event->size(), QSize(event->size().width(), event->oldSize().height()));
        QTextEdit::resizeEvent(&sameWidth);
    } else {
        // Joined before the base class lays the text out, otherwise the old breaks would appear in
        // the middle of the new lines.
        if (event->oldSize().width() != event->size().width())
            releaseHeldLines();
        QTextEdit::resizeEvent(event);
    }
    // The whole text is always in sight: no inner scrolling remains.
    verticalScrollBar()->setValue(0);
}

void MessageText::changeEvent(QEvent *event)
{
    // Another font breaks the lines elsewhere.
    if (event->type() == QEvent::FontChange)
        releaseHeldLines();
    QTextEdit::changeEvent(event);
}

// Keeps the breaks made by holdSettledLines out of copied text, where they would turn one
// paragraph into several.
QMimeData *MessageText::createMimeDataFromSelection() const
{
    const QTextCursor selection = textCursor();
    const int from = selection.selectionStart();
    const int to = selection.selectionEnd();
    bool held = false;
    // Starts at the block after the one holding the selection's start: the break in front of that
    // first block lies outside the selection.
    for (QTextBlock block = document()->findBlock(from).next(); block.isValid() && block.position() <= to;
         block = block.next())
        held = held || continuesParagraph(block);
    // With no held break inside the selection, the toolkit's own result is right.
    if (!held)
        return QTextEdit::createMimeDataFromSelection();
    // The selection as the text reads, without the breaks of held lines.
    QString text;
    for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() <= to;
         block = block.next()) {
        // A newline is written only for a real paragraph break that lies within the selection; a
        // held block is joined straight to the text before it.
        if (block.position() > from && !continuesParagraph(block))
            text += QLatin1Char('\n');
        // Clips the selection to this block. For a block at 10 with length 6, five characters and
        // its break, a selection from 12 to 20 gives start 2 and end 5, so three characters are
        // taken.
        const int start = std::max(from, block.position()) - block.position();
        const int end = std::min(to, block.position() + block.length() - 1) - block.position();
        text += block.text().mid(start, end - start);
    }
    auto *data = new QMimeData;
    data->setText(text);
    return data;
}

// ---- ConversationMessageCard ----

namespace {

// The toolkit's hint without its height for the hint's own width: that would
// lay a long text out at a width it is never shown at. The parts' hints as
// they stand, and the widget's margins; the widget has a layout.
QSize hintOfParts(const QWidget *widget)
{
    const QMargins margins = widget->contentsMargins();
    return widget->layout()->sizeHint() + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

// The card's rounded box is painted here, not by a style sheet: a sheet on
// each box would style every part of every card once more.
class CardBox : public QFrame {
public:
    using QFrame::QFrame;
    QSize sizeHint() const override { return layout() ? hintOfParts(this) : QFrame::sizeHint(); }

    // The border insets what the box holds, as a border does.
    void setLook(const QColor &fill, const QColor &line, int lineWidth)
    {
        // restyle calls this each time the fold or the theme changes; an unchanged look needs no
        // repaint.
        if (fill == _fill && line == _line && lineWidth == _lineWidth)
            return;
        _fill = fill;
        _line = line;
        // Margins are touched only for a new line width, because changing them makes the layout
        // run again.
        if (lineWidth != _lineWidth) {
            _lineWidth = lineWidth;
            setContentsMargins(lineWidth, lineWidth, lineWidth, lineWidth);
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The stroke runs along the middle of its pen, so both the box and the radius shrink by
        // half of it. A width of 2 gives an inset of 1 and a radius of 13, and the outer edge
        // keeps its radius of 14.
        const qreal half = _lineWidth / 2.0;
        drawRoundedBox(painter, QRectF(rect()).adjusted(half, half, -half, -half), kRadius - half,
                       _lineWidth > 0 ? QPen(_line, _lineWidth) : QPen(Qt::NoPen), _fill);
    }

private:
    static constexpr qreal kRadius = 14;
    QColor _fill = Qt::transparent;
    QColor _line = Qt::transparent;
    int _lineWidth = 0;
};

void setTextColor(QWidget *widget, const QColor &color)
{
    // Labels draw with WindowText and the text widget with Text, so both roles are set. An
    // unchanged color returns early and spares the widget a palette change.
    QPalette palette = widget->palette();
    if (palette.color(QPalette::WindowText) == color && palette.color(QPalette::Text) == color)
        return;
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

} // namespace

QSize ConversationMessageCard::sizeHint() const { return layout() ? hintOfParts(this) : QWidget::sizeHint(); }

// Fixes the card's kind, questions and fold before building, because build reads all three. The
// view state may be null, and then a fold lasts only as long as the card; when given, it must
// outlive the card.
ConversationMessageCard::ConversationMessageCard(const ConversationMessage &message, ConversationViewState *viewState,
                                                 QWidget *parent, Clock *clock)
    : QWidget(parent), _message(message), _viewState(viewState), _clock(clock ? clock : &systemClock())
{
    setObjectName(QStringLiteral("message-card"));
    if (message.fromOwner) {
        _kind = QStringLiteral("user");
    } else {
        const std::optional<std::string> phase =
            message.phase ? visibleAssistantPhase(Json(message.phase->toStdString())) : std::nullopt;
        // An answer with no phase, or one that visibleAssistantPhase gives nothing for, is shown
        // as a plain "assistant" card.
        _kind = phase ? QString::fromStdString(*phase) : QStringLiteral("assistant");
        _validQuestions = asyncQuestionMetadata(message.questions);
    }
    // Anything but an array, including the untouched value of an owner's message, becomes an empty
    // array, so later code can call empty and loop without checks.
    if (!_validQuestions.is_array())
        _validQuestions = Json::array();
    const bool work = _kind == QLatin1String("commentary") || _kind == QLatin1String("partial_answer");
    // In a collapsed conversation a work message takes no space, unless it carries valid
    // questions, which must stay in sight.
    _empty = message.workCollapsed && work && _validQuestions.empty();
    if (_empty) {
        setFixedHeight(0);
        hide();
        // Nothing is built for such a card, so _box stays null and update refuses every changed
        // message.
        return;
    }
    if (_viewState && _message.identity)
        _folded = _viewState->read(*_message.identity).value_or(false);
    build();
    followAppearance(this, [this] { restyle(); });
}

void ConversationMessageCard::toggleProgress()
{
    _folded = !_folded;
    // Stored under the message's identity, so a card made later for the same message starts with
    // the same fold.
    if (_viewState && _message.identity)
        _viewState->write(*_message.identity, _folded);
    refreshFold();
}

const QString ConversationMessageCard::kCutOffText =
    QStringLiteral("Ответ оборвался: Codex не успел его дописать. Здесь то, что успело прийти.");

void ConversationMessageCard::refreshFold()
{
    // The texts and the body come first, then restyle, which picks the button's icon by the same
    // flag.
    showFold();
    restyle();
}

void ConversationMessageCard::showFold()
{
    if (_foldButton) {
        _foldButton->setText(_folded ? QStringLiteral("Развернуть") : QStringLiteral("Свернуть"));
        _foldButton->setAccessibleDescription(_folded ? QString() : QStringLiteral("expanded"));
    }
    // Only commentary can be folded; a remembered fold has no effect on the body of another kind.
    if (_body)
        _body->setVisible(!(_kind == QLatin1String("commentary") && _folded));
}

// Runs once, from the constructor, and creates the parts that this message needs. Colors and icons
// are left to restyle, which finds the parts again by object name, so the names must match in both
// places.
void ConversationMessageCard::build()
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 3, 0, 18);
    _box = new CardBox(this);
    _box->setObjectName(QStringLiteral("message-box"));
    if (_kind == QLatin1String("user")) {
        // The stretches of 14 and 86 put the owner's message on the right at 86 percent of the
        // width.
        outer->addStretch(14);
        outer->addWidget(_box, 86);
    } else {
        outer->addWidget(_box);
    }
    _boxLayout = new QVBoxLayout(_box);
    _boxLayout->setContentsMargins(16, 16, 16, 16);
    _boxLayout->setSpacing(0);

    const bool finalAnswer = _kind == QLatin1String("final_answer");
    const bool commentary = _kind == QLatin1String("commentary");
    struct Look {
        const char *label;
        const char *icon;
    };
    const Look look = _kind == QLatin1String("user")             ? Look{"ВЫ", "person"}
                      : commentary                               ? Look{"Ход работы", "dots"}
                      : _kind == QLatin1String("partial_answer") ? Look{"Промежуточный ответ", "bubble"}
                      : finalAnswer                              ? Look{"Итоговый ответ", "flag"}
                                                                 : Look{"Помощник", "bubble"};
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    auto *icon = new QLabel(_box);
    icon->setObjectName(QStringLiteral("message-icon"));
    // The icon's name is kept on the label, so restyle can draw it again in another color.
    icon->setProperty("iconName", QString::fromLatin1(look.icon));
    icon->setFixedSize(finalAnswer ? 21 : 18, finalAnswer ? 21 : 18);
    // Only text: measured and drawn without a layout pass of its own.
    auto *label = new HomeText(QString::fromUtf8(look.label), _box);
    label->setObjectName(QStringLiteral("message-label"));
    QFont labelFont = label->font();
    labelFont.setBold(true);
    labelFont.setPixelSize(finalAnswer ? 15 : 13);
    label->setFont(labelFont);
    header->addWidget(icon);
    header->addWidget(label);
    header->addStretch(1);
    const bool fromOwner = _message.fromOwner;
    // These buttons depend on there being text. update therefore refuses a change from empty to
    // filled text, which would need them added.
    if (!fromOwner && !_message.text.isEmpty()) {
        auto *read = new QToolButton(_box);
        read->setObjectName(QStringLiteral("message-read"));
        read->setToolTip(QStringLiteral("Читать и выделять полный ответ"));
        read->setAutoRaise(true);
        auto *copy = new QToolButton(_box);
        copy->setObjectName(QStringLiteral("message-copy"));
        copy->setToolTip(QStringLiteral("Копировать полный ответ"));
        copy->setAutoRaise(true);
        // Both buttons read _message when clicked, so they use the text streamed so far and not
        // the one from the time of building.
        connect(read, &QToolButton::clicked, this,
                [this] { openConversationText(this, _message.text, QStringLiteral("Полный текст ответа"), _clock); });
        connect(copy, &QToolButton::clicked, this, &ConversationMessageCard::copyText);
        header->addWidget(read);
        header->addWidget(copy);
    }
    _boxLayout->addLayout(header);

    // The label is kept in a member so that update can remove it when the stream ends.
    if (!fromOwner && _message.streaming) {
        _typing = new QLabel(QStringLiteral("Печатает…"), _box);
        _typing->setObjectName(QStringLiteral("message-typing"));
        QFont small = _typing->font();
        small.setPixelSize(12);
        _typing->setFont(small);
        _boxLayout->addWidget(_typing);
    }
    if (!fromOwner && _message.cutOff) {
        auto *mark = new QLabel(kCutOffText, _box);
        mark->setObjectName(QStringLiteral("message-cut-off"));
        mark->setWordWrap(true);
        QFont small = mark->font();
        small.setPixelSize(12);
        small.setItalic(true);
        mark->setFont(small);
        _boxLayout->addWidget(mark);
    }
    if (commentary) {
        _foldButton = new QPushButton(_box);
        _foldButton->setObjectName(QStringLiteral("message-fold"));
        _foldButton->setFlat(true);
        _foldButton->setProperty("skin", QStringLiteral("text"));
        connect(_foldButton, &QPushButton::clicked, this, &ConversationMessageCard::toggleProgress);
        auto *foldRow = new QHBoxLayout;
        foldRow->addWidget(_foldButton);
        foldRow->addStretch(1);
        _boxLayout->addLayout(foldRow);
    }
    _boxLayout->addSpacing(10);
    if (finalAnswer) {
        auto *rule = new QFrame(_box);
        rule->setObjectName(QStringLiteral("message-rule"));
        rule->setFixedHeight(1);
        // The rule is just a filled strip one pixel high; restyle sets its color through the
        // Window role.
        rule->setAutoFillBackground(true);
        _boxLayout->addWidget(rule);
        _boxLayout->addSpacing(10);
    }
    if (!fromOwner && !_validQuestions.empty()) {
        QStringList titles;
        for (const Json &question : _validQuestions) {
            const auto title = question.find("title");
            // A question without a string title adds no line.
            if (title != question.end() && title->is_string())
                titles << QString::fromStdString(title->get<std::string>());
        }
        auto *list = new QLabel(titles.join(QLatin1Char('\n')), _box);
        list->setObjectName(QStringLiteral("message-questions"));
        // Keeps a title that looks like markup from being rendered as such.
        list->setTextFormat(Qt::PlainText);
        list->setWordWrap(true);
        _boxLayout->addWidget(list);
        if (_message.answerable) {
            auto *answer = new QPushButton(QStringLiteral("Ответить на вопросы"), _box);
            answer->setObjectName(QStringLiteral("message-answer"));
            connect(answer, &QPushButton::clicked, this, &ConversationMessageCard::answerRequested);
            auto *answerRow = new QHBoxLayout;
            answerRow->addWidget(answer);
            answerRow->addStretch(1);
            _boxLayout->addSpacing(6);
            _boxLayout->addLayout(answerRow);
        }
        _boxLayout->addSpacing(8);
    }
    if (!_message.text.isEmpty()) {
        _body = new MessageText(_box);
        QFont font = _body->font();
        font.setPixelSize(commentary ? 14 : 16);
        // Font and line height are set before the text, so the first layout already uses them.
        _body->setFont(font);
        _body->setLineHeight(160);
        // Plain text: no markup, no links.
        _body->setText(_message.text);
        _boxLayout->addWidget(_body);
    }
    // Styled once the card follows the theme, right after this.
    showFold();
}

// Changes the card in place where that is possible. On false the card is left as it was and still
// shows the old message, so the caller has to replace it to show the new one.
bool ConversationMessageCard::update(const ConversationMessage &message)
{
    if (message == _message)
        return true;
    // A copy of the new message gets the old text and, if the stream has just ended, the old
    // streaming flag. Whatever still differs from the stored message is a change that this card
    // cannot take. A stream that starts is such a change too, because the typing label is made
    // only in build.
    ConversationMessage rest = message;
    rest.text = _message.text;
    const bool streamingEnded = _message.streaming && !message.streaming;
    if (streamingEnded)
        rest.streaming = true;
    // Anything but a grown text or an ended stream changes what the card shows.
    if (_empty || !(rest == _message) || (_message.text.isEmpty() != message.text.isEmpty()))
        return false;
    if (_body)
        _body->setText(message.text);
    if (streamingEnded && _typing) {
        // Hidden at once, because deleteLater leaves the label in place until control returns to
        // the event loop. The member is then cleared, so nothing reaches the label later.
        _typing->hide();
        _boxLayout->removeWidget(_typing);
        _typing->deleteLater();
        _typing = nullptr;
    }
    _message = message;
    // Heights are cached on every level up to the card: asked again at once.
    _box->updateGeometry();
    // The box is told first and the card after it, following the way up to the surrounding list.
    updateGeometry();
    return true;
}

// Sets every color and icon that depends on the theme, the kind or the fold. It runs for theme
// changes and after each fold, so it only sets values and adds no parts.
void ConversationMessageCard::restyle()
{
    if (!_box)
        return;
    // No applied palette means the fixed colors of the second branch are used.
    const AppearancePalette *p = appliedAppearance(this);
    const bool user = _kind == QLatin1String("user");
    const bool commentary = _kind == QLatin1String("commentary");
    const bool partial = _kind == QLatin1String("partial_answer");
    const bool finalAnswer = _kind == QLatin1String("final_answer");
    QColor background, text, label, border;
    if (p) {
        background = user ? p->accentSoft : commentary ? p->panel : partial ? blend(p->panel, p->surface) : p->surface;
        text = commentary ? p->mutedTextColor : p->textColor;
        label = finalAnswer ? p->accent : p->textColor;
        border = finalAnswer ? p->accent : p->lineColor;
    } else {
        background = QColor(user ? 0xFF173B52 : commentary ? 0xFFEDF0F3 : partial ? 0xFFEFF5FA : 0xFFFFFFFF);
        text = QColor(user ? 0xFFFFFFFF : commentary ? 0xFF414F5B : 0xFF183D3B);
        label = QColor(user ? 0xFFD6E8F4 : finalAnswer ? 0xFF23684C : partial ? 0xFF325F88 : 0xFF53636E);
        border = QColor(user          ? 0xFF173B52
                        : finalAnswer ? 0xFF418569
                        : commentary  ? 0xFFCED5DC
                        : partial     ? 0xFFBDCFE0
                                      : 0xFFCADBD5);
    }
    QColor rule = label;
    // The rule takes the label's color at a quarter of its strength.
    rule.setAlphaF(0.25);
    static_cast<CardBox *>(_box)->setLook(background, border, finalAnswer ? 2 : 1);
    // The search also finds the labels for typing, cut-off, questions and the notice, if they
    // exist; just the heading gets the label color.
    for (QLabel *part : _box->findChildren<QLabel *>())
        setTextColor(part, part->objectName() == QLatin1String("message-label") ? label : text);
    if (_body)
        setTextColor(_body, text);
    if (auto *line = _box->findChild<QFrame *>(QStringLiteral("message-rule"), Qt::FindDirectChildrenOnly)) {
        QPalette palette = line->palette();
        palette.setColor(QPalette::Window, rule);
        line->setPalette(palette);
    }
    if (_foldButton) {
        setForeground(_foldButton, label);
    }
    if (auto *icon = _box->findChild<QLabel *>(QStringLiteral("message-icon"))) {
        const int size = icon->width();
        // Drawn at the label's fixed size, 21 for a final answer and 18 otherwise.
        icon->setPixmap(homeIcon(icon->property("iconName").toString(), label, size).pixmap(size, size));
    }
    for (const char *name : {"message-read", "message-copy"}) {
        // Owner messages and messages without text have no such buttons, so a missing one is
        // skipped.
        if (auto *button = _box->findChild<QToolButton *>(QString::fromLatin1(name)))
            button->setIcon(homeIcon(QLatin1String(name) == QLatin1String("message-read") ? QStringLiteral("read")
                                                                                        : QStringLiteral("copy"),
                                     label));
    }
    if (_foldButton)
        _foldButton->setIcon(homeIcon(_folded ? QStringLiteral("expand") : QStringLiteral("collapse"), label));
    if (auto *answer = _box->findChild<QPushButton *>(QStringLiteral("message-answer")))
        answer->setIcon(homeIcon(QStringLiteral("question"), skinOnAccent(this, QColor(defaultLook::white))));
}

void ConversationMessageCard::copyText()
{
    // Takes the message as stored, free of the breaks that the text widget adds for held lines.
    QGuiApplication::clipboard()->setText(_message.text);
    // Made on the first copy: most cards are never copied.
    if (!_notice) {
        _notice = new QLabel(_box);
        _notice->setObjectName(QStringLiteral("message-notice"));
        _boxLayout->addWidget(_notice);
    }
    // A second copy while the notice is still shown starts its time anew, because the timer is
    // replaced.
    flashNotice(_notice, QStringLiteral("Ответ скопирован"), _noticeTimer, *_clock, kNoticeMillis);
}

} // namespace quillon
