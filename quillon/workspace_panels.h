#pragma once

#include "clock.h"
#include "json_types.h"
#include "workspace_layout.h"

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quillon {

// The laid-out widths for an available width.
struct WorkspacePaneWidths {
    bool navigationShown = false;
    bool secondaryShown = false;
    double navigationLimit = 0;
    double secondaryLimit = 0;
    double navigation = 0; // width of the pane, whether shown or not
    double secondary = 0;
    double conversation = 0;
};
WorkspacePaneWidths workspacePaneWidths(double available, const WorkspaceLayout &layout, bool sideBySide,
                                        bool hasSecondary);

// The draggable strip between two panes.
class PanelDivider : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 14;
    static constexpr int kKeyStep = 24;

    PanelDivider(const QString &label, bool secondary, QWidget *parent = nullptr);
    bool isSecondary() const { return _secondary; }
    QString label() const { return _label; }
    bool isHovered() const { return _hovered; }

Q_SIGNALS:
    void dragged(double dx);
    void resetRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString _label;
    bool _secondary;
    bool _hovered = false;
    std::optional<double> _lastX;
};

// Navigation pane, conversation card and optional secondary pane in one row.
// Hidden panes stay built, so their content survives hiding.
class WorkspacePanels : public QWidget {
    Q_OBJECT
public:
    WorkspacePanels(WorkspaceLayout &layout, QWidget *navigation, QWidget *conversation, QWidget *secondary,
                    bool sideBySide, QWidget *parent = nullptr);
    // Without panes yet: they are made in place (this widget, or the
    // conversation card for the conversation) and then handed to setPanes.
    WorkspacePanels(WorkspaceLayout &layout, bool sideBySide, QWidget *parent = nullptr);
    void setPanes(QWidget *navigation, QWidget *conversation, QWidget *secondary);
    // The same with a secondary pane that is made (in this widget) when it is
    // first shown: a pane that starts hidden costs nothing until then.
    using PaneFactory = std::function<QWidget *(QWidget *parent)>;
    void setPanes(QWidget *navigation, QWidget *conversation, PaneFactory secondary);

    void setSideBySide(bool sideBySide);
    bool sideBySide() const { return _sideBySide; }
    const WorkspacePaneWidths &widths() const { return _widths; }
    QWidget *conversationCard() const { return _card; }
    PanelDivider *navigationDivider() const { return _navigationDivider; }
    PanelDivider *secondaryDivider() const { return _secondaryDivider; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placePanes(QWidget *navigation, QWidget *conversation, QWidget *secondary, PaneFactory makeSecondary);
    void relayout();

    WorkspaceLayout &_layout;
    QPointer<QWidget> _navigation;
    QPointer<QWidget> _secondary;
    PaneFactory _makeSecondary;
    QWidget *_card;
    PanelDivider *_navigationDivider = nullptr;
    PanelDivider *_secondaryDivider = nullptr;
    bool _sideBySide;
    WorkspacePaneWidths _widths;
};

// The pane buttons of a conversation header.
class WorkspacePanelActions : public QWidget {
    Q_OBJECT
public:
    WorkspacePanelActions(WorkspaceLayout &layout, bool sideBySide, bool hasSecondary, QWidget *parent = nullptr);
    void setSideBySide(bool sideBySide);

Q_SIGNALS:
    // The narrow form's actions, carried out by the owning screen.
    void showChatListRequested();
    void showDetailsRequested();

private:
    void refresh();

    WorkspaceLayout &_layout;
    bool _sideBySide;
    QToolButton *_chatList;
    QToolButton *_details = nullptr;
    QToolButton *_focus;
};

// The conversation-wide fold button of the work messages.
class ConversationWorkToggle : public QWidget {
    Q_OBJECT
public:
    ConversationWorkToggle(WorkspaceLayout &layout, const QStringList &key, bool hasWork, QWidget *parent = nullptr);
    void setConversation(const QStringList &key, bool hasWork);
    QPushButton *button() const { return _button; }

private:
    void refresh();

