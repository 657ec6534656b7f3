// BrennikProject records and the profile's environment.json.
#include "workspace.h"
#include "toolkit_errors.h"

#include "automation_engine.h"

#include "async.h"
#include "atomic_file.h"
#include "cut_off_answers.h"
#include "stream_journal.h"
#include "errors.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <functional>
#include <memory>

namespace quillon {

// Put into _error when load() fails to read, parse or apply the store. load() itself does not
// write environment.json, so the original stays on disk until a save replaces it.
const QString BrennikController::kEnvironmentDamaged = QStringLiteral(
    "Не удалось прочитать историю среды. Исходный файл оставлен; доступна копия environment.backup.json.");

namespace {

// Dozens of projects with a hundred messages each stay far below this.
constexpr std::size_t kMaxEnvironmentBytes = 256 * 1024 * 1024;

// Ends in a colon and a space because currentFailureText() is appended to it.
const QString kSaveFailed = QStringLiteral("История не сохранена: ");
const QString kStreamDamaged = QStringLiteral(
    "Не удалось прочитать оборванный ответ Codex. Файл отложен как streamed-answer.damaged.json.");

// No value is written as null, so the key is still present in the file. An empty text stays an
// empty text, and textOrNull() reads the two back as different things.
Json optionalText(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

// Does not return, so callers use the value they checked right after the call without an else
// branch. A project whose id is a number gives "environment.json: id is not text".
[[noreturn]] void bad(const char *key, const char *problem)
{
    throw FormatError(QStringLiteral("environment.json: ") + QLatin1String(key) + QLatin1Char(' ')
                      + QLatin1String(problem));
}

// Gives null only for an absent key; a key holding null gives a pointer to that null value, so
// callers test both. The pointer leads into the object and must not be used after the member is
// moved out or erased.
const Json *member(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Absent and null read the same: as nothing.
std::optional<QString> textOrNull(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    // A wrong type is refused rather than read as nothing, since the next save would then replace
    // the odd value with null.
    if (!value->is_string())
        bad(key, "is neither text nor null");
    return QString::fromStdString(value->get<std::string>());
}

// Absent and null both fail here, unlike in textOrNull(). An empty text passes.
QString requiredText(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string())
        bad(key, "is not text");
    return QString::fromStdString(value->get<std::string>());
}

QStringList textList(const Json &object, const char *key)
{
    QStringList items;
    const Json *value = member(object, key);
    if (!value || value->is_null())
        return items;
    if (!value->is_array())
        bad(key, "is not a list");
    // One item that is not text refuses the whole record; it is not skipped, so a list is never
    // silently shortened.
    for (const Json &item : *value) {
        if (!item.is_string())
            bad(key, "holds a value that is not text");
        items << QString::fromStdString(item.get<std::string>());
    }
    return items;
}

// With room for the reader's padding behind the bytes, so a long history
// is parsed where it was read.
QByteArray readWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(path + QStringLiteral(": ") + fileErrorWording(file.error()));
    QByteArray bytes;
    // A size of zero or one above the limit skips the presized read and leaves all the reading to
    // readAll() below.
    const qint64 expected = file.size();
    if (expected > 0 && quint64(expected) <= kMaxEnvironmentBytes) {
        // reserve() asks for the padding, while resize() sets the length to the file's bytes
        // alone. The spare room is therefore capacity behind the data and not part of the text.
        bytes.reserve(expected + qint64(kJsonReadPadding));
        bytes.resize(expected);
        const qint64 got = file.read(bytes.data(), expected);
        if (got < 0)
            throw UserError(path + QStringLiteral(": ") + fileErrorWording(file.error()));
        // The file may give fewer bytes than its size promised. Without this cut the tail would be
        // uninitialized bytes handed to the parser.
        bytes.resize(got);
    }
    // Whatever the size did not tell (a file still growing, or too big).
    bytes += file.readAll();
    // readAll() cannot report a failure through its result, so the file's error state is asked
    // afterwards; otherwise a broken read would pass for a short file.
    if (file.error() != QFileDevice::NoError)
        throw UserError(path + QStringLiteral(": ") + fileErrorWording(file.error()));
    return bytes;
}

// Chooses the parser by the room left behind the bytes. A file of 1000 bytes read at its full size
// keeps at least kJsonReadPadding free and is parsed in place; if bytes added later used that room
// up, the ordinary parser takes over. Both get the same size limit.
Json decode(const QByteArray &bytes)
{
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    if (bytes.capacity() - bytes.size() >= qsizetype(kJsonReadPadding))
        return parseStrictPaddedJson(text, kMaxEnvironmentBytes);
    return parseStrictJson(text, kMaxEnvironmentBytes);
}

} // namespace

BrennikProject::BrennikProject(QString id, QString name) : id(std::move(id)), name(std::move(name)) {}

// Writes the record in the form fromJson() reads. The project in memory keeps its full message
// list; only the stored copy is shortened.
Json BrennikProject::toJson() const
{
    Json object = Json::object();
    object["id"] = id.toStdString();
    object["name"] = name.toStdString();
    object["threadId"] = optionalText(threadId);
    object["memoryConversation"] = optionalText(memoryConversation);
    object["runtimeEpoch"] = runtimeEpoch;
    object["logicalThreadId"] = optionalText(logicalThreadId);
    Json retired = Json::array();
    for (const QString &thread : retiredThreads)
        retired.push_back(thread.toStdString());
    object["retiredThreads"] = std::move(retired);
    object["nativeChatThread"] = optionalText(nativeChatThread);
    object["nativeChatRequired"] = nativeChatRequired;
    object["title"] = optionalText(title);
    object["model"] = optionalText(model);
    object["effort"] = optionalText(effort);
    object["directory"] = optionalText(directory);
    object["previewPort"] = previewPort ? Json(*previewPort) : Json(nullptr);
    object["exampleName"] = optionalText(exampleName);
    Json stored = Json::array();
    // Only the newest kStoredMessages are written: with five more than that, first is 5 and the
    // five oldest stay out. The comparison comes first because the sizes are unsigned and a short
    // history would wrap around in the subtraction.
    const std::size_t first = messages.size() > kStoredMessages ? messages.size() - kStoredMessages : 0;
    for (std::size_t i = first; i < messages.size(); ++i)
        stored.push_back(messages[i]);
    object["messages"] = std::move(stored);
    // Anything but an object is written as an empty object, because fromJson() refuses other
    // non-null values and the whole load would stop there.
    object["promptContextReceipts"] = promptContextReceipts.is_object() ? promptContextReceipts : Json::object();
    return object;
}

// Takes the entry by value so its large parts can be moved out. Text, list and object members of a
// wrong type throw, while runtimeEpoch, previewPort and nativeChatRequired fall back quietly. On a
// throw the half-filled project is dropped.
BrennikProject BrennikProject::fromJson(Json entry)
{
    static const TextPattern idPattern(QStringLiteral("[a-z0-9-]+"));
    if (!entry.is_object())
        bad("projects", "holds an entry that is not an object");
    const QString id = requiredText(entry, "id");
    if (!idPattern.matches(id))
        bad("id", "does not match ^[a-z0-9-]+$");
    BrennikProject project(id, requiredText(entry, "name"));
    project.threadId = textOrNull(entry, "threadId");
    project.logicalThreadId = textOrNull(entry, "logicalThreadId");
    project.memoryConversation = textOrNull(entry, "memoryConversation");
    project.nativeChatThread = textOrNull(entry, "nativeChatThread");
    project.title = textOrNull(entry, "title");
    project.model = textOrNull(entry, "model");
    project.effort = textOrNull(entry, "effort");
    project.directory = textOrNull(entry, "directory");
    project.exampleName = textOrNull(entry, "exampleName");
    const Json *epoch = member(entry, "runtimeEpoch");
    // Absent, null, text and numbers with a fraction all read as 0.
    project.runtimeEpoch = epoch && epoch->is_number_integer() ? epoch->get<qint64>() : 0;
    const Json *port = member(entry, "previewPort");
    if (port && port->is_number_integer())
        project.previewPort = port->get<qint64>();
    project.retiredThreads = textList(entry, "retiredThreads");
    const Json *required = member(entry, "nativeChatRequired");
    // Only a literal true counts; absent, null or the number 1 read as false.
    project.nativeChatRequired = required && required->is_boolean() && required->get<bool>();
    // The messages move out of the entry: a long history is not copied.
    if (const auto messages = entry.find("messages"); messages != entry.end() && !messages->is_null()) {
        if (!messages->is_array())
            bad("messages", "is not a list");
        project.messages.reserve(messages->size());
        for (Json &message : *messages) {
            // A single bad message refuses its whole project, and applyEnvironment() then stops at
            // that project.
            if (!message.is_object())
                bad("messages", "holds an entry that is not an object");
            project.messages.push_back(std::move(message));
        }
    }
    if (const Json *receipts = member(entry, "promptContextReceipts"); receipts && !receipts->is_null()) {
        if (!receipts->is_object())
            bad("promptContextReceipts", "is not an object");
        for (const auto &[key, value] : receipts->items()) {
            if (!value.is_string())
                bad("promptContextReceipts", "holds a value that is not text");
        }
        // Moved only after each value was found to be text. The member is looked up again because
        // member() returns a pointer to const, from which std::move would make a copy.
        project.promptContextReceipts = std::move(*entry.find("promptContextReceipts"));
    }
    return project;
}

QString BrennikController::environmentPath() const
{
    return _profileDirectory + QStringLiteral("/environment.json");
}

// Takes the whole state in one synchronous pass, so the bytes show a single moment even if
// projects change later.
QByteArray BrennikController::encodeEnvironment() const
{
    Json state = Json::object();
    // applyEnvironment() accepts 1 and 2, but 2 is what gets written: a store read as schema 1
    // becomes schema 2 with the next save.
    state["schema"] = 2;
    Json roots = Json::array();
    for (const QString &root : _projectRoots)
        roots.push_back(root.toStdString());
    state["projectRoots"] = std::move(roots);
    state["selectedId"] = optionalText(_selectedId);
    state["model"] = optionalText(_model);
    Json projects = Json::array();
    for (const BrennikProject &project : _projects)
        projects.push_back(project.toJson());
    state["projects"] = std::move(projects);
    return QByteArray::fromStdString(state.dump());
}

// Adds to _projectRoots and _projects without clearing them, so it relies on both being empty. A
// throw part way keeps what was already added: if the third project is bad, the first two stay,
// and load() reports the damage.
void BrennikController::applyEnvironment(Json state)
{
    if (!state.is_object())
        bad("", "is not an object");
    const Json *schema = member(state, "schema");
    // Tested before any member is touched, so an unknown schema leaves the controller as it was.
    if (!schema || !schema->is_number_integer() || (schema->get<qint64>() != 1 && schema->get<qint64>() != 2))
        bad("schema", "is neither 1 nor 2");
    if (const Json *roots = member(state, "projectRoots"); roots && !roots->is_null()) {
        if (!roots->is_array())
            bad("projectRoots", "is not a list");
        for (const Json &root : *roots) {
            if (!root.is_string())
                bad("projectRoots", "holds a value that is not text");
            _projectRoots << QString::fromStdString(root.get<std::string>());
        }
    }
    const Json *projects = member(state, "projects");
    if (!projects || !projects->is_array())
        bad("projects", "is not a list");
    for (Json &entry : *state.find("projects"))
        _projects.push_back(BrennikProject::fromJson(std::move(entry)));
    // Both texts are read before either is assigned, so a bad model does not leave a new selection
    // behind.
    const std::optional<QString> selected = textOrNull(state, "selectedId");
    const std::optional<QString> model = textOrNull(state, "model");
    _selectedId = selected;
    _model = model;
}

// Reads the store, applies it, merges the stream journal, marks cut-off answers, picks a selection
// and only then tells the listeners. Damage to either file ends in _error and not in an exception,
// so the program still opens with what could be read.
QCoro::Task<> BrennikController::load(bool startScheduler)
{
    QDir().mkpath(_profileDirectory);
    const QString path = environmentPath();
    // exists() follows a link and is false when its target is gone. The second test makes such a
    // link count as a store that cannot be read, not as a new profile.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        // A long history is read and parsed on a thread of its own, so the
        // opening screen keeps drawing meanwhile.
        auto state = std::make_shared<Json>();
        bool damaged = false;
        QPointer<BrennikController> self(this);
        try {
            // Captures the path and the shared result by value, so the worker never touches the
            // controller, which may be gone before it finishes.
            const std::function<void()> read = [path, state] { *state = decode(readWhole(path)); };
            co_await runOffLoop(read);
        } catch (...) {
            damaged = true;
        }
        // self is tested first, since _disposed can be read only while the controller lives.
        if (!self || _disposed)
            co_return;
        try {
            if (!damaged)
                applyEnvironment(std::move(*state));
        } catch (...) {
            damaged = true;
        }
        if (damaged) {
            _error = kEnvironmentDamaged;
            // Makes the next writeEnvironment() copy the original to environment.damaged.json
            // before replacing it.
            _keepDamagedOriginal = true;
        }
    }
    // An answer that was streaming when the program last ended comes back
    // from the stream journal; nothing streams into a chat just read, so it
    // was cut off.
    const StreamJournal journal(_profileDirectory);
    try {
        // Merged before the marking below, so that answers from the journal are marked too. A
        // journal whose project is not in the list is passed over.
        if (const std::optional<StreamJournal::Kept> kept = journal.read()) {
            if (BrennikProject *owner = findProject(kept->projectId))
                mergeStreamedMessages(owner->messages, kept->messages);
        }
    } catch (...) {
        journal.setAside();
        _error = kStreamDamaged;
    }
    for (BrennikProject &stored : _projects)
        markStreamsCutOff(stored.messages);
    // Without a valid selection the first stored project is taken; an empty list leaves nothing
    // selected.
    if (!project() && !_projects.empty())
        _selectedId = _projects.front().id;
    _schedulerStartRequested = startScheduler;
    if (startScheduler)
        automations().start();
    notifyListeners();
    co_return;
}

