/*
 * Keeps a one-record journal of the engine task in progress, on disk and in _pending. begin()
 * records a thread, bind() adds the turn ID, and complete() or notStarted() settles the record.
 * Each change is written to disk before memory is updated, so a failed write leaves the previous
 * state in memory. A record found pending at construction blocks begin() until it is settled.
 */
#include "node_storage.h"
#include "toolkit_errors.h"

#include "atomic_file.h"
#include "errors.h"
#include "strict_json.h"

#include <QFile>
#include <QFileInfo>

namespace quillon {

namespace {

const QString kUnsafeJournal = QStringLiteral("Небезопасный журнал узла");
const QString kDamagedJournal = QStringLiteral("Повреждён журнал восстановления узла");
const QString kPendingTurn = QStringLiteral(
    "Результат предыдущего задания неизвестен. Требуется сверка; автоматический повтор заблокирован.");

// The journal holds a few dozen bytes; anything near this is not ours.
constexpr std::size_t kMaxJournalBytes = 64 * 1024;

// A null turn_id reads as absent, which is how a begun but unbound record is recognised.
std::optional<QString> textMember(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

NativeTurnGuard::NativeTurnGuard(const QString &profileFolder)
    : _path(profileFolder + QStringLiteral("/node-turn.json"))
{
    const QFileInfo info(_path);
    // Tested before exists(), which follows links and would report a dangling one as no file at
    // all.
    if (info.isSymLink())
        throw UserError(kUnsafeJournal);
    // No journal means no task was recorded, so the guard starts with nothing pending.
    if (!info.exists())
        return;
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(_path + QStringLiteral(": ") + fileErrorWording(file.error()));
    const QByteArray bytes = file.read(kMaxJournalBytes + 1);
    const Json content = parseStrictJson(std::string_view(bytes.constData(), bytes.size()), kMaxJournalBytes);
    // The order matters: content is const, and reading a missing key from a const object is
    // undefined, so contains() comes before each lookup.
    const bool valid = content.is_object() && content.contains("schema") && content["schema"].is_number_integer()
                       && content["schema"].get<qint64>() == 1 && content.contains("pending")
                       && content["pending"].is_boolean();
    if (!valid)
        throw UserError(kDamagedJournal);
    // A settled record carries no thread, so thread_id is required only past this point.
    if (!content["pending"].get<bool>())
        return;
    if (!content.contains("thread_id") || !content["thread_id"].is_string())
        throw UserError(kDamagedJournal);
    _pending = content;
}

std::optional<QString> NativeTurnGuard::pendingThreadId() const
{
    return _pending ? textMember(*_pending, "thread_id") : std::nullopt;
}

std::optional<QString> NativeTurnGuard::pendingTurnId() const
{
    return _pending ? textMember(*_pending, "turn_id") : std::nullopt;
}

void NativeTurnGuard::begin(const QString &threadId)
{
    if (_pending)
        throw UserError(kPendingTurn);
    Json begun = Json::object();
    begun["schema"] = 1;
    begun["pending"] = true;
    begun["thread_id"] = threadId.toStdString();
    begun["turn_id"] = nullptr;
    write(begun);
    _pending = std::move(begun);
}

void NativeTurnGuard::bind(const QString &threadId, const QString &turnId)
{
    // Calls for another thread are ignored. Binding the same turn twice is accepted, but once t1
    // is recorded, a call with t2 changes nothing.
    if (!_pending || pendingThreadId() != threadId)
        return;
    const std::optional<QString> recorded = pendingTurnId();
    if (recorded && *recorded != turnId)
        return;
    Json bound = *_pending;
    bound["turn_id"] = turnId.toStdString();
    write(bound);
    _pending = std::move(bound);
}

void NativeTurnGuard::complete(const QString &threadId, const QString &turnId)
{
    // An unbound record has no turn ID and so matches none; it stays pending until bind() has run.
    if (!_pending || pendingThreadId() != threadId || pendingTurnId() != turnId)
        return;
    settle();
}

void NativeTurnGuard::notStarted(const QString &threadId)
{
    // A recorded turn ID shows that the task did start, so such a record can be settled only
    // through complete().
    if (!_pending || pendingThreadId() != threadId || pendingTurnId())
        return;
    settle();
}

void NativeTurnGuard::settle()
{
    Json settled = Json::object();
    settled["schema"] = 1;
    settled["pending"] = false;
    write(settled);
    _pending.reset();
}

void NativeTurnGuard::write(const Json &object)
{
    // Checked before each write as well, because a link may have taken the journal's place since
    // construction.
    if (QFileInfo(_path).isSymLink())
        throw UserError(kUnsafeJournal);
    // Through a sibling and one rename: a crash mid-write never leaves a
    // truncated journal, which would block the profile as unavailable.
    writeFileAtomically(_path, QByteArray::fromStdString(object.dump()));
}

} // namespace quillon
