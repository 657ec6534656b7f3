#include "test_support.h"

#include "background_writes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <optional>

namespace zelvora::test {

namespace {
std::map<std::string, TestFactory> &registry()
{
    static std::map<std::string, TestFactory> classes;
    return classes;
}

const char *const kIsolatedVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                          "LOCALAPPDATA", "BRENNIK_DATA_DIR", "CODEX_HOME"};
} // namespace

int registerTestClass(const char *name, TestFactory factory)
{
    registry().emplace(name, std::move(factory));
    return 0;
}

int runRegisteredTests(int argc, char **argv)
{
    // "-class Name" picks one class; the rest of the arguments go to QTest.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QString only;
    const int at = args.indexOf(QStringLiteral("-class"));
    if (at > 0 && at + 1 < args.size()) {
        only = args.at(at + 1);
        args.remove(at, 2);
    }
    int failed = 0;
    for (auto &[name, factory] : registry()) {
        if (!only.isEmpty() && only != QString::fromStdString(name))
            continue;
        std::unique_ptr<QObject> object = factory();
        failed += QTest::qExec(object.get(), args);
    }
    return failed == 0 ? 0 : 1;
}

TempHome::TempHome()
{
    if (!_dir.isValid())
        qFatal("no temporary folder");
    for (const char *name : kIsolatedVariables) {
        _saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    const QByteArray root = _dir.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_DATA_HOME", root + "/.local/share");
    qputenv("XDG_CONFIG_HOME", root + "/.config");
    qputenv("XDG_CACHE_HOME", root + "/.cache");
    qunsetenv("LOCALAPPDATA");
    qunsetenv("CODEX_HOME");
    qputenv("BRENNIK_DATA_DIR", root + "/data");
    QDir().mkpath(dataDir());
}

TempHome::~TempHome()
{
    // The folder goes only after the writes still on their way into it.
    quillon::waitForBackgroundWrites();
    for (const auto &[name, value] : _saved) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

QString peerPath(const QString &name) { return QStringLiteral(ZELVORA_PEERS_DIR "/peer_") + name; }
QString binPath(const QString &relative) { return QStringLiteral(ZELVORA_BIN_DIR "/") + relative; }
QString sourcePath(const QString &relative) { return QStringLiteral(ZELVORA_SOURCE_DIR "/") + relative; }
QString buildPath(const QString &relative) { return QStringLiteral(ZELVORA_BUILD_DIR "/") + relative; }

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace zelvora::test
