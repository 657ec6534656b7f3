/*
 * Loads the catalog, one conversation's message list or one message text, and rebuilds the visible
 * list from the stored result. Each load is an action handed to run(), which admits one at a time
 * and gives it a generation number. An action collects its pages in local variables and stores
 * them only while that number is current and the account scope still holds, so a failed or late
 * load leaves the earlier lists in place. scopeChanged() ends this cycle by emptying the page and
 * refusing further loads.
 */
#include "encrypted_history_page.h"

#include "memory_page_parts.h"

#include "async.h"
#include "encrypted_conversation.h"
#include "errors.h"
#include "home_icons.h"
#include "memory_json.h"
#include "network.h"
#include "owner_memory_entry.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

const QString kUnavailableNotice = QStringLiteral("Защищённая копия пока недоступна. Записи сохранены.");

// A value that isn't text gives an empty string, so an entry without a usable id gets an empty
// key.
QString textOf(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// The next page's offset: above the current one and within the limit.
qint64 nextOffset(const Json &reply, qint64 offset)
{
    const std::optional<qint64> next = jsonInteger(jsonMember(reply, "next_offset"));
    // Offsets must strictly grow, which makes the loading loops end even if no reply ever says
    // done. At offset 40 a reply of 40 throws, while 41 is accepted.
    if (!next || *next <= offset || *next > EncryptedHistoryPage::kMaxOffset)
        throw UserError(QStringLiteral("Неизвестное продолжение"));
    return *next;
}

void appendObjects(Json &list, const Json &items, const QString &failure)
{
    if (!items.is_array())
        throw UserError(failure);
    // Items ahead of a bad one have already been appended when this throws. The callers pass a
    // local list, so that half-filled list is dropped with the failed action.
    for (const Json &item : items) {
        if (!item.is_object())
            throw UserError(failure);
        list.push_back(item);
    }
}

TapCard *entryTile(const QString &name, QWidget *parent)
{
    auto *tile = new TapCard(name, parent);
    auto *row = new QHBoxLayout(tile);
    // drawList() casts this tile's layout to QHBoxLayout without a check, so the layout type must
    // stay in step with it.
    row->setContentsMargins(12, 8, 12, 8);
    return tile;
}

} // namespace

EncryptedHistoryPage::EncryptedHistoryPage(std::shared_ptr<EncryptedConversation> catalogReader, Opener openConversation,
                                           NetworkLink *link, QWidget *parent)
    : QWidget(parent), _catalogReader(std::move(catalogReader)), _openConversation(std::move(openConversation)),
      _link(link)
{
    setObjectName(QStringLiteral("encryptedHistoryPage"));
    // The widgets have to exist before the load below: a QCoro task starts running at once, so
    // run() calls redraw() before this constructor returns.
    build();
    if (link)
        connect(link, &NetworkLink::changed, this, &EncryptedHistoryPage::scopeChanged);
    runDetached(loadCatalog());
}

EncryptedHistoryPage::~EncryptedHistoryPage()
{
    // Reads may still be suspended when the page goes. The raised generation and the flag make
    // them drop their results, and their QPointer turns null once the QObject is destroyed.
    ++_generation;
    _disposed = true;
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
}

QCoro::Task<> EncryptedHistoryPage::run(std::function<QCoro::Task<>(int generation)> action)
{
    // A request made while another runs is dropped, not queued. After the page has closed, nothing
    // starts again.
    if (_busy || _closed || _disposed)
        co_return;
    QPointer<EncryptedHistoryPage> self(this);
    const int g = ++_generation;
    _busy = true;
    _notice.reset();
    redraw();
    try {
        // The captures of a lambda coroutine live in the function object, not in the coroutine's
        // frame. Taking action by value keeps it in this frame until the wait ends; a reference to
        // a caller's temporary could dangle after the first suspension.
        QCoro::Task<> running = action(g);
        co_await std::move(running);
    } catch (...) {
        // The reader's own texts stay inside; the owner sees one notice.
        if (self && !self->_disposed && self->_generation == g)
            self->_notice = kUnavailableNotice;
    }
    // The page may have been deleted during the wait, so self is tested before any member is
    // touched. Only the run that still owns the generation clears _busy; scopeChanged() clears it
    // itself when it takes the generation away.
    if (self && !self->_disposed && self->_generation == g) {
        self->_busy = false;
        self->redraw();
    }
}

