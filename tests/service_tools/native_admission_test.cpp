#include "test_support.h"

#include "await_task.h"
#include "json_metatype.h"
#include "owner_runtime_stand_in.h"

#include "quillon/clock.h"
#include "quillon/crypto.h"
#include "quillon/device_vault.h"
#include "quillon/local_owner_signer.h"
#include "quillon/owner_transport.h"
#include "quillon/service_connections/native_admission.h"

#include <QTest>

using quillon::Json;
using quillon::ServiceAgentCall;
using quillon::ServiceNativeAdmission;
using zelvora::test::OwnerRuntimeStandIn;

namespace {

const QString kOwnerScope = QStringLiteral("owner|http://127.0.0.1:1|network-1|device-1");
const QString kTaskBinding = QString(64, QLatin1Char('d'));
const QString kTrustChanged = QStringLiteral("Доверие к устройству или аккаунт изменились");
const QString kOwnerNotAllowed = QStringLiteral("Обновите native службу: доступ ИИ к сервисам не подтверждён");
const QString kAdmissionSignature = QStringLiteral("Не подтверждена подпись service admission");
const QString kAdmissionContext = QStringLiteral("Контекст service admission изменился");

ServiceAgentCall mailReadCall()
{
    return ServiceAgentCall(QString(64, QLatin1Char('a')), Json{{"capability", "mail.read"}}, QStringLiteral("read"),
                            QStringLiteral("request-0001"));
}

// The owner runtime stand-in, the vault whose seed it signs with, and a signer over both.
struct OwnerRig {
    zelvora::test::TempHome home;
    OwnerRuntimeStandIn owner{home.path()};
    quillon::DeviceVault vault{home.file(QStringLiteral("data/studio")), QStringLiteral("http://127.0.0.1:1"),
                               std::make_shared<quillon::MemoryDeviceStore>()};
    quillon::TestClock clock;
    std::optional<QString> scope = kOwnerScope;
    std::shared_ptr<quillon::ProcessOwnerTransport> transport;
    std::unique_ptr<quillon::LocalOwnerPeerSigner> signer;
    std::function<void()> duringWait = [] {};
    QByteArray seed;

    explicit OwnerRig(Json desktop = Json::object())
    {
        QDir().mkpath(vault.profileFolder());
        zelvora::test::awaitTask(vault.publicKey());
        seed = *zelvora::test::awaitTask(vault.seedRecord());
        if (!desktop.contains("seed"))
            desktop["seed"] = quillon::toBase64(seed).toStdString();
        owner.setScenario(Json{{"desktop", desktop}});
        QDir().mkpath(owner.profile());
        transport = zelvora::test::awaitTask(quillon::ProcessOwnerTransport::open(
            owner.program(), owner.digest(), owner.profile(), std::nullopt, quillon::systemClock()));
        signer = std::make_unique<quillon::LocalOwnerPeerSigner>(vault, [this] { return scope; }, transport, kOwnerScope);
    }

    ServiceNativeAdmission admission(ServiceNativeAdmission::ScopeCheck check = {})
    {
        if (!check)
            check = [this] { return scope; };
        return ServiceNativeAdmission(*signer, vault, kOwnerScope, QStringLiteral("network-1"), QStringLiteral("device-1"),
                                      kTaskBinding, check, [this]() -> QCoro::Task<> {
                                          duringWait();
                                          co_return;
                                      },
                                      clock);
    }

    // The envelopes the owner runtime was asked to sign.
    std::vector<Json> asked() const
    {
        std::vector<Json> envelopes;
        for (const QString &line : owner.lines()) {
            const Json request = Json::parse(line.toStdString(), nullptr, false);
            if (request.is_object() && request.value("op", "") == "desktop.prepare")
                envelopes.push_back(request["desktop"]);
        }
        return envelopes;
    }
};

QString admissionFailure(QCoro::Task<> task)
{
    try {
        zelvora::test::awaitTask(std::move(task));
        return QString();
    } catch (const quillon::UserError &e) {
        return e.text();
    }
}

} // namespace

class NativeAdmissionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theOwnerSignsThisCallForThisTurn()
    {
        OwnerRig rig;
        ServiceNativeAdmission admission = rig.admission();
        const ServiceAgentCall call = mailReadCall();
        QCOMPARE(admissionFailure(admission.authorize(call)), QString());
        rig.clock.advance(5000);
        QCOMPARE(admissionFailure(admission.authorize(call)), QString());
        const std::vector<Json> asked = rig.asked();
        QCOMPARE(asked.size(), std::size_t(2));
        const Json &first = asked[0];
        QCOMPARE(QString::fromStdString(first["action"].get<std::string>()), QStringLiteral("services.local.read"));
        QCOMPARE(first["expires"].get<qint64>(), first["issued"].get<qint64>() + 30);
        QCOMPARE(first["issued"].get<qint64>(), rig.clock.unixSeconds() - 5);
        QCOMPARE(QString::fromStdString(first["sender"].get<std::string>()), QStringLiteral("device-1"));
        QCOMPARE(QString::fromStdString(first["target"].get<std::string>()), QStringLiteral("device-1"));
        Json value = call.descriptor();
        value["task_binding"] = kTaskBinding.toStdString();
        QCOMPARE(QString::fromStdString(first["value"].get<std::string>()),
                 QString::fromStdString(quillon::serviceCanonicalJson(value)));
        QCOMPARE(QString::fromStdString(first["id"].get<std::string>()),
                 quillon::resourceHash(("service-local1|" + kOwnerScope + "|request-0001|read|" + call.account() + "|"
                                        + call.argsSha256())
                                           .toUtf8()));
        // The same call: the same id and value, a new issue time.
        QVERIFY(asked[1]["value"] == first["value"]);
        QVERIFY(asked[1]["id"] == first["id"]);
        QCOMPARE(asked[1]["issued"].get<qint64>(), first["issued"].get<qint64>() + 5);
    }

    void refusedAdmissions_data()
    {
        QTest::addColumn<Json>("desktop");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not allowed") << Json{{"allowed", false}} << kOwnerNotAllowed;
        QTest::newRow("third member") << Json{{"extra_member", true}} << kOwnerNotAllowed;
        QTest::newRow("body too long") << Json{{"body", Json{{"pad", std::string(24'600, 'x')}}}} << kOwnerNotAllowed;
        QTest::newRow("another expiry") << Json{{"body", Json{{"expires", 1}}}} << kAdmissionContext;
        QTest::newRow("another action") << Json{{"body", Json{{"action", "services.local.draft"}}}} << kAdmissionContext;
        QTest::newRow("reordered body") << Json{{"reorder", true}} << QString();
        QTest::newRow("another key")
            << Json{{"seed", quillon::toBase64(QByteArray(32, '\x07')).toStdString()}} << kAdmissionSignature;
    }

    void refusedAdmissions()
    {
        QFETCH(Json, desktop);
        QFETCH(QString, expected);
        OwnerRig rig(desktop);
        ServiceNativeAdmission admission = rig.admission();
        QCOMPARE(admissionFailure(admission.authorize(mailReadCall())), expected);
    }

    void anAdmissionPastItsExpiryIsRefused()
    {
        OwnerRig rig;
        ServiceNativeAdmission admission = rig.admission();
        int waits = 0;
        // The second wait comes after the signed reply.
        rig.duringWait = [&] {
            if (++waits == 2)
                rig.clock.advance(31'000);
        };
        QCOMPARE(admissionFailure(admission.authorize(mailReadCall())), kAdmissionContext);
    }

    void aClosedAdmissionAsksNobody()
    {
        OwnerRig rig;
        ServiceNativeAdmission admission = rig.admission();
        admission.close();
        QCOMPARE(admissionFailure(admission.authorize(mailReadCall())), kTrustChanged);
        QVERIFY(rig.asked().empty());
    }

    void aTurnEndingMidCallStopsTheCall()
    {
        OwnerRig rig(Json{{"delay_ms", 100}});
        // The turn completes once the owner runtime holds the request.
        ServiceNativeAdmission admission = rig.admission([&rig]() -> std::optional<QString> {
            if (!rig.asked().empty())
                return std::nullopt;
            return rig.scope;
        });
        QCOMPARE(admissionFailure(admission.authorize(mailReadCall())), kTrustChanged);
        QCOMPARE(rig.asked().size(), std::size_t(1));
    }

    void aMalformedBindingIsNeverCurrent()
    {
        OwnerRig rig;
        ServiceNativeAdmission admission(*rig.signer, rig.vault, kOwnerScope, QStringLiteral("network-1"),
                                         QStringLiteral("device-1"), QStringLiteral("D").repeated(64),
                                         [&rig] { return rig.scope; }, []() -> QCoro::Task<> { co_return; }, rig.clock);
        QCOMPARE(admissionFailure(admission.authorize(mailReadCall())), kTrustChanged);
        QVERIFY(rig.asked().empty());
    }
};

ZELVORA_TEST(NativeAdmissionTest)
#include "native_admission_test.moc"
