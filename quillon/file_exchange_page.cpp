/*
 * Shows the network's shared file list and lets the owner add, save, open and delete entries.
 * While the page is shown, a timer calls refresh(), which runs reload() to fetch the list into
 * _items; clicks go through act(), which runs one coroutine, stores its result text and asks for a
 * new list. Both paths end in redraw(), which derives the widgets from the page's fields. The
 * scope string ties the list to one link state, so a reply requested under an earlier state is
 * dropped. Coroutines outlive clicks and possibly the page, so they check a QPointer before
 * touching it after an await.
 */
#include "file_exchange_page.h"

#include "async.h"
#include "desktop_platform.h"
#include "file_exchange.h"
#include "home_icons.h"
#include "json_members.h"
#include "network.h"
#include "page_content.h"
#include "shown_polling.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quillon {

namespace {

QString textOf(const Json &record, const char *key) { return jsonQString(record, key).value_or(QString()); }

bool isTrue(const Json &record, const char *key)
{
    // Only a JSON boolean true counts; the number 1 or the string "true" does not. The object
    // check comes first because value() throws on other JSON types.
    return record.is_object() && record.value(key, Json()) == Json(true);
}

QCoro::Task<std::optional<Json>> chooseWithPlatform()
{
    QCoro::Task<std::optional<FileChoice>> choosing = FileExchange::choose();
    const std::optional<FileChoice> choice = co_await std::move(choosing);
    if (!choice)
        co_return std::nullopt;
    Json chosen = Json::object();
    chosen["path"] = choice->path.toStdString();
    chosen["name"] = choice->name.toStdString();
    co_return chosen;
}

} // namespace

bool hiddenSharedEntry(const Json &record)
{
    static const TextPattern task(QStringLiteral("(?:Фото|Файл)-задание-[a-f0-9]{32}\\.json"));
    return task.matches(textOf(record, "name"));
}

QString sharedEntryState(const Json &record)
{
    const QString state = textOf(record, "state");
    if (state == QLatin1String("ready"))
        return QStringLiteral("Готов к получению");
    if (state == QLatin1String("delivered"))
        return QStringLiteral("Получатель подтвердил сохранение");
    // An absent or unknown state also lands here, in step with sharedEntrySavable(), which offers
    // no saving for it.
    return QStringLiteral("Загрузка не завершена");
}

bool sharedEntrySavable(const Json &record)
{
    // A delivered entry stays savable, so one confirmed copy does not end the offer.
    const QString state = textOf(record, "state");
    return state == QLatin1String("ready") || state == QLatin1String("delivered");
}

std::vector<Json> sharedEntries(const Json &reply)
{
    const Json *list = &reply;
    // The contains() check has to precede the lookup: operator[] on a const object must not be
    // given a missing key. An object without "items" therefore ends as an empty list, while a bare
    // array is taken as it is.
    if (reply.is_object())
        list = reply.contains("items") ? &reply["items"] : nullptr;
    if (!list || !list->is_array())
        return {};
    return std::vector<Json>(list->begin(), list->end());
}

std::optional<QString> savedEntryFolder(const QString &profile, const QString &id)
{
    // The id comes from the relay: only a transfer id may name a folder.
    static const TextPattern transferId(QStringLiteral("[a-f0-9]{40}"));
    if (!transferId.matches(id))
        return std::nullopt;
    // Only the path is built here; whether the folder exists is for the caller to check, as
    // openFolder() does.
    return profile + QStringLiteral("/received_files/") + id;
}

QString transferProgressText(qint64 received, qint64 total)
{
    // act() zeroes the total before an action starts, so this prompt stands until the first
    // progress report with a size. After that, 1024 of 26214400 reads "1.0 КиБ из 25.0 МиБ".
    if (total < 1)
        return QStringLiteral("Выберите файл или место сохранения…");
    return fileSize(received) + QStringLiteral(" из ") + fileSize(total);
}

QString fileExchangeScope(const NetworkLink &link)
{
    // Sign-in and trust are part of the key, so a change in either counts as a new scope even at
    // the same address. Absent ids leave empty places: a link with neither id, not signed in and
    // not trusted, gives "base|||false|false".
    return QStringList{link.base().toString(), link.networkId().value_or(QString()), link.deviceId().value_or(QString()),
                       link.signedIn() ? QStringLiteral("true") : QStringLiteral("false"),
                       link.trusted() ? QStringLiteral("true") : QStringLiteral("false")}
        .join(u'|');
}

