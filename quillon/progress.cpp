#include "progress.h"

#include "async.h"
#include "atomic_file.h"
#include "damaged_copies.h"
#include "errors.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace quillon {

const QString Progress::kUnsupportedVersion = QStringLiteral("Неподдерживаемая версия прогресса");
const QString Progress::kBadFormat = QStringLiteral("Некорректный формат прогресса");
const QString Progress::kBadChecks = QStringLiteral("Некорректные условия проверки");
const QString Progress::kBadNote = QStringLiteral("Некорректная заметка");
const QString Progress::kBadLessons = QStringLiteral("Некорректный список занятий");
const QString ProgressController::kSaveFailed = QStringLiteral("Не удалось сохранить прогресс: ");

namespace {

constexpr int kSchema = 1;
constexpr const char *kCourseVersion = "2.0.0";
constexpr int kMaxCheckPosition = 9;
// Eight notes of 10,000 code units, each written as \u escapes, stay far below.
constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;

const QString kRecordFile = QStringLiteral("progress.json");
const QString kBackupFile = QStringLiteral("progress.backup.json");
// Each damaged record is kept as "progress.damaged-<n>.json".
const QString kDamagedStem = QStringLiteral("progress");
const QString kTemporaryFile = QStringLiteral("progress.tmp");

QString textOf(const Json &value)
{
    return QString::fromStdString(value.get_ref<const std::string &>());
}

bool isIdValue(const Json &value)
{
    return value.is_string() && validId(textOf(value));
}

bool isCheckPosition(const Json &value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(kMaxCheckPosition);
    if (value.is_number_integer()) {
        const auto position = value.get<std::int64_t>();
        return position >= 0 && position <= kMaxCheckPosition;
    }
    return false;
}

const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An array of lesson ids as a set in array order, or none.
std::optional<OrderedSet<QString>> idSet(const Json *array)
{
    if (!array || !array->is_array())
        return std::nullopt;
    OrderedSet<QString> ids;
    for (const Json &value : *array) {
        if (!isIdValue(value))
            return std::nullopt;
        ids.insert(textOf(value));
    }
    return ids;
}

Json sortedIds(const OrderedSet<QString> &ids)
{
    std::vector<QString> sorted = ids.items();
    std::sort(sorted.begin(), sorted.end());
    Json array = Json::array();
    for (const QString &id : sorted)
        array.push_back(id.toStdString());
    return array;
}

// Reads the whole file; none when it is absent or cannot be read.
std::optional<QByteArray> readText(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

std::optional<Progress> parsedFile(const QString &path)
{
    const std::optional<QByteArray> bytes = readText(path, qint64(kMaxRecordBytes));
    if (!bytes)
        return std::nullopt;
    try {
        return Progress::parse(*bytes);
    } catch (...) {
        return std::nullopt;
    }
}

Progress loadFrom(const QString &folder)
{
    if (std::optional<Progress> record = parsedFile(folder + u'/' + kRecordFile))
        return *record;
    if (std::optional<Progress> backup = parsedFile(folder + u'/' + kBackupFile))
        return *backup;
    return Progress{};
}

[[noreturn]] void failWrite(const QString &name)
{
    throw UserError(QStringLiteral("не удалось записать файл ") + name);
}

// Replaces the file's content and flushes it to disk.
void writeFlushed(const QString &folder, const QString &name, const QByteArray &bytes)
{
    QFile file(folder + u'/' + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        failWrite(name);
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0)
        failWrite(name);
    file.close();
}

void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// One save, off the event loop: keeps the old file as backup (or as the
// damaged copy), writes the temporary file and moves it over the record.
void writeProgressFiles(const QString &folder, const QByteArray &text)
{
    if (!QDir().mkpath(folder))
        throw UserError(QStringLiteral("не удалось создать папку ") + QFileInfo(folder).fileName());
    const QString record = folder + u'/' + kRecordFile;
    if (QFileInfo::exists(record)) {
        QFile old(record);
        if (!old.open(QIODevice::ReadOnly))
            throw UserError(QStringLiteral("не удалось прочитать файл ") + kRecordFile);
        const QByteArray previous = old.readAll();
        if (old.error() != QFileDevice::NoError)
            throw UserError(QStringLiteral("не удалось прочитать файл ") + kRecordFile);
        old.close();
        bool valid = true;
        try {
            Progress::parse(previous);
        } catch (const FormatError &) {
            valid = false;
        }
        if (valid) {
            writeFlushed(folder, kBackupFile, previous);
        } else {
            writeFlushed(folder, QFileInfo(nextDamagedCopy(folder, kDamagedStem)).fileName(), previous);
            trimDamagedCopies(folder, kDamagedStem);
        }
    }
    writeFlushed(folder, kTemporaryFile, text);
    const QString temporary = folder + u'/' + kTemporaryFile;
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(record).constData()) != 0)
        throw UserError(QStringLiteral("не удалось заменить файл ") + kRecordFile);
    syncFolder(folder);
}

} // namespace

