/*
 * Checks the plain data side of remote wake: digests, nonces, the JSON forms of routes and proofs,
 * and the sentence shown for a failure. Two helpers build a fixed route and a proof bound to it,
 * and the tests change a copy in one place to see whether a binding or a reader notices. Key order
 * matters because digests are taken over the JSON text. Route reading and user messages are table
 * tests, where the slot ending in _data supplies the rows.
 */
#include "../support/await_task.h"
#include "../support/json_metatype.h"
#include "../support/test_support.h"

#include "crypto.h"
#include "errors.h"
#include "remote_wake.h"
#include "remote_wake_client.h"
#include "device_resources.h"

#include <QRegularExpression>
#include <QTest>

// userMessages_data stores exceptions in a typed test column and userMessages fetches them by the
// same type, which goes through Qt's meta-type system. The macro has to stand at global scope.
Q_DECLARE_METATYPE(std::exception_ptr)

using quillon::Json;
using quillon::WakeMode;
using quillon::WakeProof;
using quillon::WakeRoute;

namespace {

// The three 64-character fields use different letters, a for id, c for configuration and b for
// revision, so a mix-up shows in the exact text compared by routeRoundTripKeepsTheBinding.
WakeRoute recordRoute()
{
    WakeRoute route;
    route.id = QString(64, u'a');
    route.network = QStringLiteral("net-1");
    route.target = QStringLiteral("host-1");
    route.targetKey = QStringLiteral("dGFyZ2V0");
    route.mediator = QStringLiteral("host-2");
    route.mediatorKey = QStringLiteral("bWVkaWF0b3I=");
    route.configuration = QString(64, u'c');
    route.revision = QString(64, u'b');
    route.method = quillon::WakeMethod::amt;
    return route;
}

// 2025-01-31T08:05:03.120Z in Unix microseconds.
constexpr qint64 kChecked = 1'738'310'703'120'000;

WakeProof recordProof(const WakeRoute &route)
{
    WakeProof proof;
    proof.binding = route.binding();
    proof.testId = QStringLiteral("wake-") + QString(48, u'0');
    proof.mode = WakeMode::sleep;
    proof.checked = kChecked;
    // The lifetime is in seconds and both times are in microseconds, hence the factor. proofTimes
    // expects the end seven days later: 604,800 seconds, or 604,800,000,000 microseconds.
    proof.expires = kChecked + WakeProof::kLifetimeSeconds * 1'000'000;
    return proof;
}

} // namespace

class RemoteWakeRecordsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void digestsFollowKeyOrder();
    void nonceIsHex();
    void routeJson_data();
    void routeJson();
    void routeRoundTripKeepsTheBinding();
    void proofTimes();
    void proofValidity();
    void userMessages_data();
    void userMessages();
};

void RemoteWakeRecordsTest::digestsFollowKeyOrder()
{
    Json one = Json::object();
    one["a"] = 1;
    one["b"] = "ж/<&>";
    Json other = Json::object();
    other["b"] = "ж/<&>";
    other["a"] = 1;
    // Both objects hold the same pairs, but Json keeps insertion order, so one is written a, b and
    // the other b, a. Code that builds a digested record must therefore add its keys in a fixed
    // order.
    QVERIFY(quillon::wakeDigest(one) != quillon::wakeDigest(other));
    // Pins the exact bytes that get hashed: no spaces, Cyrillic as raw UTF-8, and slash, angle
    // brackets and ampersand unescaped.
    QCOMPARE(quillon::wakeDigest(one), quillon::resourceHash(QByteArray(R"({"a":1,"b":"ж/<&>"})")));
    QCOMPARE(quillon::wakeDigest(Json("x")), quillon::resourceHash(QByteArray("\"x\"")));
    QCOMPARE(QByteArray::fromStdString(quillon::wakeJsonText(Json("\x01\t"))), QByteArray("\"\\u0001\\t\""));
}

void RemoteWakeRecordsTest::nonceIsHex()
{
    const QString first = quillon::wakeNonce();
    QCOMPARE(first.size(), 48);
    // The \A and \z anchors cover the whole text; a plain $ would also match before a trailing
    // line break.
    QVERIFY(QRegularExpression(QStringLiteral("\\A[a-f0-9]{48}\\z")).match(first).hasMatch());
    QVERIFY(first != quillon::wakeNonce());
}

