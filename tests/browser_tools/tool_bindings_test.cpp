#include "tool_kits.h"

#include "await_task.h"
#include "json_compare.h"
#include "json_metatype.h"

#include "quillon/errors.h"

#include <QFile>

#include <functional>

using namespace tooltest;
using quillon::browserToolsConfig;

namespace {

const QString kBrowserMalformed = QStringLiteral("Некорректная установка браузерных инструментов");
const QString kBrowserChanged = QStringLiteral("Изменилась установка браузерных инструментов");
const QString kBrowserPath = QStringLiteral("Недопустимый путь браузерных инструментов");
const QString kBrowserFailed = QStringLiteral("Проверка браузерных инструментов не пройдена");
const QString kDocumentsMalformed = QStringLiteral("Некорректная установка обработки документов");
const QString kDocumentsIncomplete = QStringLiteral("Неполный комплект обработки документов");
const QString kDocumentsChanged = QStringLiteral("Изменился комплект обработки документов");
const QString kDocumentsFailed = QStringLiteral("Проверка обработки документов не пройдена");

struct Outcome {
    std::optional<Json> config;
    QString failure;
    bool format = false;
};

Outcome configOf(const QString &profile)
{
    Outcome out;
    try {
        out.config = browserToolsConfig(profile);
    } catch (const quillon::FormatError &e) {
        out.failure = e.text();
        out.format = true;
    } catch (const quillon::UserError &e) {
        out.failure = e.text();
    }
    return out;
}

using Change = std::function<void(const QString &data, Kit &browser, Kit &documents)>;

// Rewrites a kit's binding as it stands in `content`.
void rewrite(Kit &kit) { zelvora::test::writeFile(kit.binding, QByteArray::fromStdString(kit.content.dump())); }

} // namespace

Q_DECLARE_METATYPE(Change)

class ToolBindingsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void neitherBindingGivesNothing()
    {
        zelvora::test::TempHome home;
        const QString profile = home.dataDir() + QStringLiteral("/studio");
        QDir().mkpath(profile);
        const Outcome out = configOf(profile);
        QCOMPARE(out.failure, QString());
        QVERIFY(!out.config);
    }

    void entriesOfTheInstalledKits_data()
    {
        QTest::addColumn<bool>("withBrowser");
        QTest::addColumn<bool>("withDocuments");
        QTest::newRow("both") << true << true;
        QTest::newRow("only browser") << true << false;
        QTest::newRow("only documents") << false << true;
    }

    void entriesOfTheInstalledKits()
    {
        QFETCH(bool, withBrowser);
        QFETCH(bool, withDocuments);
        zelvora::test::TempHome home;
        const QString data = home.dataDir();
        const QString profile = data + QStringLiteral("/studio");
        QDir().mkpath(profile);
        Json servers = Json::object();
        if (withBrowser)
            servers["pellicor_browser"] = browserEntry(data, layKit(data, true));
        if (withDocuments)
            servers["pellicor_documents"] = documentEntry(data, layKit(data, false));
        const Outcome out = configOf(profile);
        QCOMPARE(out.failure, QString());
        QVERIFY(out.config);
        Json expected = Json::object();
        expected["mcp_servers"] = servers;
        JSON_COMPARE(*out.config, expected);
        QCOMPARE(out.config->at("mcp_servers").begin().key(),
                 std::string(withBrowser ? "pellicor_browser" : "pellicor_documents"));
    }

    void documentBindingKeepsItsOwnKeys()
    {
        zelvora::test::TempHome home;
        const QString data = home.dataDir();
        const Kit kit = layKit(data, false, [](Json &binding) { binding["release"] = "7"; });
        const std::optional<Json> binding = quillon::documentBinding(data);
        QVERIFY(binding);
        JSON_COMPARE((*binding)["release"], Json("7"));
        JSON_COMPARE((*binding)["entry"], Json(QString(kit.copy + "/entry.py").toStdString()));
        JSON_COMPARE((*binding)["root"], Json(QString(data + "/documents").toStdString()));
    }

    void refusals_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("failure");
        const auto browser = [](std::function<void(Json &)> edit) -> Change {
            return [edit](const QString &, Kit &kit, Kit &) {
                edit(kit.content);
                rewrite(kit);
            };
        };
        const auto documents = [](std::function<void(Json &)> edit) -> Change {
            return [edit](const QString &, Kit &, Kit &kit) {
                edit(kit.content);
                rewrite(kit);
            };
        };
        // Before any file is read: the kit copies are gone, so a file check
        // would fail otherwise.
        const auto dropCopies = [](const QString &, Kit &b, Kit &d) {
            QDir(b.copy).removeRecursively();
            QDir(d.copy).removeRecursively();
        };
        QTest::newRow("browser: one file more") << Change([dropCopies](const QString &data, Kit &b, Kit &d) {
            b.content["files"]["host/browser/extra.py"] = std::string(64, 'a');
            rewrite(b);
            dropCopies(data, b, d);
        }) << kBrowserMalformed;
        QTest::newRow("browser: one file less") << Change([dropCopies](const QString &data, Kit &b, Kit &d) {
            b.content["files"].erase("host/browser/mcp.py");
            rewrite(b);
            dropCopies(data, b, d);
        }) << kBrowserMalformed;
        QTest::newRow("documents: one file more") << Change([](const QString &, Kit &, Kit &d) {
            d.content["files"]["host/documents/extra.py"] = std::string(64, 'a');
            rewrite(d);
            QDir(d.copy).removeRecursively();
        }) << kDocumentsIncomplete;
        QTest::newRow("documents: one file less") << Change([](const QString &, Kit &, Kit &d) {
            d.content["files"].erase("host/documents/saving.py");
            rewrite(d);
            QDir(d.copy).removeRecursively();
        }) << kDocumentsIncomplete;

        QTest::newRow("browser binding of 8,193 bytes") << Change([](const QString &, Kit &b, Kit &) {
            QByteArray text = QByteArray::fromStdString(b.content.dump());
            text.insert(1, "\"pad\":\"" + QByteArray(8193 - text.size() - 9, 'x') + "\",");
            QCOMPARE(text.size(), 8193);
            zelvora::test::writeFile(b.binding, text);
        }) << kBrowserMalformed;
        QTest::newRow("document binding of 32,001 bytes") << Change([](const QString &, Kit &, Kit &d) {
            QByteArray text = QByteArray::fromStdString(d.content.dump());
            text.insert(1, "\"pad\":\"" + QByteArray(32'001 - text.size() - 9, 'x') + "\",");
            zelvora::test::writeFile(d.binding, text);
        }) << kDocumentsMalformed;
        QTest::newRow("a folder named mcp-binding.json") << Change([](const QString &, Kit &b, Kit &) {
            QFile::remove(b.binding);
            QDir().mkpath(b.binding);
        }) << kBrowserMalformed;
        QTest::newRow("browser binding not JSON") << Change([](const QString &, Kit &b, Kit &) {
            zelvora::test::writeFile(b.binding, "{");
        }) << kBrowserMalformed;
        QTest::newRow("browser binding a list") << Change([](const QString &, Kit &b, Kit &) {
            zelvora::test::writeFile(b.binding, "[]");
        }) << kBrowserMalformed;
        QTest::newRow("document binding not JSON") << Change([](const QString &, Kit &, Kit &d) {
            zelvora::test::writeFile(d.binding, "{");
        }) << kDocumentsIncomplete;

        QTest::newRow("browser schema 2") << browser([](Json &b) { b["schema"] = 2; }) << kBrowserMalformed;
        QTest::newRow("browser schema 1.0") << browser([](Json &b) { b["schema"] = 1.0; }) << kBrowserMalformed;
        QTest::newRow("browser digest in capitals") << browser([](Json &b) {
            b["digest"] = QString::fromStdString(b["digest"].get<std::string>()).toUpper().toStdString();
        }) << kBrowserMalformed;
        QTest::newRow("browser interpreter relative") << browser([](Json &b) { b["python"] = "python3"; })
                                                      << kBrowserMalformed;
        QTest::newRow("documents interpreter relative") << documents([](Json &d) { d["python"] = "bin/python3"; })
                                                        << kDocumentsIncomplete;
        QTest::newRow("documents schema missing") << documents([](Json &d) { d.erase("schema"); }) << kDocumentsIncomplete;
        QTest::newRow("browser digest of other files") << browser([](Json &b) { b["digest"] = std::string(64, 'b'); })
                                                       << kBrowserChanged;
        QTest::newRow("documents digest of other files") << documents([](Json &d) { d["digest"] = std::string(64, 'b'); })
                                                         << kDocumentsChanged;

        QTest::newRow("browser interpreter changed") << Change([](const QString &, Kit &b, Kit &) {
            zelvora::test::writeFile(b.python, "another interpreter");
        }) << kBrowserFailed;
        QTest::newRow("documents interpreter changed") << Change([](const QString &, Kit &, Kit &d) {
            zelvora::test::writeFile(d.python, "another interpreter");
        }) << kDocumentsFailed;
        QTest::newRow("browser interpreter a link") << Change([](const QString &data, Kit &b, Kit &) {
            const QString real = data + QStringLiteral("/real-python");
            QFile::rename(b.python, real);
            QFile::link(real, b.python);
        }) << kBrowserFailed;
        QTest::newRow("browser interpreter digest in capitals") << browser([](Json &b) {
            b["python_sha256"] = QString::fromStdString(b["python_sha256"].get<std::string>()).toUpper().toStdString();
        }) << kBrowserFailed;
        QTest::newRow("browser interpreter digest missing") << browser([](Json &b) { b.erase("python_sha256"); })
                                                            << kBrowserFailed;
        QTest::newRow("browser kit file changed") << Change([](const QString &, Kit &b, Kit &) {
            zelvora::test::writeFile(b.copy + QStringLiteral("/host/browser/core.py"), "changed");
        }) << kBrowserFailed;
        QTest::newRow("document kit file missing") << Change([](const QString &, Kit &, Kit &d) {
            QFile::remove(d.copy + QStringLiteral("/host/documents/rpc.py"));
        }) << kDocumentsFailed;
        QTest::newRow("document kit file a link") << Change([](const QString &data, Kit &, Kit &d) {
            const QString file = d.copy + QStringLiteral("/entry.py");
            QFile::rename(file, data + QStringLiteral("/entry.py"));
            QFile::link(data + QStringLiteral("/entry.py"), file);
        }) << kDocumentsFailed;
        QTest::newRow("browser copy folder a link") << Change([](const QString &data, Kit &b, Kit &) {
            const QString real = data + QStringLiteral("/elsewhere");
            QDir().rename(b.copy, real);
            QFile::link(real, b.copy);
        }) << kBrowserPath;
        // A damaged browser binding fails the call beside a valid document one.
        QTest::newRow("browser broken, documents valid") << browser([](Json &b) { b.erase("files"); })
                                                         << kBrowserMalformed;
    }

    void refusals()
    {
        QFETCH(Change, change);
        QFETCH(QString, failure);
        zelvora::test::TempHome home;
        const QString data = home.dataDir();
        const QString profile = data + QStringLiteral("/studio");
        QDir().mkpath(profile);
        Kit browser = layKit(data, true);
        Kit documents = layKit(data, false);
        QCOMPARE(configOf(profile).failure, QString());
        change(data, browser, documents);
        const Outcome out = configOf(profile);
        // A kit that fails its file or path rule is named by its folder.
        const QString kit = failure == kDocumentsFailed                          ? documents.copy
                            : failure == kBrowserFailed || failure == kBrowserPath ? browser.copy
                                                                                   : QString();
        QCOMPARE(out.failure, kit.isEmpty() ? failure : quillon::toolKitFailure(failure, kit));
        if (!kit.isEmpty())
            QVERIFY(out.failure.endsWith(QDir::toNativeSeparators(kit)));
        QVERIFY(out.format);
        QVERIFY(!out.config);
    }

    void aMissingBrowserCopyFailsWithTheFileSystemsOwnText()
    {
        zelvora::test::TempHome home;
        const QString data = home.dataDir();
        const Kit browser = layKit(data, true);
        QDir(browser.copy).removeRecursively();
        const Outcome out = configOf(data + QStringLiteral("/studio"));
        QVERIFY(!out.format);
        QVERIFY2(out.failure.startsWith(QStringLiteral("Не найдена копия браузерных инструментов")), qPrintable(out.failure));
    }

    void bindingSizesAtTheirLimits()
    {
        zelvora::test::TempHome home;
        const QString data = home.dataDir();
        const QString profile = data + QStringLiteral("/studio");
        Kit browser = layKit(data, true);
        Kit documents = layKit(data, false);
        QByteArray text = QByteArray::fromStdString(browser.content.dump());
        text.insert(1, "\"pad\":\"" + QByteArray(8192 - text.size() - 9, 'x') + "\",");
        QCOMPARE(text.size(), 8192);
        zelvora::test::writeFile(browser.binding, text);
        text = QByteArray::fromStdString(documents.content.dump());
        text.insert(1, "\"pad\":\"" + QByteArray(32'000 - text.size() - 9, 'x') + "\",");
        QCOMPARE(text.size(), 32'000);
        zelvora::test::writeFile(documents.binding, text);
        const Outcome out = configOf(profile);
        QCOMPARE(out.failure, QString());
        QCOMPARE(out.config->at("mcp_servers").size(), std::size_t(2));
    }

    void aFolderNamedBindingJsonIsNoDocumentBinding()
    {
        zelvora::test::TempHome home;
        const QString data = home.dataDir();
        QDir().mkpath(data + QStringLiteral("/documents/binding.json"));
        QVERIFY(!quillon::documentBinding(data));
        const Outcome out = configOf(data + QStringLiteral("/studio"));
        QCOMPARE(out.failure, QString());
        QVERIFY(!out.config);
    }

    void filesInAnotherOrderKeepTheirDigest()
    {
        zelvora::test::TempHome home;
        const QString data = home.dataDir();
        Kit browser = layKit(data, true);
        Json reversed = Json::object();
        const Json files = browser.content["files"];
        std::vector<std::string> keys;
        for (auto it = files.begin(); it != files.end(); ++it)
            keys.push_back(it.key());
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            reversed[*it] = files[*it];
        QVERIFY(reversed.begin().key() != files.begin().key());
        browser.content["files"] = reversed;
        rewrite(browser);
        QCOMPARE(quillon::bindingDigest(reversed), browser.digest);
        QCOMPARE(configOf(data + QStringLiteral("/studio")).failure, QString());
    }

    void digestIsOverTheKeySortedCompactText()
    {
        const Json files = Json::parse("{\"b/x.py\":\"22\",\"a.py\":\"11\"}");
        const QByteArray sorted = "{\"a.py\":\"11\",\"b/x.py\":\"22\"}";
        QCOMPARE(quillon::bindingDigest(files), quillon::resourceHash(sorted));
    }
};

ZELVORA_TEST(ToolBindingsTest)
#include "tool_bindings_test.moc"
