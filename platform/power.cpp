#include "power.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <time.h>

namespace platform {

namespace {

std::optional<QString> readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.read(4096);
    return QString::fromUtf8(bytes).trimmed();
}

// The words of a kernel choice list, brackets around the current one dropped.
QStringList words(const std::optional<QString> &text)
{
    QStringList out;
    if (!text)
        return out;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (QString word : text->split(blanks, Qt::SkipEmptyParts)) {
        if (word.startsWith(u'[') && word.endsWith(u']'))
            word = word.mid(1, word.size() - 2);
        out << word;
    }
    return out;
}

std::optional<qint64> clockMilliseconds(clockid_t clock)
{
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
        return std::nullopt;
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

} // namespace

PowerSettings &powerSettings()
{
    static PowerSettings settings;
    return settings;
}

std::optional<PowerStateFiles> readPowerStateFiles()
{
    const QString folder = powerSettings().sysRoot + QStringLiteral("/power/");
    PowerStateFiles files;
    files.state = readSmall(folder + QStringLiteral("state"));
    if (!files.state)
        return std::nullopt;
    files.memSleep = readSmall(folder + QStringLiteral("mem_sleep"));
    files.disk = readSmall(folder + QStringLiteral("disk"));
    files.resume = readSmall(folder + QStringLiteral("resume"));
    return files;
}

PowerCapabilities decodePowerCapabilities(const PowerStateFiles &files)
{
    const QStringList state = words(files.state);
    const QStringList memSleep = words(files.memSleep);
    PowerCapabilities out;
    const bool mem = state.contains(QLatin1String("mem"));
    if (state.contains(QLatin1String("standby")) || (mem && memSleep.contains(QLatin1String("shallow"))))
        out.sleepStates << 2;
    if (mem && memSleep.contains(QLatin1String("deep")))
        out.sleepStates << 4;
    const bool idle = state.contains(QLatin1String("freeze")) || (mem && memSleep.contains(QLatin1String("s2idle")));
    out.modernStandby = out.sleepStates.isEmpty() && idle;
    out.sleep = !out.sleepStates.isEmpty() || out.modernStandby;
    const QString resume = files.resume.value_or(QString());
    const bool resumeDevice = !resume.isEmpty() && resume != QLatin1String("0:0");
    const QStringList disk = words(files.disk);
    out.hibernate = state.contains(QLatin1String("disk")) && resumeDevice && !disk.isEmpty()
                    && !(disk.size() == 1 && disk.front() == QLatin1String("disabled"));
    return out;
}

std::optional<qint64> suspendedMilliseconds()
{
    if (!powerSettings().suspendedTimeFile.isEmpty()) {
        bool number = false;
        const qint64 value = readSmall(powerSettings().suspendedTimeFile).value_or(QString()).toLongLong(&number);
        return number && value >= 0 ? std::optional<qint64>(value) : std::nullopt;
    }
    const auto boot = clockMilliseconds(CLOCK_BOOTTIME);
    const auto monotonic = clockMilliseconds(CLOCK_MONOTONIC);
    if (!boot || !monotonic || *boot < *monotonic)
        return std::nullopt;
    return *boot - *monotonic;
}

QStringList suspendCommand(bool hibernate)
{
    return {powerSettings().systemctl, hibernate ? QStringLiteral("hibernate") : QStringLiteral("suspend")};
}

QStringList powerOffCommand()
{
    return {powerSettings().systemctl, QStringLiteral("poweroff")};
}

bool runBlockingCommand(const QStringList &command)
{
    if (command.isEmpty())
        return false;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(command.front(), command.mid(1));
    if (!process.waitForStarted(-1))
        return false;
    // Returns once the machine has resumed and the command ended.
    process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace platform