bool validId(const QString &text)
{
    return text.size() == 3 && text[0] == u'L' && text[1] == u'0' && text[2] >= u'1' && text[2] <= u'8';
}

Progress Progress::parse(const QString &text)
{
    return parse(text.toUtf8());
}

Progress Progress::parse(const QByteArray &utf8)
{
    // A text that is not JSON fails with the reader's own message.
    const Json value = parseStrictJson(std::string_view(utf8.constData(), std::size_t(utf8.size())), kMaxRecordBytes);

    const Json *schema = value.is_object() ? member(value, "schema") : nullptr;
    const Json *courseVersion = value.is_object() ? member(value, "courseVersion") : nullptr;
    if (!schema || !schema->is_number_integer() || *schema != kSchema || !courseVersion
        || !courseVersion->is_string() || courseVersion->get_ref<const std::string &>() != kCourseVersion)
        throw FormatError(QStringLiteral("progress: schema or courseVersion"), kUnsupportedVersion);

    const Json *checks = member(value, "checks");
    const Json *notes = member(value, "notes");
    const Json *lastLesson = member(value, "lastLesson");
    const Json *os = member(value, "os");
    const bool osKnown = os && os->is_string()
        && (*os == "Linux" || *os == "Windows" || *os == "macOS");
    if (!checks || !checks->is_object() || !notes || !notes->is_object() || !lastLesson || !isIdValue(*lastLesson)
        || !osKnown)
        throw FormatError(QStringLiteral("progress: checks, notes, lastLesson or os"), kBadFormat);

    Progress progress;
    for (const auto &[key, positions] : checks->items()) {
        const QString id = QString::fromStdString(key);
        if (!validId(id) || !positions.is_array())
            throw FormatError(QStringLiteral("progress: checks of ") + id, kBadChecks);
        OrderedSet<int> &ticked = progress.checks[id];
        for (const Json &position : positions) {
            if (!isCheckPosition(position))
                throw FormatError(QStringLiteral("progress: checks of ") + id, kBadChecks);
            ticked.insert(position.get<int>());
        }
    }
    for (const auto &[key, note] : notes->items()) {
        const QString id = QString::fromStdString(key);
        if (!validId(id) || !note.is_string() || textOf(note).size() > kMaxNoteLength)
            throw FormatError(QStringLiteral("progress: note of ") + id, kBadNote);
        progress.notes[id] = textOf(note);
    }
    std::optional<OrderedSet<QString>> exercises = idSet(member(value, "exercises"));
    std::optional<OrderedSet<QString>> challenges = idSet(member(value, "challenges"));
    if (!exercises || !challenges)
        throw FormatError(QStringLiteral("progress: exercises or challenges"), kBadLessons);
    progress.exercises = std::move(*exercises);
    progress.challenges = std::move(*challenges);
    progress.lastLesson = textOf(*lastLesson);
    progress.os = textOf(*os);
    return progress;
}

Json Progress::toJson() const
{
    Json record = Json::object();
    record["schema"] = kSchema;
    record["courseVersion"] = kCourseVersion;
    record["exercises"] = sortedIds(exercises);
    Json checksJson = Json::object();
    for (const auto &[id, positions] : checks) {
        std::vector<int> sorted = positions.items();
        std::sort(sorted.begin(), sorted.end());
        checksJson[id.toStdString()] = sorted;
    }
    record["checks"] = std::move(checksJson);
    record["challenges"] = sortedIds(challenges);
    Json notesJson = Json::object();
    for (const auto &[id, note] : notes)
        notesJson[id.toStdString()] = note.toStdString();
    record["notes"] = std::move(notesJson);
    record["lastLesson"] = lastLesson.toStdString();
    record["os"] = os.toStdString();
    record["evidenceKind"] = "self_report";
    return record;
}

