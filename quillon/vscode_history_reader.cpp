/*
 * Shows the stored history of one chat, follows it by polling, and can hand the chat over to be
 * continued. Opening obtains a source, builds a scrollback model on it, prepares it, polls once
 * and then starts the timer; each poll stores a summary and passes it to the model. Changes of
 * state end in render, which sets the widgets from the fields and rebuilds the message list. The
 * coroutines may resume after the reader is destroyed, so each keeps its own copy of _alive and
 * tests it before touching a member. History is dropped once its source stops being valid.
 */
#include "vscode_history_reader.h"

#include "async.h"
#include "clock.h"
#include "conversation_scrollback.h"
#include "earlier_history_button.h"
#include "errors.h"
#include "home_icons.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// pollFailure recognises this error by comparing its text, so the throw in poll must use this same
// constant.
const QString kAccountChanged = QStringLiteral("Изменился аккаунт. Откройте историю заново.");

// A missing member, a value that is not text, and an object that is not one all give an empty
// string, which callers use to move on to their next choice.
QString textMember(const Json &object, const char *key)
{
    const auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

qint64 totalOf(const Json &summary)
{
    const auto it = summary.find("archive_total");
    return it != summary.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

// A FormatError is shown without the prefix. A null prefix asks for the bare message, as
// continueChat does.
QString failureMessage(const std::exception_ptr &failure, const QString &prefix)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError &format) {
        return format.text();
    } catch (const UserError &error) {
        return prefix.isNull() ? error.text() : prefix + error.text();
    } catch (const std::exception &error) {
        return prefix.isNull() ? QString::fromUtf8(error.what()) : prefix + QString::fromUtf8(error.what());
    } catch (...) {
        return prefix;
    }
}

// Polling repeats by itself, so most failures become one general line. Only a format error and the
// account change keep their own text.
QString pollFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError &format) {
        return format.text();
    } catch (const UserError &error) {
        if (error.text() == kAccountChanged)
            return error.text();
    } catch (...) {
    }
    return QStringLiteral("Не удалось обновить историю. Полученные сообщения остаются на экране.");
}

} // namespace