void RemoteWakeRecordsTest::routeJson_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Json>("value"); // null: the key is removed
    QTest::addColumn<bool>("readable");
    // An empty key tells routeJson to leave the JSON alone. This row shows the base route is
    // readable, so a refusal in another row comes from its one edit.
    QTest::newRow("as written") << QString() << Json() << true;
    QTest::newRow("method in capitals") << QStringLiteral("method") << Json("WOL") << false;
    QTest::newRow("method missing") << QStringLiteral("method") << Json() << false;
    QTest::newRow("method wol") << QStringLiteral("method") << Json("wol") << true;
    QTest::newRow("mediator key a number") << QStringLiteral("mediator_key") << Json(5) << false;
    QTest::newRow("target missing") << QStringLiteral("target") << Json() << false;
}

void RemoteWakeRecordsTest::routeJson()
{
    QFETCH(QString, key);
    QFETCH(Json, value);
    QFETCH(bool, readable);
    Json json = quillon::_routeJson(recordRoute());
    if (!key.isEmpty()) {
        // Null stands for a missing key and has to be erased; storing it would test a key that is
        // present but null.
        if (value.is_null())
            json.erase(key.toStdString());
        else
            json[key.toStdString()] = value;
    }
    // Only FormatError counts as a refusal. Another type, such as the JSON library's own type
    // error, would escape this function instead of setting read to false.
    bool read = true;
    try {
        quillon::_route(json);
    } catch (const quillon::FormatError &) {
        read = false;
    }
    QCOMPARE(read, readable);
}

void RemoteWakeRecordsTest::routeRoundTripKeepsTheBinding()
{
    const WakeRoute route = recordRoute();
    const Json json = quillon::_routeJson(route);
    // The whole text is compared because key order is part of the format: the same fields in
    // another order would give another wakeDigest.
    QCOMPARE(QString::fromStdString(json.dump()),
             QStringLiteral(R"({"id":"%1","network":"net-1","target":"host-1","target_key":"dGFyZ2V0","mediator":"host-2",)"
                            R"("mediator_key":"bWVkaWF0b3I=","configuration":"%2","revision":"%3","method":"amt"})")
                 .arg(QString(64, u'a'), QString(64, u'c'), QString(64, u'b')));
    QCOMPARE(quillon::_route(json).binding(), route.binding());
    WakeRoute changed = route;
    changed.method = quillon::WakeMethod::wol;
    QVERIFY(changed.binding() != route.binding());
}

void RemoteWakeRecordsTest::proofTimes()
{
    const WakeRoute route = recordRoute();
    WakeProof proof = recordProof(route);
    const Json json = proof.toJson();
    QCOMPARE(QString::fromStdString(json["checked"].get<std::string>()), QStringLiteral("2025-01-31T08:05:03.120Z"));
    QCOMPARE(QString::fromStdString(json["expires"].get<std::string>()), QStringLiteral("2025-02-07T08:05:03.120Z"));
    QCOMPARE(QString::fromStdString(json.dump()).left(12), QStringLiteral("{\"binding\":\""));
    // Five more microseconds turn the fraction from .120 into .120005: whole milliseconds take
    // three digits, finer times six.
    proof.checked += 5;
    QCOMPARE(QString::fromStdString(proof.toJson()["checked"].get<std::string>()),
             QStringLiteral("2025-01-31T08:05:03.120005Z"));
    // Read back, the text and so the verified record's digest stay the same.
    const WakeProof again = WakeProof::fromJson(proof.toJson());
    QCOMPARE(again.toJson().dump(), proof.toJson().dump());
    QCOMPARE(quillon::wakeDigest(again.verifiedRecord()), quillon::wakeDigest(proof.verifiedRecord()));
    QCOMPARE(proof.verifiedRecord().begin().key(), std::string("phase"));
    Json bad = proof.toJson();
    bad["mode"] = "Sleep";
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, WakeProof::fromJson(bad));
    bad = proof.toJson();
    bad["checked"] = 1738310703;
    QVERIFY_THROWS_EXCEPTION(quillon::FormatError, WakeProof::fromJson(bad));
}

