/*
 * Turns the state of a notes controller into widgets, and clicks, a timer and application state
 * changes into coroutines on that controller. The coroutines pass through run, which swallows what
 * they throw; the controller's changed signal leads to redraw, which sets texts, visibility and
 * enabled states again from the controller, then lets redrawNotes match the cards to the notes.
 * Widgets are built once, before the first redraw. A coroutine may resume after the page has gone,
 * so after a wait it checks a guarded pointer and _disposed before touching a widget. The free
 * functions at the top work on notes and text alone, without widgets.
 */
#include "portable_memory_page.h"
#include "skin_style.h"

#include "memory_page_parts.h"

#include "async.h"
#include "home_icons.h"
#include "memory_json.h"
#include "memory_access_page.h"
#include "owner_memory_entry.h"
#include "page_dialogs.h"
#include "shared_memory.h"
#include "shared_memory_page.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QAction>
#include <QEvent>
#include <QRegularExpression>

#include <set>

namespace quillon {

// ---- rules ---------------------------------------------------------------------------

QString noteTitle(const QString &text)
{
    // Needs white space after the marker, so "## Plan" gives "Plan", while "#tag" and a line
    // opening with seven "#" keep their signs.
    static const QRegularExpression heading(QStringLiteral("\\A#{1,6}\\s+"));
    for (const QString &raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        // Only the fence line itself is passed over, not the code below it: "```cpp" followed by
        // "int a;" gives the title "int a;".
        if (line.isEmpty() || line.startsWith(QStringLiteral("```")))
            continue;
        QString title = line;
        const QRegularExpressionMatch marker = heading.match(title);
        if (marker.hasMatch())
            title = title.mid(marker.capturedLength());
        title = title.trimmed();
        if (!title.isEmpty())
            return title;
    }
    return QStringLiteral("Без заголовка");
}

// The order of the checks is the priority. With 0 notes and an error the load failure wins even
// when the phase is "synced"; with 3 notes and the same error the line says synced. Pending
// changes come before read-only, and the count shows only when nothing above it applies.
QString memoryStatusLine(std::size_t notes, bool error, const QString &phase, bool pendingChanges, bool memoryReady,
                         bool readOnly)
{
    if (notes == 0 && error)
        return QStringLiteral("Заметки не загружены");
    if (phase == QLatin1String("synced"))
        return QStringLiteral("Синхронизировано");
    if (pendingChanges)
        return QStringLiteral("Изменения ожидают синхронизации");
    if (memoryReady && readOnly)
        return QStringLiteral("Только чтение");
    if (memoryReady)
        return QStringLiteral("Заметки · ") + QString::number(notes);
    return QStringLiteral("Восстановление памяти не завершено");
}

// The note is dereferenced without a check, so it must not be null. A payload text that is a
// number, say 42, comes back as "42" rather than being dropped.
QString noteText(const MemoryNote &note)
{
    const Json text = jsonMember(jsonMember(*note, "payload"), "text");
    if (text.is_null())
        return QString();
    if (text.is_string())
        return QString::fromStdString(text.get<std::string>());
    return QString::fromStdString(text.dump());
}

// The result is the key under which redrawNotes keeps a note's card. An id that is not a JSON
// string gives an empty string.
QString noteEventId(const MemoryNote &note)
{
    const Json id = jsonMember(jsonMember(*note, "header"), "event_id");
    return id.is_string() ? QString::fromStdString(id.get<std::string>()) : QString();
}

// Newest first comes from walking the list backwards, so it relies on the controller keeping the
// notes oldest first. For "Milk", "Tea", "milk tea" and the query "MILK" the result is "milk tea",
// "Milk". The query is not trimmed: a single space finds only notes that contain a space.
std::vector<MemoryNote> visibleNotes(const std::vector<MemoryNote> &notes, const QString &query)
{
    std::vector<MemoryNote> shown;
    const QString wanted = query.toLower();
    for (auto it = notes.rbegin(); it != notes.rend(); ++it)
        if (wanted.isEmpty() || noteText(*it).toLower().contains(wanted))
            shown.push_back(*it);
    return shown;
}

// ---- one note's card ---------------------------------------------------------------------

class MemoryNoteCard : public QFrame {
public:
    // Builds an empty, closed card; present must run before it has anything to show. The header is
    // a checkable button whose checked state alone says whether the card is open, so no separate
    // flag has to be kept in step.
    MemoryNoteCard(const QString &id, QWidget *parent) : QFrame(parent)
    {
        setObjectName(QStringLiteral("memory-note-") + id);
        setProperty("skin", QStringLiteral("card"));
        setFrameShape(QFrame::StyledPanel);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(10, 6, 10, 8);
        header = new QPushButton(this);
        header->setObjectName(QStringLiteral("memoryNoteHeader"));
        header->setCheckable(true);
        header->setFlat(true);
        header->setProperty("skin", QStringLiteral("text"));
        auto *row = new QHBoxLayout(header);
        row->setContentsMargins(4, 4, 4, 4);
        icon = new QLabel(header);
        // The labels lie on top of the header button. Without this they would be the target of the
        // mouse press instead of the button under them.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(icon, 0, Qt::AlignTop);
        title = new ElidedLabel(2, header);
        title->setObjectName(QStringLiteral("memoryNoteTitle"));
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(title, 1);
        column->addWidget(header);
        body = new QWidget(this);
        auto *inner = new QVBoxLayout(body);
        inner->setContentsMargins(4, 0, 4, 0);
        text = new QLabel(body);
        text->setObjectName(QStringLiteral("memory-body-") + id);
        text->setWordWrap(true);
        // Notes are shown literally; with the label's automatic format, text that looks like HTML
        // would be rendered as markup.
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        inner->addWidget(text);
        remove = new QPushButton(QStringLiteral("Удалить заметку"), body);
        remove->setObjectName(QStringLiteral("memoryNoteDelete"));
        remove->setProperty("skin", QStringLiteral("text"));
        inner->addWidget(remove, 0, Qt::AlignRight);
        column->addWidget(body);
        // Hidden to match the unchecked header, since toggled is sent only on a change and would
        // not set the first state.
        body->setVisible(false);
        connect(header, &QPushButton::toggled, body, &QWidget::setVisible);
    }

