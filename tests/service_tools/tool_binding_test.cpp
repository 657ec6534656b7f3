#include "service_kits.h"

#include "await_task.h"

#include "quillon/errors.h"
#include "quillon/service_connections/tool_binding.h"

#include <QTest>

#include <cstdio>

using quillon::ServiceToolBinding;
using quillon::ServiceToolRoots;
using servicekit::Kit;

namespace {

const QString kDamaged = QStringLiteral("Повреждена установка инструментов сервисов");
const QString kIncompatible = QStringLiteral("Некорректный или несовместимый компонент сервисов");
const QString kChanged = QStringLiteral("Изменился комплект инструментов сервисов");
const QString kFailed = QStringLiteral("Проверка инструментов сервисов не пройдена");

ServiceToolRoots rootsIn(const zelvora::test::TempHome &home, bool elevated = false)
{
    ServiceToolRoots roots;
    roots.data = home.file(QStringLiteral("data"));
    roots.assets = home.file(QStringLiteral("program/data/app_assets/assets/local-tools"));
    roots.lib = home.file(QStringLiteral("program/lib/local-tools"));
    roots.program = home.file(QStringLiteral("program/data/local-tools"));
    roots.elevated = elevated;
    roots.copies = home.file(QStringLiteral("run/tool-copies"));
    return roots;
}

struct Loaded {
    std::optional<ServiceToolBinding> binding;
    QString failure;
};

Loaded loadFrom(const ServiceToolRoots &roots)
{
    Loaded out;
    try {
        out.binding = zelvora::test::awaitTask(ServiceToolBinding::load(roots));
    } catch (const quillon::FormatError &e) {
        out.failure = e.text();
    }
    return out;
}

// Where the engine's copy of a kit's entry is made.
QString copyOf(const ServiceToolRoots &roots, const Kit &kit)
{
    return roots.copies + QLatin1Char('/') + kit.digest + QLatin1Char('/') + QFileInfo(kit.entry).fileName();
}

void rewrite(Kit &kit, const std::function<void(quillon::Json &)> &edit)
{
    edit(kit.content);
    servicekit::writeManifest(kit);
}

using Damage = std::function<void(Kit &)>;

} // namespace

Q_DECLARE_METATYPE(Damage)

class ToolBindingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void noKitGivesNothing()
    {
        zelvora::test::TempHome home;
        const Loaded out = loadFrom(rootsIn(home));
        QCOMPARE(out.failure, QString());
        QVERIFY(!out.binding);
    }

    void rootsInOrder()
    {
        zelvora::test::TempHome home;
        const ServiceToolRoots roots = rootsIn(home);
        const Kit d = servicekit::scriptKit(roots.program);
        QCOMPARE(loadFrom(roots).binding->entryPath(), d.entry);
        const Kit c = servicekit::scriptKit(roots.lib);
        QCOMPARE(loadFrom(roots).binding->entryPath(), c.entry);
        const Kit a = servicekit::scriptKit(roots.data);
        QCOMPARE(loadFrom(roots).binding->entryPath(), a.entry);
        // The elevated run looks past the data folder.
        QCOMPARE(loadFrom(rootsIn(home, true)).binding->entryPath(), c.entry);
        const Kit b = servicekit::scriptKit(roots.assets);
        QCOMPARE(loadFrom(roots).binding->entryPath(), b.entry);
        QCOMPARE(loadFrom(roots).binding->interpreterPath(), b.interpreter);
    }

    void damagedDataKitFailsEvenBesideTheAssets()
    {
        zelvora::test::TempHome home;
        const ServiceToolRoots roots = rootsIn(home);
        const Kit b = servicekit::scriptKit(roots.assets);
        Kit a = servicekit::scriptKit(roots.data);
        rewrite(a, [](quillon::Json &m) { m["extra"] = 1; });
        QCOMPARE(loadFrom(roots).failure, kIncompatible);
        // Not looked at when elevated.
        const Loaded elevated = loadFrom(rootsIn(home, true));
        QCOMPARE(elevated.failure, QString());
        QCOMPARE(elevated.binding->entryPath(), b.entry);
    }

    void elevatedIgnoresTheDataKit()
    {
        zelvora::test::TempHome home;
        servicekit::scriptKit(rootsIn(home).data);
        QVERIFY(loadFrom(rootsIn(home)).binding);
        const Loaded out = loadFrom(rootsIn(home, true));
        QCOMPARE(out.failure, QString());
        QVERIFY(!out.binding);
    }

    void refusals_data()
    {
        QTest::addColumn<bool>("program");
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<QString>("expected");
        const auto edit = [](std::function<void(quillon::Json &)> change) {
            return Damage([change](Kit &kit) { rewrite(kit, change); });
        };
        QTest::newRow("sixth key") << false << edit([](quillon::Json &m) { m["extra"] = true; }) << kIncompatible;
        QTest::newRow("schema 3") << false << edit([](quillon::Json &m) { m["schema"] = 3; }) << kIncompatible;
        QTest::newRow("schema 1.0") << false << edit([](quillon::Json &m) { m["schema"] = 1.0; }) << kIncompatible;
        QTest::newRow("relative python") << false << edit([](quillon::Json &m) { m["python"] = "python3"; })
                                 << kIncompatible;
        QTest::newRow("python digest upper") << false
                                     << edit([](quillon::Json &m) {
                                            m["python_sha256"] = QString::fromStdString(m["python_sha256"].get<std::string>()).toUpper().toStdString();
                                        })
                                     << kIncompatible;
        QTest::newRow("program for windows") << true << edit([](quillon::Json &m) { m["platform"] = "windows"; })
                                     << kIncompatible;
        QTest::newRow("script file in program form")
            << true << edit([](quillon::Json &m) { m["files"] = quillon::Json{{"mcp.exe", m["files"]["mcp"]}}; })
            << kIncompatible;
        QTest::newRow("two files") << false
                           << edit([](quillon::Json &m) { m["files"]["other.py"] = std::string(64, '0'); })
                           << kDamaged;
        QTest::newRow("digest malformed") << false << edit([](quillon::Json &m) { m["digest"] = "abc"; }) << kDamaged;
        QTest::newRow("not an object") << false << Damage([](Kit &kit) { zelvora::test::writeFile(kit.manifest, "[1]"); })
                               << kDamaged;
        QTest::newRow("manifest too large")
            << false << Damage([](Kit &kit) { zelvora::test::writeFile(kit.manifest, QByteArray(8193, ' ')); }) << kDamaged;
        QTest::newRow("manifest behind a link") << false << Damage([](Kit &kit) {
            QFile::rename(kit.manifest, kit.manifest + QStringLiteral(".real"));
            QFile::link(kit.manifest + QStringLiteral(".real"), kit.manifest);
        }) << kDamaged;
        QTest::newRow("other digest") << false
                              << edit([](quillon::Json &m) { m["digest"] = std::string(64, 'c'); }) << kChanged;
        QTest::newRow("script changed") << false
                                << Damage([](Kit &kit) { zelvora::test::writeFile(kit.entry, "print('other')\n"); })
                                << kFailed;
        QTest::newRow("interpreter replaced")
            << false << Damage([](Kit &kit) { zelvora::test::writeFile(kit.interpreter, "another interpreter"); })
            << kFailed;
        QTest::newRow("interpreter behind a link") << false << Damage([](Kit &kit) {
            QFile::rename(kit.interpreter, kit.interpreter + QStringLiteral(".real"));
            QFile::link(kit.interpreter + QStringLiteral(".real"), kit.interpreter);
        }) << kFailed;
        QTest::newRow("program missing") << true << Damage([](Kit &kit) { QFile::remove(kit.entry); }) << kFailed;
    }

    void refusals()
    {
        QFETCH(bool, program);
        QFETCH(Damage, damage);
        QFETCH(QString, expected);
        zelvora::test::TempHome home;
        const ServiceToolRoots roots = rootsIn(home);
        Kit kit = program ? servicekit::programKit(roots.data) : servicekit::scriptKit(roots.data);
        QVERIFY(loadFrom(roots).binding);
        damage(kit);
        QCOMPARE(loadFrom(roots).failure, expected);
    }

    void programMustBeNative()
    {
        zelvora::test::TempHome home;
        const ServiceToolRoots roots = rootsIn(home);
        servicekit::programKit(roots.data, "#!/bin/sh\necho tools\n");
        QCOMPARE(loadFrom(roots).failure, kFailed);
    }

    // The engine is given a read-only copy in a folder of this user's alone,
    // so a file renamed over the kit's entry after the check does not reach
    // it; a copy that no longer matches is made again.
    void theEngineRunsTheVerifiedCopy_data()
    {
        QTest::addColumn<bool>("program");
        QTest::newRow("script") << false;
        QTest::newRow("program") << true;
    }
    void theEngineRunsTheVerifiedCopy()
    {
        QFETCH(bool, program);
        zelvora::test::TempHome home;
        const ServiceToolRoots roots = rootsIn(home);
        const Kit kit = program ? servicekit::programKit(roots.data) : servicekit::scriptKit(roots.data);
        const QByteArray verified = zelvora::test::readFile(kit.entry);
        const ServiceToolBinding binding = *loadFrom(roots).binding;
        const quillon::Json entry = binding.config(QStringLiteral("tcp:127.0.0.1:4100"), QString(64, QLatin1Char('e')));
        const QString run = QString::fromStdString(program ? entry["command"].get<std::string>()
                                                           : entry["args"][1].get<std::string>());
        QCOMPARE(run, copyOf(roots, kit));
        QCOMPARE(binding.entryPath(), kit.entry);

        const QString other = home.file(QStringLiteral("other"));
        zelvora::test::writeFile(other, "#!/bin/sh\necho swapped\n");
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(kit.entry).constData()) == 0);
        QCOMPARE(zelvora::test::readFile(run), verified);
        const QFileInfo copy(run);
        QCOMPARE(copy.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
        QCOMPARE(QFileInfo(copy.absolutePath()).permissions() & (QFile::WriteGroup | QFile::WriteOther | QFile::ReadOther),
                 QFile::Permissions());
        // The swapped kit itself is refused on the next load.
        QCOMPARE(loadFrom(roots).failure, QStringLiteral("Проверка инструментов сервисов не пройдена"));

        // A stale copy is replaced by the verified bytes.
        zelvora::test::writeFile(kit.entry, verified);
        QFile::setPermissions(kit.entry, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner);
        zelvora::test::writeFile(run, "stale");
        QCOMPARE(loadFrom(roots).binding->runPath(), run);
        QCOMPARE(zelvora::test::readFile(run), verified);
    }

    void serverEntries()
    {
        zelvora::test::TempHome home;
        const ServiceToolRoots roots = rootsIn(home);
        const Kit script = servicekit::scriptKit(roots.data);
        const QString lease(64, QLatin1Char('e'));
        const quillon::Json entry = loadFrom(roots).binding->config(QStringLiteral("tcp:127.0.0.1:4100"), lease);
        const quillon::Json expected = {
            {"command", script.interpreter.toStdString()},
            {"args", quillon::Json::array({"-I", copyOf(roots, script).toStdString()})},
            {"env", {{"ZELVORA_SERVICE_ENDPOINT", "tcp:127.0.0.1:4100"}, {"ZELVORA_SERVICE_LEASE", lease.toStdString()}}},
            {"tool_timeout_sec", 60}};
        QCOMPARE(QString::fromStdString(entry.dump()), QString::fromStdString(expected.dump()));

        const Kit program = servicekit::programKit(roots.lib);
        QFile::remove(script.manifest);
        const ServiceToolBinding binding = *loadFrom(roots).binding;
        QVERIFY(binding.programForm());
        const quillon::Json programEntry = binding.config(QStringLiteral("tcp:127.0.0.1:4100"), lease);
        QCOMPARE(QString::fromStdString(programEntry["command"].dump()),
                 QString::fromStdString(quillon::Json(copyOf(roots, program).toStdString()).dump()));
        QVERIFY(programEntry["args"] == quillon::Json::array());
    }
};

ZELVORA_TEST(ToolBindingTest)
#include "tool_binding_test.moc"
