/*
 * Hands a downloaded archive to the updater scripts and reads back how the attempt went.
 * installDesktopRelease refuses while another install runs in this process or while the record
 * named by "active.json" is unsettled. handOver then fills a new attempt folder with the scripts
 * and "request.json", points "active.json" at that folder's "result.json", and runs the updater
 * twice, first to validate and then to schedule. This code writes "result.json" itself only when
 * one of those runs is refused. The failure table turns codes into sentences for both directions,
 * and ActiveUpdateWatch serves repeated looks at the same two files.
 */
#include "update_handoff.h"

#include "atomic_file.h"
#include "clock.h"
#include "errors.h"
#include "strict_json.h"
#include "desktop_version.h"
#include "update_download.h"

#include "platform/updater.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <functional>
#include <sys/stat.h>

namespace quillon {

namespace {

constexpr qint64 kMaxRecordBytes = 1 << 20;
constexpr qint64 kMaxScriptBytes = 32 << 20;

const QString kFailurePrefix = QStringLiteral("Обновление не установлено. Прежняя программа сохранена. ");
// Must stay a code of the failure table: handOver looks its sentence up there, and an unknown code
// would give an empty error text.
const QString kScheduleRefused = QStringLiteral("schedule_requires_review");

bool wordCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

// The search resumes one character after a rejected hit, so a later whole word is still found. In
// "x_actor_changed actor_changed" the hit at 2 follows an underscore and is rejected; the hit at
// 16 follows a space, ends the text and counts.
bool containsWord(const QString &text, const QString &word)
{
    for (qsizetype at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
        const qsizetype end = at + word.size();
        if ((at == 0 || !wordCharacter(text[at - 1])) && (end == text.size() || !wordCharacter(text[end])))
            return true;
    }
    return false;
}

// Returns a null value with *absent set when there is nothing to read, so callers must look at the
// flag before using the result. Content that does not parse, or parses to something other than an
// object, throws with the caller's damagedText.
Json readRecordFile(const QString &path, const QString &damagedText, bool *absent)
{
    const std::optional<QByteArray> bytes = readFileNoLinks(path, kMaxRecordBytes);
    if (!bytes) {
        *absent = true;
        return Json();
    }
    *absent = false;
    Json value;
    try {
        value = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), kMaxRecordBytes);
    } catch (const FormatError &e) {
        throw FormatError(e.detail(), damagedText);
    }
    if (!value.is_object())
        throw FormatError(QStringLiteral("not an object"), damagedText);
    return value;
}

std::string utf8(const QString &text) { return text.toStdString(); }

QByteArray jsonBytes(const Json &value) { return QByteArray::fromStdString(value.dump(2)) + '\n'; }

void writeResult(const QString &path, const QString &state, const QString &code)
{
    Json record = Json::object();
    record["state"] = utf8(state);
    record["failure_code"] = utf8(code);
    writeFileAtomically(path, jsonBytes(record));
}

// The whole process installs one update at a time, whichever card asked.
bool &installRunning()
{
    static bool running = false;
    return running;
}

// Lives in the coroutine frame of installDesktopRelease, so the flag stays up across its waits and
// drops on return, on a throw, or when the frame is destroyed. Copying is barred because the
// copy's destructor would lower the flag early.
struct InstallMark {
    InstallMark() { installRunning() = true; }
    ~InstallMark() { installRunning() = false; }
    InstallMark(const InstallMark &) = delete;
    InstallMark &operator=(const InstallMark &) = delete;
};

// mkdir both tests the name and claims it, so two attempts cannot share a folder. A clock of
// 1700000000000 ms tries "install-1700000000000000", then "install-1700000000000001" if that
// exists. Errors other than an existing name end the loop with a throw. Mode 0700 keeps the folder
// to its owner.
QString makeAttemptFolder(Clock &clock, const QString &cache)
{
    for (qint64 micros = clock.wallMillis() * 1000;; ++micros) {
        const QString folder = cache + QStringLiteral("/install-") + QString::number(micros);
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0)
            return folder;
        if (errno != EEXIST)
            throw UserError(QStringLiteral("Не удалось создать папку установки обновления"));
    }
}