    // Can be called again and again on the same card. It leaves the header's checked state alone,
    // so an open card stays open while its text, buttons and icons are renewed. Icons are made
    // here for the palette of the moment.
    void present(const MemoryNote &shown, bool canDelete, bool idle)
    {
        note = shown;
        const QString full = noteText(shown);
        title->setFullText(noteTitle(full));
        text->setText(full);
        remove->setVisible(canDelete);
        remove->setEnabled(idle);
        const QColor color = palette().color(QPalette::WindowText);
        icon->setPixmap(homeIcon(QStringLiteral("file-edit"), color).pixmap(20, 20));
        remove->setIcon(materialIcon(QStringLiteral("delete"), color));
    }

    // The note last given to present. The delete handler reads it at the time of the click, so it
    // acts on what the card shows now, not on what it showed when it was made.
    MemoryNote note;
    QPushButton *header = nullptr;
    QLabel *icon = nullptr;
    ElidedLabel *title = nullptr;
    QWidget *body = nullptr;
    QLabel *text = nullptr;
    QPushButton *remove = nullptr;
};

// ---- the page ---------------------------------------------------------------------------

namespace {

QToolButton *iconButton(const QString &tip, const char *name, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setIconSize(QSize(22, 22));
    return b;
}

// Without a skin the property stays unset rather than being set to an empty string.
QPushButton *button(const QString &text, const char *name, QWidget *parent, const char *skin = nullptr)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    if (skin)
        b->setProperty("skin", QString::fromLatin1(skin));
    return b;
}

} // namespace

// The order matters: build creates the widgets that redraw writes to, and the changed signal is
// connected before the load starts, so that changes reported during the load reach the page. The
// redraw in between shows the controller's starting state.
PortableMemoryPage::PortableMemoryPage(std::unique_ptr<PortableMemoryController> controller, QWidget *parent)
    : QWidget(parent), _controller(std::move(controller))
{
    setObjectName(QStringLiteral("portableMemoryPage"));
    build();
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &PortableMemoryPage::applicationStateChanged);
    _poll = new QTimer(this);
    _poll->setInterval(kPollMs);
    connect(_poll, &QTimer::timeout, this, &PortableMemoryPage::refresh);
    startPoll();
    connect(_controller.get(), &PortableMemoryController::changed, this, &PortableMemoryPage::redraw);
    redraw();
    PortableMemoryController *c = _controller.get();
    start([c]() -> QCoro::Task<> { co_await c->load(); });
}