// Reads members of the page, so after a wait callers must test their QPointer first.
bool EncryptedHistoryPage::valid(int generation) { return current(generation) && _catalogReader->validScope(); }

QCoro::Task<> EncryptedHistoryPage::loadCatalog()
{
    QPointer<EncryptedHistoryPage> self(this);
    const std::shared_ptr<EncryptedConversation> reader = _catalogReader;
    // The reader is captured as a shared pointer and the page as a QPointer, so a suspended load
    // keeps the reader alive but not the page.
    std::function<QCoro::Task<>(int)> action = [self, reader](int g) -> QCoro::Task<> {
        Json list = Json::array();
        qint64 offset = 0;
        while (true) {
            QCoro::Task<Json> asking = reader->catalog(offset);
            const Json reply = co_await std::move(asking);
            // Checked after each page, so a load that has lost its generation or scope asks for
            // nothing more.
            if (!self || !self->current(g) || !reader->validScope())
                co_return;
            appendObjects(list, jsonMember(reply, "items"), QStringLiteral("Некорректный каталог"));
            if (jsonMember(reply, "done") == true)
                break;
            offset = nextOffset(reply, offset);
        }
        if (!self->valid(g))
            co_return;
        // Stored only when the last page has arrived. Dropping _open is what takes the page back
        // from a conversation to the catalog.
        self->_catalogEntries = std::move(list);
        self->_messages = Json::array();
        self->_texts.clear();
        self->_open.reset();
    };
    QCoro::Task<> running = run(std::move(action));
    co_await std::move(running);
}

QCoro::Task<> EncryptedHistoryPage::select(QString id)
{
    QPointer<EncryptedHistoryPage> self(this);
    const std::shared_ptr<EncryptedConversation> catalog = _catalogReader;
    const Opener opener = _openConversation;
    std::function<QCoro::Task<>(int)> action = [self, catalog, opener, id](int g) -> QCoro::Task<> {
        // A missing opener and an opener that returns null end alike: run() catches the exception
        // and shows its general notice, and the catalog stays on screen.
        const std::shared_ptr<EncryptedConversation> reader = opener ? opener(id) : nullptr;
        if (!reader)
            throw UserError(QStringLiteral("Источник недоступен"));
        bool complete = true;
        qint64 offset = 0;
        Json list = Json::array();
        while (true) {
            QCoro::Task<Json> asking = reader->metadata(offset);
            const Json reply = co_await std::move(asking);
            // The scope is asked of the catalog's reader, the same one valid() uses, while the
            // opened reader guards its own calls.
            if (!self || !self->current(g) || !catalog->validScope())
                co_return;
            // One page without complete = true marks the whole history as partial, and drawList()
            // then disables all of its message tiles.
            if (jsonMember(reply, "complete") != true)
                complete = false;
            appendObjects(list, jsonMember(reply, "messages"), QStringLiteral("Некорректная история"));
            if (jsonMember(reply, "done") == true)
                break;
            offset = nextOffset(reply, offset);
        }
        if (!self->valid(g))
            co_return;
        // The reader and its messages are replaced together, with no wait in between, so the list
        // can't belong to another conversation. Texts already read are dropped, also when the same
        // conversation is reloaded.
        self->_open = reader;
        self->_messages = std::move(list);
        self->_texts.clear();
        self->_complete = complete;
    };
    QCoro::Task<> running = run(std::move(action));
    co_await std::move(running);
}

QCoro::Task<> EncryptedHistoryPage::read(Json entry)
{
    QPointer<EncryptedHistoryPage> self(this);
    std::function<QCoro::Task<>(int)> action = [self, entry](int g) -> QCoro::Task<> {
        // The local shared pointer keeps this reader alive through the wait, even if the page
        // drops _open meanwhile.
        const std::shared_ptr<EncryptedConversation> open = self ? self->_open : nullptr;
        if (!open)
            co_return;
        QCoro::Task<QString> reading = open->readMessage(entry);
        const QString text = co_await std::move(reading);
        if (!self || !self->valid(g))
            co_return;
        // The key is built the same way as the lookup in drawList(); an id converted differently
        // there would never find its text.
        self->_texts[textOf(jsonMember(entry, "id")).toStdString()] = text;
    };
    QCoro::Task<> running = run(std::move(action));
    co_await std::move(running);
}