// The references stay valid across the waits because installDesktopRelease owns the values in its
// own frame and awaits this call. What throws before "active.json" is written leaves the previous
// attempt's record in charge, so nothing new blocks a retry.
QCoro::Task<> handOver(Clock &clock, const UpdateHandoff &handoff, const DesktopRelease &release, const QString &archive)
{
    // Checked again because the archive may have changed on disk since it was downloaded.
    if (!validArchive(archive, release))
        throw FormatError(QStringLiteral("archive changed"), QStringLiteral("Повторная проверка пакета не прошла"));
    // at() throws if the key is missing; verifyDesktopRelease lets no payload through without an
    // integer here. As there, a release whose expiry equals the current second is already expired.
    const qint64 expires = release.payload.at("expires").get<qint64>();
    if (clock.unixSeconds() >= expires)
        throw UserError(QStringLiteral("Публикация истекла. Повторите проверку."));

    const QString folder = makeAttemptFolder(clock, handoff.cache);
    for (const QString &name : desktopUpdaterScripts()) {
        const std::optional<QByteArray> script =
            readFileNoLinks(handoff.scriptsFolder + u'/' + name, kMaxScriptBytes);
        if (!script)
            throw UserError(QStringLiteral("В программе нет сценария обновления ") + name);
        writeFileAtomically(folder + u'/' + name, *script);
    }
    const QString requestPath = folder + QStringLiteral("/request.json");
    const QString resultPath = folder + QStringLiteral("/result.json");
    Json request = Json::object();
    request["release"] = release.payload;
    // Made absolute against this process's working directory, which the updater need not share.
    request["archive"] = utf8(QFileInfo(archive).absoluteFilePath());
    request["target"] = utf8(handoff.installationFolder);
    request["profile"] = utf8(QFileInfo(handoff.profile).absoluteFilePath());
    request["pid"] = QCoreApplication::applicationPid();
    request["old_version"] = utf8(desktopVersionText());
    request["host_wait_for_exit"] = handoff.role == QLatin1String("host");
    writeFileAtomically(requestPath, jsonBytes(request));

    // From here on the attempt blocks every other until its record settles.
    Json active = Json::object();
    active["result"] = utf8(resultPath);
    // No "result.json" exists yet, and a missing record counts as blocking. If the program dies
    // during validation, the next install is therefore refused.
    writeFileAtomically(handoff.cache + QStringLiteral("/active.json"), jsonBytes(active));

    const platform::UpdaterExit validation =
        co_await platform::runUpdater(folder, requestPath, platform::UpdaterStep::ValidateOnly);
    if (validation.exitCode != 0) {
        const QString code = desktopUpdateFailureCode(QString::fromUtf8(validation.standardError));
        // This state is among the settled ones, so the user can try again after a failed
        // validation.
        writeResult(resultPath, QStringLiteral("failed_before_stop"), code);
        Json record = Json::object();
        record["failure_code"] = utf8(code);
        throw UserError(desktopUpdateFailureMessage(record));
    }
    const platform::UpdaterExit schedule =
        co_await platform::runUpdater(folder, requestPath, platform::UpdaterStep::Schedule);
    // No result is written on success: the attempt keeps blocking others until its record shows a
    // settled state.
    if (schedule.exitCode == 0)
        co_return;
    // Unlike a failed validation, this state is not a settled one. It is unknown whether the
    // updater was started, so a second install stays refused while the record says so.
    writeResult(resultPath, QStringLiteral("requires_review"), kScheduleRefused);
    throw UserError(desktopUpdateFailureText(kScheduleRefused));
}

} // namespace