VscodeHistoryReader::VscodeHistoryReader(Json entry, OpenOperation opener, ContinueOperation continuer, Clock &clock,
                                         QWidget *parent)
    : QWidget(parent), _entry(std::move(entry)), _openOperation(std::move(opener)),
      _continueOperation(std::move(continuer)), _clock(clock)
{
    setObjectName(QStringLiteral("vscode-history-reader"));
    auto *column = new QVBoxLayout(this);
    auto *header = new QHBoxLayout;
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("history-title"));
    _title->setTextFormat(Qt::PlainText);
    QFont titleFont = _title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    _title->setFont(titleFont);
    _reload = new QToolButton(this);
    _reload->setObjectName(QStringLiteral("history-reload"));
    _reload->setToolTip(QStringLiteral("Обновить историю"));
    _reload->setIcon(homeIcon(QStringLiteral("refresh"), palette().color(QPalette::ButtonText), 20));
    _reload->setAutoRaise(true);
    header->addWidget(_title, 1);
    header->addWidget(_reload);
    column->addLayout(header);

    _status = new QLabel(this);
    _status->setObjectName(QStringLiteral("history-status"));
    _status->setAlignment(Qt::AlignCenter);
    _status->setWordWrap(true);
    column->addWidget(_status);
    _progress = new QProgressBar(this);
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);
    _pendingNote = new QLabel(QStringLiteral("В конце есть сохранённые сообщения незавершённого хода."), this);
    _pendingNote->setObjectName(QStringLiteral("history-pending"));
    _pendingNote->setWordWrap(true);
    column->addWidget(_pendingNote);
    _stale = new QPushButton(QStringLiteral("Загрузить новые сообщения исходного чата"), this);
    _stale->setObjectName(QStringLiteral("history-stale"));
    _stale->setFlat(true);
    column->addWidget(_stale, 0, Qt::AlignHCenter);
    _errorLine = new QLabel(this);
    _errorLine->setObjectName(QStringLiteral("history-page-error"));
    _errorLine->setAlignment(Qt::AlignCenter);
    _errorLine->setWordWrap(true);
    _errorLine->setTextFormat(Qt::PlainText);
    column->addWidget(_errorLine);
    _retry = new QPushButton(QStringLiteral("Повторить загрузку"), this);
    _retry->setObjectName(QStringLiteral("history-page-retry"));
    _retry->setFlat(true);
    column->addWidget(_retry, 0, Qt::AlignHCenter);

    _list = new QScrollArea(this);
    _list->setObjectName(QStringLiteral("full-vscode-history"));
    _list->setWidgetResizable(true);
    _list->setFrameShape(QFrame::NoFrame);
    _listBody = new QWidget;
    _listColumn = new QVBoxLayout(_listBody);
    // The stretch stays at index 0 and pushes a short history to the bottom; renderList clears
    // from index 1 on because of it.
    _listColumn->addStretch(1);
    _list->setWidget(_listBody);
    column->addWidget(_list, 1);

    auto *footer = new QHBoxLayout;
    _copied = new QLabel(QStringLiteral("Сообщение скопировано"), this);
    _copied->setObjectName(QStringLiteral("history-copied"));
    _later = new QPushButton(QStringLiteral("Более поздние сообщения"), this);
    _later->setObjectName(QStringLiteral("history-later"));
    _later->setFlat(true);
    _newest = new QToolButton(this);
    _newest->setObjectName(QStringLiteral("history-newest"));
    _newest->setToolTip(QStringLiteral("К последним сообщениям"));
    _newest->setArrowType(Qt::DownArrow);
    footer->addWidget(_copied);
    footer->addWidget(_later);
    footer->addStretch(1);
    footer->addWidget(_newest);
    column->addLayout(footer);
    _continue = new QPushButton(QStringLiteral("Продолжить в Зельворе"), this);
    _continue->setObjectName(QStringLiteral("history-continue"));
    _continue->setIcon(homeIcon(QStringLiteral("bubble"), palette().color(QPalette::ButtonText), 20));
    column->addWidget(_continue);

    auto reopen = [this] { runDetached(open(true)); };
    connect(_reload, &QToolButton::clicked, this, reopen);
    connect(_stale, &QPushButton::clicked, this, reopen);
    connect(_retry, &QPushButton::clicked, this, reopen);
    connect(_later, &QPushButton::clicked, this, [this] {
        // There is no model until the first opening has received its source.
        if (_model)
            runDetached(_model->newer());
    });
    connect(_newest, &QToolButton::clicked, this, [this] { runDetached(toNewest()); });
    connect(_continue, &QPushButton::clicked, this, [this] { runDetached(continueChat()); });
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &VscodeHistoryReader::scrolled);
    // Cards get their final height after layout, which changes the range, so the reading position
    // is restored each time that happens.
    connect(_list->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { place(); });
    // Needs every widget above to exist, since render touches nearly all of them.
    render();
    runDetached(open(false));
}

VscodeHistoryReader::~VscodeHistoryReader()
{
    *_alive = false;
    ++_openingGeneration;
    _pollTimer.reset();
    QObject::disconnect(_linkWatch);
    if (_model) {
        // The model was created without a parent, so the reader deletes it itself.
        _model->dispose();
        delete _model;
    }
}

// Reacts to the link at once instead of at the next poll. A change that leaves the source valid is
// ignored; otherwise the history is cleared and polling stops until the reader is opened again.
void VscodeHistoryReader::linkChanged()
{
    if (!_source || sourceValid())
        return;
    dropForAccountChange();
    _pollTimer.reset();
    _error = kAccountChanged;
    render();
}

// Also false when there is no source yet or it has no validity function. Callers that must tell
// "not opened" from "no longer valid" test _source first.
bool VscodeHistoryReader::sourceValid() const { return _source && _source->valid && _source->valid(); }

// The source itself is kept, so sourceValid goes on reporting false until another opening replaces
// it.
void VscodeHistoryReader::dropForAccountChange()
{
    if (_model)
        _model->reset();
    _summary = Json::object();
}

