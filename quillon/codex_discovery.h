#pragma once

#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

// Where the engine program comes from, in the order they are tried.
struct CodexSearchInputs {
    QString installFolder;            // folder of the running host program
    QProcessEnvironment environment;  // BRENNIK_CODEX_BIN, BRENNIK_CODEX_RUNTIME_DIR, BRENNIK_DATA_DIR, PATH, HOME
    bool arm64 = false;               // processor of this machine

    static CodexSearchInputs current();
};

// The engine program to start, or none. RpcFailure when the installation's
// package or the managed engine fails its check: a damaged verified source is
// never bypassed for a less trusted copy.
QCoro::Task<std::optional<QString>> findCodex();
QCoro::Task<std::optional<QString>> findCodex(CodexSearchInputs inputs);

// The verified engine of the installation's package, or none when the package
// folder does not exist. FormatError (detail in English) when unsafe or damaged.
QCoro::Task<std::optional<QString>> findBundledCodex(QString installFolder);
QCoro::Task<QString> verifyCodexPackage(QString packageFolder);

// The pinned engine of a managed folder, or none without a pin.
QCoro::Task<std::optional<QString>> findManagedCodex(QString folder);

QString bundledRuntimeDirectory(const QString &installFolder);
QSet<QString> runtimeRequirements();
QString nativeArchitecture();
bool safeRuntimeName(const QString &part);

// The places where the engine's public npm package puts its native program.
QStringList publicCodexCandidates(const QString &pathValue, const QString &homeFolder, bool arm64);

// Synchronous forms of the checks above (they hash files: keep them off the UI loop).
std::optional<QString> findBundledCodexNow(const QString &installFolder);
QString verifyCodexPackageNow(const QString &packageFolder);
std::optional<QString> findManagedCodexNow(const QString &folder);
std::optional<QString> findCodexNow(const CodexSearchInputs &inputs);

} // namespace quillon