PortableMemoryPage::~PortableMemoryPage()
{
    // Set first, so that a coroutine resuming from here on sees shown() as false even while its
    // guarded pointer to the page is not yet cleared.
    _disposed = true;
    _poll->stop();
    if (qGuiApp)
        disconnect(qGuiApp, nullptr, this, nullptr);
    // Cut before dispose, so that a changed signal sent from there cannot start a redraw on a page
    // being torn down.
    disconnect(_controller.get(), nullptr, this, nullptr);
    _controller->dispose();
    // An operation still running holds the controller by a guarded pointer.
    _controller.release()->deleteLater();
}

bool PortableMemoryPage::polling() const { return _poll->isActive(); }

// The action is taken by value on purpose: a coroutine lambda reaches its captures through the
// closure object, so that object must outlive each suspension. As a parameter it is kept in this
// coroutine's frame until the awaited task is done. A reference to a temporary would dangle after
// the first wait.
QCoro::Task<> PortableMemoryPage::run(std::function<QCoro::Task<>()> action)
{
    try {
        QCoro::Task<> running = action();
        co_await std::move(running);
    } catch (...) {
    }
}

// For callers that do not wait for the result. QCoro tasks begin running at once, so the short
// lambdas passed here use their raw controller pointer before this call returns.
void PortableMemoryPage::start(std::function<QCoro::Task<>()> action) { runDetached(run(std::move(action))); }

// Restarts the full interval: called 2 seconds into a period, it puts the next tick 3 seconds from
// now, not 1.
void PortableMemoryPage::startPoll()
{
    _poll->stop();
    _poll->start();
}

// A tick that comes at a bad moment is dropped, not queued; the timer keeps running and the next
// tick checks the conditions afresh.
void PortableMemoryPage::refresh()
{
    // Another page on top (the access page or the shared chats) waits its turn.
    if (!shown() || _controller->busy() || _access || !isVisible())
        return;
    PortableMemoryController *c = _controller.get();
    start([c]() -> QCoro::Task<> { co_await c->refreshLocalIfChanged(); });
}

void PortableMemoryPage::applicationStateChanged(Qt::ApplicationState state)
{
    // Every state but active stops the polling, an inactive window included, not only a suspended
    // application.
    if (state != Qt::ApplicationActive) {
        _poll->stop();
        return;
    }
    // Coming back does not wait for the first tick: the local state is read right away, unless an
    // operation is running, in which case a later tick does it.
    startPoll();
    if (!_controller->busy()) {
        PortableMemoryController *c = _controller.get();
        start([c]() -> QCoro::Task<> { co_await c->refreshLocalIfChanged(); });
    }
}

// Stores the text as it was at the click and then syncs. The copy taken before the first wait is
// what gets saved, whatever is typed meanwhile.
QCoro::Task<> PortableMemoryPage::save()
{
    QPointer<PortableMemoryPage> self(this);
    QPointer<PortableMemoryController> c(_controller.get());
    const QString text = _editor->toPlainText();
    std::function<QCoro::Task<>()> action = [self, c, text]() -> QCoro::Task<> {
        // The controller is held by a guarded pointer and tested again after each wait that is
        // followed by another call on it, since the page may have gone in between and had it
        // deleted.
        if (!c)
            co_return;
        co_await c->saveNote(text);
        // Clears the field only if it still holds the saved text, so words typed during the save
        // are kept. If saveNote throws, neither this nor the sync is reached and the text stays
        // for another try. Clearing comes before the sync, so a failed exchange does not leave a
        // note already stored in the field.
        if (self && self->shown() && self->_editor->toPlainText() == text)
            self->_editor->clear();
        if (c)
            co_await c->sync();
    };
    QCoro::Task<> running = run(std::move(action));
    co_await std::move(running);
}