QCoro::Task<> VscodeHistoryReader::open(bool force)
{
    // Each opening takes a new number, and an older one stops at its next resumption when it sees
    // the number has moved on. This can happen because the retry and stale buttons stay usable
    // while an opening runs.
    const qint64 generation = ++_openingGeneration;
    _opening = true;
    render();
    const std::shared_ptr<bool> alive = _alive;
    // The flag is tested first: reading _openingGeneration of a destroyed reader would be invalid.
    auto current = [&] { return *alive && _openingGeneration == generation; };
    try {
        // The operation and entry are copied into the coroutine, so they last through the wait
        // even if the reader is destroyed.
        OpenOperation operation = _openOperation;
        Json entry = _entry;
        VscodeHistorySource source = co_await operation(entry);
        if (!current())
            co_return;
        // The account may have changed during the wait, and a source without a validity function
        // is refused too.
        if (!source.valid || !source.valid())
            throw UserError(kAccountChanged);
        // The old link is cut before the source is replaced, so its signal cannot act on the new
        // one.
        QObject::disconnect(_linkWatch);
        _source = std::move(source);
        if (_source->link)
            _linkWatch = QObject::connect(_source->link.data(), SIGNAL(changed()), this, SLOT(linkChanged()));
        if (_model) {
            _model->dispose();
            _model->deleteLater();
        }
        const QString scope = _source->id;
        QPointer<VscodeHistoryReader> self(this);
        // The model asks this function which source it belongs to. It gets no answer once the
        // reader is gone, the source is invalid or another id has taken its place; the guarded
        // pointer covers a model that outlives the reader.
        _model = new ConversationScrollback(
            [self, scope]() -> std::optional<QString> {
                if (!self || !self->sourceValid() || self->_source->id != scope)
                    return std::nullopt;
                return scope;
            },
            _source->fetch);
        if (_earlier)
            _earlier->deleteLater();
        _earlier = new EarlierHistoryButton(_model, _listBody);
        connect(_model, &ConversationScrollback::changed, this, [this] { render(); });
        if (_source->prepare) {
            // Copied so that a newer opening replacing _source does not destroy the function while
            // it is awaited.
            auto prepare = _source->prepare;
            co_await prepare(force);
            if (!current())
                co_return;
        }
        _error.reset();
        // poll catches its own failures and puts them in _error, so the timer below starts even
        // when this first poll fails, and a later one can recover.
        co_await poll();
        if (!current())
            co_return;
        _pollTimer = _clock.createTimer();
        connect(_pollTimer.get(), &Timer::timeout, this, [this] { runDetached(poll()); });
        _pollTimer->start(kPollMs, true);
    } catch (...) {
        if (current())
            _error = failureMessage(std::current_exception(), QStringLiteral("Не удалось открыть полную историю: "));
    }
    // An opening that was overtaken leaves _opening alone, as it now belongs to the newer one.
    if (current()) {
        _opening = false;
        render();
    }
}

QCoro::Task<> VscodeHistoryReader::poll()
{
    // One poll runs at a time; a tick that comes while a summary is still awaited is dropped, not
    // queued.
    if (_polling || !_source)
        co_return;
    _polling = true;
    const std::shared_ptr<bool> alive = _alive;
    try {
        if (!sourceValid()) {
            dropForAccountChange();
            throw UserError(kAccountChanged);
        }
        const QString id = _source->id;
        auto summary = _source->summary;
        const Json state = co_await summary();
        // The answer counts only if the same source is still in place and valid. A late one from
        // an earlier source is discarded without an error.
        if (*alive && _source && _source->id == id && sourceValid()) {
            // render calls value() on the summary, which throws for anything but an object.
            _summary = state.is_object() ? state : Json::object();
            if (_model)
                _model->observe(id, _summary);
            _error.reset();
        }
    } catch (...) {
        if (*alive)
            _error = pollFailure(std::current_exception());
    }
    if (*alive) {
        // Reset after failures as well, or no later poll would get past the first check.
        _polling = false;
        render();
    }
}

