// Editor chats: the engine's threads of the code editor, listed, proven idle
// from the engine's own session log, and continued as projects of the app.
#include "workspace.h"
#include "toolkit_errors.h"

#include "async.h"
#include "codex_discovery.h"
#include "codex_history.h"
#include "crypto.h"
#include "errors.h"
#include "json_at.h"
#include "question_sets.h"
#include "strict_json.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <set>

namespace quillon {

namespace {

const TextPattern &threadIdPattern()
{
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-]{1,160}"));
    return pattern;
}

QString textOf(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

QString firstCodePoints(const QString &text, qsizetype count)
{
    const QList<uint> points = text.toUcs4();
    if (points.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), count);
}

bool pathWithin(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

QString entryName(const Json &item)
{
    for (const char *key : {"name", "preview"}) {
        const QString text = textOf(jsonAt(item, key));
        if (!text.isEmpty())
            return firstCodePoints(text, 120);
    }
    return QStringLiteral("Чат VS Code");
}

// The last 8 visible messages of a read thread, each cut to 1,500 code points.
Json catalogMessages(const Json &thread)
{
    std::vector<Json> messages;
    const Json &turns = jsonAt(thread, "turns");
    for (const Json &turn : turns.is_array() ? turns : Json::array()) {
        const Json &items = jsonAt(turn, "items");
        for (const Json &item : items.is_array() ? items : Json::array()) {
            const Json &type = jsonAt(item, "type");
            QString text;
            if (type == Json("userMessage")) {
                QStringList parts;
                const Json &content = jsonAt(item, "content");
                for (const Json &entry : content.is_array() ? content : Json::array()) {
                    if (jsonAt(entry, "type") == Json("text") && jsonAt(entry, "text").is_string())
                        parts << textOf(entry["text"]);
                }
                text = parts.join(QLatin1Char('\n'));
            } else if (type == Json("agentMessage")) {
                const Json &value = jsonAt(item, "text");
                text = value.is_string() ? textOf(value) : value.is_null() ? QString() : QString::fromStdString(value.dump());
            } else {
                continue;
            }
            if (text.isEmpty())
                continue;
            Json message = Json::object();
            message["role"] = type == Json("userMessage") ? "user" : "assistant";
            message["text"] = firstCodePoints(text, 1500).toStdString();
            if (type == Json("agentMessage")) {
                const Json metadata = publicMessageMetadata(item, Json(), false);
                for (const auto &[key, value] : metadata.items())
                    message[key] = value;
            }
            messages.push_back(std::move(message));
        }
    }
    Json last = Json::array();
    const std::size_t from = messages.size() > std::size_t(BrennikController::kVscodeMessages)
                                 ? messages.size() - std::size_t(BrennikController::kVscodeMessages)
                                 : 0;
    for (std::size_t i = from; i < messages.size(); ++i)
        last.push_back(messages[i]);
    return last;
}

QString resolvedOrEmpty(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

} // namespace

QString BrennikController::vscodeProjectId(const QString &threadId)
{
    return QStringLiteral("vscode-") + resourceHash(threadId.toUtf8());
}

bool BrennikController::isVscodeProject(const QString &projectId) { return projectId.startsWith(QLatin1String("vscode-")); }

QString BrennikController::projectFolder(const BrennikProject &project) const
{
    return project.directory ? *project.directory : _profileDirectory + QStringLiteral("/projects/") + project.id;
}

const BrennikProject *BrennikController::_boundVscodeProject(const QString &threadId, const QString &directory) const
{
    for (const BrennikProject &project : _projects) {
        if (project.threadId == threadId && projectFolder(project) == directory)
            return &project;
    }
    return nullptr;
}

QCoro::Task<> BrennikController::refreshVscodeChats()
{
    if (_vscodeRefreshing || _disposed)
        co_return;
    _vscodeRefreshing = true;
    const qint64 generation = _connectionGeneration;
    QPointer<BrennikController> self(this);
    bool failed = false;
    try {
        Json items = Json::array();
        if (!_connected) {
            std::optional<QString> program = _codexPath;
            if (!program)
                program = co_await findCodex();
            if (!self)
                co_return;
            if (!program)
                throw UserError(QStringLiteral("Компонент чтения Codex недоступен"));
            _codexPath = program;
            const Json read = co_await readNativeHistoryCatalog(*program, _profileDirectory, excludedFolder());
            if (!self)
                co_return;
            for (const Json &item : read.is_array() ? read : Json::array()) {
                Json copy = item;
                copy["archived"] = jsonAt(item, "_archived") == Json(true);
                items.push_back(std::move(copy));
            }
        } else {
            std::set<std::string> seen;
            for (const bool archived : {false, true}) {
                std::set<std::string> cursors;
                std::optional<std::string> cursor;
                for (;;) {
                    Json params = Json::object();
                    params["limit"] = kCatalogPageLimit;
                    params["sourceKinds"] = Json::array({"vscode"});
                    params["archived"] = archived;
                    if (cursor)
                        params["cursor"] = *cursor;
                    const Json reply = co_await _bridge->request(QStringLiteral("thread/list"), params);
                    if (!self)
                        co_return;
                    const Json &data = jsonAt(reply, "data");
                    if (!data.is_array())
                        throw UserError(QStringLiteral("Каталог Codex недоступен"));
                    for (const Json &item : data) {
                        if (!jsonAt(item, "id").is_string() || !seen.insert(item["id"].get<std::string>()).second)
                            continue;
                        Json copy = item;
                        copy["archived"] = archived;
                        items.push_back(std::move(copy));
                    }
                    const Json &next = jsonAt(reply, "nextCursor");
                    if (next.is_null())
                        break;
                    if (!next.is_string() || !cursors.insert(next.get<std::string>()).second
                        || cursors.size() > std::size_t(kCatalogMaxCursors))
                        throw UserError(QStringLiteral("Неверная страница каталога Codex"));
                    cursor = next.get<std::string>();
                }
            }
        }

        std::vector<Json> entries;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Json &item = items[i];
            const QString id = textOf(jsonAt(item, "id"));
            const QString directory = textOf(jsonAt(item, "cwd"));
            bool canContinue = false;
            if (!directory.isEmpty()) {
                const QString resolved = resolvedOrEmpty(directory);
                canContinue = _boundVscodeProject(id, directory)
                              || (!resolved.isEmpty() && projectRootAllows(resolved));
            }
            Json entry = Json::object();
            entry["id"] = id.toStdString();
            entry["project_id"] = vscodeProjectId(id).toStdString();
            entry["directory"] = directory.toStdString();
            entry["archived"] = jsonAt(item, "archived") == Json(true);
            entry["can_continue"] = canContinue;
            entry["name"] = entryName(item).toStdString();
            entry["updated_at"] = jsonAt(item, "updatedAt");
            entry["status"] = "unknown";
            entry["status_label"] = "Текущее выполнение в VS Code неизвестно";
            entry["messages"] = Json::array();
            if (!jsonAt(item, "preview").is_string() && i < std::size_t(kVscodeReadEntries)) {
                try {
                    Json expected = Json::object();
                    expected["directory"] = directory.toStdString();
                    const Json thread = co_await readVscodeThread(id, expected);
                    if (!self)
                        co_return;
                    const Json &turns = jsonAt(thread, "turns");
                    entry["last_turn_status"] =
                        turns.is_array() && !turns.empty() ? jsonAt(turns.back(), "status") : Json(nullptr);
                    entry["messages"] = catalogMessages(thread);
                } catch (...) {
                    if (!self)
                        co_return;
                    entry["read_error"] = "Переписка временно недоступна";
                }
            }
            entries.push_back(std::move(entry));
        }
        if (!_disposed && _connectionGeneration == generation) {
            _vscodeChats = std::move(entries);
            _vscodeError = std::nullopt;
            _vscodeCheckedAt = _clock.isoUtc();
        }
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed && !_disposed)
        _vscodeError = QStringLiteral("Не удалось обновить чаты VS Code");
    _vscodeRefreshing = false;
    runDetached(refreshCurrentTitle());
    notifyListeners();
}

void BrennikController::_requireVscodeIdle(const Json &thread) const
{
    const Json &statusValue = jsonAt(thread, "status");
    const Json status = statusValue.is_object() ? jsonAt(statusValue, "type") : statusValue;
    const Json &turnsValue = jsonAt(thread, "turns");
    const Json turns = turnsValue.is_array() ? turnsValue : Json::array();
    if (jsonAt(thread, "canAcceptDirectInput") == Json(false))
        throw UserError(QStringLiteral("Этот служебный чат не принимает прямые поручения"));
    bool running = status == Json("active") || status == Json("systemError");
    for (const Json &turn : turns)
        running = running || jsonAt(turn, "status") == Json("inProgress");
    if (running)
        throw UserError(QStringLiteral("Этот чат выполняет задачу в другом окне. Дождитесь завершения"));

    const QString sessions = codexHomeFolder() + QStringLiteral("/sessions");
    if (!QFileInfo(sessions).isDir())
        throw UserError(QStringLiteral("Не удалось проверить исходную сессию Codex"));
    const QString root = QFileInfo(sessions).canonicalFilePath();
    QString log;
    const Json &path = jsonAt(thread, "path");
    if (path.is_string()) {
        const QFileInfo file(textOf(path));
        if (file.exists() && file.isFile() && !file.isSymLink() && pathWithin(file.canonicalFilePath(), root))
            log = file.canonicalFilePath();
    } else {
        const QString id = textOf(jsonAt(thread, "id"));
        if (!jsonAt(thread, "id").is_string() || !threadIdPattern().matches(id))
            throw UserError(QStringLiteral("Некорректный ID исходного чата"));
        const QString ending = id + QStringLiteral(".jsonl");
        QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString candidate = files.next();
            if (!candidate.endsWith(ending) || QFileInfo(candidate).isSymLink())
                continue;
            const QString resolved = QFileInfo(candidate).canonicalFilePath();
            if (!pathWithin(resolved, root))
                continue;
            if (!log.isEmpty())
                throw UserError(QStringLiteral("Найдены две исходные сессии"));
            log = resolved;
        }
    }
    if (log.isEmpty())
        throw UserError(QStringLiteral("Исходная сессия недоступна; новый чат вместо неё не создаётся"));

    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(log + QStringLiteral(": ") + fileErrorWording(file.error()));
    QString last;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        Json record;
        try {
            record = Json::parse(line.toStdString());
        } catch (const Json::exception &error) {
            throw UserError(QString::fromUtf8(error.what()));
        }
        if (jsonAt(record, "type") != Json("event_msg"))
            continue;
        const QString type = textOf(jsonAt(jsonAt(record, "payload"), "type"));
        if (type == QLatin1String("task_started") || type == QLatin1String("task_complete")
            || type == QLatin1String("turn_aborted"))
            last = type;
    }
    bool idle = last == QLatin1String("task_complete") || last == QLatin1String("turn_aborted");
    if (last.isEmpty() && !turns.empty()) {
        idle = true;
        for (const Json &turn : turns) {
            const Json &turnStatus = jsonAt(turn, "status");
            idle = idle && (turnStatus == Json("completed") || turnStatus == Json("failed") || turnStatus == Json("interrupted"));
        }
    }
    if (!idle)
        throw UserError(QStringLiteral("У исходного чата нет подтверждённого завершения задачи"));
}

