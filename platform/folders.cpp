#include "folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace platform {

namespace {
QString fromEnvironment(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString() : QDir::cleanPath(value);
}

QString fromEnvironment(const QProcessEnvironment &environment, const char *name)
{
    const QString value = environment.value(QString::fromLatin1(name));
    return value.isEmpty() ? QString() : QDir::cleanPath(value);
}

QString homeFolder() { return fromEnvironment("HOME"); }
} // namespace

QString localAppDataFolder()
{
    return localAppDataFolder(QProcessEnvironment::systemEnvironment());
}

QString localAppDataFolder(const QProcessEnvironment &environment)
{
    if (QString value = fromEnvironment(environment, "LOCALAPPDATA"); !value.isEmpty())
        return value;
    if (QString value = fromEnvironment(environment, "XDG_DATA_HOME"); !value.isEmpty())
        return value;
    const QString home = fromEnvironment(environment, "HOME");
    return home.isEmpty() ? QString() : home + QStringLiteral("/.local/share");
}

QString applicationSupportFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString userConfigFolder()
{
    if (QString value = fromEnvironment("XDG_CONFIG_HOME"); !value.isEmpty())
        return value;
    const QString home = homeFolder();
    return home.isEmpty() ? QString() : home + QStringLiteral("/.config");
}

QString programFolder()
{
    const QString target = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(target).absolutePath();
}

bool isNativeExecutable(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isExecutable())
        return false;
    QFile file(info.canonicalFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.read(4) == QByteArrayLiteral("\x7f" "ELF");
}

} // namespace platform
