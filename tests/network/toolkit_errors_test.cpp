/*
 * Checks the Russian wording of toolkit and system error codes on two levels. A table pins the
 * exact phrase for a handful of kinds, then sweeps over ranges of codes look for Latin letters,
 * the sign of an English text that slipped through. The last slot signs in against a port with no
 * listener, to show that the phrase survives the way from the socket to the caller of the link.
 */
#include "link_rig.h"

#include "toolkit_errors.h"

#include <QMetaEnum>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <cerrno>

using namespace zelvora::test;

namespace {

// Looks for ASCII letters, so digits and punctuation pass. An empty text gives false, which is why
// latinWordings() tests for emptiness separately.
bool hasLatin(const QString &text) { return text.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))); }

// A loopback port that nothing listens on.
quint16 closedPort()
{
    // Port 0 lets the system pick a free port. The number has to be read before close(), since a
    // server that is not listening reports port 0.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Walks the enum through Qt's meta-object data, so E must be registered there; a kind added by a
// newer toolkit is then covered without a change here. Each entry reads "Key: text", so a failed
// comparison names the kinds at fault.
template <typename E>
QStringList latinWordings(QString (*wording)(E))
{
    QStringList found;
    const QMetaEnum meta = QMetaEnum::fromType<E>();
    for (int i = 0; i < meta.keyCount(); ++i) {
        const QString text = wording(E(meta.value(i)));
        // An empty wording counts as missing and is listed too.
        if (text.isEmpty() || hasLatin(text))
            found << QString::fromLatin1(meta.key(i)) + QStringLiteral(": ") + text;
    }
    return found;
}

} // namespace

class ToolkitErrorsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The kinds an owner meets most, each with its own words.
    void wording_data()
    {
        // The phrases are computed while the table is built; wording() merely compares two
        // strings.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        using quillon::networkErrorWording;
        using quillon::socketErrorWording;
        QTest::newRow("host not found") << networkErrorWording(QNetworkReply::HostNotFoundError)
                                        << QStringLiteral("сервер не найден");
        QTest::newRow("refused") << networkErrorWording(QNetworkReply::ConnectionRefusedError)
                                 << QStringLiteral("соединение отклонено");
        QTest::newRow("timed out") << networkErrorWording(QNetworkReply::TimeoutError)
                                   << QStringLiteral("время ожидания истекло");
        QTest::newRow("tls") << networkErrorWording(QNetworkReply::SslHandshakeFailedError)
                             << QStringLiteral("не удалось установить защищённое соединение");
        QTest::newRow("socket host not found") << socketErrorWording(QAbstractSocket::HostNotFoundError)
                                               << QStringLiteral("сервер не найден");
        QTest::newRow("socket refused") << socketErrorWording(QAbstractSocket::ConnectionRefusedError)
                                        << QStringLiteral("соединение отклонено");
        QTest::newRow("socket tls") << socketErrorWording(QAbstractSocket::SslHandshakeFailedError)
                                    << QStringLiteral("не удалось установить защищённое соединение");
        QTest::newRow("process") << quillon::processErrorWording(QProcess::FailedToStart)
                                 << QStringLiteral("программа не запустилась: файл не найден или нет прав на запуск");
        QTest::newRow("file") << quillon::fileErrorWording(QFileDevice::PermissionsError) << QStringLiteral("нет доступа");
        QTest::newRow("no such file") << quillon::systemErrorWording(ENOENT) << QStringLiteral("файл или папка не найдены");
        QTest::newRow("disk full") << quillon::systemErrorWording(ENOSPC) << QStringLiteral("на диске нет места");
        // A number without a phrase of its own falls back to the general one, which must keep the
        // code: 4095 gives "код 4095".
        QTest::newRow("unknown errno") << quillon::systemErrorWording(4095) << QStringLiteral("ошибка системы (код 4095)");
    }
    void wording()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // Every kind the toolkit knows is worded, none in English.
    void everyKindIsRussian()
    {
        QCOMPARE(latinWordings(&quillon::networkErrorWording), QStringList());
        QCOMPARE(latinWordings(&quillon::socketErrorWording), QStringList());
        QCOMPARE(latinWordings(&quillon::processErrorWording), QStringList());
        // File kinds and errno values share one list; the "file" prefix tells "file 5" from errno
        // 5.
        QStringList system;
        for (int error = QFileDevice::NoError; error <= QFileDevice::CopyError; ++error) {
            if (hasLatin(quillon::fileErrorWording(QFileDevice::FileError(error))))
                system << QStringLiteral("file %1").arg(error);
        }
        // Covers 1 to 133; 0 is left out because it means no error.
        for (int error = 1; error < 134; ++error) {
            if (hasLatin(quillon::systemErrorWording(error)))
                system << QString::number(error);
        }
        QCOMPARE(system, QStringList());
    }

    // No relay answers: the sign-in and the bridge fail in Russian from end to end.
    void noRelayIsRussian()
    {
        LinkRig rig;
        const QUrl base(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort()));
        const auto link = rig.link(base);
        const QString signIn =
            failureOf(link->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("Мой компьютер")));
        // The sign-in supplies the opening words, and the tail is the same phrase the "refused"
        // row expects.
        QCOMPARE(signIn, QStringLiteral("Нет связи с сервером входа: соединение отклонено"));
        link->dispose();
    }
};

ZELVORA_TEST(ToolkitErrorsTest)
#include "toolkit_errors_test.moc"