QCoro::Task<> BrennikController::_requireSelectedVscodeIdle(bool binding)
{
    const BrennikProject *selected = project();
    if (!selected || !isVscodeProject(selected->id))
        co_return;
    const QString projectId = selected->id;
    Json params = Json::object();
    params["threadId"] = selected->threadId.value_or(QString()).toStdString();
    params["includeTurns"] = true;
    QPointer<BrennikController> self(this);
    const Json reply = co_await _bridge->request(QStringLiteral("thread/read"), params);
    const BrennikProject *current = self ? findProject(projectId) : nullptr;
    if (!current)
        throw UserError(QStringLiteral("Проект не найден"));
    const Json &threadValue = jsonAt(reply, "thread");
    const Json thread = threadValue.is_object() ? threadValue : Json::object();
    if (binding
        && (jsonAt(thread, "id") != Json(current->threadId.value_or(QString()).toStdString())
            || jsonAt(thread, "cwd") != Json(current->directory.value_or(QString()).toStdString()))) {
        const QString sentence = QStringLiteral("Исходная привязка чата изменилась");
        throw FormatError(sentence, sentence);
    }
    _requireVscodeIdle(thread);
}

QCoro::Task<> BrennikController::continueVscodeChat(QString threadId, bool authorizeDirectory,
                                                    std::optional<QString> expectedDirectory)
{
    if (!_connected || !_authenticated || _connecting || providerJournalPending() || _busy || _uncertain
        || _switchingProject || _powerTestId || _confirmationRequired || journalPending())
        throw UserError(QStringLiteral("Сначала подключите свободного помощника и завершите текущую задачу"));
    Json entry;
    for (const Json &candidate : _vscodeChats) {
        if (jsonAt(candidate, "id") == Json(threadId.toStdString())) {
            entry = candidate;
            break;
        }
    }
    if (entry.is_null())
        throw UserError(QStringLiteral("Чат не найден в локальном каталоге VS Code"));
    const QString directory = textOf(jsonAt(entry, "directory"));
    if (const BrennikProject *bound = _boundVscodeProject(threadId, directory);
        bound && (!expectedDirectory || *expectedDirectory == directory)) {
        co_await selectProject(bound->id);
        co_return;
    }

    const qint64 generation = _connectionGeneration;
    const std::optional<QString> oldSelected = _selectedId;
    const std::optional<QString> oldThread = _currentThread;
    struct ViewSnapshot {
        QStringList files;
        std::vector<Json> workItems, pendingRequests;
        std::optional<QString> activeTurnId;
    } snapshot{_files, _workItems, _pendingRequests, _activeTurnId};
    _switchingProject = true;
    notifyListeners();

    QPointer<BrennikController> self(this);
    std::optional<QString> createdProject;
    std::optional<QString> addedRoot;
    std::exception_ptr failure;
    try {
        Json params = Json::object();
        params["threadId"] = threadId.toStdString();
        params["includeTurns"] = true;
        const Json reply = co_await _bridge->request(QStringLiteral("thread/read"), params);
        if (!self)
            co_return;
        const Json &threadValue = jsonAt(reply, "thread");
        const Json thread = threadValue.is_object() ? threadValue : Json::object();
        const Json &cwd = jsonAt(thread, "cwd");
        if (jsonAt(thread, "id") != Json(threadId.toStdString()) || !cwd.is_string() || textOf(cwd) != directory
            || (expectedDirectory && *expectedDirectory != textOf(cwd)))
            throw UserError(QStringLiteral("Исходная папка чата изменилась. Обновите список"));
        _requireVscodeIdle(thread);
        const QFileInfo folder(directory);
        if (!folder.isDir())
            throw UserError(QStringLiteral("Папка исходного чата недоступна на этом компьютере"));
        const QString resolved = folder.canonicalFilePath();
        if (resolved != directory || QDir(resolved).isRoot())
            throw UserError(QStringLiteral("Эту папку нельзя подключить"));
        const bool insideRoot = projectRootAllows(resolved);
        if (!insideRoot && !authorizeDirectory)
            throw UserError(QStringLiteral("Подтвердите папку этого чата на компьютере"));
        if (_disposed || _connectionGeneration != generation || !_connected || !_authenticated || _confirmationRequired)
            throw UserError(QStringLiteral("Подключение или аккаунт изменились"));
        if (!insideRoot) {
            _projectRoots << resolved;
            addedRoot = resolved;
        }
        BrennikProject *target = nullptr;
        for (BrennikProject &candidate : _projects) {
            if (candidate.threadId == threadId && candidate.directory == resolved)
                target = &candidate;
        }
        if (!target) {
            BrennikProject made(vscodeProjectId(threadId), textOf(jsonAt(entry, "name")));
            made.directory = resolved;
            made.threadId = threadId;
            if (jsonAt(thread, "name").is_string())
                made.title = textOf(thread["name"]);
            _projects.push_back(std::move(made));
            target = &_projects.back();
            createdProject = target->id;
        }
        const QString projectId = target->id;
        closePreview();
        _selectedId = projectId;
        _files.clear();
        _workItems.clear();
        _pendingRequests.clear();
        _activeTurnId = std::nullopt;
        _currentThread = std::nullopt;
        co_await refreshFiles();
        if (!self)
            co_return;
        const bool running = co_await _ensureThread(false, true);
        if (!self)
            co_return;
        if (running)
            throw UserError(QStringLiteral("Чат уже занят в другом окне"));
        const BrennikProject *bound = findProject(projectId);
        if (!bound || bound->threadId != threadId)
            throw UserError(QStringLiteral("Codex вернул другой разговор"));
        co_await save();
        if (!self)
            co_return;
        for (Json &chat : _vscodeChats) {
            if (jsonAt(chat, "id") == Json(threadId.toStdString()))
                chat["can_continue"] = true;
        }
        _phase = QStringLiteral("Чат VS Code открыт. Можно продолжать");
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        _selectedId = oldSelected;
        _currentThread = oldThread;
        if (createdProject) {
            std::erase_if(_projects, [&](const BrennikProject &project) { return project.id == *createdProject; });
        }
        if (addedRoot)
            _projectRoots.removeAll(*addedRoot);
        try {
            std::rethrow_exception(failure);
        } catch (const ThreadWriterConflict &) {
            _files = snapshot.files;
            _workItems = snapshot.workItems;
            _pendingRequests = snapshot.pendingRequests;
            _activeTurnId = snapshot.activeTurnId;
        } catch (...) {
        }
    }
    _switchingProject = false;
    notifyListeners();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quillon