// Order matters, since desktopUpdateFailureCode takes the first entry that occurs in the text.
// Keep the entries "validation_failed" and "schedule_requires_review": the first is the fallback
// for unknown codes, the second is looked up by handOver.
const std::vector<UpdateFailureEntry> &desktopUpdateFailureTable()
{
    static const std::vector<UpdateFailureEntry> table = {
        {QStringLiteral("pending_native_turn"), QStringLiteral("Есть задание без подтверждённого завершения. Сначала требуется сверить его результат.")},
        {QStringLiteral("pending_power_transition"), QStringLiteral("Не завершена проверка перехода питания. Сначала требуется сверить состояние устройства.")},
        {QStringLiteral("invalid_power_journal"), QStringLiteral("Журнал перехода питания не прошёл проверку. Требуется диагностика устройства.")},
        {QStringLiteral("custom_host_layout_requires_review"), QStringLiteral("Папка программы или её данных отличается от стандартной. Требуется проверка способа обновления.")},
        {QStringLiteral("managed_installation_requires_migration"), QStringLiteral("Программой управляет фоновая задача системы. Требуется совместимый способ обновления.")},
        {QStringLiteral("actor_changed"), QStringLiteral("Сеанс или процесс приложения изменился. Требуется повторная проверка установки.")},
        {QStringLiteral("archive_changed"), QStringLiteral("Скачанный пакет изменился. Повторно проверьте и скачайте обновление.")},
        {QStringLiteral("reparse_path"), QStringLiteral("Папка обновления содержит файловую ссылку. Безопасная установка остановлена.")},
        {QStringLiteral("host_update_contract_required"), QStringLiteral("Пакет не соответствует требованиям безопасного обновления этого компьютера.")},
        {QStringLiteral("initial_native_migration_required"), QStringLiteral("Эта установка требует предварительного перехода на совместимый установщик.")},
        {QStringLiteral("wrong_update_role"), QStringLiteral("Пакет предназначен для другого режима приложения.")},
        {QStringLiteral("native_windows_required"), QStringLiteral("Для установки требуется штатная среда Linux.")},
        {QStringLiteral("native_dependency_contract_missing"), QStringLiteral("В пакете отсутствуют требования к службе. Установка остановлена.")},
        {QStringLiteral("native_dependency_candidate_incompatible"), QStringLiteral("Служба из пакета несовместима с новой программой. Прежняя версия сохранена.")},
        {QStringLiteral("native_dependency_hash"), QStringLiteral("Проверка компонента службы не прошла. Прежняя версия сохранена.")},
        {QStringLiteral("browser_component_invalid"), QStringLiteral("Комплект браузера неполный или повреждён. Прежняя версия сохранена.")},
        {QStringLiteral("browser_component_hash"), QStringLiteral("Компонент браузера изменился после сборки. Прежняя версия сохранена.")},
        {QStringLiteral("browser_component_inventory"), QStringLiteral("В комплекте браузера обнаружены лишние или отсутствующие файлы. Прежняя версия сохранена.")},
        {QStringLiteral("browser_component_path"), QStringLiteral("Комплект браузера содержит недопустимый путь. Прежняя версия сохранена.")},
        {QStringLiteral("browser_component_incompatible"), QStringLiteral("Компоненты браузера и распознавания несовместимы. Прежняя версия сохранена.")},
        {QStringLiteral("browser_owner_incompatible"), QStringLiteral("Служба управления не согласована с браузером. Прежняя версия сохранена.")},
        {QStringLiteral("browser_helper_incompatible"), QStringLiteral("Посредник сервисов не согласован с браузером. Прежняя версия сохранена.")},
        {QStringLiteral("validation_failed"), QStringLiteral("Проверка установки не прошла. Для точной причины нужна диагностика устройства.")},
        {QStringLiteral("schedule_requires_review"), QStringLiteral("Система не подтвердила запуск установщика. Сначала проверьте состояние обновления; повтор не выполнен.")},
    };
    return table;
}

QString desktopUpdateFailureText(const QString &code)
{
    for (const UpdateFailureEntry &entry : desktopUpdateFailureTable())
        if (entry.code == code)
            return entry.text;
    return {};
}

// The table's order decides, not the position in the text: "archive_changed after actor_changed"
// gives "actor_changed", which is the earlier entry.
QString desktopUpdateFailureCode(const QString &errorOutput)
{
    for (const UpdateFailureEntry &entry : desktopUpdateFailureTable())
        if (containsWord(errorOutput, entry.code))
            return entry.code;
    return QStringLiteral("validation_failed");
}

// A missing, non-text or unknown code falls back to "validation_failed", so a sentence always
// follows the prefix. The contains check has to precede the lookup, because operator[] on a const
// object requires the key to exist.
QString desktopUpdateFailureMessage(const Json &record)
{
    QString text;
    if (record.is_object() && record.contains("failure_code") && record["failure_code"].is_string())
        text = desktopUpdateFailureText(QString::fromStdString(record["failure_code"].get<std::string>()));
    if (text.isEmpty())
        text = desktopUpdateFailureText(QStringLiteral("validation_failed"));
    return kFailurePrefix + text;
}

// Blocks on doubt: an unreadable shape or a state outside the list, such as one added to the
// scripts later, counts as unsettled. A new final state must be added here before it can release
// the next install.
bool desktopUpdateBlocksAnother(const std::optional<Json> &record)
{
    if (!record || !record->is_object() || !record->contains("state") || !(*record)["state"].is_string())
        return true;
    static const QStringList settled = {
        QStringLiteral("verified_after_updater_exit"), QStringLiteral("installed_window_alive"),
        QStringLiteral("rolled_back"), QStringLiteral("failed_original_retained"),
        QStringLiteral("failed_before_stop"),
    };
    return !settled.contains(QString::fromStdString((*record)["state"].get<std::string>()));
}

