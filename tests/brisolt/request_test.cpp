/*
 * Checks how brisolt reads one JSON request, decides on it and answers with one JSON line and an
 * exit code. Most cases call brisolt::execute in this process, with buffers for input and output,
 * a chosen time and a callback in place of the power-on exchange. The others start the built
 * program to check its arguments, its streams and its end when nobody reads the reply. A last test
 * compares the installed program with the built one. In-process validation uses a fixed time,
 * while whatever depends on a running deadline or on the program's own clock uses the real time.
 */
#include "amt_rig.h"
#include "gone_reader.h"
#include "test_support.h"

#include "cmd/brisolt/request.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

using namespace amt_test;
using quillon::Json;

namespace {

// 64 hexadecimal digits, the length of a SHA-256 digest in text. A pin such as "abc" is refused.
constexpr char kRequestPin[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 1,700,000,000 s and a fraction, which the window drops.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'700'000'000'900, Qt::UTC);
// Deadlines are whole seconds, so the rows count from this value although kNow is 0.9 s later.
constexpr qint64 kNowSeconds = 1'700'000'000;

// A complete "amt" member. Tests change or remove one part of it, so that part alone explains a
// refusal.
Json amtMember(const QByteArray &pin = kRequestPin)
{
    Json amt = Json::object();
    amt["endpoint"] = kEndpoint;
    amt["certificate_sha256"] = pin.toStdString();
    amt["username"] = "admin";
    amt["password"] = "P@ssw0rd";
    return amt;
}

// The default deadline suits kNow only. Tests that use the real clock must pass a deadline of
// their own.
Json requestJson(const char *operation = "validate", qint64 deadline = kNowSeconds + 30)
{
    Json request = Json::object();
    request["operation"] = operation;
    request["deadline"] = deadline;
    request["amt"] = amtMember();
    return request;
}

// dump() without an indent writes compact text with no blanks around it, so the last byte is the
// closing brace. The rows that cut off that byte depend on this.
QByteArray text(const Json &json) { return QByteArray::fromStdString(json.dump()); }

// What one call of run() left behind. The -1 values show that no exit code was stored or that the
// exchange was not called.
struct Run {
    int code = -1;
    QByteArray output;
    int powerOns = 0;
    wake::AMTConfig seen;
    qint64 contextLeftMs = -1;
};

// Executes one request from memory. The callback counts its calls and keeps its arguments instead
// of contacting a device, and powerOnSucceeds picks the status it returns.
Run run(const QByteArray &input, const QDateTime &now = kNow, bool powerOnSucceeds = true)
{
    Run result;
    QBuffer in;
    in.setData(input);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    result.code = brisolt::execute(in, out, now, [&result, powerOnSucceeds](const wake::AMTConfig &amt, const wake::Context &context) {
        ++result.powerOns;
        result.seen = amt;
        // The time left is read during the call, because it shrinks while the test goes on.
        result.contextLeftMs = context.deadline.remainingTime();
        return powerOnSucceeds ? wake::Status() : wake::Status(wake::requestNotConfirmed);
    });
    result.output = out.data();
    return result;
}

// Replies are compared byte for byte, so the order of the keys and the closing line feed belong to
// the protocol.
const QByteArray kInvalid = "{\"protocol\":1,\"state\":\"invalid_request\"}\n";
const QByteArray kValidated = "{\"protocol\":1,\"state\":\"validated\"}\n";

} // namespace