void EncryptedHistoryPage::scopeChanged()
{
    // The link's signal can come for other reasons, so nothing happens while the scope still
    // matches.
    if (_disposed || _catalogReader->validScope())
        return;
    // A load in flight loses its generation here and will no longer clear _busy, so that is done
    // below. _closed isn't reset anywhere, which leaves the notice as the page's final state.
    ++_generation;
    _closed = true;
    _busy = false;
    _catalogEntries = Json::array();
    _messages = Json::array();
    _texts.clear();
    _open.reset();
    _notice = QStringLiteral("Аккаунт изменился. Откройте историю заново.");
    redraw();
}

void EncryptedHistoryPage::build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const PageBar pageBar = memoryPageBar(this, QStringLiteral("Защищённая история"), "historyTitle");
    QWidget *bar = pageBar.bar;
    QHBoxLayout *barRow = pageBar.row;
    const QColor color = palette().color(QPalette::WindowText);
    _catalogButton = new QToolButton(bar);
    _catalogButton->setObjectName(QStringLiteral("historyCatalog"));
    _catalogButton->setToolTip(QStringLiteral("Каталог"));
    _catalogButton->setIcon(homeIcon(QStringLiteral("view_agenda"), color));
    _catalogButton->setAutoRaise(true);
    _catalogButton->setIconSize(QSize(22, 22));
    barRow->addWidget(_catalogButton);
    _reload = new QToolButton(bar);
    _reload->setObjectName(QStringLiteral("historyReload"));
    _reload->setToolTip(QStringLiteral("Обновить историю"));
    _reload->setIcon(homeIcon(QStringLiteral("refresh"), color));
    _reload->setAutoRaise(true);
    _reload->setIconSize(QSize(22, 22));
    barRow->addWidget(_reload);
    outer->addWidget(bar);
    connect(_catalogButton, &QToolButton::clicked, this, [this] { runDetached(loadCatalog()); });
    connect(_reload, &QToolButton::clicked, this, [this] {
        // Reloads whichever view is shown. select() takes the id by value, so it survives the
        // replacement of _open.
        if (_open)
            runDetached(select(_open->conversation()));
        else
            runDetached(loadCatalog());
    });

    auto *top = new QWidget(this);
    auto *topColumn = new QVBoxLayout(top);
    topColumn->setContentsMargins(16, 0, 16, 0);
    _progress = new QProgressBar(top);
    _progress->setObjectName(QStringLiteral("historyProgress"));
    // An empty range makes Qt show a moving busy bar, as the number of pages isn't known
    // beforehand.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    topColumn->addWidget(_progress);
    _noticeLine = plainLine(QString(), top, "historyNotice");
    topColumn->addWidget(_noticeLine);
    _partial = plainLine(QStringLiteral("Часть истории ещё не восстановлена."), top, "historyPartial");
    topColumn->addWidget(_partial);
    outer->addWidget(top);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("historyList"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 24);
    column->setSpacing(8);
    // The tiles get a layout of their own, so drawList() can empty it without removing the stretch
    // that keeps them at the top.
    _list = new QVBoxLayout;
    _list->setSpacing(8);
    column->addLayout(_list);
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
}

void EncryptedHistoryPage::redraw()
{
    if (_disposed)
        return;
    const bool idle = !_busy && !_closed;
    _catalogButton->setVisible(bool(_open));
    _catalogButton->setEnabled(idle);
    _reload->setEnabled(idle);
    _progress->setVisible(_busy);
    _noticeLine->setText(_notice.value_or(QString()));
    _noticeLine->setVisible(_notice.has_value());
    // The partial line belongs to an open conversation; in the catalog it stays hidden whatever
    // _complete still holds.
    _partial->setVisible(_open && !_complete);
    drawList();
}

