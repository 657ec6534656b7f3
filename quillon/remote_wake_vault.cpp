#include "remote_wake_vault.h"

#include "remote_wake.h"

#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "strict_json.h"

namespace quillon {

namespace {

[[noreturn]] void refuse(const char *code)
{
    const QString text = QString::fromLatin1(code);
    throw FormatError(text, text);
}

std::string plainJson(const Json &value) { return wakeJsonText(value); }

Json single(const std::optional<Json> &record)
{
    Json list = Json::array();
    list.push_back(record ? *record : Json());
    return list;
}

} // namespace

bool VaultWakeJournal::validId(const QString &id)
{
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-]{16,100}"));
    return pattern.matches(id);
}

QCoro::Task<QString> VaultWakeJournal::_slot(QString id)
{
    if (!validId(id))
        refuse("wake_journal_id");
    QCoro::Task<QString> naming = _vault.alias();
    const QString alias = co_await std::move(naming);
    Json parts = Json::array();
    parts.push_back(alias.toStdString());
    parts.push_back("wake-journal-v2");
    parts.push_back(_scope.toStdString());
    parts.push_back(id.toStdString());
    co_return QStringLiteral("pellicor-device-v1-") + wakeDigest(parts) + QStringLiteral(".state");
}

QCoro::Task<std::optional<Json>> VaultWakeJournal::_read(QString key)
{
    QCoro::Task<std::optional<QString>> fetching = _vault.store().read(key);
    const std::optional<QString> text = co_await std::move(fetching);
    if (!text)
        co_return std::nullopt;
    const std::string bytes = text->toStdString();
    if (bytes.size() > kMaxRecordBytes)
        refuse("wake_journal_size");
    Json record = parseStrictJson(bytes, kMaxRecordBytes);
    if (!record.is_object())
        refuse("wake_journal_corrupt");
    co_return record;
}

QCoro::Task<> VaultWakeJournal::_write(QString key, Json record)
{
    const std::string text = plainJson(record);
    if (text.size() > kMaxRecordBytes)
        refuse("wake_journal_size");
    QCoro::Task<> storing = _vault.store().write(key, QString::fromStdString(text));
    co_await std::move(storing);
}

QCoro::Task<std::optional<Json>> VaultWakeJournal::read(QString id)
{
    auto step = [this, id]() -> QCoro::Task<std::optional<Json>> {
        QCoro::Task<QString> naming = _slot(id);
        const QString key = co_await std::move(naming);
        QCoro::Task<std::optional<Json>> reading = _read(key);
        co_return co_await std::move(reading);
    };
    QCoro::Task<std::optional<Json>> section = _vault.exclusive(std::move(step));
    co_return co_await std::move(section);
}

QCoro::Task<> VaultWakeJournal::write(QString id, Json record)
{
    auto step = [this, id, record]() -> QCoro::Task<> {
        QCoro::Task<QString> naming = _slot(id);
        const QString key = co_await std::move(naming);
        QCoro::Task<> writing = _write(key, record);
        co_await std::move(writing);
    };
    QCoro::Task<> section = _vault.exclusive(std::move(step));
    co_await std::move(section);
}

QCoro::Task<std::optional<Json>> VaultWakeJournal::claim(QString id, Json record)
{
    auto step = [this, id, record]() -> QCoro::Task<std::optional<Json>> {
        QCoro::Task<QString> naming = _slot(id);
        const QString key = co_await std::move(naming);
        QCoro::Task<std::optional<Json>> reading = _read(key);
        std::optional<Json> existing = co_await std::move(reading);
        if (existing)
            co_return existing;
        QCoro::Task<> writing = _write(key, record);
        co_await std::move(writing);
        co_return std::nullopt;
    };
    QCoro::Task<std::optional<Json>> section = _vault.exclusive(std::move(step));
    co_return co_await std::move(section);
}

QCoro::Task<bool> VaultWakeJournal::replaceIf(std::optional<Json> expected, Json next)
{
    auto step = [this, expected, next]() -> QCoro::Task<bool> {
        QCoro::Task<QString> naming = _slot(QString::fromLatin1(kOwnerPermissionId));
        const QString key = co_await std::move(naming);
        QCoro::Task<std::optional<Json>> reading = _read(key);
        const std::optional<Json> current = co_await std::move(reading);
        // A stored null would equal none here, but a record is always an object.
        if (wakeDigest(single(current)) != wakeDigest(single(expected)))
            co_return false;
        QCoro::Task<> writing = _write(key, next);
        co_await std::move(writing);
        co_return true;
    };
    QCoro::Task<bool> section = _vault.exclusive(std::move(step));
    co_return co_await std::move(section);
}

QCoro::Task<Json> VaultWakeJournal::update(std::function<Json(const std::optional<Json> &)> mutate)
{
    auto step = [this, mutate]() -> QCoro::Task<Json> {
        QCoro::Task<QString> naming = _slot(QString::fromLatin1(kOwnerPermissionId));
        const QString key = co_await std::move(naming);
        QCoro::Task<std::optional<Json>> reading = _read(key);
        const std::optional<Json> current = co_await std::move(reading);
        Json next = mutate(current);
        QCoro::Task<> writing = _write(key, next);
        co_await std::move(writing);
        co_return next;
    };
    QCoro::Task<Json> section = _vault.exclusive(std::move(step));
    co_return co_await std::move(section);
}

} // namespace quillon