// Copies the previous file aside first and replaces it last. Any throw on the way leaves
// environment.json as it was, and save() reports it.
void BrennikController::writeEnvironment(const QByteArray &text)
{
    const QString path = environmentPath();
    if (QFileInfo::exists(path)) {
        const QByteArray previous = readWhole(path);
        if (!isValidUtf8(std::string_view(previous.constData(), previous.size())))
            throw UserError(path + QStringLiteral(": не текст в кодировке UTF-8"));
        bool decodes = true;
        try {
            // The result is thrown away; only whether the text parses matters. Just FormatError
            // means damage, and other failures leave the function and stop the save.
            decode(previous);
        } catch (const FormatError &) {
            decodes = false;
        }
        // Text that does not parse never replaces the last good backup. A file that parses but
        // stopped the load on a bad entry goes into both copies.
        if (decodes)
            writeFileAtomically(_profileDirectory + QStringLiteral("/environment.backup.json"), previous);
        // After a load that stopped on a bad entry the original still holds
        // the projects behind it; later saves would rotate it out of the
        // backup, so it is set aside where only another damaged load replaces it.
        if (!decodes || _keepDamagedOriginal)
            writeFileAtomically(_profileDirectory + QStringLiteral("/environment.damaged.json"), previous);
    }
    writeFileAtomically(path, text);
    // Cleared only once the new file is written, so a failed save leaves the next one to set the
    // original aside again.
    _keepDamagedOriginal = false;
}

