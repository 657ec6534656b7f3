#pragma once

#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zelvora::test {

using TestFactory = std::function<std::unique_ptr<QObject>()>;

// Test classes register themselves; the folder's one main runs them all.
int registerTestClass(const char *name, TestFactory factory);
int runRegisteredTests(int argc, char **argv);

// A fresh folder used as HOME, XDG folders and BRENNIK_DATA_DIR for one test;
// restores the previous environment when it goes.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return _dir.path(); }
    QString dataDir() const { return _dir.path() + QStringLiteral("/data"); }
    QString file(const QString &relative) const { return _dir.path() + QLatin1Char('/') + relative; }

private:
    QTemporaryDir _dir;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> _saved;
};

QString peerPath(const QString &name);      // a stand-in program of tests/peers
QString binPath(const QString &relative);   // the built program folder (zelvora_network, data/app.so)
QString sourcePath(const QString &relative);
QString buildPath(const QString &relative);  // the build folder

QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &bytes);

} // namespace zelvora::test

#define ZELVORA_TEST(Class)                                                                        \
    static const int zelvora_registered_##Class = ::zelvora::test::registerTestClass(             \
        #Class, [] { return std::unique_ptr<QObject>(new Class); });