QCoro::Task<> VscodeHistoryReader::continueChat()
{
    if (_continuing || !_continueOperation)
        co_return;
    _continuing = true;
    render();
    const std::shared_ptr<bool> alive = _alive;
    try {
        // Having no source yet is allowed, so a chat can be continued before its history has
        // loaded; only a source that became invalid refuses.
        if (_source && !sourceValid())
            throw UserError(QStringLiteral("Изменился аккаунт или источник истории"));
        ContinueOperation operation = _continueOperation;
        Json entry = _entry;
        const bool continued = co_await operation(entry);
        // Validity is checked again because it may have changed during the wait. A false result
        // without an exception just makes the button usable again.
        if (continued && *alive && (!_source || sourceValid())) {
            _continuing = false;
            Q_EMIT finished(true);
            close();
            deleteLater();
            co_return;
        }
    } catch (...) {
        if (*alive)
            _error = failureMessage(std::current_exception(), QString());
    }
    if (*alive) {
        _continuing = false;
        render();
    }
}

// The position is kept as a distance from the bottom, so older messages added above do not move
// the text. At 700 of 1000 the distance is 300; when 500 is added the maximum is 1500 and the
// value becomes 1200. A distance of 0 keeps following new messages.
void VscodeHistoryReader::place()
{
    QScrollBar *bar = _list->verticalScrollBar();
    // setValue emits valueChanged before it returns, and the flag makes scrolled ignore that.
    _placing = true;
    bar->setValue(std::max(bar->minimum(), bar->maximum() - _fromBottom));
    _placing = false;
}

void VscodeHistoryReader::scrolled(int value)
{
    // Only the reader's own scrolling moves the reading position.
    if (_placing)
        return;
    _fromBottom = _list->verticalScrollBar()->maximum() - value;
    // Near the end counts as the end: at 997 of 1000 the distance 3 becomes 0.
    if (_fromBottom <= 4)
        _fromBottom = 0;
    // Older messages are asked for near the top. After a failed load the error blocks further
    // requests, so scrolling does not repeat them endlessly.
    if (_model && value < kOlderDistance && !_model->loading() && !_model->errorText() && _model->hasOlder())
        runDetached(_model->older());
}

