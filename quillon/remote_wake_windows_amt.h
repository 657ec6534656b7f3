#pragma once

#include "json_types.h"

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace quillon {

// The SHA-256 of the `brisolt` program this build ships, made at build time.
extern const char kPinnedBrisoltDigest[];

// Where the adapter finds `brisolt` and what it must hash to: the program
// folder of the running host program and the build's pin. Tests point both
// at their own stub through this explicit setting.
struct AmtProgramSettings {
    QString programFolder; // empty: the folder of the running program, resolved
    QString digest{QString::fromLatin1(kPinnedBrisoltDigest)};
    // Called with the program path once its content has been proved and
    // before it starts, so a test can put another file there.
    std::function<void(const QString &)> checked;
};
AmtProgramSettings &amtProgramSettings();

// The app's only way to `brisolt`: proves the shipped file, runs it once
// with one request and accepts nothing but a confirmed reply. Never retries.
class WindowsAMTAdapter {
public:
    static constexpr qsizetype kMaxRequestBytes = 4'096;
    static constexpr qsizetype kMaxStreamBytes = 16'384;
    static constexpr qint64 kLimitMs = 30'000;
    static constexpr qint64 kKillGraceMs = 2'000;

    // Completes only when `brisolt` confirmed the operation ("validate" or
    // "power_on") before the deadline (Unix seconds).
    QCoro::Task<> call(QString operation, Json amt, qint64 deadline);

    // The program's path: data/<assets>/assets/wake_runtime/brisolt beside the host program.
    static QString programPath();

    qint64 limitMs = kLimitMs;
    qint64 killGraceMs = kKillGraceMs;
};

} // namespace quillon
