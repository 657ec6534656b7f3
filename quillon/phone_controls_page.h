#pragma once

#include "phone_controls.h"
#include "question_reply_form.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class ConversationSidebar;
class PhoneComposerPanel;
class PhoneTaskStop;
class VoiceInputButton;
class RecoveryStatusEntry;

// The console's working page: the unconfirmed-device screen, or by section
// the conversation (0), the host's editor chats (1) or its files (2). Drawn
// afresh from the state whenever it changes; the composer, the stop button
// and the chat list keep their own state across redraws.
class PhoneControls : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int section READ section WRITE setSection)
public:
    static constexpr int kCompactHeight = 450;
    static constexpr int kWideWidth = 900;

    PhoneControls(NetworkLink &link, int section, std::function<void()> openNetworkSettings,
                  std::function<void()> showConversation, QWidget *parent = nullptr);
    ~PhoneControls() override;

    PhoneControlsState &state() const { return *_state; }
    int section() const { return _section; }
    void setSection(int section);
    bool compact() const;
    bool wide() const;
    // The drawer's width for a page width: 0.86 of it within 240..320.
    static int drawerWidth(int pageWidth);
    bool wakeFirst() const;
    bool sendAllowed() const;
    void openDrawer();
    QWidget *drawer() const { return _drawer; }
    // The sheets; each returns its dialog, already open.
    QWidget *details();
    QWidget *requestSheet();
    QString loadedHistoryText() const;

Q_SIGNALS:
    void pageRequested(QWidget *page);
    // For a host page that gave no callbacks of its own.
    void openNetworkSettingsRequested();
    void showConversationRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void redraw();
    void buildConversation();
    void buildStatusStrip(QWidget *main, QVBoxLayout *column);
    void buildMessageArea(QWidget *main, QVBoxLayout *column);
    void buildNoticeLines(QWidget *main, QVBoxLayout *column);
    void buildComposer(QWidget *main, QVBoxLayout *column);
    void buildSidebar();
    void redrawConversation();
    void redrawHeader();
    QString headerKey() const;
    void redrawMessages();
    // «К последним сообщениям» only while there are newer messages than
    // those in view.
    void showLatestWhenNeeded();
    void redrawComposer();
    void redrawChats();
    void redrawFiles();
    QWidget *unconfirmedScreen();
    QWidget *hostPicker(QWidget *parent);
    void pushPage(QWidget *page);
    // The devices page, whose pairing card takes the main device's link.
    void openPairing();

    NetworkLink &_link;
    int _section;
    std::function<void()> _openNetworkSettings;
    std::function<void()> _showConversation;
    PhoneControlsState *_state;
    bool _redrawing = false;

    QStackedWidget *_stack = nullptr;
    QWidget *_unconfirmed = nullptr;
    QWidget *_conversation = nullptr;
    QWidget *_chats = nullptr;
    QWidget *_files = nullptr;
    QString _chatsKey;
    QString _filesKey;

    // Conversation parts.
    QWidget *_header = nullptr;
    QVBoxLayout *_headerLayout = nullptr;
    QWidget *_powerSlot = nullptr;
    QString _powerKey;
    QProgressBar *_progress = nullptr;
    QLabel *_wakeLine = nullptr;
    QLabel *_fragment = nullptr;
    QScrollArea *_messageArea = nullptr;
    QLabel *_empty = nullptr;
    QPushButton *_newer = nullptr;
    QPushButton *_latest = nullptr;
    bool _fragmentShown = false;
    // The list shows its newest message and keeps it in view as it grows.
    bool _followNewest = true;
    QString _messagesKey;
    QString _headerKey;
    // The message list as shown: its widget, cards and their messages.
    QPointer<QWidget> _messageList;
    std::vector<QPointer<QWidget>> _messageCards;
    std::vector<Json> _shownMessages;
    QLabel *_selectionLine = nullptr;
    QPushButton *_errorLine = nullptr;
    // Under a refusal for want of pairing: where the pairing link goes in.
    QLabel *_pairingWhere = nullptr;
    QPushButton *_pairingOpen = nullptr;
    PhoneComposerPanel *_composerPanel = nullptr;
    QPushButton *_requests = nullptr;
    QPlainTextEdit *_composer = nullptr;
    QProgressBar *_uploadBar = nullptr;
    QLabel *_uploadLine = nullptr;
    QWidget *_chips = nullptr;
    QToolButton *_attach = nullptr;
    QToolButton *_access = nullptr;
    QToolButton *_followUp = nullptr;
    QToolButton *_send = nullptr;
    PhoneTaskStop *_stop = nullptr;
    VoiceInputButton *_voice = nullptr;
    QString _voiceKey;
    QWidget *_voiceSlot = nullptr;
    QWidget *_navigation = nullptr;
    ConversationSidebar *_sidebar = nullptr;
    QWidget *_drawer = nullptr;
    RecoveryStatusEntry *_recovery = nullptr;
    QLabel *_notice = nullptr;
};

} // namespace quillon
