#include "wake_fixtures.h"

#include "../network/link_rig.h"
#include "../support/await_task.h"
#include "../support/json_metatype.h"
#include "../support/test_support.h"

#include "clock.h"
#include "device_vault.h"
#include "remote_wake_permission.h"

#include <QTest>

#include <optional>

Q_DECLARE_METATYPE(std::optional<qint64>)

using namespace zelvora::test;
using quillon::Json;

namespace {

struct PermissionRig {
    TempHome home;
    quillon::TestClock clock;
    quillon::DeviceVault vault{home.dataDir(), QStringLiteral("http://127.0.0.1:1/"),
                               std::make_shared<quillon::MemoryDeviceStore>()};
    trust_fixtures::KeyPair target;

    qint64 now() const { return clock.unixSeconds(); }
    Json sign(const Json &envelope) const { return trust_fixtures::signedRecord(target.seed, envelope); }
    QString verify(const Json &signedRecord, Json *result = nullptr)
    {
        try {
            const Json permission = awaitTask(quillon::verifyWakePermission(
                signedRecord, vault, QString::fromStdString(target.publicKey()), QStringLiteral("net-1"),
                QStringLiteral("host-1"), clock));
            if (result)
                *result = permission;
            return QString();
        } catch (const quillon::UserError &e) {
            return e.text();
        }
    }
};

const QString kStale = QStringLiteral("Разрешение цели устарело или не относится к этому устройству");
const QString kUnsigned = QStringLiteral("Подпись разрешения цели не подтверждена");

} // namespace

class WakePermissionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void times_data();
    void times();
    void envelope_data();
    void envelope();
    void signatureGroup();
    void disabledPermissionIsReturned();
};

void WakePermissionTest::times_data()
{
    QTest::addColumn<qint64>("issuedOffset");
    QTest::addColumn<std::optional<qint64>>("expiresOffset"); // from now; none: issued + 7 days
    QTest::addColumn<bool>("passes");
    const std::optional<qint64> week;
    QTest::newRow("issued 5 s ahead") << qint64(5) << week << true;
    QTest::newRow("issued 6 s ahead") << qint64(6) << week << false;
    QTest::newRow("issued 7 days ago, expiring now") << qint64(-604'800) << week << true;
    QTest::newRow("issued a second longer ago") << qint64(-604'801) << std::optional<qint64>(10) << false;
    QTest::newRow("expires now") << qint64(-10) << std::optional<qint64>(0) << true;
    QTest::newRow("expired a second ago") << qint64(-10) << std::optional<qint64>(-1) << false;
    QTest::newRow("expires 7 days after issued") << qint64(0) << std::optional<qint64>(604'800) << true;
    QTest::newRow("expires a second later") << qint64(0) << std::optional<qint64>(604'801) << false;
}

void WakePermissionTest::times()
{
    QFETCH(qint64, issuedOffset);
    QFETCH(std::optional<qint64>, expiresOffset);
    QFETCH(bool, passes);
    PermissionRig r;
    PermissionTerms terms;
    terms.issued = r.now() + issuedOffset;
    terms.expires = expiresOffset ? r.now() + *expiresOffset : terms.issued + 604'800;
    QCOMPARE(r.verify(r.sign(permissionEnvelope(terms))), passes ? QString() : kStale);
}

void WakePermissionTest::envelope_data()
{
    QTest::addColumn<QString>("path"); // "key" of the envelope, or "result/key"
    QTest::addColumn<Json>("value"); // null: the key is removed
    QTest::newRow("generation 0") << QStringLiteral("result/generation") << Json(0);
    QTest::newRow("generation a float") << QStringLiteral("result/generation") << Json(1.0);
    QTest::newRow("another network") << QStringLiteral("network") << Json("net-2");
    QTest::newRow("another sender") << QStringLiteral("sender") << Json("host-2");
    QTest::newRow("failed state") << QStringLiteral("state") << Json("failed");
    QTest::newRow("an error") << QStringLiteral("error") << Json("x");
    QTest::newRow("version 2") << QStringLiteral("version") << Json(2);
    QTest::newRow("permission of another target") << QStringLiteral("result/target") << Json("host-2");
    QTest::newRow("enabled a text") << QStringLiteral("result/enabled") << Json("true");
    QTest::newRow("configuration missing") << QStringLiteral("result/configuration") << Json();
    QTest::newRow("issued a text") << QStringLiteral("issued") << Json("1");
}

void WakePermissionTest::envelope()
{
    QFETCH(QString, path);
    QFETCH(Json, value);
    PermissionRig r;
    PermissionTerms terms;
    terms.issued = r.now();
    Json envelope = permissionEnvelope(terms);
    Json &holder = path.startsWith(QLatin1String("result/")) ? envelope["result"] : envelope;
    const std::string key = path.section(u'/', -1).toStdString();
    if (value.is_null())
        holder.erase(key);
    else
        holder[key] = value;
    QCOMPARE(r.verify(r.sign(envelope)), kStale);
}

void WakePermissionTest::signatureGroup()
{
    PermissionRig r;
    PermissionTerms terms;
    terms.issued = r.now();
    const Json good = r.sign(permissionEnvelope(terms));
    QCOMPARE(r.verify(good), QString());

    Json third = good;
    third["extra"] = 1;
    QCOMPARE(r.verify(third), kUnsigned);

    // A body of 16,001 characters, signed as it is.
    std::string text(16'001, 'A');
    Json tooLong = Json::object();
    tooLong["body"] = text;
    tooLong["signature"] = good["signature"];
    QCOMPARE(r.verify(tooLong), kUnsigned);

    trust_fixtures::KeyPair stranger;
    QCOMPARE(r.verify(trust_fixtures::signedRecord(stranger.seed, permissionEnvelope(terms))), kUnsigned);
    Json garbled = good;
    garbled["signature"] = "!!";
    QCOMPARE(r.verify(garbled), kUnsigned);
}

void WakePermissionTest::disabledPermissionIsReturned()
{
    PermissionRig r;
    PermissionTerms terms;
    terms.issued = r.now();
    terms.enabled = false;
    const Json envelope = permissionEnvelope(terms);
    Json result;
    QCOMPARE(r.verify(r.sign(envelope), &result), QString());
    QCOMPARE(result.dump(), envelope["result"].dump());
    JSON_COMPARE(result["enabled"], Json(false));
}

ZELVORA_TEST(WakePermissionTest)
#include "wake_permission_test.moc"
