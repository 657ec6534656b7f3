// The failures of the wake scripts, the wake signal and the AMT component
// reach the owner in Russian: the toolkit's own English error strings never
// do.

#include "amt_stub.h"
#include "await_task.h"
#include "test_support.h"
#include "wake_machine.h"

#include "quillon/errors.h"
#include "quillon/remote_wake_native.h"
#include "quillon/remote_wake_windows.h"
#include "quillon/remote_wake_windows_amt.h"

#include <QRegularExpression>

using quillon::Json;
using zelvora::test::awaitTask;

namespace {

QString ownerText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const quillon::UserError &error) {
        return error.text();
    }
    return QStringLiteral("<no failure>");
}

} // namespace

class WakeFailureWordsTest : public QObject {
    Q_OBJECT
private slots:
    void toolkitFailuresAreWordedInRussian_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("opening");
        QTest::newRow("wake script that cannot start") << "script" << "Не удалось запустить системный сценарий: ";
        QTest::newRow("wake signal from an address not of this machine") << "signal" << "Отправка сигнала не подтверждена: ";
        QTest::newRow("AMT component that cannot start") << "amt" << "Не удалось запустить компонент AMT: ";
    }
    void toolkitFailuresAreWordedInRussian()
    {
        QFETCH(QString, path);
        QFETCH(QString, opening);
        WakeMachine machine;
        QString text;
        if (path == QLatin1String("script")) {
            platform::powerSettings().interpreter = machine.file(QStringLiteral("missing-python"));
            text = ownerText([] { awaitTask(quillon::runWindowsWakeScript(QStringLiteral("print(1)"), std::chrono::seconds(5))); });
        } else if (path == QLatin1String("signal")) {
            // Binding to an address this machine does not have fails before anything is sent.
            text = ownerText([] {
                quillon::sendUdpWakeDatagram(QStringLiteral("192.0.2.77"), QStringLiteral("127.0.0.1"), 9, QByteArray(102, '\xff'));
            });
        } else {
            zelvora::test::StubInstall stub;
            // The checked bytes, but no right to run them.
            QFile::setPermissions(stub.program, QFile::ReadOwner | QFile::WriteOwner);
            quillon::WindowsAMTAdapter adapter;
            Json amt = Json::object();
            amt["endpoint"] = "https://192.168.1.30:16993/wsman";
            amt["certificate_sha256"] = std::string(64, 'd');
            amt["username"] = "admin";
            amt["password"] = "geheim-1";
            text = ownerText([&] { awaitTask(adapter.call(QStringLiteral("validate"), amt, 1)); });
            QVERIFY(!stub.started());
        }
        QVERIFY2(text.startsWith(opening), qPrintable(text));
        QVERIFY2(text.size() > opening.size(), qPrintable(text));
        // Only the product word AMT may be Latin.
        QString rest = text;
        rest.remove(QStringLiteral("AMT"));
        QVERIFY2(!rest.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))), qPrintable(text));
    }
};

ZELVORA_TEST(WakeFailureWordsTest)
#include "wake_failure_words_test.moc"
