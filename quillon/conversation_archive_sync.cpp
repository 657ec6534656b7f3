#include "conversation_archive_sync.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "visible_messages.h"

#include <coroutine>
#include <utility>
#include <vector>

namespace quillon {

const QString ConversationArchiveSync::kArchivePath = QStringLiteral("/api/conversations/archive");
const QString ConversationArchiveSync::kDefaultTitle = QStringLiteral("Разговор");

// One upload pass; tick's callers wait for its end. The end reaches them from
// the event loop; a pass destroyed with its sync ends their wait at once, as
// no loop may run after it (the program ending) and they would stay
// suspended for good.
class ConversationArchiveSync::Pass : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Pass() override
    {
        done = true;
        resumeWaiters();
    }
    bool done = false;
    void finish()
    {
        done = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                resumeWaiters();
                deleteLater();
            },
            Qt::QueuedConnection);
    }

    auto operator co_await() noexcept
    {
        struct Awaiter {
            Pass &pass;
            bool await_ready() const noexcept { return pass.done; }
            void await_suspend(std::coroutine_handle<> waiter) { pass._waiters.push_back(waiter); }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

private:
    void resumeWaiters()
    {
        for (std::coroutine_handle<> waiter : std::exchange(_waiters, {}))
            waiter.resume();
    }

    std::vector<std::coroutine_handle<>> _waiters;
};

struct ConversationArchiveSync::Batch {
    Json header;
    Json messages = Json::array();
    std::size_t bytes = 0; // compact JSON of header with these messages

    explicit Batch(Json head) : header(std::move(head)) { clear(); }
    void clear()
    {
        messages = Json::array();
        Json empty = header;
        empty["messages"] = Json::array();
        bytes = empty.dump().size();
    }
    std::size_t bytesWith(std::size_t messageBytes) const
    {
        return bytes + messageBytes + (messages.empty() ? 0 : 1);
    }
    void add(Json message, std::size_t messageBytes)
    {
        bytes = bytesWith(messageBytes);
        messages.push_back(std::move(message));
    }
    Json body() const
    {
        Json out = header;
        out["messages"] = messages;
        return out;
    }
};

namespace {

std::size_t codePoints(const std::string &utf8)
{
    std::size_t count = 0;
    for (const unsigned char c : utf8)
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

QString textOr(const Json &value, const char *key)
{
    const auto found = value.is_object() ? value.find(key) : value.end();
    return value.is_object() && found != value.end() && found->is_string()
               ? QString::fromStdString(found->get<std::string>())
               : QString();
}

} // namespace

QCoro::Task<> ConversationArchiveSync::awaitPass(QPointer<Pass> pass)
{
    if (!pass || pass->done)
        co_return;
    co_await *pass;
}

ConversationArchiveSync::ConversationArchiveSync(RelayCall call, HistoryReader readHistory, Notice notify,
                                                 CurrentCheck current, Clock &clock, QObject *parent)
    : QObject(parent), _call(std::move(call)), _readHistory(std::move(readHistory)), _notify(std::move(notify)),
      _current(std::move(current)), _clock(clock)
{
}

ConversationArchiveSync::~ConversationArchiveSync() { _disposed = true; }

void ConversationArchiveSync::dispose() { _disposed = true; }

bool ConversationArchiveSync::passRunning() const { return !_pass.isNull(); }

QCoro::Task<Json> ConversationArchiveSync::call(QString path, Json body)
{
    QCoro::Task<Json> pending = _call(std::move(path), std::move(body));
    co_return co_await std::move(pending);
}

bool ConversationArchiveSync::onChat(const QString &scope, const QString &projectId, const QString &threadId) const
{
    return !_disposed && _current && _current(scope, projectId, threadId);
}

QCoro::Task<> ConversationArchiveSync::tick(QString scope, QString projectId, QString threadId, QString title,
                                            QString model, QString effort, QString revision)
{
    if (_disposed || _pass) {
        QCoro::Task<> joining = awaitPass(_pass);
        co_await std::move(joining);
        co_return;
    }
    const QString key = scope + u'|' + threadId + u'|' + revision;
    if (key == _syncedKey || (_nextPassAt && _clock.monotonicMillis() < *_nextPassAt))
        co_return;

    Json header = Json::object();
    header["project_id"] = projectId.toStdString();
    header["thread_id"] = threadId.toStdString();
    header["title"] = (title.isEmpty() ? kDefaultTitle : title).toStdString();
    header["model"] = model.toStdString();
    header["effort"] = effort.toStdString();
    QPointer<Pass> pass = new Pass(this);
    _pass = pass;
    runDetached(runPass(pass, key, scope, projectId, threadId, std::move(header)));
    QCoro::Task<> joining = awaitPass(pass);
    co_await std::move(joining);
}

QCoro::Task<> ConversationArchiveSync::runPass(QPointer<Pass> pass, QString key, QString scope, QString projectId,
                                               QString threadId, Json header)
{
    QPointer<ConversationArchiveSync> self(this);
    // Ends the pass on every road, also when the sync itself is gone.
    struct Ending {
        QPointer<ConversationArchiveSync> self;
        QPointer<Pass> pass;
        ~Ending()
        {
            if (self && self->_pass == pass)
                self->_pass.clear();
            if (pass)
                pass->finish();
        }
    } ending{self, pass};

    _nextPassAt = _clock.monotonicMillis() + kPassSpacingMs;
    try {
        QCoro::Task<Json> reading = _readHistory(scope, projectId, threadId);
        const Json history = co_await std::move(reading);
        if (!self || !onChat(scope, projectId, threadId))
            co_return;
        const Json messages = terminalVisibleMessages(history);
        Batch batch(std::move(header));
        for (const Json &message : messages) {
            const std::string text = textOr(message, "text").toStdString();
            const std::size_t messageBytes = message.dump(-1, ' ', false, Json::error_handler_t::replace).size();
            if (codePoints(text) > kMessageCodePoints || messageBytes > kBatchBytes)
                continue;
            if (batch.messages.size() >= kBatchMessages || batch.bytesWith(messageBytes) > kBatchBytes) {
                QCoro::Task<bool> sending = send(batch, scope, projectId, threadId);
                if (!co_await std::move(sending) || !self)
                    co_return;
            }
            if (!onChat(scope, projectId, threadId))
                co_return;
            batch.add(message, messageBytes);
        }
        QCoro::Task<bool> sending = send(batch, scope, projectId, threadId);
        if (!co_await std::move(sending) || !self)
            co_return;
        _syncedKey = key;
        if (_notify)
            _notify();
    } catch (...) {
        // The synced key stays, so a tick after the spacing repeats the pass.
        if (self && !_disposed && _notify)
            _notify();
    }
}

QCoro::Task<bool> ConversationArchiveSync::send(Batch &batch, QString scope, QString projectId, QString threadId)
{
    QPointer<ConversationArchiveSync> self(this);
    if (!onChat(scope, projectId, threadId))
        co_return false;
    if (batch.messages.empty())
        co_return true;
    QCoro::Task<Json> posting = _call(kArchivePath, batch.body());
    const Json reply = co_await std::move(posting);
    if (!self || !onChat(scope, projectId, threadId))
        co_return false;
    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string())
        throw UserError(QStringLiteral("Архив не подтвердил сохранение сообщений"));
    batch.clear();
    co_return true;
}

} // namespace quillon

#include "conversation_archive_sync.moc"
