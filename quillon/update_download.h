#pragma once

// Fetching a verified release's archive into the data folder's
// "desktop-updates", checked by length and SHA-256 before it is kept.

#include "update_manifest.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace quillon {

class Clock;

constexpr qint64 kDownloadIdleMs = 30'000;

// The file's length is the release's size and its SHA-256 its sha.
bool validArchive(const QString &file, const DesktopRelease &release);

// "<cache>/<sha256>.zip"; an earlier verified copy is returned without a
// request. A failure leaves neither the ".partial" file nor the archive.
QCoro::Task<QString> downloadDesktopRelease(Clock &clock, QString cache, DesktopRelease release,
                                            std::function<void(double)> progress);

} // namespace quillon