// Asks first, then deletes and syncs. The note is taken by value, so it stays in the coroutine's
// frame while the dialog is open, even if a redraw replaces the card it came from.
QCoro::Task<> PortableMemoryPage::remove(MemoryNote note)
{
    QPointer<PortableMemoryPage> self(this);
    QPointer<QDialog> dialog = confirmDialog(this, QStringLiteral("memoryDeleteDialog"), QStringLiteral("Удалить заметку?"),
                                             QStringLiteral("Она исчезнет из памяти и поиска на обновлённых устройствах "
                                                            "после синхронизации. Уже отправленные сообщения сохранятся."),
                                             QStringLiteral("Удалить"), QStringLiteral("Отмена"));
    // Starts as a refusal, so only an explicit acceptance leads to a deletion.
    int answer = QDialog::Rejected;
    // Connected ahead of the wait on the same signal: Qt calls directly connected slots in the
    // order of connection, so the answer is stored before the code below reads it.
    connect(dialog, &QDialog::finished, this, [&answer](int result) { answer = result; });
    SignalWait closed(dialog.data(), &QDialog::finished);
    const bool finished = co_await closed;
    // The page may have been destroyed while the dialog was open; self is tested before shown(),
    // which would otherwise be called on a dead object.
    if (!finished || answer != QDialog::Accepted || !self || !self->shown())
        co_return;
    QPointer<PortableMemoryController> c(_controller.get());
    std::function<QCoro::Task<>()> action = [c, note]() -> QCoro::Task<> {
        if (!c)
            co_return;
        co_await c->deleteNote(note);
        if (c)
            co_await c->sync();
    };
    QCoro::Task<> running = run(std::move(action));
    co_await std::move(running);
}

// Runs for as long as the access page exists: it hands the page out through pageRequested and
// resumes when that page is destroyed. A second call meanwhile returns at once, so two access
// pages are not opened by two clicks.
QCoro::Task<> PortableMemoryPage::openAccess()
{
    if (_access)
        co_return;
    QPointer<PortableMemoryPage> self(this);
    auto *page = new MemoryAccessPage(*_controller);
    // A guarded pointer that clears itself when the page is destroyed. Until then it holds back
    // refresh, and nothing has to reset it by hand.
    _access = page;
    redraw();
    Q_EMIT pageRequested(page);
    SignalWait closed(page, &QObject::destroyed);
    co_await closed;
    if (!self || !self->shown())
        co_return;
    // The access page worked on the same controller, so the view is drawn again and the local
    // state read without waiting for a tick.
    redraw();
    PortableMemoryController *c = _controller.get();
    std::function<QCoro::Task<>()> action = [c]() -> QCoro::Task<> { co_await c->refreshLocalIfChanged(); };
    QCoro::Task<> running = run(std::move(action));
    co_await std::move(running);
}

// The shared chats get a controller of their own, built from this one's scope, broker and network,
// and their page takes ownership of it. The page is created without a parent, so whoever handles
// pageRequested has to take it over.
void PortableMemoryPage::openShared()
{
    const PortableMemoryController &c = *_controller;
    auto shared = std::make_unique<SharedMemoryController>(c.currentScope(), c.broker(), c.network(), c.scope());
    Q_EMIT pageRequested(new SharedMemoryPage(std::move(shared)));
}