void EncryptedHistoryPage::drawList()
{
    // The list is rebuilt from nothing on each redraw. takeAt() hands over the layout item, which
    // must be deleted here, but not its widget. Hiding comes first because deleteLater() waits for
    // the event loop, and the old tile would stay visible until then.
    while (QLayoutItem *item = _list->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            // It may be the one whose click is being handled right now.
            w->deleteLater();
        }
        delete item;
    }
    QWidget *parent = _list->parentWidget();
    const bool idle = !_busy && !_closed;
    const QColor color = palette().color(QPalette::WindowText);
    if (!_open) {
        // The empty line waits for idle, so it doesn't appear while the first catalog is still
        // loading.
        if (_catalogEntries.empty() && idle)
            _list->addWidget(plainLine(QStringLiteral("Сохранённых переписок пока нет"), parent, "historyEmpty"));
        for (const Json &entry : _catalogEntries) {
            const QString id = textOf(jsonMember(entry, "id"));
            TapCard *tile = entryTile(QStringLiteral("history-conversation-") + id, parent);
            auto *row = static_cast<QHBoxLayout *>(tile->layout());
            auto *icon = new QLabel(tile);
            icon->setPixmap(homeIcon(QStringLiteral("lock"), color).pixmap(20, 20));
            // The labels let mouse events through, so a click on the icon or text reaches the tile
            // beneath.
            icon->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(icon, 0, Qt::AlignTop);
            auto *texts = new QVBoxLayout;
            auto *title = new ElidedLabel(2, tile);
            title->setObjectName(QStringLiteral("historyConversationTitle"));
            const Json preview = jsonMember(entry, "preview");
            title->setFullText(preview.is_string() && !preview.get<std::string>().empty() ? textOf(preview)
                                                                                           : QStringLiteral("Сохранённая переписка"));
            title->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(title);
            const Json events = jsonMember(entry, "events");
            // The count may arrive as text or as a number. Text "12" is used as it is and the
            // number 12 is dumped to the same characters; dumping the text would add quotes.
            const QString count = events.is_string() ? textOf(events) : QString::fromStdString(events.dump());
            QLabel *below = plainLine(count + QStringLiteral(" записей"), tile, "historyConversationEvents");
            below->setProperty("skin", QStringLiteral("muted"));
            below->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(below);
            row->addLayout(texts, 1);
            tile->setEnabled(idle);
            // The id is captured by value, since the entries can be replaced while the tile
            // exists.
            tile->onTap([this, id] { runDetached(select(id)); });
            _list->addWidget(tile);
        }
        return;
    }
    for (const Json &entry : _messages) {
        const std::string id = textOf(jsonMember(entry, "id")).toStdString();
        TapCard *tile = entryTile(QStringLiteral("history-message-") + QString::fromStdString(id), parent);
        auto *texts = new QVBoxLayout;
        static_cast<QHBoxLayout *>(tile->layout())->addLayout(texts, 1);
        // Any role other than "user", a missing one included, gets the second caption.
        QLabel *who = plainLine(jsonTextIs(jsonMember(entry, "role"), QStringLiteral("user")) ? QStringLiteral("Вы")
                                                                                          : QStringLiteral("Помощник"),
                           tile, "historyMessageRole");
        QFont bold = who->font();
        bold.setBold(true);
        who->setFont(bold);
        who->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(who);
        const bool entryComplete = jsonMember(entry, "complete") == true;
        const auto found = _texts.find(id);
        QLabel *body = nullptr;
        // The body has three forms: the text once read, an invitation to open a complete message,
        // or a line saying it isn't restored yet.
        if (found != _texts.end()) {
            body = plainLine(found->second, tile, "historyMessageText");
            // Left on its default, a QLabel guesses from the content whether it is rich text, and
            // a message holding tags could be rendered as markup.
            body->setTextFormat(Qt::PlainText);
            // Selecting text needs the mouse, so this label, unlike the others, doesn't let events
            // through to the tile.
            body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        } else {
            body = plainLine(entryComplete ? QStringLiteral("Открыть сообщение") : QStringLiteral("Сообщение ещё не восстановлено"),
                        tile, "historyMessageText");
            body->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        body->setProperty("skin", QStringLiteral("muted"));
        texts->addWidget(body);
        // The message and the whole list both have to be complete. With one partial page even a
        // complete message can't be opened.
        tile->setEnabled(idle && _complete && entryComplete);
        // The tap handler owns a copy of the entry, so replacing _messages can't leave it with a
        // dangling reference.
        const Json copy = entry;
        tile->onTap([this, copy] { runDetached(read(copy)); });
        _list->addWidget(tile);
    }
}

} // namespace quillon
