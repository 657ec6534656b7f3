// Starting or resuming the selected project's engine thread and rebuilding its chat.
#include "workspace.h"

#include "browser_tools.h"

#include "chat_titles.h"
#include "codex_bridge.h"
#include "cut_off_answers.h"
#include "workspace_text.h"
#include "errors.h"
#include "memory_json.h"
#include "question_sets.h"
#include "visible_messages.h"

namespace quillon {

namespace {

// _threadParams() sends this only for a project without a directory of its own. It tells the
// engine that the app already serves the folder, so the text has to stay true to what the app
// does.
const QString kDeveloperInstructions = QStringLiteral(
    "Ты помощник в приложении «Зельвора» для человека без опыта программирования. Отвечай по-русски, коротко и "
    "дружелюбно. Не требуй знания терминов: сначала объясняй действие обычными словами, термин добавляй в скобках по "
    "необходимости. Не давай простыни команд для ручного копирования: сам работай с доступными файлами и "
    "инструментами. Рабочая папка — конкретный проект пользователя. Не меняй другие проекты и глобальные настройки. "
    "Не устанавливай пакеты и не публикуй ничего без отдельной просьбы. Не используй параллельных агентов. Для "
    "учебных веб-приложений предпочитай HTML/CSS/JS без сборщика и внешних зависимостей, если задача позволяет; "
    "главный файл index.html. Приложение само обслуживает эту папку локальным HTTP-сервером, тебе не нужно запускать "
    "второй сервер. Пользователь откроет результат кнопкой приложения. При проверке различай реально выполненные "
    "команды/тесты и то, что ещё должен проверить человек. Не выдавай отсутствие ошибок в команде за доказательство "
    "правильности интерфейса. Завершай ответ конкретно: что получилось, что проверено и какое одно действие сделать "
    "пользователю. При вопросе «почему» сначала объясняй на текущем проекте. Никогда не утверждай, что изменения "
    "сохранены в Git или выпуск опубликован, без фактического подтверждения.");

// Anything that is not text, null included, gives nullopt, so a member can be passed in without
// testing it first.
std::optional<QString> textOf(const Json &value)
{
    return value.is_string() ? std::optional<QString>(QString::fromStdString(value.get<std::string>())) : std::nullopt;
}

// Rethrows the stored exception to learn its type. A writer conflict is ruled out first, before
// any message is looked at, so a thread held by another writer is never taken for a lost one.
bool noRollout(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ThreadWriterConflict &) {
        return false;
    } catch (const RpcFailure &rpc) {
        // Recognized by the engine's wording alone; if that wording changes, a lost thread is no
        // longer replaced and the failure reaches the caller.
        return rpc.message().contains(QLatin1String("no rollout found"));
    } catch (...) {
        return false;
    }
}

// The present messages by what a rebuilt one is matched with: the archive
// identity, else the engine item id.
using MessageIndex = std::map<std::string, Json>;

// Holds copies, so the index stays good when the message list is replaced. Messages without a text
// itemId are left out, and of two with the same key the later one wins.
MessageIndex indexedMessages(const std::vector<Json> &messages)
{
    MessageIndex indexed;
    for (const Json &message : messages) {
        if (!message.value("itemId", Json()).is_string())
            continue;
        const Json archive = message.value("archive_item_id", Json());
        // A message with archive identity "a1" and itemId "i7" is filed under "a1" alone; a lookup
        // by "i7" does not find it.
        indexed[archive.is_string() ? archive.get<std::string>() : message["itemId"].get<std::string>()] = message;
    }
    return indexed;
}

// Tries the archive identity and then the item id, in the same preference as the index. Null means
// the item has no counterpart in the present chat.
Json previousOf(const MessageIndex &indexed, const Json &identity, const Json &itemId)
{
    if (identity.contains("archive_item_id")) {
        const auto found = indexed.find(identity["archive_item_id"].get<std::string>());
        if (found != indexed.end())
            return found->second;
    }
    if (itemId.is_string()) {
        const auto found = indexed.find(itemId.get<std::string>());
        if (found != indexed.end())
            return found->second;
    }
    return Json(nullptr);
}

// One message per owner or assistant item of the engine's turns, in order.
std::vector<Json> rebuiltMessages(const BrennikProject &selected, const Json &turns,
                                  const std::optional<QString> &execution)
{
    const MessageIndex indexed = indexedMessages(selected.messages);
    std::vector<Json> rebuilt;
    for (const Json &turn : turns) {
        const Json turnId = jsonMember(turn, "id");
        // A turn without an item list adds no messages, and the turns after it are still read.
        const Json items = jsonMember(turn, "items").is_array() ? turn["items"] : Json::array();
        for (const Json &item : items) {
            const Json type = jsonMember(item, "type");
            const Json itemId = jsonMember(item, "id");
            // These fields are copied into the message below, where an archive_item_id lets
            // indexedMessages() match it at the next rebuild.
            const Json identity = nativeMessageIdentity(turnId, type, itemId);
            if (type == Json("userMessage")) {
                QStringList parts;
                const Json content = jsonMember(item, "content");
                if (content.is_array()) {
                    for (const Json &entry : content) {
                        if (jsonMember(entry, "type") == Json("text") && jsonMember(entry, "text").is_string())
                            parts << *textOf(entry["text"]);
                    }
                }
                // visibleProviderUserText() looks the receipt up by the hash of this joined text,
                // so the separator and the order of the parts decide whether the owner's words are
                // found.
                const QString visible =
                    ownerPromptText(selected, parts.join(QLatin1Char('\n')), previousOf(indexed, identity, itemId));
                Json message = Json::object();
                message["role"] = "user";
                message["itemId"] = itemId;
                for (const auto &[key, value] : identity.items())
                    message[key] = value;
                message["text"] = visible.toStdString();
                rebuilt.push_back(std::move(message));
            } else if (type == Json("agentMessage")) {
                Json message = Json::object();
                message["role"] = "assistant";
                message["provider_thread_id"] = execution ? Json(execution->toStdString()) : Json(nullptr);
                message["itemId"] = itemId;
                for (const auto &[key, value] : identity.items())
                    message[key] = value;
                // A missing or odd text becomes an empty one, so a rebuilt message always has the
                // member.
                message["text"] = jsonMember(item, "text").is_string() ? item["text"] : Json("");
                const Json metadata = publicMessageMetadata(item, previousOf(indexed, identity, itemId), false);
                // Copied last, so metadata wins over a field of the same name set above.
                for (const auto &[key, value] : metadata.items())
                    message[key] = value;
                rebuilt.push_back(std::move(message));
            }
        }
    }
    return rebuilt;
}

// Messages of the chat's earlier threads stay in front of the rebuilt ones,
// which now belong to `thread`.
std::vector<Json> threadMessages(const std::vector<Json> &present, std::vector<Json> rebuilt, const Json &thread)
{
    std::vector<Json> messages;
    for (const Json &message : present) {
        const Json owner = message.value("provider_thread_id", Json());
        // With a chat of A1, A2, B1 and thread B, A1 and A2 stay and B1 gives way to its rebuilt
        // form. A message that names no owner is dropped as well, since its thread cannot be told.
        if (owner.is_string() && owner != thread)
            messages.push_back(message);
    }
    for (Json &message : rebuilt) {
        message["provider_thread_id"] = thread;
        messages.push_back(std::move(message));
    }
    return messages;
}

} // namespace