QCoro::Task<> VscodeHistoryReader::toNewest()
{
    const std::shared_ptr<bool> alive = _alive;
    // When the model is not following the newest messages, the bottom of the list is not the end
    // of the chat, so the latest ones are loaded first.
    if (_model && !_model->followingNewest()) {
        QPointer<ConversationScrollback> model = _model;
        co_await model->latest();
    }
    if (!*alive)
        co_return;
    QScrollBar *bar = _list->verticalScrollBar();
    auto *animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(250);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(bar->maximum());
    // The animation moves the bar with _placing unset, so scrolled records each step and the
    // distance from the bottom shrinks along with it.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void VscodeHistoryReader::render()
{
    if (_source && !sourceValid())
        dropForAccountChange();
    QString title = textMember(_entry, "name");
    if (title.isEmpty())
        title = textMember(_entry, "label");
    // The chat's name is shown only while the source is valid, so the general title also stands
    // during the first loading and after an account change.
    if (title.isEmpty() || !sourceValid())
        title = QStringLiteral("История чата");
    _title->setText(title);
    _reload->setEnabled(!_opening);

    const QString state = textMember(_summary, "history_state");
    const bool fromComputer = state == QLatin1String("queued") || state == QLatin1String("loading")
                              || state == QLatin1String("not_loaded");
    const QString total = QString::number(totalOf(_summary));
    if (!_model)
        _status->setText(QStringLiteral("Загружаем полную историю…"));
    else if (fromComputer)
        _status->setText(QStringLiteral("Загружаем всю переписку с компьютера… Уже получено: ") + total + QLatin1Char('.'));
    else
        _status->setText(QStringLiteral("Полная сохранённая переписка · ") + total + QStringLiteral(" сообщений"));
    _progress->setVisible(_opening || fromComputer);
    _pendingNote->setVisible(_summary.value("history_has_pending", Json()) == Json(true));
    _stale->setVisible(state == QLatin1String("stale"));
    QString error = _error.value_or(QString());
    // The reader's own error comes before the one reported in the summary.
    if (error.isEmpty())
        error = textMember(_summary, "history_error");
    _errorLine->setText(error);
    _errorLine->setVisible(!error.isEmpty());
    _retry->setVisible(!error.isEmpty());
    _newest->setVisible(_model != nullptr);
    _later->setVisible(_model && _model->hasNewer() && !_model->followingNewest());
    _later->setEnabled(_model && !_model->loading());
    _continue->setVisible(bool(_continueOperation));
    _continue->setEnabled(!_continuing);
    _continue->setText(_continuing ? QStringLiteral("Открываем исходный чат…") : QStringLiteral("Продолжить в Зельворе"));
    // While the timer runs the notice stays, so a redraw by a poll does not cut it short.
    if (_copiedTimer == nullptr)
        _copied->hide();
    renderList();
}

void VscodeHistoryReader::renderList()
{
    while (_listColumn->count() > 1) {
        QLayoutItem *item = _listColumn->takeAt(1);
        // The button for earlier history is reused: only its layout item is deleted, and it is
        // added back below. Message widgets are made anew on each redraw.
        if (QWidget *widget = item->widget(); widget && widget != _earlier)
            delete widget;
        delete item;
    }
    if (!_model)
        return;
    if (_earlier)
        _listColumn->addWidget(_earlier);
    const QString scope = _source ? _source->id : QString();
    const std::vector<Json> &messages = _model->messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json &record = messages[i];
        // The first identifier present wins; with none, the position serves, so the third record
        // gets "preview-2".
        QString key = textMember(record, "history_key");
        if (key.isEmpty())
            key = textMember(record, "archive_item_id");
        if (key.isEmpty())
            key = QStringLiteral("preview-") + QString::number(i);
        ConversationMessage message;
        message.text = textMember(record, "text");
        message.fromOwner = textMember(record, "role") == QLatin1String("user");
        if (const QString phase = textMember(record, "phase"); !phase.isEmpty())
            message.phase = phase;
        message.workCollapsed = true;
        // The source id in front keeps equal keys of different sources apart in the view state,
        // which outlives the cards.
        message.identity = scope + QLatin1Char(':') + key;
        auto *entry = new QWidget(_listBody);
        entry->setObjectName(QStringLiteral("history-entry"));
        entry->setProperty("historyKey", key);
        auto *entryColumn = new QVBoxLayout(entry);
        entryColumn->setContentsMargins(0, 0, 0, 0);
        entryColumn->addWidget(new ConversationMessageCard(message, &_viewState, entry, &_clock));
        auto *copy = new QToolButton(entry);
        copy->setObjectName(QStringLiteral("history-copy"));
        copy->setToolTip(QStringLiteral("Копировать сообщение"));
        copy->setIcon(homeIcon(QStringLiteral("copy"), palette().color(QPalette::ButtonText), 16));
        copy->setAutoRaise(true);
        entryColumn->addWidget(copy, 0, Qt::AlignRight);
        const QString text = message.text;
        connect(copy, &QToolButton::clicked, this, [this, text] {
            QApplication::clipboard()->setText(text);
            _copied->show();
            // A second copy replaces the running timer, so the notice gets its full time again.
            _copiedTimer = _clock.createTimer();
            connect(_copiedTimer.get(), &Timer::timeout, this, [this] {
                // The timer is still emitting its signal here, so it is released and deleted later
                // rather than at once. The release also leaves _copiedTimer null, which render
                // tests.
                _copiedTimer.release()->deleteLater();
                _copied->hide();
            });
            _copiedTimer->start(kCopiedMillis, false);
        });
        _listColumn->addWidget(entry);
    }
    _listBody->adjustSize();
    // Called directly as well, because a rebuilt list of the same height causes no range change.
    place();
}

} // namespace quillon
