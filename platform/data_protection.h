#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform {

// Per-user protection of small secrets at rest. A blob opens only for the
// same user (the key lives in a 0600 file of the user's config folder) and
// only with the same description and entropy, which are bound into it.
//
// Blob: format byte 1, description length (2 bytes, big-endian), the
// description as UTF-8, a 12-byte nonce, the AES-256-GCM ciphertext and tag.

// Empty optional when the user's key cannot be had or made.
std::optional<QByteArray> protectData(const QByteArray &data, const QString &description,
                                      const QByteArray &entropy);

// Empty optional for every blob that does not open: another user's or
// computer's key, other entropy, damage, an unknown format, no key at all.
std::optional<QByteArray> unprotectData(const QByteArray &blob, const QByteArray &entropy,
                                        QString *description = nullptr);

// Where the user's key lives (inside a 0700 folder of its own).
QString dataProtectionKeyPath();

} // namespace platform