QString BrennikController::developerInstructions() { return kDeveloperInstructions; }

// Brings the selected project's engine thread up and returns true only if a turn is still running
// in it. False also means that the selection changed on the way. The project can change or vanish
// during each wait, so only its id is carried across and the project is looked up again
// afterwards.
QCoro::Task<bool> BrennikController::_ensureThread(bool persist, bool preserveThreadSettings)
{
    if (!project())
        co_return false;
    const QString projectId = project()->id;
    _validateDirectory(*project());
    co_await _requireSelectedVscodeIdle(true);
    if (!project() || project()->id != projectId)
        co_return false;
    // The tool kits are verified anew for every start and resume.
    const QString profile = _profileDirectory;
    QPointer<BrennikController> self(this);
    const std::optional<Json> tools = co_await loadBrowserToolsConfig(profile);
    if (!self || !project() || project()->id != projectId)
        co_return false;

    const Json reply = co_await _startOrResumeThread(projectId, _threadParams(tools, preserveThreadSettings));
    // A pointer taken before the wait could dangle, because _projects may have been changed
    // meanwhile.
    BrennikProject *selected = findProject(projectId);
    if (!selected || _selectedId != projectId)
        co_return false;
    // Comes before the rebuild, which needs the thread id taken over here.
    _adoptThread(*selected, reply, preserveThreadSettings);
    const Json thread = reply.value("thread", Json::object());
    const Json turns = jsonMember(thread, "turns").is_array() ? thread["turns"] : Json::array();
    std::vector<Json> rebuilt = rebuiltMessages(*selected, turns, executionThread());
    // A reply without messages, such as that of a new thread, leaves the present chat alone
    // instead of emptying it.
    if (!rebuilt.empty()) {
        _historyRevisions.erase(projectId);
        const Json threadJson = selected->threadId ? Json(selected->threadId->toStdString()) : Json(nullptr);
        // Needs the messages as they were, so it runs before the list is replaced in the next
        // step.
        std::vector<Json> kept = keepCutOffAnswers(selected->messages, std::move(rebuilt), turns, threadJson);
        selected->messages = threadMessages(selected->messages, std::move(kept), threadJson);
    }
    // Settled before save() is awaited, so the result tells what the reply said and not what
    // happened during the write.
    const bool running = _followRunningTurn(*selected, turns);
    if (persist)
        co_await save();
    co_return running;
}

