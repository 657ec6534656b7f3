#pragma once

// Copies of a store's file that could not be read, each kept under its own
// name ("<stem>.damaged-<n>.json"), so a later damage never replaces the
// bytes of an earlier one. Only the newest few are kept.

#include <QString>
#include <QStringList>

namespace quillon {

constexpr int kKeptDamagedCopies = 5;

// The names of the copies in the folder, oldest first.
QStringList damagedCopies(const QString &folder, const QString &stem);
// The path for the next copy: numbered one above the newest one there.
QString nextDamagedCopy(const QString &folder, const QString &stem);
// Removes the oldest copies beyond `keep`; a copy that cannot be removed stays.
void trimDamagedCopies(const QString &folder, const QString &stem, int keep = kKeptDamagedCopies);

} // namespace quillon
