/*
 * Checks the rules that verifyDesktopRelease and safeUpdatePath apply to a signed update manifest,
 * largely through data-driven cases. The payload cases start from the passing payload of an
 * UpdateRig, apply one named change from a table, sign the result with the test key and expect
 * either acceptance or one exact refusal text. Because signing comes after the change, those
 * refusals stem from the payload rules and not from the signature; separate tests break the
 * signature, the outer JSON and the URL scheme. Row names and the keys of the change table are the
 * same strings, so both have to be edited together.
 */
#include "update_rig.h"

#include "crypto.h"
#include "errors.h"
#include "update_manifest.h"

#include <QTest>

#include <functional>
#include <map>

using namespace zelvora::test;
using quillon::Json;

namespace {

// Refusal texts are compared in full, so a constant has to match the thrown text character for
// character. This one covers schema, platform, version, builds, expiry, archive size and URL, so a
// row expecting it doesn't tell which of those checks refused.
const QString kIncompatible = QStringLiteral("Обновление несовместимо или срок публикации истёк");
const QString kComposition = QStringLiteral("Неверный состав обновления");
const QString kUnsafe = QStringLiteral("Небезопасный состав обновления");
const QString kIncomplete = QStringLiteral("Неполный пакет приложения");
const QString kNoService = QStringLiteral("Пакет не содержит совместимую службу. Прежняя программа сохранена.");
const QString kRequirements = QStringLiteral("Неверные требования к службе обновления.");

// The digest is made up: 64 lower-case hex digits satisfy the manifest rules, which see no file
// contents here. The size is taken as given, negative included, so refused entries can be built
// with it too.
Json fileEntry(qint64 size)
{
    Json entry = Json::object();
    entry["size"] = size;
    entry["sha256"] = std::string(64, 'a');
    return entry;
}

// Replaces every occurrence, not just the first, and leaves the payload alone until the caller
// stores the result. With ":" this hits the colon after https as well as the one before the port,
// which is why the port case repairs the scheme afterwards; a port 8443 ends up as 18443.
QString urlWith(const Json &payload, const QString &from, const QString &to)
{
    return QString::fromStdString(payload["url"]).replace(from, to);
}

// Each change turns the passing payload into one case.
const std::map<QString, std::function<void(Json &)>> &changes()
{
    // The passing payload's own files add up to 25 bytes.
    static const std::map<QString, std::function<void(Json &)>> table = {
        {"none", [](Json &) {}},
        {"build 319", [](Json &p) { p["build"] = 319; }},
        {"build as float", [](Json &p) { p["build"] = 321.0; }},
        {"min_build 321", [](Json &p) { p["min_build"] = 321; }},
        {"min_build 133", [](Json &p) { p["min_build"] = 133; }},
        {"expires now", [](Json &p) { p["expires"] = p["expires"].get<qint64>() - 3600; }},
        {"schema 1", [](Json &p) { p["schema"] = 1; }},
        {"platform windows", [](Json &p) { p["platform"] = "windows"; }},
        {"arch arm64", [](Json &p) { p["arch"] = "arm64"; }},
        {"version with suffix", [](Json &p) { p["version"] = "0.29.0\n"; }},
        {"size 0", [](Json &p) { p["size"] = 0; }},
        {"size over 300 MiB", [](Json &p) { p["size"] = 314'572'801; }},
        {"url with query", [](Json &p) { p["url"] = QString(QString::fromStdString(p["url"]) + "?x=1").toStdString(); }},
        {"url other port", [](Json &p) { p["url"] = urlWith(p, ":", ":1").replace("https:1", "https:").toStdString(); }},
        {"url path case", [](Json &p) { p["url"] = urlWith(p, "artifacts", "Artifacts").toStdString(); }},
        {"url user info", [](Json &p) { p["url"] = urlWith(p, "https://", "https://me@").toStdString(); }},
        {"url fragment", [](Json &p) { p["url"] = QString(QString::fromStdString(p["url"]) + "#a").toStdString(); }},
        {"files empty", [](Json &p) { p["files"] = Json::object(); }},
        {"files 4001",
         [](Json &p) {
             // The four files already in the payload count too: 3997 + 4 = 4001, one more than the
             // largest list that passes.
             for (int i = 0; i < 3997; ++i)
                 p["files"]["lib/f" + std::to_string(i)] = fileEntry(1);
         }},
        {"files 4000",
         [](Json &p) {
             // 3996 + 4 = 4000, the largest count the rows expect to pass.
             for (int i = 0; i < 3996; ++i)
                 p["files"]["lib/f" + std::to_string(i)] = fileEntry(1);
         }},
        {"path with ..", [](Json &p) { p["files"]["lib/../x"] = fileEntry(1); }},
        {"path leading /", [](Json &p) { p["files"]["/lib/x"] = fileEntry(1); }},
        {"path doubled /", [](Json &p) { p["files"]["lib//x"] = fileEntry(1); }},
        {"path with :", [](Json &p) { p["files"]["lib/c:x"] = fileEntry(1); }},
        {"path 241 chars", [](Json &p) { p["files"]["lib/" + std::string(237, 'a')] = fileEntry(1); }},
        {"path 240 chars", [](Json &p) { p["files"]["lib/" + std::string(236, 'a')] = fileEntry(1); }},
        {"top-level dll", [](Json &p) { p["files"]["helper.dll"] = fileEntry(1); }},
        {"dll inside data", [](Json &p) { p["files"]["data/helper.dll"] = fileEntry(1); }},
        {"file size negative", [](Json &p) { p["files"]["lib/x"] = fileEntry(-1); }},
        {"file sha upper case",
         [](Json &p) {
             // The digest keeps its 64 hex digits, so letter case is the one thing left to refuse.
             Json entry = fileEntry(1);
             entry["sha256"] = std::string(64, 'A');
             p["files"]["lib/x"] = entry;
         }},
        {"no program", [](Json &p) { p["files"].erase("zelvora_network"); }},
        {"no app", [](Json &p) { p["files"].erase("data/app.so"); }},
        {"sizes over 700 MiB", [](Json &p) { p["files"]["lib/big"] = fileEntry(734'003'201 - 25); }},
        {"sizes at 700 MiB", [](Json &p) { p["files"]["lib/big"] = fileEntry(734'003'200 - 25); }},
        {"no contract", [](Json &p) { p.erase("native_dependency"); }},
        {"contract sixth member", [](Json &p) { p["native_dependency"]["extra"] = 1; }},
        {"contract other component sha", [](Json &p) { p["native_dependency"]["sha256"] = std::string(64, 'b'); }},
        {"contract without component", [](Json &p) { p["files"].erase("data/owner-runtime/sorrelind"); }},
        {"requirements file in assets",
         [](Json &p) {
             // Moves the requirements file instead of dropping it. The matching row expects
             // acceptance, so either place will do; the case with the file in neither is refused.
             p["files"].erase("data/native-dependencies.json");
             p["files"]["data/app_assets/assets/desktop_update/native-dependencies.json"] = fileEntry(2);
         }},
        {"no requirements file", [](Json &p) { p["files"].erase("data/native-dependencies.json"); }},
        {"requirement 1000", [](Json &p) { p["native_dependency"]["required"]["memory_protocol"] = 1000; }},
        {"requirement name", [](Json &p) { p["native_dependency"]["required"]["memory"] = 1; }},
    };
    // Built on the first call and reused by later rows. The changes capture nothing and edit just
    // the payload passed in, so one row can't affect another.
    return table;
}

} // namespace

class UpdateManifestTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Makes the slow RSA key and the certificates before the first case, so that no single row
    // carries their cost.
    void initTestCase() { UpdateKeys::shared(); }

    void payloadRules_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        const QString host = QStringLiteral("host");
        const QString control = QStringLiteral("control");
        // The row name doubles as the key into changes(), where at() throws std::out_of_range for
        // a name without an entry. Rows for the control role are added by hand, because they reuse
        // a change under a tag of their own.
        auto row = [](const char *name, const QString &role, const QString &refusal) {
            QTest::newRow(name) << QString::fromLatin1(name) << role << refusal;
        };
        row("none", host, {});
        // The running build is 320, as the query in manifestAddress shows, so 319 would be a step
        // back.
        row("build 319", host, kIncompatible);
        // 321.0 equals the accepted build in value but is a floating-point JSON number, so the
        // check has to look at the type as well.
        row("build as float", host, kIncompatible);
        // min_build may not exceed the running build: the passing payload's 300 is below 320,
        // while 321 is not.
        row("min_build 321", host, kIncompatible);
        // The same 133 is refused for the host and accepted for control in the next row, so the
        // lower bound on min_build depends on the role.
        row("min_build 133", host, kIncompatible);
        QTest::newRow("min_build 133 control") << "min_build 133" << control << QString();
        // The change takes off the 3600 seconds that the rig added, which leaves expires equal to
        // the clock's reading. A release has to expire strictly later than now.
        row("expires now", host, kIncompatible);
        row("schema 1", host, kIncompatible);
        row("platform windows", host, kIncompatible);
        row("arch arm64", host, kIncompatible);
        // A pattern ending in $ would also match before a final line feed, so this row holds the
        // check to the whole string.
        row("version with suffix", host, kIncompatible);
        row("size 0", host, kIncompatible);
        // 300 MiB is 300 * 1,048,576 = 314,572,800 bytes; the change uses one byte more.
        row("size over 300 MiB", host, kIncompatible);
        // The five URL cases each alter one part of an address that otherwise passes. Putting a 1
        // in front of the port may also push it past 65535; the refusal is the same either way.
        row("url with query", host, kIncompatible);
        row("url other port", host, kIncompatible);
        row("url path case", host, kIncompatible);
        row("url user info", host, kIncompatible);
        row("url fragment", host, kIncompatible);
        // The program is absent here too, yet the composition text is expected and not the
        // incomplete-package one: the number of files is judged before the required names.
        row("files empty", host, kComposition);
        row("files 4001", host, kComposition);
        row("files 4000", host, {});
        row("path with ..", host, kUnsafe);
        row("path leading /", host, kUnsafe);
        row("path doubled /", host, kUnsafe);
        row("path with :", host, kUnsafe);
        // "lib/" takes 4 characters, so 237 more make 241 and the next row's 236 make exactly 240,
        // which still passes.
        row("path 241 chars", host, kUnsafe);
        row("path 240 chars", host, {});
        row("top-level dll", host, {});
        row("dll inside data", host, kUnsafe);
        row("file size negative", host, kUnsafe);
        row("file sha upper case", host, kUnsafe);
        row("no program", host, kIncomplete);
        row("no app", host, kIncomplete);
        // The added file is the limit less the 25 bytes already listed, so the totals come to
        // 734,003,201 and, in the next row, 734,003,200. Exactly 700 MiB still passes.
        row("sizes over 700 MiB", host, kIncomplete);
        row("sizes at 700 MiB", host, {});
        row("no contract", host, kNoService);
        // Control may leave the contract out, but one that is present is still checked: the sixth
        // member is refused for both roles.
        QTest::newRow("no contract control") << "no contract" << control << QString();
        row("contract sixth member", host, kNoService);
        QTest::newRow("contract sixth member control") << "contract sixth member" << control << kNoService;
        // The digest is well formed; what fails is that the contract has to repeat the digest
        // listed for the component in files.
        row("contract other component sha", host, kNoService);
        row("contract without component", host, kNoService);
        row("requirements file in assets", host, {});
        row("no requirements file", host, kNoService);
        row("requirement 1000", host, kRequirements);
        // The valid memory_protocol entry is still there beside the unknown name, so one unknown
        // name is enough for a refusal.
        row("requirement name", host, kRequirements);
    }

    void payloadRules()
    {
        QFETCH(QString, change);
        QFETCH(QString, role);
        QFETCH(QString, refusal);
        UpdateRig rig;
        Json payload = rig.payload("archive bytes", role);
        // Has to come before manifestText, which signs the payload as it stands. A change made
        // later would never reach the verifier.
        changes().at(change)(payload);
        const QString manifest = rig.manifestText(payload);
        const qint64 now = rig.clock.unixSeconds();
        try {
            const quillon::DesktopRelease release =
                quillon::verifyDesktopRelease(manifest, rig.base(), now, role, UpdateKeys::shared().key.publicKey);
            // Reached only when nothing was thrown, so a row that expects a refusal fails here.
            // The reverse mistake, a refusal on a row with an empty text, fails in the comparison
            // of the catch block.
            QVERIFY2(refusal.isEmpty(), "accepted a payload that must be refused");
            // The payload has to come through dumping, signing and parsing with no member lost or
            // altered.
            QVERIFY(release.payload == payload);
        } catch (const quillon::FormatError &e) {
            QCOMPARE(e.text(), refusal);
        }
    }

    void acceptedReleaseReadsItsMembers()
    {
        UpdateRig rig;
        const Json payload = rig.payload("archive bytes");
        const quillon::DesktopRelease release = quillon::verifyDesktopRelease(
            rig.manifestText(payload), rig.base(), rig.clock.unixSeconds(), "host", UpdateKeys::shared().key.publicKey);
        QCOMPARE(release.version, QStringLiteral("0.29.0"));
        QCOMPARE(release.build, qint64(321));
        // The length of "archive bytes": 7 letters, a space and 5 letters. The payload takes its
        // size from the archive, not from the listed files, which add up to 25.
        QCOMPARE(release.size, qint64(13));
        QCOMPARE(release.sha, quillon::resourceHash("archive bytes"));
        QCOMPARE(release.url.toString(), QString::fromStdString(payload["url"]));
    }

    void refusedSignatures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("payload changed after signing") << "changed";
        QTest::newRow("another key") << "key";
        QTest::newRow("signature of other bytes") << "other";
    }

    void refusedSignatures()
    {
        QFETCH(QString, kind);
        UpdateRig rig;
        const Json payload = rig.payload("archive bytes");
        const QByteArray bytes = QByteArray::fromStdString(payload.dump());
        Json manifest = UpdateKeys::shared().key.manifest(bytes);
        QByteArray key = UpdateKeys::shared().key.publicKey;
        // The appended space leaves the JSON valid, so parsing can't be what refuses it. The
        // second kind keeps manifest and signature intact and swaps the verifying key; the last
        // uses the right key over the wrong bytes.
        if (kind == QLatin1String("changed"))
            manifest["payload"] = QByteArray(bytes + " ").toBase64().toStdString();
        else if (kind == QLatin1String("key"))
            key = quillon::builtInDesktopUpdateSource().signingKey;
        else
            manifest["signature"] = UpdateKeys::shared().key.sign("other").toBase64().toStdString();
        try {
            quillon::verifyDesktopRelease(QString::fromStdString(manifest.dump()), rig.base(), rig.clock.unixSeconds(),
                                          "host", key);
            QFAIL("a refused signature was accepted");
        } catch (const quillon::FormatError &e) {
            QCOMPARE(e.text(), QStringLiteral("Подпись обновления не подтверждена"));
        }
    }

    void oversizedAndMalformedManifests()
    {
        UpdateRig rig;
        const QByteArray key = UpdateKeys::shared().key.publicKey;
        // The text around the filler is 13 + 2 = 15 characters, so 2,097,152 - 14 + 15 =
        // 2,097,153, one over 2 MiB.
        const QString huge = QStringLiteral("{\"payload\": \"") + QString(2'097'152 - 14, u'A') + QStringLiteral("\"}");
        QCOMPARE(huge.size(), 2'097'153);
        // The try block below would pass silently if nothing were thrown, so this line first makes
        // sure that something is; the block then checks the text.
        QVERIFY_THROWS_EXCEPTION(quillon::FormatError,
                                 quillon::verifyDesktopRelease(huge, rig.base(), 0, "host", key));
        try {
            quillon::verifyDesktopRelease(huge, rig.base(), 0, "host", key);
        } catch (const quillon::FormatError &e) {
            QCOMPARE(e.text(), QStringLiteral("Слишком большой манифест"));
        }
        // Broken JSON, a non-object, a payload of the wrong type and text that isn't base64. Each
        // has to surface as FormatError, the type callers catch, and not as an error of the JSON
        // library.
        for (const QString &text : {QStringLiteral("{"), QStringLiteral("[]"), QStringLiteral("{\"payload\": 1}"),
                                    QStringLiteral("{\"payload\": \"!!\", \"signature\": \"\"}")})
            QVERIFY_THROWS_EXCEPTION(quillon::FormatError,
                                     quillon::verifyDesktopRelease(text, rig.base(), 0, "host", key));
    }

    void plainHttpBaseIsRefused()
    {
        UpdateRig rig;
        QUrl base = rig.base();
        base.setScheme(QStringLiteral("http"));
        Json payload = rig.payload("archive bytes");
        // Payload and base both move to http and so still agree with each other. That leaves the
        // scheme itself as the reason for the refusal, not a mismatch between the two.
        payload["url"] = urlWith(payload, "https://", "http://").toStdString();
        try {
            quillon::verifyDesktopRelease(rig.manifestText(payload), base, rig.clock.unixSeconds(), "host",
                                          UpdateKeys::shared().key.publicKey);
            QFAIL("accepted a plain HTTP update service");
        } catch (const quillon::FormatError &e) {
            QCOMPARE(e.text(), kIncompatible);
        }
    }

    // Some names pass only as exact matches, others by their leading folder. The prefix alone
    // isn't enough: the rows below it also refuse bad characters, dot segments and overlong paths.
    void safePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("program") << "zelvora_network" << true;
        QTest::newRow("program with .exe") << "zelvora_network.exe" << false;
        QTest::newRow("quillon") << "quillon" << true;
        QTest::newRow("app") << "data/app.so" << true;
        QTest::newRow("icu data") << "data/icudtl.dat" << true;
        QTest::newRow("console flag") << "data/pult-client.flag" << true;
        QTest::newRow("owner runtime") << "data/owner-runtime/sorrelind" << true;
        QTest::newRow("other owner runtime file") << "data/owner-runtime/other" << false;
        QTest::newRow("security broker") << "data/native-update/security-broker" << true;
        QTest::newRow("dependencies") << "data/native-dependencies.json" << true;
        QTest::newRow("device runtime") << "data/windows-device-runtime.json" << true;
        QTest::newRow("lib prefix") << "lib/libQt6Core.so.6" << true;
        QTest::newRow("assets prefix") << "data/app_assets/assets/course.json" << true;
        QTest::newRow("marlevet prefix") << "data/marlevet/runtime.json" << true;
        QTest::newRow("local tools prefix") << "data/local-tools/x" << true;
        QTest::newRow("other data") << "data/other.bin" << false;
        // The DLL rule takes a bare file name with a lower-case extension; the two rows after this
        // one break one condition each.
        QTest::newRow("top-level dll") << "helper.dll" << true;
        QTest::newRow("capital DLL") << "helper.DLL" << false;
        QTest::newRow("dll in data") << "data/helper.dll" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("backslash") << "lib\\x" << false;
        QTest::newRow("colon") << "lib/a:b" << false;
        QTest::newRow("control character") << "lib/a\tb" << false;
        QTest::newRow("dot segment") << "lib/./x" << false;
        QTest::newRow("dot-dot segment") << "lib/../zelvora_network" << false;
        // A trailing slash leaves an empty last segment, so the path names no file.
        QTest::newRow("trailing /") << "lib/" << false;
        QTest::newRow("240 characters") << QString("lib/" + QString(236, u'x')) << true;
        QTest::newRow("241 characters") << QString("lib/" + QString(237, u'x')) << false;
    }

    void safePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, allowed);
        QCOMPARE(quillon::safeUpdatePath(path), allowed);
    }

    void manifestAddress()
    {
        const QUrl base(QStringLiteral("https://updates.example.test/brennik/"));
        // The service's own path prefix has to survive when the API path is added, and the running
        // build travels as a query.
        QCOMPARE(quillon::desktopUpdateManifestUri(base, "host").toString(),
                 QStringLiteral("https://updates.example.test/brennik/api/desktop-updates/linux/host/latest.json"
                                "?current_build=320"));
        QCOMPARE(quillon::desktopUpdateManifestUri(base, "control").path(),
                 QStringLiteral("/brennik/api/desktop-updates/linux/control/latest.json"));
        QCOMPARE(quillon::builtInDesktopUpdateSource().base.scheme(), QStringLiteral("https"));
        QCOMPARE(quillon::builtInDesktopUpdateSource().base.path(), QStringLiteral("/brennik/"));
    }
};

// The class with Q_OBJECT is defined in a .cpp, so its generated .moc has to be included after it
// or the test won't link.
ZELVORA_TEST(UpdateManifestTest)
#include "update_manifest_test.moc"