    WorkspaceLayout &_layout;
    QStringList _key;
    bool _hasWork;
    QPushButton *_button;
};

// Work in progress and partial answers of the assistant.
bool isPublicWorkMessage(const Json &message);
// The same rule over a message's role and phase (when a string).
bool isPublicWork(std::string_view role, std::optional<std::string_view> phase);

// A full page showing one text, with a copy button.
QWidget *openConversationText(QWidget *context, const QString &text,
                              const QString &title = QStringLiteral("Полный текст ответа"), Clock *clock = nullptr);

// The screen's store of per-card fold choices, keyed by card identity.
class ConversationViewState {
public:
    std::optional<bool> read(const QString &identity) const;
    void write(const QString &identity, bool value);

private:
    std::map<QString, bool> _values;
};

struct ConversationMessage {
    QString text;
    bool fromOwner = false;
    std::optional<QString> phase;
    bool streaming = false;
    // Its stream ended before the engine finished it.
    bool cutOff = false;
    bool workCollapsed = false;
    Json questions; // the raw "questions" field; null when absent
    bool answerable = false; // the screen gives an answer action
    std::optional<QString> identity;

    bool operator==(const ConversationMessage &other) const = default;
};

// The selectable plain text of a message. Text that only grows is appended,
// so a long answer is not laid out again for every piece that streams in.
// The toolkit lays a paragraph out whole on every change: the settled lines
// of a long streamed paragraph are held in blocks of their own, broken where
// its lines break at the shown width, so a piece lays out the last lines only.
class MessageText : public QTextEdit {
    Q_OBJECT
public:
    static constexpr int kWidthSlack = 8;
    // A streamed paragraph longer than this holds all but its last lines.
    static constexpr int kLiveChars = 2048;
    static constexpr int kLiveLines = 2;

    explicit MessageText(QWidget *parent = nullptr);

    QString text() const { return _text; }
    // Appends what follows the shown text, or shows the new text whole.
    void setText(const QString &text);
    // Line height of every paragraph, in percent of the font's.
    void setLineHeight(int percent);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Blocks that continue the paragraph before them (held lines).
    int heldBlocks() const { return _heldBlocks; }

protected:
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;

private:
    void holdSettledLines();
    void releaseHeldLines();

    QString _text;
    int _lineHeight = 100;
    int _laidHeight = -1;
    int _heldBlocks = 0;
    qreal _heldWidth = -1; // the text width the held lines were broken at
};

// One message of a conversation.
class ConversationMessageCard : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kNoticeMillis = 4000;
    static const QString kCutOffText;

    ConversationMessageCard(const ConversationMessage &message, ConversationViewState *viewState,
                            QWidget *parent = nullptr, Clock *clock = nullptr);

    // "user", "commentary", "partial_answer", "final_answer" or "assistant".
    QString kind() const { return _kind; }
    bool takesNoSpace() const { return _empty; }
    bool folded() const { return _folded; }
    void toggleProgress();
    const ConversationMessage &message() const { return _message; }
    // Takes a newer state of the same message in place when only its text
    // grew or its streaming ended; false when the card must be built anew.
    bool update(const ConversationMessage &message);
    QSize sizeHint() const override;

Q_SIGNALS:
    void answerRequested();

private:
    void build();
    void refreshFold();
    void showFold();
    void restyle();
    void copyText();

    ConversationMessage _message;
    ConversationViewState *_viewState;
    Clock *_clock;
    QString _kind;
    Json _validQuestions;
    bool _empty = false;
    bool _folded = false;
    QFrame *_box = nullptr;
    QVBoxLayout *_boxLayout = nullptr;
    QLabel *_notice = nullptr;
    QPushButton *_foldButton = nullptr;
    QLabel *_typing = nullptr;
    MessageText *_body = nullptr;
    std::unique_ptr<Timer> _noticeTimer;
};

} // namespace quillon
