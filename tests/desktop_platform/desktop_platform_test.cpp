#include "test_support.h"

#include "desktop_host/channels.h"
#include "desktop_host/desktop_channel.h"
#include "quillon/desktop_platform.h"
#include "quillon/errors.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <qcoro/qcorotimer.h>

using desktop_host::ChannelException;
using desktop_host::DesktopChannel;
using desktop_host::DesktopShell;
using desktop_host::DialogOutcome;
using desktop_host::MethodCall;
using desktop_host::Messenger;
using desktop_host::Reply;
using quillon::DesktopPlatform;

Q_DECLARE_METATYPE(DialogOutcome)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// What reached the host's shell, and how the host's dialogs answer.
struct Shell final : DesktopShell {
    QList<QUrl> *opened;
    DialogOutcome outcome;
    Shell(QList<QUrl> *log, DialogOutcome answer) : opened(log), outcome(answer) {}
    DialogOutcome chooseFile(QWidget *, const QString &, bool) override { return outcome; }
    DialogOutcome chooseSaveDestination(QWidget *, const QString &, const QString &) override { return outcome; }
    bool open(const QUrl &target) override
    {
        *opened << target;
        return true;
    }
};

// The app's client against the host's own channel.
struct Rig {
    QList<QUrl> opened;
    QStringList methods;
    Messenger messenger;
    DesktopChannel channel;
    explicit Rig(DialogOutcome outcome = {})
        : channel(nullptr, std::make_unique<Shell>(&opened, outcome))
    {
        messenger.setMethodHandler(QStringLiteral("zelvora/desktop"), [this](const MethodCall &call, Reply reply) {
            methods << call.method;
            channel.handle(call, reply);
        });
        DesktopPlatform::useMessenger(&messenger);
    }
    ~Rig() { DesktopPlatform::useMessenger(nullptr); }
};

// The wait starts before the task can end (a refusal ends it at once), and
// every failure is caught inside, so the waiting loop always ends.
QCoro::Task<QString> capture(QCoro::Task<> task)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
    try {
        co_await std::move(task);
    } catch (const ChannelException &error) {
        co_return QStringLiteral("channel:") + error.code();
    } catch (const quillon::FormatError &error) {
        co_return error.text();
    } catch (const quillon::UserError &error) {
        co_return QStringLiteral("not a format failure: ") + error.text();
    }
    co_return QString();
}

QString failureOf(QCoro::Task<> task) { return QCoro::waitFor(capture(std::move(task))); }

QCoro::Task<> destination(QString name)
{
    co_await DesktopPlatform::chooseDocumentDestination(name);
}

} // namespace

class DesktopPlatformTest : public QObject {
    Q_OBJECT
private slots:
    void openUrl_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("sent");
        QTest::newRow("https with everything") << "https://user@example.org:8443/a/b?c=d#e" << ""
                                               << "https://user@example.org:8443/a/b?c=d#e";
        QTest::newRow("https in capitals") << "HTTPS://example.org/" << "" << "https://example.org/";
        QTest::newRow("loopback callback") << "http://127.0.0.1:53682/callback?code=1" << ""
                                           << "http://127.0.0.1:53682/callback?code=1";
        QTest::newRow("bare loopback reaches the host") << "http://127.0.0.1" << "channel:argument" << "";
        QTest::newRow("loopback with a user part") << "http://u@127.0.0.1:1/" << "channel:argument" << "";
        QTest::newRow("short loopback form") << "http://127.1/" << "Неподдерживаемый адрес" << "";
        QTest::newRow("hex loopback form") << "http://0x7f.0.0.1:80/" << "Неподдерживаемый адрес" << "";
        QTest::newRow("loopback with a final dot") << "http://127.0.0.1./" << "Неподдерживаемый адрес" << "";
        QTest::newRow("localhost") << "http://localhost:8080/" << "Неподдерживаемый адрес" << "";
        QTest::newRow("IPv6 loopback") << "http://[::1]:8080/" << "Неподдерживаемый адрес" << "";
        QTest::newRow("other host over http") << "http://example.org/" << "Неподдерживаемый адрес" << "";
        QTest::newRow("ftp") << "ftp://example.org/" << "Неподдерживаемый адрес" << "";
        QTest::newRow("file") << "file:///etc/hosts" << "Неподдерживаемый адрес" << "";
        QTest::newRow("mailto") << "mailto:a@example.org" << "Неподдерживаемый адрес" << "";
    }
    void openUrl()
    {
        QFETCH(QString, address);
        QFETCH(QString, failure);
        QFETCH(QString, sent);
        Rig rig;
        QCOMPARE(failureOf(DesktopPlatform::openUrl(address)), failure);
        QCOMPARE(rig.methods.size(), failure.startsWith(QLatin1String("channel:")) || failure.isEmpty() ? 1 : 0);
        QCOMPARE(rig.opened.size(), sent.isEmpty() ? 0 : 1);
        if (!sent.isEmpty())
            QCOMPARE(QString::fromUtf8(rig.opened.first().toEncoded()), sent);
    }

    void openDirectory()
    {
        zelvora::test::TempHome home;
        QDir().mkpath(home.file("real"));
        QVERIFY(QFile::link(home.file("real"), home.file("link")));
        Rig rig;
        QCOMPARE(failureOf(DesktopPlatform::openDirectory(home.file("link"))), QString());
        QCOMPARE(rig.opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(home.file("real")).canonicalFilePath())});
        QVERIFY(!failureOf(DesktopPlatform::openDirectory(home.file("missing"))).isEmpty());
        QCOMPARE(rig.methods.size(), 1);
    }

    void chooseFile_data()
    {
        QTest::addColumn<DialogOutcome>("outcome");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("chosen") << DialogOutcome{DialogOutcome::Kind::Chosen, "/tmp/a.txt"}
                                << std::optional<QString>("/tmp/a.txt");
        QTest::newRow("cancelled") << DialogOutcome{DialogOutcome::Kind::Cancelled, {}} << std::optional<QString>();
    }
    void chooseFile()
    {
        QFETCH(DialogOutcome, outcome);
        QFETCH(std::optional<QString>, expected);
        Rig rig(outcome);
        QCOMPARE(QCoro::waitFor(DesktopPlatform::chooseFile()), expected);
        QCOMPARE(QCoro::waitFor(DesktopPlatform::chooseDocumentDestination(QStringLiteral("a.pdf"))), expected);
    }

    void hostRefusesDocumentName()
    {
        Rig rig(DialogOutcome{DialogOutcome::Kind::Chosen, "/x"});
        for (const QString &name : {QStringLiteral("a:b"), QString(181, QLatin1Char('a'))})
            QCOMPARE(failureOf(destination(name)), QStringLiteral("channel:argument"));
    }

    void withoutHost()
    {
        DesktopPlatform::useMessenger(nullptr);
        QCOMPARE(failureOf(DesktopPlatform::openUrl(QStringLiteral("https://example.org"))), QStringLiteral("channel:"));
    }
};

ZELVORA_TEST(DesktopPlatformTest)
#include "desktop_platform_test.moc"
