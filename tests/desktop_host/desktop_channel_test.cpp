#include "test_support.h"
#include "channel_test_support.h"
#include "fake_desktop_shell.h"

#include <QDir>
#include <QFile>

using desktop_host::ChannelResult;
using desktop_host::ChannelValue;
using desktop_host::DesktopChannel;
using desktop_host::DialogOutcome;
using desktop_host::MethodCall;
using desktop_host::Reply;
using host_test::FakeDesktopShell;

Q_DECLARE_METATYPE(DialogOutcome::Kind)

class DesktopChannelTest : public QObject {
    Q_OBJECT

    static ChannelResult call(const QString &method, const ChannelValue &argument, FakeDesktopShell::Log &log,
                              DialogOutcome outcome = {}, bool opens = true)
    {
        DesktopChannel channel(nullptr, std::make_unique<FakeDesktopShell>(log, outcome, opens));
        return host_test::callChannel([&](const MethodCall &c, const Reply &r) { channel.handle(c, r); }, method,
                                      argument);
    }

private slots:
    void openUrl_data()
    {
        QTest::addColumn<ChannelValue>("argument");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const QString ok;
        QTest::newRow("https") << ChannelValue("https://example.org/a?b=1") << ok << ok;
        QTest::newRow("loopback with port") << ChannelValue("http://127.0.0.1:8080/cb") << ok << ok;
        QTest::newRow("loopback with path") << ChannelValue("http://127.0.0.1/x") << ok << ok;
        QTest::newRow("bare loopback") << ChannelValue("http://127.0.0.1") << "argument" << "Unsupported target";
        QTest::newRow("capital scheme") << ChannelValue("HTTPS://example.org") << "argument" << "Unsupported target";
        QTest::newRow("localhost") << ChannelValue("http://localhost:80/") << "argument" << "Unsupported target";
        QTest::newRow("other scheme") << ChannelValue("file:///etc/passwd") << "argument" << "Unsupported target";
        QTest::newRow("empty") << ChannelValue("") << "argument" << "Unsupported target";
        QTest::newRow("not text") << ChannelValue(5) << "argument" << "Expected a target";
        QTest::newRow("null") << ChannelValue() << "argument" << "Expected a target";
        QTest::newRow("holds NUL") << ChannelValue(QStringLiteral("https://a") + QChar(u'\0')) << "argument"
                                   << "Expected a target";
    }
    void openUrl()
    {
        QFETCH(ChannelValue, argument);
        QFETCH(QString, code);
        QFETCH(QString, message);
        FakeDesktopShell::Log log;
        const ChannelResult result = call(QStringLiteral("openUrl"), argument, log);
        if (code.isEmpty()) {
            QVERIFY(result.isSuccess());
            QVERIFY(result.value().isNull());
            QCOMPARE(log.opened.size(), 1);
            QCOMPARE(QString::fromUtf8(log.opened.first().toEncoded()), argument.text());
        } else {
            QVERIFY(result.isError());
            QCOMPARE(result.error().code, code);
            QCOMPARE(result.error().message, message);
            QVERIFY(log.opened.isEmpty());
        }
    }

    void shellFailureIsOpenError()
    {
        FakeDesktopShell::Log log;
        const ChannelResult result = call(QStringLiteral("openUrl"), "https://example.org", log, {}, false);
        QCOMPARE(result.error().code, QStringLiteral("open"));
        QCOMPARE(result.error().message, QStringLiteral("The system could not open target"));
    }

    void openDirectory()
    {
        zelvora::test::TempHome home;
        QDir().mkpath(home.file("folder"));
        QFile::link(home.file("folder"), home.file("link"));
        zelvora::test::writeFile(home.file("file"), "x");
        FakeDesktopShell::Log log;
        QVERIFY(call(QStringLiteral("openDirectory"), home.file("folder"), log).isSuccess());
        QVERIFY(call(QStringLiteral("openDirectory"), home.file("link"), log).isSuccess());
        QCOMPARE(log.opened, (QList<QUrl>{QUrl::fromLocalFile(home.file("folder")), QUrl::fromLocalFile(home.file("link"))}));
        for (const QString &refused : {home.file("file"), home.file("missing"), QString()}) {
            const ChannelResult result = call(QStringLiteral("openDirectory"), refused, log);
            QCOMPARE(result.error().code, QStringLiteral("argument"));
            QCOMPARE(result.error().message, QStringLiteral("Unsupported target"));
        }
        QCOMPARE(call(QStringLiteral("openDirectory"), 1, log).error().message, QStringLiteral("Expected a target"));
        QCOMPARE(log.opened.size(), 2);
    }