// Needs a selected project with a directory, as both are dereferenced without a test;
// _ensureThread() checks the selection just before the call.
Json BrennikController::_threadParams(const std::optional<Json> &tools, bool preserveThreadSettings) const
{
    Json params = Json::object();
    params["cwd"] = projectDirectory()->toStdString();
    params["config"] = engineThreadConfig(tools ? *tools : Json(nullptr));
    params["sandbox"] = "workspace-write";
    params["approvalPolicy"] = "on-request";
    params["approvalsReviewer"] = "user";
    if (!project()->directory)
        params["developerInstructions"] = kDeveloperInstructions.toStdString();
    // With preserveThreadSettings no model is sent, so the request does not override the one the
    // thread has.
    if (const std::optional<QString> model = effectiveModel(); model && !preserveThreadSettings)
        params["model"] = model->toStdString();
    // Goes together with the method chosen in _startOrResumeThread(): an id means resume, none
    // means start.
    if (project()->threadId)
        params["threadId"] = project()->threadId->toStdString();
    return params;
}

// Takes both arguments by value, since they must outlive the waits and params is altered for the
// second request.
QCoro::Task<Json> BrennikController::_startOrResumeThread(QString projectId, Json params)
{
    const QString method = project()->threadId ? QStringLiteral("thread/resume") : QStringLiteral("thread/start");
    Json reply;
    // Kept for later because C++ does not allow co_await inside a catch handler, and the second
    // request has to be awaited.
    std::exception_ptr failure;
    try {
        reply = co_await _bridge->request(method, params);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return reply;
    // Looked up after the wait, as the project may have been removed. A lost thread whose chat
    // holds even one message rethrows, so old messages are not tied to a thread that knows nothing
    // of them.
    BrennikProject *selected = findProject(projectId);
    // A thread the engine lost is replaced only while its chat is empty.
    if (!selected || !selected->threadId || !selected->messages.empty() || !noRollout(failure))
        std::rethrow_exception(failure);
    // Forgotten before the new request: if that fails too, the project has no thread and the next
    // attempt begins with thread/start.
    selected->threadId = std::nullopt;
    params.erase("threadId");
    co_return co_await _bridge->request(QStringLiteral("thread/start"), params);
}

// The project takes the engine's thread, its title and, when asked, its settings.
void BrennikController::_adoptThread(BrennikProject &selected, const Json &reply, bool preserveThreadSettings)
{
    // Such a project must get back the very thread it asked for. Asked for "t1" and given "t2",
    // this throws before any field of the project has changed.
    if (isVscodeProject(selected.id)
        && jsonMember(reply.value("thread", Json::object()), "id") != Json(selected.threadId.value_or(QString()).toStdString())) {
        const QString sentence = QStringLiteral("Codex вернул другой исходный разговор");
        throw FormatError(sentence, sentence);
    }
    if (!preserveThreadSettings && !effectiveModel()) {
        // The thread says what the engine's configuration put in force.
        if (reply.value("model", Json()).is_string()) {
            _engineModel = textOf(reply["model"]);
            // A reply that names a model but no effort clears the effort, so one left from an
            // earlier model does not stay beside the new one.
            _engineEffort = reply.value("reasoningEffort", Json()).is_string()
                                ? std::optional<QString>(textOf(reply["reasoningEffort"]))
                                : std::nullopt;
        }
    }
    // Here the thread's settings become the project's own. A value the reply lacks leaves the
    // project's as it was.
    if (preserveThreadSettings) {
        if (reply.value("model", Json()).is_string())
            selected.model = textOf(reply["model"]);
        if (reply.value("reasoningEffort", Json()).is_string())
            selected.effort = textOf(reply["reasoningEffort"]);
    }
    const Json thread = reply.value("thread", Json::object());
    selected.threadId = textOf(jsonMember(thread, "id"));
    // The title so far is passed in along with the thread and messages; an empty result is stored
    // as no title.
    const QString title = storedChatTitle(thread, selected.messages,
                                          selected.title ? Json(selected.title->toStdString()) : Json(nullptr));
    selected.title = title.isEmpty() ? std::nullopt : std::optional<QString>(title);
    _currentThread = selected.threadId;
}

// True when a turn still runs; a followed turn the engine ended meanwhile
// closes its journal record.
bool BrennikController::_followRunningTurn(const BrennikProject &selected, const Json &turns)
{
    bool running = false;
    // Runs through all turns without stopping, so if several are in progress the last one becomes
    // the active turn.
    for (const Json &turn : turns) {
        if (jsonMember(turn, "status") == Json("inProgress")) {
            running = true;
            _busy = true;
            _activeTurnId = textOf(jsonMember(turn, "id"));
            _phase = QStringLiteral("Codex продолжает предыдущую задачу");
        }
    }
    if (running)
        return true;
    _busy = false;
    // No turn runs, but one was being followed. If it was "u3" and the reply lists u3 as
    // completed, its record is closed and the id cleared. If u3 is not listed, or has another
    // status, the id stays.
    if (_activeTurnId) {
        for (const Json &turn : turns) {
            const Json status = jsonMember(turn, "status");
            if (jsonMember(turn, "id") == Json(_activeTurnId->toStdString())
                && (status == Json("completed") || status == Json("interrupted") || status == Json("failed"))) {
                // A turn the engine finished was not cut off by the close.
                if (status == Json("completed") && _interrupted && _interrupted->turnId == _activeTurnId)
                    _interrupted.reset();
                // The callback may be unset. It is called before the id is cleared, because it is
                // given that id.
                if (turnJournalComplete && selected.threadId)
                    turnJournalComplete(*selected.threadId, *_activeTurnId);
                _activeTurnId = std::nullopt;
                // Needed for more than speed: the id is empty now, and another pass would
                // dereference it.
                break;
            }
        }
    }
    // Asked last, so that a record closed just above no longer counts as pending.
    _uncertain = journalPending();
    return false;
}

} // namespace quillon
