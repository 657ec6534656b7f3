/*
 * Runs DesktopUpdateService against a local relay and checks what it returns, what it refuses and
 * what it leaves in the cache. A test publishes a signed manifest and an archive through
 * UpdateRig, builds a service on the rig's profile and clock, and awaits check() or download().
 * Refusals arrive as exceptions, which failureOf turns into text so that the message itself can be
 * compared. Each test builds its own rig, so routes and request logs are not carried over from one
 * to the next.
 */
#include "update_rig.h"

#include "await_task.h"
#include "crypto.h"
#include "desktop_updates.h"
#include "errors.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

// Awaits the task and gives back the text of its FormatError or UserError, or an empty string if
// it finishes without an exception; other exceptions pass through to the caller. format is written
// only when one of the two is caught, so a caller presets it to the value it does not expect.
template <typename T>
QString failureOf(QCoro::Task<T> task, bool *format = nullptr)
{
    try {
        awaitTask(std::move(task));
    } catch (const quillon::FormatError &e) {
        if (format)
            *format = true;
        return e.text();
    } catch (const quillon::UserError &e) {
        if (format)
            *format = false;
        return e.text();
    }
    return QString();
}

// Lists plain files only, sorted by name, so a leftover partial download would show as an extra
// entry and break the comparison.
QStringList cacheFiles(const UpdateRig &rig)
{
    return QDir(rig.cache()).entryList(QDir::Files, QDir::Name);
}

} // namespace

class UpdateServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { UpdateKeys::shared(); }

    void checkReadsTheSignedRelease()
    {
        UpdateRig rig;
        const Json payload = rig.payload("archive bytes");
        rig.publish(payload, "archive bytes");
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        const std::optional<quillon::DesktopRelease> release = awaitTask(service.check());
        QVERIFY(release);
        QVERIFY(release->payload == payload);
        const Json log = rig.relay->log();
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(log[0]["path"]),
                 QStringLiteral("/brennik/api/desktop-updates/linux/host/latest.json?current_build=320"));
        QVERIFY(!log[0]["headers"].contains("authorization"));
        QVERIFY(!log[0]["headers"].contains("cookie"));
    }

    void checkAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failure"); // empty: no release
        QTest::addColumn<bool>("format");
        QTest::newRow("404 is no release") << 404 << QString() << false;
        QTest::newRow("redirect is not followed") << 302 << QStringLiteral("Сервер обновлений недоступен") << false;
        QTest::newRow("server error") << 500 << QStringLiteral("Сервер обновлений недоступен") << false;
    }

    void checkAnswers()
    {
        QFETCH(int, status);
        QFETCH(QString, failure);
        QFETCH(bool, format);
        UpdateRig rig;
        Json answer = route("GET", rig.manifestPath(), status, Json::object());
        // Location points at a route that serves a manifest with status 200. If the client
        // followed the 302 it would find that manifest instead of failing, and the relay would
        // count two requests.
        answer["headers"] = Json::object({{"Location", rig.relay->base().toString().toStdString() + "elsewhere"}});
        Json elsewhere = route("GET", "/elsewhere", 200, rig.manifestText(rig.payload("x")).toStdString());
        rig.relay->setRoutes(Json::array({answer, elsewhere}));
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        if (failure.isEmpty()) {
            QVERIFY(!awaitTask(service.check()));
            return;
        }
        // Starts as true although the rows that get here expect false, so the comparison holds
        // only if the UserError branch has really written it.
        bool isFormat = true;
        QCOMPARE(failureOf(service.check(), &isFormat), failure);
        QCOMPARE(isFormat, format);
        QCOMPARE(rig.relay->requests().size(), 1);
    }

    void checkRefusesAnOversizedBody()
    {
        UpdateRig rig;
        Json answer = route("GET", rig.manifestPath(), 200, Json());
        answer.erase("body");
        // 2 MiB is 2'097'152 bytes, so this body is one byte longer. It goes in as raw text in
        // place of the JSON body taken out above.
        answer["raw"] = std::string(2'097'153, ' ');
        rig.relay->setRoutes(Json::array({answer}));
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        bool format = false;
        QCOMPARE(failureOf(service.check(), &format), QStringLiteral("Неверный манифест"));
        QVERIFY(format);
    }

    void checkRefusesAForeignSignature()
    {
        UpdateRig rig;
        const Json payload = rig.payload("archive bytes");
        Json manifest = UpdateKeys::shared().key.manifest(QByteArray::fromStdString(payload.dump()));
        // The signature comes from the right key but covers other bytes than the payload, so
        // looking at its format or at the signer alone would not reveal the mismatch.
        manifest["signature"] = UpdateKeys::shared().key.sign("something else").toBase64().toStdString();
        rig.relay->setRoutes(Json::array({route("GET", rig.manifestPath(), 200, manifest)}));
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        bool format = false;
        QCOMPARE(failureOf(service.check(), &format), QStringLiteral("Подпись обновления не подтверждена"));
        QVERIFY(format);
    }

    void silentServerTimesOut()
    {
        UpdateRig rig;
        Json answer = route("GET", rig.manifestPath(), 404, Json::object());
        answer["delay_ms"] = 60'000;
        rig.relay->setRoutes(Json::array({answer}));
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        Outcome<std::optional<quillon::DesktopRelease>> out;
        auto runner = capture(service.check(), &out);
        // The clock may move only once the request has arrived; otherwise the time could pass
        // before the service has begun to wait.
        QTRY_COMPARE(rig.relay->requests().size(), 1);
        rig.clock.advance(14'000);
        QCoreApplication::processEvents();
        QVERIFY(!out.done);
        // 14 s went by without a result and 7 more make 21, so the limit must lie between the two.
        // The relay's own delay of 60 s keeps a real answer from ending the wait first.
        rig.clock.advance(7'000);
        QTRY_VERIFY(out.done);
        QVERIFY(out.failure);
        try {
            std::rethrow_exception(out.failure);
        } catch (const quillon::UserError &e) {
            QCOMPARE(e.text(), QStringLiteral("Сервер обновлений не ответил вовремя"));
        }
    }

    void downloadKeepsAVerifiedArchive()
    {
        UpdateRig rig;
        const QByteArray archive(200'000, 'z');
        const Json payload = rig.payload(archive);
        rig.publish(payload, archive);
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        const quillon::DesktopRelease release = *awaitTask(service.check());
        QList<double> progress;
        const QString file = awaitTask(service.download(release, [&](double f) { progress.append(f); }));
        QCOMPARE(file, rig.cache() + u'/' + release.sha + QStringLiteral(".zip"));
        QCOMPARE(readFile(file), archive);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), 1.0);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(cacheFiles(rig), QStringList{release.sha + QStringLiteral(".zip")});

        // A second download finds it and asks nobody.
        rig.relay->clearLog();
        QCOMPARE(awaitTask(service.download(release, {})), file);
        QVERIFY(rig.relay->requests().isEmpty());
    }

    void refusedArchivesLeaveNothing_data()
    {
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failure");
        const QByteArray archive(5000, 'a');
        // The manifest promises 5000 bytes. 5001 are refused by size, while 4999 get the message
        // for damaged content. So does a body of the right length with byte 10 changed, which a
        // look at the size could not tell apart. The explicit QByteArray keeps the cell's type
        // that of the column.
        QTest::newRow("one byte too many") << QByteArray(archive + 'a') << 200
                                           << QStringLiteral("Размер обновления не совпадает");
        QTest::newRow("one byte too few") << archive.left(4999) << 200 << QStringLiteral("Файл обновления повреждён");
        QByteArray changed = archive;
        changed[10] = 'b';
        QTest::newRow("other bytes") << changed << 200 << QStringLiteral("Файл обновления повреждён");
        QTest::newRow("not found") << archive << 404 << QStringLiteral("Не удалось скачать обновление");
    }

    void refusedArchivesLeaveNothing()
    {
        QFETCH(QByteArray, served);
        QFETCH(int, status);
        QFETCH(QString, failure);
        UpdateRig rig;
        // An earlier release's archive stays whatever happens to this one.
        QDir().mkpath(rig.cache());
        const QString earlier = rig.cache() + u'/' + quillon::resourceHash("earlier") + QStringLiteral(".zip");
        writeFile(earlier, "earlier");

        const QByteArray archive(5000, 'a');
        const Json payload = rig.payload(archive);
        rig.publish(payload, served);
        if (status != 200) {
            Json routes = Json::array({route("GET", rig.artifactPath(QString::fromStdString(payload["sha256"])), status,
                                             Json::object())});
            rig.relay->setRoutes(routes);
        }
        // The release is verified straight from the manifest text and not fetched through check(),
        // so the download can be tried even in the row whose only route is the artifact's 404.
        const quillon::DesktopRelease release = quillon::verifyDesktopRelease(
            rig.manifestText(payload), rig.base(), rig.clock.unixSeconds(), "host", UpdateKeys::shared().key.publicKey);
        quillon::DesktopUpdateService service(rig.profile(), "host", rig.clock);
        QCOMPARE(failureOf(service.download(release, {})), failure);
        QCOMPARE(cacheFiles(rig), QStringList{QFileInfo(earlier).fileName()});
    }

    void cacheIsBesideTheProfile()
    {
        UpdateRig rig;
        // The role differs from the "host" used elsewhere here, yet the expected cache folder is
        // the same: the role does not enter the path.
        quillon::DesktopUpdateService service(rig.profile(), "control", rig.clock);
        QCOMPARE(service.cache(), rig.cache());
        QCOMPARE(service.role(), QStringLiteral("control"));
    }
};

ZELVORA_TEST(UpdateServiceTest)
#include "update_service_test.moc"
