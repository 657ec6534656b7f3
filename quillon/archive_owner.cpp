/*
 * Ties a profile folder to one scope string by keeping a small JSON record inside it.
 * ensureArchiveOwner does all its work through claim: a record that already exists is only
 * compared, by way of checkExisting and readArchiveOwner, while a missing one is written through a
 * ".tmp" sibling. Reading reports trouble as a state in the returned record, and claiming turns
 * those states into UserError texts.
 */
#include "archive_owner.h"

#include "atomic_file.h"
#include "errors.h"
#include "strict_json.h"

#include <QDir>
#include <QFileInfo>

namespace quillon {

const char kArchiveOwnerFile[] = "conversation-source-owner.json";

namespace {

constexpr qint64 kOwnerFileCap = 65'536;

const QString kLinked = QStringLiteral("Некорректная привязка истории");
const QString kOtherNetwork = QStringLiteral("История принадлежит другой сети");
const QString kUnfinished = QStringLiteral("Незавершённая привязка истории требует проверки");
const QString kUnreadable = QStringLiteral("Не удалось проверить владельца локальной истории");

bool isLink(const QString &path) { return QFileInfo(path).isSymLink(); }

void checkExisting(const QString &path, const QString &scope)
{
    const ArchiveOwnerRecord record = readArchiveOwner(path);
    switch (record.state) {
    case ArchiveOwnerRecord::State::Linked:
        throw UserError(kLinked);
    case ArchiveOwnerRecord::State::Unreadable:
        throw UserError(kUnreadable);
    // A readable record without a scope cannot be shown to match, so it is refused like a foreign
    // one instead of being filled in.
    case ArchiveOwnerRecord::State::NoScope:
        throw UserError(kOtherNetwork);
    case ArchiveOwnerRecord::State::Scoped:
        if (record.scope != scope)
            throw UserError(kOtherNetwork);
    }
}

void claim(const QString &profileDirectory, const QString &scope)
{
    const QString folder = QFileInfo(profileDirectory).absoluteFilePath();
    const QString path = folder + u'/' + QLatin1String(kArchiveOwnerFile);
    const QString sibling = path + QStringLiteral(".tmp");
    // Links are tested before exists(), which follows them and would report a dangling link as an
    // absent file.
    if (isLink(path))
        throw UserError(kLinked);
    if (QFileInfo::exists(path)) {
        checkExisting(path, scope);
        return;
    }
    if (!QDir().mkpath(folder))
        throw UserError(kUnreadable);
    if (isLink(sibling))
        throw UserError(kLinked);
    if (QFileInfo::exists(sibling))
        throw UserError(kUnfinished);
    Json record = Json::object();
    record["schema"] = 1;
    record["scope"] = scope.toStdString();
    AtomicWriteOptions options;
    options.siblingSuffix = QStringLiteral(".tmp");
    // Another process may create the sibling after the check above, so creation is exclusive too;
    // that late collision arrives as SiblingExists and gets the same text as the early one.
    options.exclusiveSibling = true;
    try {
        writeFileAtomically(path, QByteArray::fromStdString(record.dump()), options);
    } catch (const FileError &error) {
        if (error.reason() == FileError::Reason::SiblingExists)
            throw UserError(kUnfinished);
        if (error.reason() == FileError::Reason::SymbolicLink)
            throw UserError(kLinked);
        throw;
    }
}

} // namespace

ArchiveOwnerRecord readArchiveOwner(const QString &path)
{
    ArchiveOwnerRecord record;
    std::optional<QByteArray> bytes;
    try {
        bytes = readFileNoLinks(path, kOwnerFileCap);
    } catch (const FileError &error) {
        // Other read failures keep the default state, Unreadable, as do absent bytes and JSON that
        // does not parse.
        if (error.reason() == FileError::Reason::SymbolicLink)
            record.state = ArchiveOwnerRecord::State::Linked;
        return record;
    }
    if (!bytes)
        return record;
    Json value;
    try {
        value = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), kOwnerFileCap);
    } catch (const std::exception &) {
        return record;
    }
    // Valid JSON such as {"schema":1} or {"scope":5} ends as NoScope, not Unreadable. The object
    // test comes first below, so the iterator is dereferenced only when it points at a member.
    const auto found = value.is_object() ? value.find("scope") : value.end();
    if (!value.is_object() || found == value.end() || !found->is_string()) {
        record.state = ArchiveOwnerRecord::State::NoScope;
        return record;
    }
    record.state = ArchiveOwnerRecord::State::Scoped;
    record.scope = QString::fromStdString(found->get<std::string>());
    return record;
}

QCoro::Task<> ensureArchiveOwner(QString profileDirectory, QString scope)
{
    claim(profileDirectory, scope);
    co_return;
}

} // namespace quillon
