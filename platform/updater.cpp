/*
 * Runs a Python script as a child process and waits for it on the event loop. runUpdater builds
 * the command from updaterProgram and updaterArguments, discards standard output, collects
 * standard error up to a limit and returns it with the exit code.
 */
#include "updater.h"

#include "quillon/async.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <memory>

namespace platform {

namespace {
constexpr qsizetype kMaxErrorBytes = 1 << 20;
}

QString updaterProgram()
{
    // When the search finds nothing, the bare name leaves the failure to the start itself, which
    // runUpdater reports as -1.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("python3"));
    return found.isEmpty() ? QStringLiteral("python3") : found;
}

QStringList updaterArguments(const QString &attemptFolder, const QString &requestPath, UpdaterStep step)
{
    return {QStringLiteral("-E"),
            QStringLiteral("-s"),
            attemptFolder + u'/' + kUpdaterEntry,
            QStringLiteral("--request"),
            requestPath,
            step == UpdaterStep::ValidateOnly ? QStringLiteral("--validate-only") : QStringLiteral("--schedule")};
}

QCoro::Task<UpdaterExit> runUpdater(QString attemptFolder, QString requestPath, UpdaterStep step)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    process->setWorkingDirectory(attemptFolder);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    auto error = std::make_shared<QByteArray>();
    QProcess *raw = process.get();
    QObject::connect(raw, &QProcess::readyReadStandardError, raw, [raw, error] {
        // The pipe is read even past the limit, so a talkative child does not block on a full
        // pipe. With 10 bytes of room left, the first 10 of a piece are kept.
        const QByteArray piece = raw->readAllStandardError();
        if (error->size() < kMaxErrorBytes)
            error->append(piece.left(kMaxErrorBytes - error->size()));
    });
    raw->start(updaterProgram(), updaterArguments(attemptFolder, requestPath, step));
    // A refused start and an exit both end in NotRunning; nothing blocks the loop meanwhile.
    while (raw->state() != QProcess::NotRunning) {
        quillon::SignalWait changed(raw, &QProcess::stateChanged);
        co_await changed;
    }
    if (raw->error() == QProcess::FailedToStart)
        co_return UpdaterExit{-1, {}};
    // Output that came together with the exit may still be unread, so the rest is taken here under
    // the same limit.
    const QByteArray rest = raw->readAllStandardError();
    if (error->size() < kMaxErrorBytes)
        error->append(rest.left(kMaxErrorBytes - error->size()));
    UpdaterExit exit;
    exit.exitCode = raw->exitStatus() == QProcess::NormalExit ? raw->exitCode() : -1;
    exit.standardError = *error;
    co_return exit;
}

} // namespace platform