// The link is kept by reference and must outlive the page. The platform chooser and folder opener
// are defaults that the setters can replace.
FileExchangePage::FileExchangePage(NetworkLink &link, QString hostId, bool addingAllowed, QWidget *parent)
    : QWidget(parent), _link(link), _hostId(std::move(hostId)), _addingAllowed(addingAllowed),
      _chooser(chooseWithPlatform), _opener([](QString folder) { return DesktopPlatform::openDirectory(folder); })
{
    setObjectName(QStringLiteral("fileExchangePage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel *title = wrappedLine(QStringLiteral("Файлы моей сети"), this, true);
    layout->addWidget(title);
    layout->addWidget(wrappedLine(QStringLiteral("Один список на телефоне, Windows и Linux. До 25 МиБ на файл, хранение до "
                                          "суток. Сохранение и запуск — только по вашему нажатию."),
                           this));
    _addHint = wrappedLine(QStringLiteral("Для добавления файла войдите в аккаунт сети."), this);
    _addHint->setObjectName(QStringLiteral("fileAddHint"));
    layout->addWidget(_addHint);
    auto *buttons = new QHBoxLayout;
    _add = new QPushButton(QStringLiteral("Добавить файл"), this);
    _add->setObjectName(QStringLiteral("fileAdd"));
    _reload = new QPushButton(QStringLiteral("Обновить список"), this);
    _reload->setObjectName(QStringLiteral("fileReload"));
    _reload->setProperty("skin", QStringLiteral("outlined"));
    buttons->addWidget(_add);
    buttons->addWidget(_reload);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("fileProgress"));
    _bar->setTextVisible(false);
    layout->addWidget(_bar);
    _barText = wrappedLine(QString(), this);
    _barText->setObjectName(QStringLiteral("fileProgressText"));
    layout->addWidget(_barText);
    _messageLine = wrappedLine(QString(), this);
    _messageLine->setObjectName(QStringLiteral("fileMessage"));
    _messageLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_messageLine);
    _empty = wrappedLine(QStringLiteral("Передач пока нет. Выберите файл, чтобы отправить его на другое устройство."), this);
    _empty->setObjectName(QStringLiteral("fileEmpty"));
    layout->addWidget(_empty);
    _cards = new QVBoxLayout;
    layout->addLayout(_cards);

    connect(_add, &QPushButton::clicked, this, [this] { act([this] { return add(); }); });
    connect(_reload, &QPushButton::clicked, this, &FileExchangePage::refresh);
    connect(&link, &NetworkLink::changed, this, &FileExchangePage::linkChanged);
    // Must be set before the first read: reload() compares its own scope with this one, and an
    // empty value would make it discard each reply and ask again.
    _scope = fileExchangeScope(link);
    _timer = new QTimer(this);
    _timer->setObjectName(QStringLiteral("fileExchangeRefresh"));
    _timer->setInterval(kRefreshMs);
    connect(_timer, &QTimer::timeout, this, &FileExchangePage::refresh);
    // Sets the first visibility and enabled states, so it has to follow the creation of the
    // widgets it touches.
    redraw();
    // Read while in view only: once at once on being shown, then on the timer.
    pollWhileShown(this, [this](bool shown) {
        if (!shown) {
            _timer->stop();
            return;
        }
        _timer->start();
        refresh();
    });
}

// The redraw is queued for the next loop turn, so the cards are not rebuilt while the palette
// change is still being delivered. With the page as context, the call lapses if the page is
// destroyed first.
void FileExchangePage::changeEvent(QEvent *event)
{
    // Icons follow the palette in force.
    if (event->type() == QEvent::PaletteChange)
        QTimer::singleShot(0, this, &FileExchangePage::redraw);
    QWidget::changeEvent(event);
}

void FileExchangePage::setAddingAllowed(bool allowed)
{
    if (_addingAllowed == allowed)
        return;
    _addingAllowed = allowed;
    redraw();
}

void FileExchangePage::refresh()
{
    // One listing at a time: a call during a running request is dropped, not queued, and a later
    // timer tick makes up for it while the page is shown.
    if (_refreshing || !_link.trusted())
        return;
    runDetached(reload());
}