// handOver copies the whole list on each platform, so a name without a file in the scripts folder
// stops every install, even if that script belongs to another system.
const std::vector<QString> &desktopUpdaterScripts()
{
    static const std::vector<QString> names = {
        QStringLiteral("apply_linux.py"),  QStringLiteral("guarded_desktop_update.py"),
        QStringLiteral("update_idle.py"),  QStringLiteral("update_transaction.py"),
        QStringLiteral("apply_windows.ps1"), QStringLiteral("native_update.py"),
        QStringLiteral("adopt.py"),        QStringLiteral("preflight.py"),
        QStringLiteral("upgrade.py"),      QStringLiteral("install.py"),
    };
    return names;
}

namespace {

// readActiveUpdate, telling the result's path before the result is read.
std::optional<ActiveUpdate> readActive(const QString &cache, const std::function<void(const QString &)> &resultNamed)
{
    bool absent = false;
    const Json active =
        readRecordFile(cache + QStringLiteral("/active.json"), QStringLiteral("Запись текущего обновления повреждена"), &absent);
    if (absent)
        return std::nullopt;
    if (!active.contains("result") || !active["result"].is_string())
        throw FormatError(QStringLiteral("active.json: result is not text"),
                          QStringLiteral("Запись текущего обновления повреждена"));
    ActiveUpdate update;
    update.resultPath = QString::fromStdString(active["result"].get<std::string>());
    // Called before the result is read, so the watch knows which file to stamp even when reading
    // that file throws.
    if (resultNamed)
        resultNamed(update.resultPath);
    const Json record = readRecordFile(update.resultPath, QStringLiteral("Результат обновления повреждён"), &absent);
    // The flag now speaks of the result file. When that is missing, the update is still returned,
    // with its path but no record.
    if (!absent)
        update.record = record;
    return update;
}

} // namespace

std::optional<ActiveUpdate> readActiveUpdate(const QString &cache) { return readActive(cache, {}); }

ActiveUpdateWatch::ActiveUpdateWatch(QString cache) : _cache(std::move(cache)) {}

std::optional<ActiveUpdate> ActiveUpdateWatch::read()
{
    // Each stamp is taken before the read it vouches for: a file changed
    // while it is read is read again at the next look.
    const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1'000'000; // the file system's clock, not the app's
    const FileStamp active = FileStamp::of(_cache + QStringLiteral("/active.json"));
    // Until a path is known, a default stamp stands on both sides of the comparison, so
    // "active.json" alone decides.
    const FileStamp result = _resultPath ? FileStamp::of(*_resultPath) : FileStamp{};
    if (_settled && active == _active && result == _result) {
        if (_failure)
            std::rethrow_exception(_failure);
        return _update;
    }
    _active = active;
    // The old outcome is cleared before reading. Otherwise a throw halfway would leave an earlier
    // update or result stamp beside the new failure.
    _resultPath.reset();
    _result = FileStamp{};
    _update.reset();
    _failure = nullptr;
    try {
        _update = readActive(_cache, [this](const QString &path) {
            _resultPath = path;
            _result = FileStamp::of(path);
        });
    } catch (...) {
        _failure = std::current_exception();
    }
    // While this is false, the next call reads the files again even if both stamps are unchanged.
    _settled = !_active.recent(now) && !_result.recent(now);
    if (_failure)
        std::rethrow_exception(_failure);
    return _update;
}

bool desktopBridgePending(const QString &installationFolder)
{
    // Exceptions from reading and parsing end as false here, so callers need no handler. A missing
    // file throws nothing and is told apart by the flag.
    try {
        bool absent = false;
        const Json marker =
            readRecordFile(installationFolder + QStringLiteral("/data/windows-device-runtime.json"), QString(), &absent);
        return !absent && marker.contains("update_transition") && marker["update_transition"].is_string()
               && marker["update_transition"].get<std::string>() == "windows-updater-bridge-v1";
    } catch (const std::exception &) {
        return false;
    }
}

// The handoff, release and archive are taken by value because the caller's copies may be gone
// before the coroutine resumes; the clock is a reference and has to outlive it.
QCoro::Task<> installDesktopRelease(Clock &clock, UpdateHandoff handoff, DesktopRelease release, QString archive)
{
    if (installRunning())
        throw UserError(QStringLiteral("Обновление уже подготавливается."));
    // No wait stands between the test above and this mark, so a second call on the same thread
    // cannot slip in between them.
    InstallMark mark;
    // A damaged "active.json" or result record throws here, which also stops the install. Only a
    // missing "active.json" or a settled record lets it go on.
    const std::optional<ActiveUpdate> active = readActiveUpdate(handoff.cache);
    if (active && desktopUpdateBlocksAnother(active->record))
        throw UserError(QStringLiteral("Обновление уже ожидает завершения или требует проверки. Повтор не запущен."));
    co_await handOver(clock, handoff, release, archive);
}

} // namespace quillon