// Creates the widgets and their connections once. What is visible or enabled is left to redraw,
// which must follow before the page makes sense to a user.
void PortableMemoryPage::build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const PageBar top = memoryPageBar(this, QStringLiteral("Защищённая память"), "memoryTitle");
    QWidget *bar = top.bar;
    bar->setObjectName(QStringLiteral("memoryAppBar"));
    QHBoxLayout *barRow = top.row;
    _accessButton = iconButton(QStringLiteral("Доступ к памяти"), "memoryAccessButton", bar);
    _reload = iconButton(QStringLiteral("Обновить локальную память"), "memoryReload", bar);
    barRow->addWidget(_accessButton);
    barRow->addWidget(_reload);
    outer->addWidget(bar);
    connect(_accessButton, &QToolButton::clicked, this, [this] { runDetached(openAccess()); });
    connect(_reload, &QToolButton::clicked, this, [this] {
        PortableMemoryController *c = _controller.get();
        start([c]() -> QCoro::Task<> { co_await c->load(); });
    });

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("memoryScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("memoryColumn"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 24);
    column->setSpacing(10);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    _sharedTile = new QPushButton(content);
    _sharedTile->setObjectName(QStringLiteral("sharedMemoryTile"));
    _sharedTile->setProperty("skin", QStringLiteral("tile"));
    {
        auto *row = new QHBoxLayout(_sharedTile);
        row->setContentsMargins(12, 8, 12, 8);
        auto *icon = new QLabel(_sharedTile);
        icon->setObjectName(QStringLiteral("sharedMemoryIcon"));
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(icon);
        auto *texts = new QVBoxLayout;
        auto *top = plainLine(QStringLiteral("Общая память чатов"), _sharedTile);
        auto *below = plainLine(QStringLiteral("Выбрать чаты для общей памяти"), _sharedTile);
        below->setProperty("skin", QStringLiteral("muted"));
        for (QLabel *l : {top, below}) {
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(l);
        }
        row->addLayout(texts, 1);
        // A push button takes its size hint from its own text and icon, both unset here, not from
        // the layout inside it, so room for the two lines has to be given by hand.
        _sharedTile->setMinimumHeight(56);
    }
    column->addWidget(_sharedTile);
    connect(_sharedTile, &QPushButton::clicked, this, &PortableMemoryPage::openShared);

    column->addWidget(plainLine(QStringLiteral("Защищённая память вашей сети. Новое устройство получает её от доверенного "
                                          "источника."),
                           content, "memoryIntro"));
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("memoryProgress"));
    // An equal minimum and maximum of 0 makes Qt show a moving busy bar instead of a percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);
    _error = plainLine(QString(), content, "memoryError");
    setSkin(_error, QStringLiteral("error"));
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_error);

    _ready = new QWidget(content);
    _ready->setObjectName(QStringLiteral("memoryReadyBlock"));
    auto *readyColumn = new QVBoxLayout(_ready);
    readyColumn->setContentsMargins(0, 0, 0, 0);
    auto *statusRow = new QHBoxLayout;
    _lock = new QLabel(_ready);
    statusRow->addWidget(_lock);
    _status = plainLine(QString(), _ready, "memoryStatus");
    statusRow->addWidget(_status, 1);
    _sync = iconButton(QStringLiteral("Синхронизировать"), "memorySync", _ready);
    statusRow->addWidget(_sync);
    readyColumn->addLayout(statusRow);
    connect(_sync, &QToolButton::clicked, this, [this] {
        PortableMemoryController *c = _controller.get();
        start([c]() -> QCoro::Task<> { co_await c->sync(); });
    });
    _editor = new QPlainTextEdit(_ready);
    _editor->setObjectName(QStringLiteral("memory-note-editor"));
    _editor->setPlaceholderText(QStringLiteral("Что сохранить в памяти?"));
    _editor->setAccessibleName(QStringLiteral("Что сохранить в памяти?"));
    // Tab leaves the field for the next widget instead of typing a tab character, so the keyboard
    // can get past the editor.
    _editor->setTabChangesFocus(true);
    {
        // Keeps the field between one and three lines high. With a line spacing of 18 and a frame
        // width of 1 the extra is 2 * 1 + 12 = 14, which gives 32 to 68 pixels; longer text
        // scrolls.
        const int lineHeight = _editor->fontMetrics().lineSpacing();
        const int frame = 2 * _editor->frameWidth() + 12;
        _editor->setMinimumHeight(lineHeight + frame);
        _editor->setMaximumHeight(3 * lineHeight + frame);
    }
    readyColumn->addWidget(_editor);
    connect(_editor, &QPlainTextEdit::textChanged, this, &PortableMemoryPage::limitEditor);
    _add = button(QStringLiteral("Добавить заметку"), "memoryAddNote", _ready);
    readyColumn->addWidget(_add, 0, Qt::AlignRight);
    connect(_add, &QPushButton::clicked, this, [this] { runDetached(save()); });
    column->addWidget(_ready);

    _create = button(QStringLiteral("Создать память сети"), "memoryInitialize", content);
    column->addWidget(_create, 0, Qt::AlignLeft);
    connect(_create, &QPushButton::clicked, this, [this] {
        PortableMemoryController *c = _controller.get();
        start([c]() -> QCoro::Task<> { co_await c->initialize(); });
    });
    _receive = button(QStringLiteral("Получить память сети"), "memoryReceive", content);
    column->addWidget(_receive, 0, Qt::AlignLeft);
    // Receiving has no operation of its own here: it opens the same access page as the button in
    // the bar.
    connect(_receive, &QPushButton::clicked, this, [this] { runDetached(openAccess()); });

    _search = new QLineEdit(content);
    _search->setObjectName(QStringLiteral("memorySearch"));
    _search->setPlaceholderText(QStringLiteral("Найти заметку"));
    _search->setAccessibleName(QStringLiteral("Найти заметку"));
    column->addWidget(_search);
    // The search only filters what is already loaded; it asks the controller for nothing new.
    // _query is set before redraw, because visible() reads it there.
    connect(_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        _query = text;
        redraw();
    });
    _empty = plainLine(QString(), content, "memoryEmpty");
    column->addWidget(_empty);
    // Must be added to the column before any card is made: redrawNotes takes the cards' parent
    // widget from this layout, and it has one only once it is part of the content's layout.
    _cards = new QVBoxLayout;
    _cards->setSpacing(8);
    column->addLayout(_cards);
    column->addStretch(1);
    // Comes last, as it writes to widgets made throughout this method.
    paintIcons();
}

