// The console page: every row of the screen drawn from the console state.

#include "phone_controls_page.h"
#include "phone_controls_widgets.h"

#include "async.h"
#include "chat_titles.h"
#include "clock.h"
#include "conversation_scrollback.h"
#include "conversation_sidebar.h"
#include "device_resources_ui.h"
#include "earlier_history_button.h"
#include "emergency_page.h"
#include "file_exchange_page.h"
#include "home_icons.h"
#include "model_controls.h"
#include "network.h"
#include "owner_recovery_card.h"
#include "phone_composer_toolbar.h"
#include "phone_execution_status.h"
#include "phone_readiness.h"
#include "phone_task_stop.h"
#include "question_sets.h"
#include "quota_card.h"
#include "remote_wake_client.h"
#include "remote_wake_manual_control.h"
#include "shown_polling.h"
#include "usage_page.h"
#include "voice_input_button.h"
#include "vscode_chats.h"
#include "workspace_panels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

using phone_page::clearLayout;
using phone_page::line;
using phone_page::listOf;
using phone_page::textOf;
using phone_page::vectorOf;

} // namespace

// Order matters here. The state's callbacks are set first, then the stack and its four pages are
// built, then the signals are connected, and the first redraw comes last because
// redrawConversation uses the built widgets without testing them for null.
PhoneControls::PhoneControls(NetworkLink &link, int section, std::function<void()> openNetworkSettings,
                             std::function<void()> showConversation, QWidget *parent)
    : QWidget(parent), _link(link), _section(section), _openNetworkSettings(std::move(openNetworkSettings)),
      _showConversation(std::move(showConversation)), _state(new PhoneControlsState(link, this, false))
{
    setObjectName(QStringLiteral("phoneControls"));
    QPointer<PhoneControls> self(this);
    // A missing callback is replaced by one that emits the matching signal, so the buttons and the
    // sidebar have something to call whichever way the host page is wired.
    if (!_openNetworkSettings)
        _openNetworkSettings = [self] {
            if (self)
                Q_EMIT self->openNetworkSettingsRequested();
        };
    if (!_showConversation)
        _showConversation = [self] {
            if (self)
                Q_EMIT self->showConversationRequested();
        };
    // Shows the form for answerMessageQuestions. open() returns at once and the dialog deletes
    // itself when closed, so the answer comes back later through submit, not through this call.
    _state->showQuestions = [self](Json questions, QuestionReplyForm::Submit submit, QString done, QString label) {
        if (!self)
            return;
        auto *dialog = new QuestionReplyDialog(questions, std::move(submit), done, label, self);
        dialog->setObjectName(QStringLiteral("phoneQuestionDialog"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    };
    _state->showSavedText = [self](QString text) {
        if (!self)
            return;
        auto *dialog = new QDialog(self);
        dialog->setObjectName(QStringLiteral("phoneSavedTextDialog"));
        dialog->setWindowTitle(QStringLiteral("Сохранённое поручение"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto *column = new QVBoxLayout(dialog);
        auto *body = line(text, dialog);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(body);
        auto *close = new QPushButton(QStringLiteral("Закрыть"), dialog);
        QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
        column->addWidget(close);
        dialog->open();
    };
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // A narrow window may be narrower than the rows would like; they clip.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    _stack = new QStackedWidget(this);
    outer->addWidget(_stack);
    _unconfirmed = new QWidget(_stack);
    _unconfirmed->setObjectName(QStringLiteral("phoneUnconfirmed"));
    // The layout is not stored: giving it the widget installs it there, and redraw() reaches it
    // again through layout(). The chats and files pages work the same way.
    new QVBoxLayout(_unconfirmed);
    _stack->addWidget(_unconfirmed);
    buildConversation();
    _chats = new QWidget(_stack);
    _chats->setObjectName(QStringLiteral("phoneChatsTab"));
    new QVBoxLayout(_chats);
    _stack->addWidget(_chats);
    _files = new QWidget(_stack);
    _files->setObjectName(QStringLiteral("phoneFilesTab"));
    new QVBoxLayout(_files);
    _stack->addWidget(_files);
    connect(_state, &PhoneControlsState::changed, this, [this] { redraw(); });
    // A page nobody sees asks the relay nothing; shown again, it reads once at once.
    PhoneControlsState *state = _state;
    pollWhileShown(this, [state](bool shown) { state->setPolling(shown); });
    connect(&_link, &NetworkLink::changed, this, [this] { redraw(); });
    // The cast gives null when the program runs without a GUI application object, and then
    // foreground changes are simply not followed.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            _state->setInForeground(state == Qt::ApplicationActive);
        });
    redraw();
}

// Runs while the page's members still exist, before the base class deletes the child widgets.
// redraw() asks the state for disposed() first and then leaves the widgets alone.
PhoneControls::~PhoneControls() { _state->dispose(); }

// Values other than 1 and 2 fall back to the conversation: 7 and -1 both give section 0.
void PhoneControls::setSection(int section)
{
    _section = section == 1 || section == 2 ? section : 0;
    redraw();
}

// Before the page has a height, the screen's free height less 100 stands in: 768 gives 668, not
// compact, while 540 gives 440, compact. With no screen the value is kCompactHeight itself, which
// is not below the limit, so the page counts as roomy.
bool PhoneControls::compact() const
{
    const int available = height() > 0 ? height()
                                       : (QGuiApplication::primaryScreen()
                                              ? QGuiApplication::primaryScreen()->availableGeometry().height() - 100
                                              : kCompactHeight);
    return available < kCompactHeight;
}

// The limit itself counts as wide: 900 is wide, 899 is not.
bool PhoneControls::wide() const { return width() >= kWideWidth; }

// The product is cut to a whole number before the bounds apply: 360 gives 309, 250 gives 215 and
// is raised to 240, and 900 gives 774 and is lowered to 320.
int PhoneControls::drawerWidth(int pageWidth) { return qBound(240, int(pageWidth * 0.86), 320); }

// True when a send would first have to wake the chosen computer: it can be woken, is not online,
// and nothing else is in progress. The test of projectId before the comparison matters, since two
// missing ids would compare equal and pass as a confirmed project.
bool PhoneControls::wakeFirst() const
{
    const PhoneControlsState &s = *_state;
    return s.remoteWake() && s.remoteWake()->canWake(s.chosenHost) && !jsonTrue(s.view, "online") && s.projectId
           && textOf(s.view, "selected_id") == s.projectId && !s.sending && !s.controlPending && !s.uploading
           && !s.refreshProblem;
}

// An unconfirmed queue blocks both ways of sending. Past that, either the host is ready now or
// wakeFirst() allows a send that starts the computer, so a sleeping computer does not disable the
// button by itself.
bool PhoneControls::sendAllowed() const
{
    const PhoneControlsState &s = *_state;
    const bool confirmed = s.projectId && textOf(s.view, "selected_id") == s.projectId;
    const PhoneReadiness readiness = phoneReadiness(s.uploading, confirmed, s.controlPending, s.sending,
                                                    s.refreshProblem.has_value(), _link.trusted(), s.view);
    return s.queueConfirmed && (readiness.canSend || wakeFirst());
}

// The drawer lies outside the layouts, so its size has to be followed by hand. Growing to the wide
// form hides it, because the sidebar then moves to the fixed pane. The redraw follows since
// compact() and wide() depend on the new size.
void PhoneControls::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (_drawer && _drawer->isVisible()) {
        if (wide())
            _drawer->hide();
        else
            _drawer->setGeometry(0, 0, drawerWidth(width()), height());
    }
    redraw();
}

void PhoneControls::pushPage(QWidget *page) { Q_EMIT pageRequested(page); }

// Filling the widgets fires their own signals and can lead back here; _redrawing stops the nested
// call, and the scroll and text handlers read it to tell a redraw from the user's hand. Trust is
// tested before the section, so an untrusted device sees the unconfirmed screen in every section.
// Among the sections just the chosen one is drawn; the others catch up when selected.
void PhoneControls::redraw()
{
    if (_redrawing || _state->disposed())
        return;
    _redrawing = true;
    if (!_link.trusted()) {
        clearLayout(_unconfirmed->layout());
        auto *column = static_cast<QVBoxLayout *>(_unconfirmed->layout());
        column->addWidget(unconfirmedScreen());
        _stack->setCurrentWidget(_unconfirmed);
    } else if (_section == 1) {
        redrawChats();
        _stack->setCurrentWidget(_chats);
    } else if (_section == 2) {
        redrawFiles();
        _stack->setCurrentWidget(_files);
    } else {
        redrawConversation();
        _stack->setCurrentWidget(_conversation);
    }
    _redrawing = false;
}

QWidget *PhoneControls::unconfirmedScreen()
{
    auto *screen = new QWidget;
    auto *column = new QVBoxLayout(screen);
    const QColor ink = palette().color(QPalette::WindowText);
    auto *lock = new QLabel(screen);
    lock->setPixmap(homeIcon(QStringLiteral("lock"), ink, 40).pixmap(40, 40));
    column->addWidget(lock);
    auto *heading = line(QStringLiteral("Устройство ещё не подтверждено"), screen, "phoneUnconfirmedHeading");
    QFont big = heading->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    heading->setFont(big);
    column->addWidget(heading);
    column->addWidget(line(QStringLiteral("Вход в аккаунт ") + _link.username().value_or(QString())
                               + QStringLiteral(" выполнен. Но вход и разрешение управлять устройствами — разные этапы."),
                           screen));
    // Takes the first three devices that are trusted, not revoked and not this one; with five such
    // devices the last two are left out. An empty result switches the screen to the text about no
    // confirming device.
    std::vector<Json> others;
    for (const Json &device : _link.devices())
        if (device.value("trusted", Json()) == true && device.value("revoked", Json()) != true
            && textOf(device, "id") != _link.deviceId() && others.size() < 3)
            others.push_back(device);
    if (!others.empty()) {
        column->addWidget(line(QStringLiteral("В аккаунте уже зарегистрированы доверенные устройства. Подключение нужно "
                                              "подтвердить через ранее настроенное устройство:"),
                               screen));
        for (const Json &device : others) {
            const QString icon = device.value("kind", Json()) == "phone" ? QStringLiteral("phone") : QStringLiteral("computer");
            const QString status = device.value("online", Json()) == true ? QStringLiteral("Недавно на связи")
                                                                          : QStringLiteral("Сейчас не в сети");
            auto *rowLayout = new QHBoxLayout;
            auto *mark = new QLabel(screen);
            mark->setPixmap(homeIcon(icon, ink, 20).pixmap(20, 20));
            rowLayout->addWidget(mark);
            rowLayout->addWidget(line(textOf(device, "name").value_or(QStringLiteral("Устройство")) + QStringLiteral(" — ") + status,
                                      screen, "phoneTrustedDevice"),
                                 1);
            column->addLayout(rowLayout);
        }
    } else {
        column->addWidget(line(QStringLiteral("В этой сети не найдено доступного подтверждающего устройства. "
                                              "Автоматическое восстановление владельца пока не реализовано."),
                               screen));
    }
    column->addWidget(line(QStringLiteral("Если старые устройства недоступны, повторное сканирование QR и повторный вход "
                                          "это не исправят. Для такого случая ещё нужен безопасный сценарий "
                                          "восстановления сети."),
                           screen));
    auto *open = new QPushButton(QStringLiteral("Открыть «Моя сеть»"), screen);
    open->setObjectName(QStringLiteral("phoneOpenNetwork"));
    connect(open, &QPushButton::clicked, this, [this] {
        if (_openNetworkSettings)
            _openNetworkSettings();
    });
    column->addWidget(open);
    column->addStretch(1);
    return screen;
}

QWidget *PhoneControls::hostPicker(QWidget *parent)
{
    PhoneControlsState &s = *_state;
    auto *picker = new QComboBox(parent);
    picker->setObjectName(QStringLiteral("host-") + s.chosenHost.value_or(QStringLiteral("none")));
    picker->setProperty("hostPicker", true);
    // Stays -1 when the chosen host is missing or not listed, which leaves the box without a
    // selection instead of showing the first computer as if it were chosen.
    int current = -1;
    for (const Json &host : s.hosts()) {
        const QString id = textOf(host, "id").value_or(QString());
        picker->addItem(textOf(host, "name").value_or(id), id);
        if (id == s.chosenHost)
            current = picker->count() - 1;
    }
    picker->setCurrentIndex(current);
    picker->setEnabled(!s.sending && !s.controlPending && !s.uploading && !(s.remoteWake() && s.remoteWake()->busy));
    QPointer<PhoneControlsState> state(_state);
    // activated fires for the user's choice and not for setCurrentIndex, so a redraw that puts the
    // picker back does not change the host. The change waits for the next event loop turn because
    // it rebuilds the header, and the picker with it, while the picker would still be delivering
    // its signal.
    connect(picker, &QComboBox::activated, this, [state, picker](int index) {
        const QString id = picker->itemData(index).toString();
        if (state && id != state->chosenHost)
            QTimer::singleShot(0, state, [state, id] {
                if (state)
                    state->changeHost(id);
            });
    });
    return picker;
}

// Does nothing on a wide page, where the sidebar stands in the navigation pane. The geometry is
// set at each opening because no layout sizes the drawer, and raise() puts it above the stack.
void PhoneControls::openDrawer()
{
    if (wide() || !_drawer)
        return;
    _drawer->setGeometry(0, 0, drawerWidth(width()), height());
    _drawer->show();
    _drawer->raise();
}

// Gives an empty text until the host's view names the chosen project, so another project's
// messages are not offered for copying. The scrollback is preferred, with the view's messages as
// the fallback when it is empty. A user message "привет" becomes "Вы", a line break and "привет";
// other roles are headed "Помощник", and a blank line parts the messages.
QString PhoneControls::loadedHistoryText() const
{
    const PhoneControlsState &s = *_state;
    const bool confirmed = s.projectId && textOf(s.view, "selected_id") == s.projectId;
    std::vector<Json> messages;
    if (confirmed) {
        if (s.scrollback().disposed() == false && s.historyScope())
            messages = const_cast<ConversationScrollback &>(s.scrollback()).messages();
        if (messages.empty())
            messages = vectorOf(listOf(s.view, "messages"));
    }
    QStringList parts;
    for (const Json &message : messages)
        parts << (message.value("role", Json()) == "user" ? QStringLiteral("Вы") : QStringLiteral("Помощник")) + u'\n'
                     + textOf(message, "text").value_or(QString());
    return parts.join(QStringLiteral("\n\n"));
}

} // namespace quillon