QCoro::Task<> FileExchangePage::reload()
{
    QPointer<FileExchangePage> self(this);
    // QCoro tasks start at once and run to their first suspension, so the flag is already up when
    // refresh() returns.
    _refreshing = true;
    // Taken before the request, to tell afterwards whether the reply still belongs to the link's
    // present state.
    const QString scope = fileExchangeScope(_link);
    std::optional<QString> failure;
    Json reply;
    try {
        QCoro::Task<Json> listing = _link.call(QStringLiteral("/api/files/shared"));
        reply = co_await std::move(listing);
    } catch (...) {
        failure = currentFailureText();
    }
    if (!self)
        co_return;
    // Lowered before the branches below, since the refresh() in the else branch would otherwise
    // return without doing anything.
    _refreshing = false;
    if (_scope == scope) {
        // A failed read keeps the previous items and only sets the message. A successful one
        // leaves the message alone, so the result of an action is not wiped by the next poll.
        if (failure)
            _message = failure;
        else
            _items = sharedEntries(reply);
        redraw();
    } else {
        // The scope changed during the request. The refresh() from linkChanged() was turned away
        // by _refreshing at that time, so the list for the new scope is requested here.
        refresh();
    }
}

void FileExchangePage::linkChanged()
{
    // The link's signal may come without a change of scope; the list and message are then kept.
    const QString scope = fileExchangeScope(_link);
    if (scope == _scope)
        return;
    _scope = scope;
    // The old entries belong to the previous scope and must go before the redraw, or they would
    // stay on screen until the new reply.
    _items.clear();
    _message.reset();
    redraw();
    refresh();
}

void FileExchangePage::progress(qint64 received, qint64 total)
{
    _received = received;
    _total = total;
    redraw();
}

// Takes a function instead of a task, because a QCoro task would start running as soon as it was
// made, before the busy flag and the zeroed progress are in place.
void FileExchangePage::act(std::function<QCoro::Task<std::optional<QString>>()> action)
{
    _busy = true;
    _received = 0;
    _total = 0;
    _message.reset();
    redraw();
    // The lambda captures nothing on purpose: a coroutine's frame copies its parameters but not
    // the captures, which would die with the temporary lambda at the first suspension.
    runDetached([](QPointer<FileExchangePage> self,
                   std::function<QCoro::Task<std::optional<QString>>()> action) -> QCoro::Task<> {
        std::optional<QString> result;
        try {
            result = co_await action();
        } catch (...) {
            result = currentFailureText();
        }
        if (!self)
            co_return;
        // An action that returns no text leaves the message line hidden. The busy flag falls
        // before redraw() so that the buttons come back enabled, and refresh() then picks up what
        // the action changed.
        self->_message = result;
        self->_busy = false;
        self->redraw();
        self->refresh();
    }(QPointer<FileExchangePage>(this), std::move(action)));
}

QCoro::Task<std::optional<QString>> FileExchangePage::add()
{
    QPointer<FileExchangePage> self(this);
    QCoro::Task<std::optional<Json>> choosing = _chooser();
    const std::optional<Json> chosen = co_await std::move(choosing);
    if (!chosen)
        co_return QStringLiteral("Выбор отменён");
    // The page may have gone while the chooser was open, and _link is reached through it, so this
    // check must stay ahead of the next use.
    if (!self)
        co_return std::nullopt;
    FileExchange exchange(_link);
    // Holds a guarded pointer, since progress can still be reported after the page is destroyed.
    const TransferProgress onProgress = [self](qint64 done, qint64 total) {
        if (self)
            self->progress(done, total);
    };
    // The last argument puts the file in the shared list. The exchange is a local of this
    // coroutine and so lives until the upload ends.
    QCoro::Task<Json> sending = exchange.send(textOf(*chosen, "path"), textOf(*chosen, "name"), _hostId, onProgress,
                                              std::nullopt, true);
    co_await std::move(sending);
    co_return QStringLiteral("Файл добавлен в общий список вашей сети.");
}

// The record is taken by value so that the coroutine owns its copy; a poll may replace _items
// while the download runs.
QCoro::Task<std::optional<QString>> FileExchangePage::save(Json record)
{
    QPointer<FileExchangePage> self(this);
    FileExchange exchange(_link);
    const TransferProgress onProgress = [self](qint64 done, qint64 total) {
        if (self)
            self->progress(done, total);
    };
    QCoro::Task<bool> saving = exchange.saveOnPhone(record, onProgress);
    co_await std::move(saving);
    co_return QStringLiteral("Файл сохранён");
}