class BrisoltRequestTest : public QObject {
    Q_OBJECT

private slots:
    void requests_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray valid = text(requestJson());
        QTest::newRow("validate") << valid << kValidated;
        // The padding fills the request up to the limit: a request of 200 bytes would get 16,184
        // blanks. Trailing blanks are allowed, so in the next row the one extra byte is the only
        // reason for the refusal.
        QTest::newRow("exactly 16,384 bytes") << QByteArray(valid + QByteArray(16'384 - valid.size(), ' ')) << kValidated;
        QTest::newRow("16,385 bytes") << QByteArray(valid + QByteArray(16'385 - valid.size(), ' ')) << kInvalid;
        QTest::newRow("far over the cap") << QByteArray(valid + QByteArray(100'000, ' ')) << kInvalid;
        QTest::newRow("trailing line feed") << QByteArray(valid + "\n") << kValidated;
        QTest::newRow("trailing blanks, tabs and CR LF") << QByteArray(" " + valid + " \t\r\n") << kValidated;
        QTest::newRow("second object") << QByteArray(valid + "\n" + valid) << kInvalid;
        QTest::newRow("other text after") << QByteArray(valid + " x") << kInvalid;
        QTest::newRow("empty") << QByteArray() << kInvalid;
        // Without its last byte the request lacks the brace that closes the outer object.
        QTest::newRow("malformed") << valid.left(valid.size() - 1) << kInvalid;
        QTest::newRow("a list") << QByteArray("[" + valid + "]") << kInvalid;
        QTest::newRow("invalid UTF-8") << QByteArray("{\"operation\":\"\xff\"}") << kInvalid;

        // Adds a row that differs from the valid request by one change, applied to a fresh copy so
        // that rows do not affect each other.
        const auto variant = [](const char *name, const std::function<void(Json &)> &change, const QByteArray &expected) {
            Json request = requestJson();
            change(request);
            QTest::newRow(name) << text(request) << expected;
        };
        // The accepted window is now + 1 to now + 45, counted in whole seconds. With now at
        // 1,700,000,000.9 the deadline 1,700,000,001 is accepted although only 0.1 s is left, and
        // 1,700,000,046 is refused although it is 45.1 s away.
        variant("deadline equal to now", [](Json &r) { r["deadline"] = kNowSeconds; }, kInvalid);
        variant("deadline before now", [](Json &r) { r["deadline"] = kNowSeconds - 1; }, kInvalid);
        variant("deadline now + 1", [](Json &r) { r["deadline"] = kNowSeconds + 1; }, kValidated);
        variant("deadline now + 45", [](Json &r) { r["deadline"] = kNowSeconds + 45; }, kValidated);
        variant("deadline now + 46", [](Json &r) { r["deadline"] = kNowSeconds + 46; }, kInvalid);
        variant("deadline as a float", [](Json &r) { r["deadline"] = 1.7e9; }, kInvalid);
        // The value lies inside the window, so the number's type alone causes the refusal. The row
        // before it uses 1.7e9, which equals now and would be too early even as an integer.
        variant("deadline as a whole float", [](Json &r) { r["deadline"] = double(kNowSeconds + 30); }, kInvalid);
        variant("deadline as a string", [](Json &r) { r["deadline"] = std::to_string(kNowSeconds + 30); }, kInvalid);
        // 2^63 is one more than the largest signed 64-bit integer. A plain conversion would turn
        // it into a negative number.
        variant("deadline over 64 bits", [](Json &r) { r["deadline"] = std::uint64_t(1) << 63; }, kInvalid);
        variant("unknown key at the top", [](Json &r) { r["extra"] = 1; }, kInvalid);
        variant("unknown key inside amt", [](Json &r) { r["amt"]["port"] = 16993; }, kInvalid);
        // The key is renamed, not added, so the object still has three members and only the
        // spelling is wrong.
        variant("key in another case", [](Json &r) {
            r.erase("operation");
            r["Operation"] = "validate";
        }, kInvalid);
        variant("missing operation", [](Json &r) { r.erase("operation"); }, kInvalid);
        variant("missing amt member", [](Json &r) { r["amt"].erase("password"); }, kInvalid);
        variant("amt not an object", [](Json &r) { r["amt"] = "x"; }, kInvalid);
        variant("password not a text", [](Json &r) { r["amt"]["password"] = 5; }, kInvalid);
        variant("operation null", [](Json &r) { r["operation"] = nullptr; }, kInvalid);
        variant("operation in another case", [](Json &r) { r["operation"] = "Validate"; }, kInvalid);
        variant("unknown operation", [](Json &r) { r["operation"] = "power_off"; }, kInvalid);
        // Here and in the next row the members are present and are texts, so it is their content
        // that is refused.
        variant("configuration refused", [](Json &r) { r["amt"]["endpoint"] = "https://8.8.8.8:16993/wsman"; }, kInvalid);
        variant("pin refused", [](Json &r) { r["amt"]["certificate_sha256"] = "abc"; }, kInvalid);

        // A Json object holds a key once, so a repeated key has to be written as text. Both values
        // are the same and valid, which leaves the repetition as the only reason to refuse.
        QTest::newRow("repeated key at the top")
            << QByteArray(QByteArray("{\"operation\":\"validate\",\"operation\":\"validate\",\"deadline\":")
                          + QByteArray::number(kNowSeconds + 30) + ",\"amt\":" + text(amtMember()) + "}")
            << kInvalid;
        const QByteArray amt = text(amtMember());
        // The closing brace of the amt text is cut off, a second "username" is appended, and the
        // two braces then close amt and the request.
        QTest::newRow("repeated key inside amt")
            << QByteArray(QByteArray("{\"operation\":\"validate\",\"deadline\":") + QByteArray::number(kNowSeconds + 30)
                          + ",\"amt\":" + amt.left(amt.size() - 1) + ",\"username\":\"admin\"}}")
            << kInvalid;
    }

    void requests()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const Run result = run(input);
        QCOMPARE(result.output, expected);
        // Exit code 0 belongs to the validated reply, 1 to a refusal. Neither may start an
        // exchange, which the next check covers.
        QCOMPARE(result.code, expected == kValidated ? 0 : 1);
        QCOMPARE(result.powerOns, 0);
    }

    void powerOnOutcome_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("code");
        QTest::newRow("confirmed") << true << QByteArray("{\"protocol\":1,\"state\":\"signal_accepted\"}\n") << 0;
        QTest::newRow("not confirmed") << false << QByteArray("{\"protocol\":1,\"state\":\"outcome_unconfirmed\"}\n") << 1;
    }

    void powerOnOutcome()
    {
        QFETCH(bool, succeeds);
        QFETCH(QByteArray, expected);
        QFETCH(int, code);
        // The context counts down in real time, so the fixed kNow would give a deadline that
        // passed long ago. The fraction of a second is dropped from now, so between 19 and 20 s
        // are left at the start.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const qint64 deadline = now.toSecsSinceEpoch() + 20;
        const Run result = run(text(requestJson("power_on", deadline)), now, succeeds);
        QCOMPARE(result.output, expected);
        QCOMPARE(result.code, code);
        // One call also when the outcome is not confirmed: a failed power-on is not repeated.
        QCOMPARE(result.powerOns, 1);
        QCOMPARE(result.seen.Endpoint, QByteArray(kEndpoint));
        QCOMPARE(result.seen.CertificateSHA256, QByteArray(kRequestPin));
        QCOMPARE(result.seen.Username, QByteArray("admin"));
        QCOMPARE(result.seen.Password, QByteArray("P@ssw0rd"));
        // The context ends at the request's deadline.
        const qint64 expectedLeft = deadline * 1000 - QDateTime::currentMSecsSinceEpoch();
        // The expected time is computed after the run and is therefore slightly shorter than the
        // one the callback saw. The tolerance of two seconds covers that and a slow machine.
        QVERIFY2(qAbs(result.contextLeftMs - expectedLeft) < 2'000, qPrintable(QString::number(result.contextLeftMs)));
    }

    void replyThatCannotBeWritten()
    {
        // A QBuffer that was never opened refuses writes. The reply then returns 1 although the
        // caller passed 0, so success is not reported for a reply nobody received.
        QBuffer closed;
        QCOMPARE(brisolt::reply(closed, "validated", 0), 1);
        QBuffer open;
        open.open(QIODevice::WriteOnly);
        QCOMPARE(brisolt::reply(open, "signal_accepted", 0), 0);
        QCOMPARE(open.data(), QByteArray("{\"protocol\":1,\"state\":\"signal_accepted\"}\n"));
    }

    // "validate" never reaches the device, even when the exchange would.
    void validateContactsNoDevice()
    {
        QTemporaryDir folder;
        const AmtCertificates certificates = AmtCertificates::make(folder.path());
        AmtStandIn device(certificates.valid);
        Json request = requestJson("validate", QDateTime::currentSecsSinceEpoch() + 20);
        request["amt"]["certificate_sha256"] = certificates.valid.sha256.toStdString();
        QBuffer in;
        in.setData(text(request));
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        const quint16 port = device.port();
        const int code = brisolt::execute(in, out, QDateTime::currentDateTimeUtc(),
                                          [port](const wake::AMTConfig &amt, const wake::Context &context) {
                                              return powerOnAt(amt, port, context);
                                          });
        QCOMPARE(code, 0);
        QCOMPARE(out.data(), kValidated);
        QCOMPARE(int(device.log().size()), 0);
    }

    void commandLine_data()
    {
        // Each row differs from the single argument "--json", by count, by spelling or by case.
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("none") << QStringList();
        QTest::newRow("--json x") << QStringList({QStringLiteral("--json"), QStringLiteral("x")});
        QTest::newRow("-json") << QStringList({QStringLiteral("-json")});
        QTest::newRow("--JSON") << QStringList({QStringLiteral("--JSON")});
        QTest::newRow("--json=") << QStringList({QStringLiteral("--json=")});
        QTest::newRow("empty") << QStringList({QString()});
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QByteArray out;
        QByteArray err;
        // The request on standard input is valid, so the arguments alone lead to exit code 2. Both
        // streams stay empty, unlike a refused request, which is answered in JSON with code 1.
        QCOMPARE(runBrisolt(arguments, text(requestJson("validate", QDateTime::currentSecsSinceEpoch() + 20)), &out, &err), 2);
        QCOMPARE(out, QByteArray());
        QCOMPARE(err, QByteArray());
    }

    void programAnswers_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("code");
        // The time is taken when the rows are built, before the first program starts. The 20 s
        // allow for that delay and stay below the limit of 45.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QTest::newRow("validate") << QByteArray(text(requestJson("validate", now + 20)) + "\n") << kValidated << 0;
        QTest::newRow("deadline passed") << text(requestJson("validate", now - 1)) << kInvalid << 1;
        QTest::newRow("16,385 bytes") << QByteArray(16'385, ' ') << kInvalid << 1;
        QTest::newRow("not JSON") << QByteArray("power on, please") << kInvalid << 1;
    }

    void programAnswers()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QFETCH(int, code);
        QByteArray out;
        QByteArray err;
        QCOMPARE(runBrisolt({QStringLiteral("--json")}, input, &out, &err), code);
        QCOMPARE(out, expected);
        // Refusals appear in the reply only, and nothing may be written to standard error.
        QCOMPARE(err, QByteArray());
    }

    // The reply goes to an output whose reader has gone: the program ends
    // with the code of a reply not written, not of SIGPIPE.
    void aGoneReaderOfTheReplyEndsWithOne()
    {
        const QByteArray request = text(requestJson("validate", QDateTime::currentSecsSinceEpoch() + 20));
        const zelvora::test::GoneReaderRun run = zelvora::test::runWithGoneReader(
            brisoltPath(), {QStringLiteral("--json")}, QProcessEnvironment(), zelvora::test::GoneStream::output, request);
        QVERIFY(run.started);
        QVERIFY(run.ended);
        // Zero means that no signal ended the process. Without this check a death by SIGPIPE could
        // hide behind the exit code.
        QCOMPARE(run.signal, 0);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.other, QByteArray());
    }

    // The app pins the digest of the file the build ships.
    void installedByteForByte()
    {
        QTemporaryDir prefix;
        QProcess install;
        // Both output streams are merged so that the failure message below can show what cmake
        // printed on either of them.
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), zelvora::test::buildPath(QString()),
                                                QStringLiteral("--prefix"), prefix.path()});
        QVERIFY(install.waitForFinished(300'000));
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, install.readAll().constData());
        const QByteArray built = zelvora::test::readFile(brisoltPath());
        const QByteArray installed =
            zelvora::test::readFile(prefix.path() + QStringLiteral("/data/app_assets/assets/wake_runtime/brisolt"));
        // Two empty arrays have the same digest, so the comparison needs real content to mean
        // anything.
        QVERIFY(!built.isEmpty());
        QCOMPARE(QCryptographicHash::hash(installed, QCryptographicHash::Sha256).toHex(),
                 QCryptographicHash::hash(built, QCryptographicHash::Sha256).toHex());
    }
};

ZELVORA_TEST(BrisoltRequestTest)
#include "request_test.moc"
