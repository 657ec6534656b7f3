// The open chat's history and title kept in step with the engine, and the
// background read of one engine thread that both editor chats and the open
// chat go through.
#include "workspace.h"

#include "chat_titles.h"
#include "codex_discovery.h"
#include "codex_history.h"
#include "cut_off_answers.h"
#include "errors.h"
#include "json_at.h"
#include "question_sets.h"
#include "strict_json.h"
#include "visible_messages.h"
#include "workspace_text.h"

#include <QDir>
#include <QPointer>

namespace quillon {

namespace {

const QString kHistoryNotice =
    QStringLiteral("История пока не обновилась. Сохранённая переписка доступна; повторим автоматически.");

QString textOf(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// The text of a user item: its text parts joined by line feeds.
QString userItemText(const Json &item)
{
    QStringList parts;
    const Json &content = jsonAt(item, "content");
    if (content.is_array()) {
        for (const Json &entry : content) {
            if (jsonAt(entry, "type") == Json("text") && jsonAt(entry, "text").is_string())
                parts << textOf(entry["text"]);
        }
    }
    return parts.join(QLatin1Char('\n'));
}

// An assistant item's text: other values in their text form.
std::string assistantItemText(const Json &item)
{
    const Json &text = jsonAt(item, "text");
    if (text.is_string())
        return text.get<std::string>();
    return text.is_null() ? std::string() : text.dump();
}

Json titleJson(const std::optional<QString> &title) { return title ? Json(title->toStdString()) : Json(nullptr); }

} // namespace

QCoro::Task<Json> BrennikController::readVscodeThread(QString threadId, Json expected,
                                                      std::optional<QString> previousRevision)
{
    static const TextPattern threadIdPattern(QStringLiteral("[A-Za-z0-9_-]{1,160}"));
    const qint64 generation = _connectionGeneration;
    Json reference = expected.is_object() ? expected : Json();
    if (reference.is_null()) {
        for (const Json &entry : _vscodeChats) {
            if (jsonAt(entry, "id") == Json(threadId.toStdString())) {
                reference = entry;
                break;
            }
        }
    }
    if (reference.is_null() || !threadIdPattern.matches(threadId))
        throw UserError(QStringLiteral("Исходный чат недоступен"));
    std::optional<QString> program = _codexPath;
    QPointer<BrennikController> self(this);
    if (!program) {
        program = co_await findCodex();
        if (!self)
            throw UserError(QStringLiteral("Изменились аккаунт или исходный разговор"));
    }
    if (!program)
        throw UserError(QStringLiteral("В установке отсутствует компонент чтения Codex"));
    const Json reply = co_await readNativeVisibleThread(*program, _profileDirectory, threadId, previousRevision);
    const Json &directory = reference.contains("directory") ? reference["directory"] : jsonAt(reference, "cwd");
    if (!self || _disposed || _connectionGeneration != generation || jsonAt(reply, "id") != Json(threadId.toStdString())
        || (reply.contains("cwd") && reply["cwd"] != directory))
        throw UserError(QStringLiteral("Изменились аккаунт или исходный разговор"));
    co_return reply;
}

QCoro::Task<> BrennikController::refreshCurrentHistory()
{
    const BrennikProject *selected = project();
    if (_historyRefreshing || _disposed || !_connected || !_authenticated || _confirmationRequired || !selected
        || !selected->threadId || _busy || _switchingProject || selected->nativeChatRequired)
        co_return;
    _historyRefreshing = true;
    const qint64 generation = _connectionGeneration;
    const quint64 serial = _eventSerial;
    const QString identity = accountIdentity();
    const QString projectId = selected->id;
    const QString threadId = *selected->threadId;
    const auto revision = _historyRevisions.find(projectId);
    const std::optional<QString> previous =
        revision == _historyRevisions.end() ? std::nullopt : std::optional<QString>(revision->second);
    Json expected = Json::object();
    expected["directory"] = projectDirectory()->toStdString();

    QPointer<BrennikController> self(this);
    auto sameChat = [&] {
        return self && !_disposed && _connectionGeneration == generation && _selectedId == projectId
               && accountIdentity() == identity;
    };
    // A turn, a chat switch or an engine event since the read began: what it
    // read, or failed to read, is a history that has moved on.
    auto movedOn = [&] { return _busy || _switchingProject || _eventSerial != serial; };
    try {
        const Json reply = co_await readVscodeThread(threadId, expected, previous);
        BrennikProject *current = findProject(projectId);
        if (!sameChat() || !current || current->threadId != threadId || _confirmationRequired || movedOn()) {
            if (self)
                _historyRefreshing = false;
            co_return;
        }
        if (jsonAt(reply, "unchanged") == Json(true)) {
            _historyRefreshing = false;
            co_return;
        }

        std::map<std::string, Json> indexed;
        for (const Json &message : current->messages) {
            if (!jsonAt(message, "itemId").is_string())
                continue;
            const Json &archive = jsonAt(message, "archive_item_id");
            indexed[archive.is_string() ? archive.get<std::string>() : message["itemId"].get<std::string>()] = message;
        }
        auto previousOf = [&](const Json &identityKeys, const Json &itemId) -> Json {
            for (const Json *key : {&jsonAt(identityKeys, "archive_item_id"), &itemId}) {
                if (!key->is_string())
                    continue;
                const auto found = indexed.find(key->get<std::string>());
                if (found != indexed.end())
                    return found->second;
            }
            return Json(nullptr);
        };

        std::vector<Json> built;
        const Json &turns = jsonAt(reply, "turns");
        for (const Json &turn : turns.is_array() ? turns : Json::array()) {
            const Json &items = jsonAt(turn, "items");
            for (const Json &item : items.is_array() ? items : Json::array()) {
                const Json &type = jsonAt(item, "type");
                const bool user = type == Json("userMessage");
                if (!user && type != Json("agentMessage"))
                    continue;
                const Json &itemId = jsonAt(item, "id");
                const Json identityKeys = nativeMessageIdentity(jsonAt(turn, "id"), type, itemId);
                const Json before = previousOf(identityKeys, itemId);
                Json message = Json::object();
                message["role"] = user ? "user" : "assistant";
                message["itemId"] = itemId;
                for (const auto &[key, value] : identityKeys.items())
                    message[key] = value;
                if (user) {
                    message["text"] = ownerPromptText(*current, userItemText(item), before).toStdString();
                } else {
                    message["text"] = assistantItemText(item);
                    const Json metadata = publicMessageMetadata(item, before, false);
                    for (const auto &[key, value] : metadata.items())
                        message[key] = value;
                }
                built.push_back(std::move(message));
            }
        }
        if (!built.empty()) {
            const Json threadJson(threadId.toStdString());
            built = keepCutOffAnswers(current->messages, std::move(built), turns, threadJson);
            std::vector<Json> messages;
            for (const Json &message : current->messages) {
                const Json &owner = jsonAt(message, "provider_thread_id");
                if (owner.is_string() && owner != threadJson)
                    messages.push_back(message);
            }
            for (Json &message : built) {
                message["provider_thread_id"] = threadJson;
                messages.push_back(std::move(message));
            }
            current->messages = std::move(messages);
            const QString title = storedChatTitle(Json::object(), current->messages, titleJson(current->title));
            current->title = title.isEmpty() ? std::nullopt : std::optional<QString>(title);
            co_await save();
            if (!self)
                co_return;
        }
        if (jsonAt(reply, "history_revision").is_string())
            _historyRevisions[projectId] = textOf(reply["history_revision"]);
        if (_error && _historyError && *_error == *_historyError)
            _error = std::nullopt;
        _historyError = std::nullopt;
        notifyListeners();
    } catch (...) {
        // The next refresh reads a moved-on history again. A chat that holds
        // no messages has no saved conversation the notice could speak of:
        // a fresh thread the engine has not written yet fails to read.
        const BrennikProject *current = sameChat() ? findProject(projectId) : nullptr;
        if (current && !current->messages.empty() && !movedOn()) {
            _historyError = kHistoryNotice;
            if (!_error)
                _error = kHistoryNotice;
            notifyListeners();
        }
    }
    if (self)
        _historyRefreshing = false;
}

QCoro::Task<> BrennikController::refreshCurrentTitle()
{
    const BrennikProject *selected = project();
    if (_titleRefreshing || !selected || !selected->threadId || !_connected || !_authenticated || _disposed)
        co_return;
    _titleRefreshing = true;
    const QString projectId = selected->id;
    const QString threadId = *selected->threadId;
    QPointer<BrennikController> self(this);
    try {
        Json params = Json::object();
        params["threadId"] = threadId.toStdString();
        params["includeTurns"] = false;
        const Json reply = co_await _bridge->request(QStringLiteral("thread/read"), params);
        BrennikProject *current = self && !_disposed && _selectedId == projectId ? findProject(projectId) : nullptr;
        if (current && current->threadId == threadId) {
            const Json &thread = jsonAt(reply, "thread");
            const QString title = storedChatTitle(thread.is_object() ? thread : Json::object(), current->messages,
                                                  titleJson(current->title));
            if (!title.isEmpty() && title != current->title.value_or(QString())) {
                current->title = title;
                co_await save();
                if (self)
                    notifyListeners();
            }
        }
    } catch (...) {
        // The next catalog refresh tries again.
    }
    if (self)
        _titleRefreshing = false;
}

} // namespace quillon
