// Projects, project roots, the folder scan, the file walk and model preferences.
#include "workspace.h"

#include "chat_titles.h"
#include "workspace_text.h"
#include "errors.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <set>

namespace quillon {

namespace {

constexpr qsizetype kMaxProjectName = 80;
constexpr int kMaxDirectoryProjects = 80;
constexpr int kMaxWalkDepth = 3;
constexpr int kWalkPathLimit = 120;

QString resolved(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

QString lastSegment(const QString &path)
{
    const qsizetype at = path.lastIndexOf(QLatin1Char('/'));
    return at < 0 ? path : path.mid(at + 1);
}

bool hostPathWithin(const QString &path, const QString &root)
{
    if (path == root)
        return true;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

bool hostFilesystemRoot(const QString &path) { return QDir(path).isRoot(); }

bool excludedBy(const QString &path, const QString &excluded)
{
    return !excluded.isEmpty() && (hostPathWithin(path, excluded) || hostPathWithin(excluded, path));
}

// Lists one folder without following links; a failing listing throws.
QFileInfoList listFolder(const QString &folder)
{
    QDir dir(folder);
    if (!dir.exists() || !QFileInfo(folder).isReadable())
        throw UserError(QStringLiteral("Папка недоступна: ") + folder);
    return dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

void walk(const QString &top, const QString &folder, int depth, QStringList &out)
{
    if (depth > kMaxWalkDepth || out.size() > kWalkPathLimit)
        return;
    for (const QFileInfo &entry : listFolder(folder)) {
        const QString name = entry.fileName();
        if (name.startsWith(QLatin1Char('.')) || name == QLatin1String("node_modules") || name == QLatin1String("build"))
            continue;
        if (entry.isSymLink())
            continue;
        if (entry.isDir())
            walk(top, entry.filePath(), depth + 1, out);
        else if (entry.isFile())
            out << QDir(top).relativeFilePath(entry.filePath());
    }
}

} // namespace

BrennikProject *BrennikController::findProject(const QString &id)
{
    for (BrennikProject &candidate : _projects) {
        if (candidate.id == id)
            return &candidate;
    }
    return nullptr;
}

BrennikProject *BrennikController::mutableProject()
{
    return _selectedId ? findProject(*_selectedId) : nullptr;
}

void BrennikController::requireIdle(const QString &message) const
{
    if (!isIdle())
        throw UserError(message);
}

QString BrennikController::excludedFolder() const
{
    return QFileInfo(QFileInfo(_profileDirectory).absolutePath()).canonicalFilePath();
}

bool BrennikController::projectRootAllows(const QString &path) const
{
    for (const QString &root : _projectRoots) {
        if (hostPathWithin(path, root))
            return true;
    }
    return false;
}

QString BrennikController::directoryId(const QString &resolvedPath)
{
    return QStringLiteral("folder-") + QString::fromLatin1(resolvedPath.toUtf8().toHex());
}

void BrennikController::_validateDirectory(const BrennikProject &project) const
{
    if (!project.directory)
        return;
    const QFileInfo info(*project.directory);
    if (!info.exists() || !info.isDir())
        throw UserError(QStringLiteral("Папка проекта недоступна"));
    const QString real = resolved(*project.directory);
    if (real != *project.directory || excludedBy(real, excludedFolder()) || !projectRootAllows(real))
        throw UserError(QStringLiteral("Папка недоступна или больше не разрешена на компьютере"));
}

QCoro::Task<> BrennikController::createProject(QString name, std::optional<QString> exampleName)
{
    requireIdle(QStringLiteral("Сначала остановите текущую задачу"));
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > kMaxProjectName)
        throw UserError(QStringLiteral("Название: от 1 до 80 символов"));
    QString id = QStringLiteral("project-") + QString::number(_clock.wallMillis() * 1000);
    // Two projects made in one millisecond still get distinct ids.
    for (qint64 bump = 1; findProject(id); ++bump)
        id = QStringLiteral("project-") + QString::number(_clock.wallMillis() * 1000 + bump);
    BrennikProject created(id, trimmed);
    created.exampleName = exampleName;
    _projects.push_back(std::move(created));
    QDir().mkpath(_profileDirectory + QStringLiteral("/projects/") + id);
    co_await selectProject(id);
}

QCoro::Task<> BrennikController::selectProject(QString id)
{
    requireIdle(QStringLiteral("Дождитесь завершения текущей задачи"));
    const BrennikProject *target = findProject(id);
    if (!target)
        throw UserError(QStringLiteral("Проект не найден"));
    _validateDirectory(*target);
    if (_selectedId == id && _currentThread && target->threadId == _currentThread)
        co_return;

    const std::optional<QString> oldId = _selectedId;
    struct Snapshot {
        std::optional<QString> currentThread, activeTurnId, error;
        QString phase;
        bool uncertain;
        qint64 generation;
        QStringList files;
        std::vector<Json> workItems, pendingRequests;
    } snapshot{_currentThread, _activeTurnId, _error, _phase, _uncertain, _connectionGeneration,
               _files, _workItems, _pendingRequests};
    _switchingProject = true;
    notifyListeners();
    _selectedId = id;
    std::exception_ptr failure;
    try {
        co_await _changeProject();
        co_await save();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _selectedId = oldId;
        _currentThread = std::nullopt;
        bool conflict = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ThreadWriterConflict &) {
            conflict = true;
        } catch (...) {
        }
        if (conflict && snapshot.generation == _connectionGeneration && _connected && !_disposed) {
            _currentThread = snapshot.currentThread;
            _activeTurnId = snapshot.activeTurnId;
            _error = snapshot.error;
            _phase = snapshot.phase;
            _uncertain = snapshot.uncertain;
            _files = snapshot.files;
            _workItems = snapshot.workItems;
            _pendingRequests = snapshot.pendingRequests;
        }
        _switchingProject = false;
        notifyListeners();
        std::rethrow_exception(failure);
    }
    _switchingProject = false;
    notifyListeners();
}

QCoro::Task<> BrennikController::_changeProject()
{
    // The owner-admitted chat of the old project is forgotten.
    _cancelNativeChatPoll();
    _nativeChat.reset();
    _nativeChatReady = false;
    closePreview();
    _files = QStringList();
    _workItems.clear();
    _pendingRequests.clear();
    _error = std::nullopt;
    _currentThread = std::nullopt;
    _activeTurnId = std::nullopt;
    _uncertain = false;
    co_await refreshFiles();
    const BrennikProject *selected = project();
    if (selected && selected->nativeChatRequired)
        co_await resumeNativeChat();
    else if (selected && _connected && _authenticated)
        co_await _ensureThread();
}

QCoro::Task<> BrennikController::openDirectory(QString path)
{
    requireIdle(QStringLiteral("Дождитесь завершения задачи"));
    const QString real = resolved(path);
    if (real.isEmpty())
        throw UserError(QStringLiteral("Папка проекта недоступна"));
    const QString id = directoryId(real);
    BrennikProject candidate(id, lastSegment(real));
    candidate.directory = real;
    _validateDirectory(candidate);
    if (!findProject(id))
        _projects.push_back(std::move(candidate));
    co_await selectProject(id);
}

QCoro::Task<> BrennikController::addProjectRoot(QString path)
{
    requireIdle(QStringLiteral("Дождитесь завершения задачи"));
    if (!QFileInfo(path).isDir())
        throw UserError(QStringLiteral("Укажите существующую папку"));
    const QString real = resolved(path);
    const QString excluded = excludedFolder();
    if (real.isEmpty() || (!excluded.isEmpty() && hostPathWithin(real, excluded)) || hostFilesystemRoot(real))
        throw UserError(QStringLiteral("Эту папку нельзя подключить"));
    if (!_projectRoots.contains(real))
        _projectRoots << real;
    co_await refreshDirectoryProjects();
    co_await save();
    notifyListeners();
}

QCoro::Task<> BrennikController::refreshDirectoryProjects()
{
    std::map<QString, Json> found;
    const QString excluded = excludedFolder();
    auto add = [&](const QString &folder) {
        const QString real = resolved(folder);
        if (real.isEmpty() || excludedBy(real, excluded) || !projectRootAllows(real))
            return;
        Json entry = Json::object();
        entry["id"] = directoryId(real).toStdString();
        entry["name"] = lastSegment(real).toStdString();
        entry["directory"] = real.toStdString();
        entry["external"] = true;
        found[real] = std::move(entry);
    };
    for (const QString &root : _projectRoots) {
        if (resolved(root) != root)
            continue;
        add(root);
        QFileInfoList entries;
        try {
            entries = listFolder(root);
        } catch (const UserError &) {
            continue;
        }
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (!entry.isSymLink() && entry.isDir() && !name.startsWith(QLatin1Char('.'))
                && name != QLatin1String("node_modules") && name != QLatin1String("build")
                && name != QLatin1String("releases") && name != QLatin1String("pellicor_snapshot"))
                add(entry.filePath());
            if (found.size() >= std::size_t(kMaxDirectoryProjects))
                break;
        }
    }
    std::vector<Json> listed;
    for (auto &[path, entry] : found)
        listed.push_back(std::move(entry));
    std::sort(listed.begin(), listed.end(), [](const Json &a, const Json &b) {
        return a["directory"].get<std::string>() < b["directory"].get<std::string>();
    });
    _directoryProjects = std::move(listed);
    notifyListeners();
    co_return;
}

QCoro::Task<> BrennikController::refreshFiles()
{
    const BrennikProject *selected = project();
    if (!selected)
        co_return;
    const QString id = selected->id;
    _validateDirectory(*selected);
    const QString folder = *projectDirectory();
    if (!QFileInfo(folder).isDir()) {
        if (selected->directory)
            throw UserError(QStringLiteral("Папка проекта удалена"));
        QDir().mkpath(folder);
    }
    QStringList listed;
    walk(folder, folder, 0, listed);
    if (_selectedId != id)
        co_return;
    std::sort(listed.begin(), listed.end());
    _files = listed;
    notifyListeners();
}

QCoro::Task<> BrennikController::setModelPreferences(QString model, std::optional<QString> effort)
{
    requireIdle(QStringLiteral("Дождитесь завершения задачи"));
    const std::vector<Json> offered = pickerModels();
    const Json *entry = nullptr;
    for (const Json &candidate : offered) {
        if (candidate.value("model", Json()) == Json(model.toStdString()) && candidate.value("hidden", Json()) != Json(true)) {
            entry = &candidate;
            break;
        }
    }
    if (!entry)
        throw UserError(QStringLiteral("Модель недоступна на этом компьютере"));
    if (effort && !modelEfforts(*entry).contains(*effort))
        throw UserError(QStringLiteral("Уровень рассуждения недоступен для модели"));
    if (BrennikProject *selected = mutableProject()) {
        selected->model = model;
        selected->effort = effort;
    } else {
        _model = model;
    }
    co_await save();
    notifyListeners();
}

QCoro::Task<> BrennikController::prepareInitialConversation()
{
    if (!_connected || providerJournalPending() || _busy || _uncertain || _powerTestId)
        throw UserError(QStringLiteral("Помощник ещё не готов к новому разговору"));
    co_await readAccount();
    if (!_connected || !_authenticated)
        throw UserError(QStringLiteral("Сначала войдите в аккаунт AI"));
    const Json reply = co_await _bridge->request(QStringLiteral("model/list"), Json::object());
    _models.clear();
    if (reply.contains("data") && reply["data"].is_array()) {
        for (const Json &entry : reply["data"])
            _models.push_back(entry);
    }
    std::vector<const Json *> visible;
    for (const Json &entry : _models) {
        if (entry.is_object() && entry.value("hidden", Json()) != Json(true))
            visible.push_back(&entry);
    }
    if (visible.empty())
        throw UserError(QStringLiteral("Для аккаунта пока нет доступных моделей"));
    const bool modelVisible = _model && std::any_of(visible.begin(), visible.end(), [&](const Json *entry) {
                                  return entry->value("model", Json()) == Json(_model->toStdString());
                              });
    // A choice the list no longer offers is dropped; none is made for the
    // owner, so the engine's configured model stays in force.
    if (!modelVisible)
        _model = std::nullopt;
    _takeEngineDefault();
    if (!project())
        co_await createProject(QStringLiteral("Моя зельвора"));
    else
        co_await _ensureThread();
    _phase = QStringLiteral("Codex подключён. Можно разговаривать");
    co_await save();
    notifyListeners();
}

std::optional<QString> BrennikController::effectiveModel() const
{
    if (const BrennikProject *selected = project(); selected && selected->model)
        return selected->model;
    return _model;
}

void BrennikController::_takeEngineDefault()
{
    _engineModel = std::nullopt;
    _engineEffort = std::nullopt;
    for (const Json &entry : _models) {
        if (entry.is_object() && entry.value("isDefault", Json()) == Json(true) && entry.value("model", Json()).is_string()) {
            _engineModel = QString::fromStdString(entry["model"].get<std::string>());
            if (entry.value("defaultReasoningEffort", Json()).is_string())
                _engineEffort = QString::fromStdString(entry["defaultReasoningEffort"].get<std::string>());
            return;
        }
    }
}

std::optional<QString> BrennikController::shownModel() const
{
    if (const std::optional<QString> chosen = effectiveModel())
        return chosen;
    return _engineModel;
}

std::optional<QString> BrennikController::shownEffort() const
{
    if (const std::optional<QString> effort = effectiveEffort())
        return effort;
    return effectiveModel() ? std::nullopt : _engineEffort;
}

std::vector<Json> BrennikController::pickerModels() const
{
    std::vector<Json> offered = _models;
    if (!_engineModel)
        return offered;
    const Json name(_engineModel->toStdString());
    const bool listed = std::any_of(offered.begin(), offered.end(), [&](const Json &entry) {
        return entry.is_object() && entry.value("model", Json()) == name;
    });
    if (!listed) {
        Json entry = {{"model", name}, {"displayName", name}, {"hidden", false}};
        if (_engineEffort) {
            entry["defaultReasoningEffort"] = _engineEffort->toStdString();
            entry["supportedReasoningEfforts"] = Json::array({{{"reasoningEffort", _engineEffort->toStdString()}}});
        }
        offered.push_back(std::move(entry));
    }
    return offered;
}

std::optional<Json> BrennikController::selectedModel() const
{
    const std::optional<QString> model = effectiveModel();
    if (!model)
        return std::nullopt;
    for (const Json &entry : _models) {
        if (entry.is_object() && entry.value("model", Json()) == Json(model->toStdString()))
            return entry;
    }
    return std::nullopt;
}

std::optional<QString> BrennikController::effectiveEffort() const
{
    if (const BrennikProject *selected = project(); selected && selected->effort)
        return selected->effort;
    const std::optional<Json> entry = selectedModel();
    if (entry && entry->value("defaultReasoningEffort", Json()).is_string())
        return QString::fromStdString((*entry)["defaultReasoningEffort"].get<std::string>());
    return std::nullopt;
}

Json BrennikController::remoteProjects() const
{
    Json list = Json::array();
    std::set<std::string> ids;
    for (const BrennikProject &entry : _projects) {
        ids.insert(entry.id.toStdString());
        Json row = Json::object();
        row["id"] = entry.id.toStdString();
        row["name"] = entry.name.toStdString();
        row["thread_id"] = entry.threadId ? Json(entry.threadId->toStdString()) : Json(nullptr);
        row["directory"] = (entry.directory ? *entry.directory : _profileDirectory + QStringLiteral("/projects/") + entry.id)
                               .toStdString();
        row["external"] = entry.directory.has_value();
        list.push_back(std::move(row));
    }
    for (const Json &folder : _directoryProjects) {
        if (!ids.count(folder.value("id", std::string())))
            list.push_back(folder);
    }
    for (const Json &chat : _vscodeChats) {
        if (!chat.is_object() || chat.value("can_continue", Json()) != Json(true))
            continue;
        const Json projectId = chat.value("project_id", Json());
        if (projectId.is_string() && ids.count(projectId.get<std::string>()))
            continue;
        Json row = Json::object();
        row["id"] = projectId;
        row["name"] = "VS Code · " + (chat.value("name", Json()).is_string() ? chat["name"].get<std::string>() : std::string());
        row["directory"] = chat.value("directory", Json());
        row["external"] = true;
        list.push_back(std::move(row));
    }
    return list;
}

} // namespace quillon