QCoro::Task<std::optional<QString>> FileExchangePage::openFolder(QString id)
{
    const QString profile = QFileInfo(_link.controller().profileDirectory()).canonicalFilePath();
    // canonicalFilePath() is empty for a directory that does not exist. Without this test the
    // folder would become "/received_files/<id>", at the root of the file system.
    const std::optional<QString> folder = profile.isEmpty() ? std::nullopt : savedEntryFolder(profile, id);
    if (!folder || !QFileInfo(*folder).isDir())
        co_return QStringLiteral("Локальная папка не найдена");
    QCoro::Task<> opening = _opener(*folder);
    co_await std::move(opening);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> FileExchangePage::remove(QString id)
{
    // Encoding keeps the id within one path segment: "a/b" is sent as "a%2Fb". The entry leaves
    // the page through the refresh() that act() makes afterwards.
    QCoro::Task<> deleting =
        _link.callDelete(QStringLiteral("/api/transfers/") + QString::fromLatin1(QUrl::toPercentEncoding(id)));
    co_await std::move(deleting);
    co_return QStringLiteral("Передача удалена с сервера. Сохранённые копии остаются на устройствах.");
}

void FileExchangePage::redraw()
{
    _add->setIcon(homeIcon(QStringLiteral("arrow-up"), palette().color(QPalette::ButtonText)));
    _addHint->setVisible(!_addingAllowed);
    _add->setEnabled(!_busy && _addingAllowed && _link.trusted());
    _reload->setEnabled(!_busy);
    _bar->setVisible(_busy);
    _barText->setVisible(_busy);
    // Progress is shown in thousandths, worked out in 64 bits because 26214400 * 1000 does not fit
    // in 32. Halfway, 13107200 * 1000 / 26214400 gives 500. The clamp precedes the narrowing to
    // int.
    if (_total >= 1) {
        _bar->setRange(0, 1000);
        _bar->setValue(int(qBound(qint64(0), _received * 1000 / _total, qint64(1000))));
    } else {
        // An empty range turns the bar into Qt's moving busy indicator, used while the size is not
        // known.
        _bar->setRange(0, 0);
    }
    _barText->setText(transferProgressText(_received, _total));
    _messageLine->setVisible(_message.has_value());
    _messageLine->setText(_message.value_or(QString()));
    _empty->setVisible(_items.empty());

    // Cards are made anew on each call, so what they show must come from _items or the page's
    // fields; state kept in a card widget would not carry over.
    QVBoxLayout *column = replacePageContent(_list, this, _cards);
    for (const Json &record : _items) {
        if (hiddenSharedEntry(record))
            continue;
        auto *card = new QFrame(_list);
        card->setObjectName(QStringLiteral("sharedFileCard"));
        card->setProperty("skin", QStringLiteral("card"));
        auto *layout = new QVBoxLayout(card);
        layout->addWidget(wrappedLine(textOf(record, "name"), card, true));
        // A size that is absent or not an integer is shown as zero, as get() would throw on a
        // string or null.
        const Json size = record.value("size", Json());
        layout->addWidget(wrappedLine(fileSize(size.is_number_integer() ? size.get<qint64>() : 0) +
                                   QStringLiteral(" · Доступен на всех устройствах сети"),
                               card));
        QLabel *state = wrappedLine(sharedEntryState(record), card);
        state->setObjectName(QStringLiteral("sharedFileState"));
        layout->addWidget(state);
        auto *row = new QHBoxLayout;
        const QString id = textOf(record, "id");
        if (sharedEntrySavable(record)) {
            auto *save = new QPushButton(QStringLiteral("Сохранить на этот компьютер"), card);
            save->setObjectName(QStringLiteral("sharedFileSave"));
            save->setIcon(homeIcon(QStringLiteral("read"), palette().color(QPalette::ButtonText)));
            save->setEnabled(!_busy);
            // The record is copied into the handler because the loop variable refers into _items,
            // which the next reply replaces. The explicit this-> is needed, as the local button
            // hides the method of the same name; the delete button below does the same.
            connect(save, &QPushButton::clicked, this, [this, record] { act([this, record] { return this->save(record); }); });
            row->addWidget(save);
        }
        // The flag comes from the list reply; openFolder() still checks the disk when the button
        // is pressed.
        if (isTrue(record, "saved_on_this_device")) {
            auto *open = new QPushButton(QStringLiteral("Открыть папку на ПК"), card);
            open->setObjectName(QStringLiteral("sharedFileOpen"));
            open->setProperty("skin", QStringLiteral("outlined"));
            connect(open, &QPushButton::clicked, this, [this, id] { act([this, id] { return openFolder(id); }); });
            row->addWidget(open);
        }
        if (isTrue(record, "can_delete")) {
            auto *remove = new QPushButton(QStringLiteral("Удалить с сервера"), card);
            remove->setObjectName(QStringLiteral("sharedFileDelete"));
            remove->setProperty("skin", QStringLiteral("outlined"));
            remove->setEnabled(!_busy);
            connect(remove, &QPushButton::clicked, this, [this, id] { act([this, id] { return this->remove(id); }); });
            row->addWidget(remove);
        }
        row->addStretch(1);
        layout->addLayout(row);
        column->addWidget(card);
    }
}

} // namespace quillon