void RemoteWakeRecordsTest::proofValidity()
{
    const WakeRoute route = recordRoute();
    const WakeProof proof = recordProof(route);
    // The valid span includes checked and excludes expires. The first instant and one microsecond
    // before the end pass; the end itself and one microsecond before the start fail.
    QVERIFY(proof.valid(route, proof.checked));
    QVERIFY(proof.valid(route, proof.expires - 1));
    QVERIFY(!proof.valid(route, proof.expires));
    QVERIFY(!proof.valid(route, proof.checked - 1));
    WakeRoute other = route;
    other.mediatorKey = QStringLiteral("b3RoZXI=");
    QVERIFY(!proof.valid(other, proof.checked));
}

void RemoteWakeRecordsTest::userMessages_data()
{
    QTest::addColumn<std::exception_ptr>("error");
    QTest::addColumn<QString>("text");
    // FormatError takes two texts and both get the same code here, so the rows do not depend on
    // which one wakeUserMessage reads.
    const auto format = [](const char *code) {
        const QString text = QString::fromUtf8(code);
        return std::make_exception_ptr(quillon::FormatError(text, text));
    };
    const QString busy = QStringLiteral("Устройство занято другой проверкой. Дождитесь её завершения.");
    const QString denied = QStringLiteral(
        "Удалённый запуск не разрешён или разрешение изменилось. Проверьте настройку на самом компьютере.");
    const QString generic = QStringLiteral("Не удалось завершить удалённый запуск. Проверьте связь устройств.");
    QTest::newRow("busy") << format("wake_reservation_busy") << busy;
    QTest::newRow("cooldown") << format("wake_cooldown") << busy;
    QTest::newRow("address denied") << format("wake_address_denied") << denied;
    QTest::newRow("stale permission") << format("wake_permission_stale") << denied;
    QTest::newRow("unknown signal") << format("wake_signal_unknown_no_replay")
                                    << QStringLiteral("Результат прежней попытки неизвестен. Автоматического повтора "
                                                      "нет. Проверьте доставку сохранённого поручения.");
    QTest::newRow("not ready") << format("wake_target_not_ready")
                               << QStringLiteral("Компьютер пока не готов. Проверьте вход в приложение и завершение "
                                                 "текущей работы.");
    QTest::newRow("changed") << format("wake_scope_changed")
                             << QStringLiteral("Настройки, подключение или проверенный маршрут изменились. Повторите "
                                               "проверку удалённого запуска.");
    QTest::newRow("runtime code") << format("runtime_whatever")
                                  << QStringLiteral("Настройки, подключение или проверенный маршрут изменились. "
                                                    "Повторите проверку удалённого запуска.");
    // A known code inside a longer sentence is not translated; the sentence comes back unchanged,
    // so codes must not be matched as substrings.
    QTest::newRow("refusal of another device") << format("Устройство отказало: wake_cooldown")
                                               << QStringLiteral("Устройство отказало: wake_cooldown");
    QTest::newRow("resource failure") << std::make_exception_ptr(quillon::ResourceActionFailure(
                                             QStringLiteral("Результат неизвестен. Автоматического повтора нет."), true))
                                      << QStringLiteral("Результат неизвестен. Автоматического повтора нет.");
    QTest::newRow("time-out with a sentence")
        << std::make_exception_ptr(quillon::TimeoutFailure(QStringLiteral("Компьютер пока не подтвердил подключение")))
        << QStringLiteral("Проверка не завершилась вовремя. Если компьютер не проснулся, включите его обычной кнопкой. "
                          "Поручение автоматически повторяться не будет.");
    QTest::newRow("format without message") << format("") << generic;
    // The text equals the cooldown row's code, yet the generic sentence is expected: the
    // exception's type counts, not its text alone.
    QTest::newRow("user error") << std::make_exception_ptr(quillon::UserError(QStringLiteral("wake_cooldown"))) << generic;
    QTest::newRow("other error") << std::make_exception_ptr(std::runtime_error("wake_cooldown")) << generic;
    // A thrown int has no what(), so wakeUserMessage also has to cope with exceptions outside
    // std::exception.
    QTest::newRow("not an exception") << std::make_exception_ptr(42) << generic;
}

void RemoteWakeRecordsTest::userMessages()
{
    QFETCH(std::exception_ptr, error);
    QFETCH(QString, text);
    QCOMPARE(quillon::wakeUserMessage(error), text);
}

ZELVORA_TEST(RemoteWakeRecordsTest)
#include "remote_wake_records_test.moc"
