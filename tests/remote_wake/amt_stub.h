#pragma once

// The AMT stand-in program installed where the adapter looks for `brisolt`,
// pinned by its digest while the object lives; it logs each request.

#include "test_support.h"

#include "crypto.h"
#include "remote_wake_windows_amt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace zelvora::test {

// The AMT stub installed where the adapter looks, pinned by digest.
struct StubInstall {
    QTemporaryDir dir;
    quillon::AmtProgramSettings saved = quillon::amtProgramSettings();
    QString program = dir.path() + QStringLiteral("/data/app_assets/assets/wake_runtime/brisolt");
    QString log = dir.path() + QStringLiteral("/requests.log");

    explicit StubInstall(const char *mode = "reply")
    {
        QDir().mkpath(QFileInfo(program).absolutePath());
        QFile::copy(peerPath(QStringLiteral("brisolt_stub")), program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        quillon::amtProgramSettings().programFolder = dir.path();
        quillon::amtProgramSettings().digest = quillon::resourceHash(readFile(program));
        qputenv("ZELVORA_BRISOLT_STUB", mode);
        qputenv("ZELVORA_BRISOLT_STUB_LOG", log.toUtf8());
    }
    ~StubInstall()
    {
        quillon::amtProgramSettings() = saved;
        qunsetenv("ZELVORA_BRISOLT_STUB");
        qunsetenv("ZELVORA_BRISOLT_STUB_LOG");
    }
    bool started() const { return QFileInfo::exists(log); }
};

} // namespace zelvora::test
