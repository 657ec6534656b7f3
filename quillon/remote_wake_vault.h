#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

class DeviceVault;

// The small durable records of remote wake, one device-vault entry each,
// separated by a scope text. Every access is one exclusive section of the
// vault, so a read, a write or a claim is atomic for every user of the
// profile. Holds no state: make one whenever it is needed.
class VaultWakeJournal {
public:
    static constexpr std::size_t kMaxRecordBytes = 16'384;

    VaultWakeJournal(DeviceVault &vault, QString scope) : _vault(vault), _scope(std::move(scope)) {}

    const QString &scope() const { return _scope; }

    // The record, or none when it was never written.
    QCoro::Task<std::optional<Json>> read(QString id);
    QCoro::Task<> write(QString id, Json record);
    // Stores the record only in an empty slot and gives none; otherwise the
    // record already there, unchanged.
    QCoro::Task<std::optional<Json>> claim(QString id, Json record);

    // The owner permission record only ("owner-permission-v2"). Writes `next`
    // when the stored record (or none) equals `expected` field for field, in
    // the same key order.
    QCoro::Task<bool> replaceIf(std::optional<Json> expected, Json next);
    // Writes what `mutate` makes of the stored record (none when absent) and
    // gives it. `mutate` runs inside the section: it must not touch the journal.
    QCoro::Task<Json> update(std::function<Json(const std::optional<Json> &)> mutate);

    static constexpr char kOwnerPermissionId[] = "owner-permission-v2";

    static bool validId(const QString &id);

private:
    QCoro::Task<QString> _slot(QString id);
    QCoro::Task<std::optional<Json>> _read(QString key);
    QCoro::Task<> _write(QString key, Json record);

    DeviceVault &_vault;
    QString _scope;
};

} // namespace quillon