struct ProgressStore::Chain {
    QString folder;
    std::unique_ptr<SerialSaver> saver = std::make_unique<SerialSaver>();
    std::function<QCoro::Task<>()> beforeWrite;
};

namespace {

QCoro::Task<> writeTurn(std::shared_ptr<ProgressStore::Chain> chain, QByteArray text);

} // namespace

ProgressStore::ProgressStore(QString folder) : _chain(std::make_shared<Chain>())
{
    _chain->folder = std::move(folder);
}

const QString &ProgressStore::folder() const
{
    return _chain->folder;
}

void ProgressStore::setBeforeWrite(std::function<QCoro::Task<>()> hook)
{
    _chain->beforeWrite = std::move(hook);
}

QCoro::Task<Progress> ProgressStore::load() const
{
    const QString folder = _chain->folder;
    auto loaded = std::make_shared<Progress>();
    const std::function<void()> read = [folder, loaded] { *loaded = loadFrom(folder); };
    try {
        co_await runOffLoop(read);
    } catch (...) {
        // Never fails: a record that cannot be had starts from the defaults.
        co_return Progress{};
    }
    co_return *loaded;
}

namespace {

QCoro::Task<> queueSave(std::shared_ptr<ProgressStore::Chain> chain, QByteArray text)
{
    // Locals: this compiler mishandles coroutine parameters captured by a lambda.
    const std::shared_ptr<ProgressStore::Chain> owner = chain;
    const QByteArray bytes = text;
    const SerialSaver::Job job = [owner, bytes]() { return writeTurn(owner, bytes); };
    co_await owner->saver->run(job);
}

QCoro::Task<> writeTurn(std::shared_ptr<ProgressStore::Chain> chain, QByteArray text)
{
    const QString folder = chain->folder;
    const QByteArray bytes = text;
    if (chain->beforeWrite) {
        const std::function<QCoro::Task<>()> hook = chain->beforeWrite;
        QCoro::Task<> gate = hook();
        co_await std::move(gate);
    }
    const std::function<void()> write = [folder, bytes] { writeProgressFiles(folder, bytes); };
    co_await runOffLoop(write);
}

} // namespace

QCoro::Task<> ProgressStore::save(const Progress &progress)
{
    // Encoded now: later edits of the record do not reach this save.
    return queueSave(_chain, QByteArray::fromStdString(progress.toJson().dump()));
}

ProgressController::ProgressController(Progress progress, ProgressStore store, QObject *parent)
    : QObject(parent), _progress(std::move(progress)), _store(std::move(store))
{
}

bool ProgressController::completed(const QString &lessonId, int checkCount) const
{
    if (!_progress.exercises.contains(lessonId) || !_progress.challenges.contains(lessonId))
        return false;
    const OrderedSet<int> *ticked = _progress.checks.find(lessonId);
    for (int position = 0; position < checkCount; ++position) {
        if (!ticked || !ticked->contains(position))
            return false;
    }
    return true;
}

void ProgressController::change(const std::function<void(Progress &)> &mutation)
{
    mutation(_progress);
    const int number = ++_revision;
    _saving = true;
    Q_EMIT changed();
    runDetached(awaitSave(_store.save(_progress), number));
}

void ProgressController::importProgress(const QString &text)
{
    Progress imported = Progress::parse(text);
    _progress = std::move(imported);
    change([](Progress &) {});
}

QCoro::Task<> ProgressController::awaitSave(QCoro::Task<> save, int number)
{
    QPointer<ProgressController> self(this);
    std::optional<QString> failure;
    try {
        co_await std::move(save);
    } catch (...) {
        failure = currentFailureText();
    }
    // Only the latest change's save speaks for the status.
    if (!self || _revision != number)
        co_return;
    _saving = false;
    _saveError = failure ? std::optional<QString>(kSaveFailed + *failure) : std::nullopt;
    Q_EMIT changed();
}

} // namespace quillon