void PortableMemoryPage::changeEvent(QEvent *event)
{
    // Icons follow the palette in force.
    if (event->type() == QEvent::PaletteChange)
        paintIcons();
    QWidget::changeEvent(event);
}

// The icons are made for one colour, so a new palette needs new ones. The cards are not touched
// here; they get theirs in present.
void PortableMemoryPage::paintIcons()
{
    const QColor color = palette().color(QPalette::WindowText);
    _accessButton->setIcon(homeIcon(QStringLiteral("computer"), color));
    _reload->setIcon(homeIcon(QStringLiteral("refresh"), color));
    _sync->setIcon(materialIcon(QStringLiteral("replay"), color));
    _receive->setIcon(homeIcon(QStringLiteral("computer"), color));
    _lock->setPixmap(homeIcon(QStringLiteral("lock"), color).pixmap(20, 20));
    // The action is added once and later only given a new icon; adding it on each palette change
    // would line up more and more icons in the search field.
    if (!_searchIcon)
        _searchIcon = _search->addAction(QIcon(), QLineEdit::LeadingPosition);
    _searchIcon->setIcon(homeIcon(QStringLiteral("read"), color));
    if (auto *icon = _sharedTile->findChild<QLabel *>(QStringLiteral("sharedMemoryIcon")))
        icon->setPixmap(homeIcon(QStringLiteral("bubble"), color).pixmap(22, 22));
}

// _editorText is the last text that fitted. At 3990 characters, a paste of 20 makes 4010, over the
// limit of 4000, and the whole paste is undone rather than cut to the 10 that would fit. The size
// counts UTF-16 units, so an emoji outside the basic plane takes two.
void PortableMemoryPage::limitEditor()
{
    const QString text = _editor->toPlainText();
    if (text.size() <= kEditorLimit) {
        _editorText = text;
        return;
    }
    // The field refuses what goes past the limit: the text before the change stays.
    QTextCursor cursor = _editor->textCursor();
    // The cursor may stand past the end of the restored text, where QTextCursor refuses to go:
    // after that paste at the end, 4010 becomes 3990.
    const int position = std::min<int>(cursor.position(), _editorText.size());
    // Without this, setPlainText would send textChanged and enter this method again from within
    // itself.
    const QSignalBlocker quiet(_editor);
    _editor->setPlainText(_editorText);
    cursor = _editor->textCursor();
    cursor.setPosition(position);
    _editor->setTextCursor(cursor);
}