    void choosers_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<DialogOutcome::Kind>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        using K = DialogOutcome::Kind;
        QTest::newRow("file chosen") << "chooseFile" << K::Chosen << "/a/b" << "";
        QTest::newRow("file cancelled") << "chooseFile" << K::Cancelled << "" << "";
        QTest::newRow("file empty path") << "chooseFile" << K::Chosen << "" << "Cannot read selected file";
        QTest::newRow("file unreadable") << "chooseFile" << K::Failed << "" << "Cannot read selected file";
        QTest::newRow("file no dialog") << "chooseFile" << K::Unavailable << "" << "Cannot open file chooser";
        QTest::newRow("folder chosen") << "chooseFolder" << K::Chosen << "/a" << "";
        QTest::newRow("folder no dialog") << "chooseFolder" << K::Unavailable << "" << "Cannot open file chooser";
        QTest::newRow("save chosen") << "chooseDocumentDestination" << K::Chosen << QDir::tempPath() + "/doc.pdf" << "";
        QTest::newRow("save into a missing folder") << "chooseDocumentDestination" << K::Chosen
                                                    << QDir::tempPath() + "/no-such-folder-here/doc.pdf"
                                                    << "Не удалось прочитать выбранный путь";
        QTest::newRow("save cancelled") << "chooseDocumentDestination" << K::Cancelled << "" << "";
        QTest::newRow("save unreadable") << "chooseDocumentDestination" << K::Failed << ""
                                         << "Не удалось прочитать выбранный путь";
        QTest::newRow("save no dialog") << "chooseDocumentDestination" << K::Unavailable << ""
                                        << "Не удалось открыть сохранение";
    }
    void choosers()
    {
        QFETCH(QString, method);
        QFETCH(DialogOutcome::Kind, kind);
        QFETCH(QString, path);
        QFETCH(QString, error);
        FakeDesktopShell::Log log;
        // Pickers ignore their argument; the save dialog takes a name.
        const ChannelValue argument = method == QLatin1String("chooseDocumentDestination") ? ChannelValue("doc.pdf")
                                                                                           : ChannelValue(7);
        const ChannelResult result = call(method, argument, log, DialogOutcome{kind, path});
        if (error.isEmpty()) {
            QVERIFY(result.isSuccess());
            if (kind == DialogOutcome::Kind::Cancelled)
                QVERIFY(result.value().isNull());
            else
                QCOMPARE(result.value().text(), path);
        } else {
            QCOMPARE(result.error().code, QStringLiteral("dialog"));
            QCOMPARE(result.error().message, error);
        }
        const QString title = method == QLatin1String("chooseFile")     ? QStringLiteral("Выберите файл для телефона")
                              : method == QLatin1String("chooseFolder") ? QStringLiteral("Разрешить просмотр папки PELLICOR")
                                                                        : QStringLiteral("Сохранить документ из сервиса");
        QCOMPARE(log.titles, QStringList{title});
    }

    void documentNames_data()
    {
        QTest::addColumn<ChannelValue>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain") << ChannelValue("отчёт.pdf") << true;
        QTest::newRow("180 units") << ChannelValue(QString(180, QLatin1Char('a'))) << true;
        QTest::newRow("181 units") << ChannelValue(QString(181, QLatin1Char('a'))) << false;
        QTest::newRow("trailing dot") << ChannelValue("name.") << true;
        QTest::newRow("device name") << ChannelValue("CON") << true;
        QTest::newRow("over 720 bytes") << ChannelValue(QString(361, QChar(0x0416))) << false;
        QTest::newRow("empty") << ChannelValue("") << false;
        for (const char *bad : {"a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a\rb", "a\nb"})
            QTest::newRow(bad) << ChannelValue(bad) << false;
        QTest::newRow("NUL") << ChannelValue(QStringLiteral("a") + QChar(u'\0')) << false;
        QTest::newRow("null") << ChannelValue() << false;
        QTest::newRow("number") << ChannelValue(1) << false;
        QTest::newRow("map") << ChannelValue(ChannelValue::Map{}) << false;
    }
    void documentNames()
    {
        QFETCH(ChannelValue, name);
        QFETCH(bool, accepted);
        FakeDesktopShell::Log log;
        const ChannelResult result = call(QStringLiteral("chooseDocumentDestination"), name, log,
                                          DialogOutcome{DialogOutcome::Kind::Cancelled, {}});
        QCOMPARE(result.isSuccess(), accepted);
        QCOMPARE(log.names.size(), accepted ? 1 : 0);
        if (!accepted) {
            QCOMPARE(result.error().code, QStringLiteral("argument"));
            QCOMPARE(result.error().message, QStringLiteral("Недопустимое имя документа"));
        }
    }

    void otherMethod()
    {
        FakeDesktopShell::Log log;
        QVERIFY(call(QStringLiteral("openFile"), "x", log).isNotImplemented());
    }
};

ZELVORA_TEST(DesktopChannelTest)
#include "desktop_channel_test.moc"