QCoro::Task<> BrennikController::save()
{
    // The state is taken at the call; the write runs to its end before any
    // later save can start, so saves reach the disk in call order.
    const QByteArray text = encodeEnvironment();
    try {
        writeEnvironment(text);
        // The store now holds what streamed so far.
        if (_streamSaveTimer)
            _streamSaveTimer->stop();
        // Cleared only after the store is written: when the write throws, the journal stays for
        // the next load().
        StreamJournal(_profileDirectory).clear();
    } catch (...) {
        _error = kSaveFailed + currentFailureText();
        notifyListeners();
    }
    co_return;
}

// Keeps unsaved answers of the selected project between saves, without rewriting the whole store.
// load() finds the project again by the id written with them.
void BrennikController::_writeStreamJournal()
{
    if (_streamSaveTimer)
        _streamSaveTimer->stop();
    const BrennikProject *selected = project();
    if (!selected)
        return;
    // The answer streaming now, and those of the running turn that finished
    // streaming since the store was last saved.
    const Json turn = _activeTurnId ? Json(_activeTurnId->toStdString()) : Json();
    std::vector<Json> streaming;
    for (const Json &message : selected->messages) {
        if (!message.is_object())
            continue;
        // The null test matters: with no active turn, an assistant message without native_turn_id
        // would compare null with null and be taken as part of the turn.
        if (message.value("streaming", Json()) == Json(true)
            || (!turn.is_null() && message.value("role", Json()) == Json("assistant")
                && message.value("native_turn_id", Json()) == turn))
            streaming.push_back(message);
    }
    // With nothing to keep, the journal on disk is left alone and not replaced by an empty one.
    if (streaming.empty())
        return;
    try {
        StreamJournal(_profileDirectory).write(selected->id, streaming);
    } catch (...) {
        _error = kSaveFailed + currentFailureText();
        notifyListeners();
    }
}

} // namespace quillon