// Can be called at any time and as often as needed: it keeps no state of its own and derives
// everything from the controller and the query.
void PortableMemoryPage::redraw()
{
    if (!shown())
        return;
    const PortableMemoryController &c = *_controller;
    const bool busy = c.busy();
    _accessButton->setEnabled(!busy);
    _reload->setEnabled(!busy);
    _sharedTile->setEnabled(!busy);
    _progress->setVisible(busy);
    _error->setText(c.error().value_or(QString()));
    _error->setVisible(c.error().has_value());
    const bool initialized = c.initialized();
    _ready->setVisible(initialized);
    // Until the memory is initialized exactly one of the two buttons shows: create where the
    // controller allows it, receive otherwise.
    _create->setVisible(!initialized && c.canInitialize());
    _receive->setVisible(!initialized && !c.canInitialize());
    _status->setText(memoryStatusLine(c.notes().size(), c.error().has_value(), c.phase(), c.pendingChanges(),
                                      c.memoryReady(), c.readOnly()));
    _sync->setEnabled(!busy);
    const bool writable = c.memoryReady() && !c.readOnly();
    // The editor ignores busy, unlike the add button, so typing can go on during a sync.
    _editor->setEnabled(writable);
    _add->setEnabled(!busy && writable);
    // Before the controller reports a finished load the button may be visible but does not react,
    // so a memory cannot be created on a state not yet read.
    _create->setEnabled(!busy && c.loaded());
    _receive->setEnabled(!busy);
    // Looks at all the notes, not at the search result: a search without hits does not claim that
    // there are no notes. While the memory is not ready the message stays hidden.
    if (c.notes().empty() && c.memoryReady()) {
        _empty->setText(c.error() ? QStringLiteral("Список заметок не загружен. Попробуйте обновить.")
                                  : QStringLiteral("Заметок пока нет. Добавьте важный факт выше."));
        _empty->setVisible(true);
    } else {
        _empty->setVisible(false);
    }
    redrawNotes();
}

// Works in three passes: drop the cards of notes that are gone, place a card for each note the
// search lets through, hide the rest. Cards are matched to notes by event id.
void PortableMemoryPage::redrawNotes()
{
    const PortableMemoryController &c = *_controller;
    // A card lives as long as its note, so that it stays open or closed
    // while a search hides it.
    std::map<QString, QPointer<MemoryNoteCard>> kept;
    // Goes over the full list instead of visible(), or a search would destroy the cards it merely
    // hides.
    for (const MemoryNote &note : c.notes()) {
        const QString id = noteEventId(note);
        if (const auto found = _cardsById.find(id); found != _cardsById.end() && found->second)
            kept[id] = found->second;
    }
    for (auto &[id, card] : _cardsById)
        if (card && !kept.count(id)) {
            _cards->removeWidget(card);
            // deleteLater acts only when control is back in the event loop, so the card is hidden
            // now to keep it from being seen until then.
            card->hide();
            card->deleteLater();
        }
    _cardsById = std::move(kept);
    std::set<QString> shownIds;
    int index = 0;
    for (const MemoryNote &note : visible()) {
        const QString id = noteEventId(note);
        // Of several notes with one id only the first in this order, the newest, gets the card; a
        // second pass over the same card would overwrite it with older text.
        if (!shownIds.insert(id).second)
            continue;
        // A new id gets a null entry here, which the next lines fill through the reference, so the
        // card is in the map as soon as it exists.
        QPointer<MemoryNoteCard> &card = _cardsById[id];
        if (!card) {
            card = new MemoryNoteCard(id, _cards->parentWidget());
            MemoryNoteCard *made = card;
            // The raw pointer is enough: the button is a child of the card, so the connection ends
            // when the card is destroyed.
            connect(made->remove, &QPushButton::clicked, this, [this, made] {
                if (made->note)
                    runDetached(remove(made->note));
            });
        }
        card->present(note, c.deleteSupported() && !c.readOnly(), !c.busy());
        // Taking the card out and putting it back at index moves it to its place. From A, B, C to
        // the order C, B, A the steps give C, A, B, then C, B, A. Cards hidden by the search end
        // up behind the shown ones.
        _cards->removeWidget(card);
        _cards->insertWidget(index++, card);
        card->setVisible(true);
    }
    for (auto &[id, card] : _cardsById)
        if (card && !shownIds.count(id))
            card->setVisible(false);
}

} // namespace quillon
