#include "../network/link_rig.h"
#include "speech_stand_in.h"

#include "crypto.h"

#include <QFileInfo>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

const char kHostToken[] = "token-host-0123456789abcdef";
const char kAsrToken[] = "asr-secret-7f3c9d21e0";
// Ids are 40 characters from a-f and 0-9 because the claim, result and content routes match
// [a-f0-9]{40}; another shape would miss those routes.
const std::string kFirst(40, 'a');
const std::string kSecond(40, 'b');
// The one text posted for a failed recognition, whether the recognizer answered 500, ran out of
// time or was never asked. It is compared word for word, so a change of wording in the host must
// be made here too.
const Json kErrorResult =
    Json::parse(R"({"error": "Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание."})");

// Sets or clears one variable for a test and puts the old value back.
class EnvVar {
public:
    // Keeps the pointer, not a copy of the name, so the name must outlive the object; the rig
    // passes literals.
    explicit EnvVar(const char *name) : _name(name)
    {
        // Set-but-empty is kept apart from unset: an empty variable comes back empty, an unset one
        // is removed again.
        if (qEnvironmentVariableIsSet(name))
            _saved = qgetenv(name);
        // Each test starts without the variable, whatever the shell that runs the tests has set.
        qunsetenv(name);
    }
    ~EnvVar()
    {
        if (_saved)
            qputenv(_name, *_saved);
        else
            qunsetenv(_name);
    }
    void set(const QString &value) { qputenv(_name, value.toUtf8()); }
    void unset() { qunsetenv(_name); }

private:
    const char *_name;
    std::optional<QByteArray> _saved;
};

Json actionRoute(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// Every message the program writes while one is alive.
class MessageCapture {
public:
    // Messages are kept instead of printed while the handler is installed. The destructor puts
    // back the handler found here, so nested captures must end in reverse order.
    MessageCapture() { _previous = qInstallMessageHandler(&MessageCapture::keep); }
    ~MessageCapture() { qInstallMessageHandler(_previous); }
    static QStringList &lines()
    {
        // One list for the whole program, since a message handler is a plain function without an
        // object. It is not emptied between captures, so a later capture would still see the
        // earlier lines.
        static QStringList kept;
        return kept;
    }

private:
    static void keep(QtMsgType, const QMessageLogContext &, const QString &text) { lines() << text; }
    QtMessageHandler _previous = nullptr;
};

// A host ("host-1") with its bridge ready on the relay stand-in and a
// recognizer stand-in on this computer.
struct DictationRig {
    RelayStandIn relay;
    SpeechStandIn speech;
    LinkRig rig;
    EnvVar url{"BRENNIK_ASR_URL"};
    EnvVar tokenVariable{"BRENNIK_ASR_TOKEN_FILE"};
    QString tokenFile = rig.home.file(QStringLiteral("asr-token.txt"));
    std::unique_ptr<NetworkLink> host;

    // `first` routes answer before the stand-in's dictation handlers.
    explicit DictationRig(const Json &first = Json::array())
    {
        Json state = Json::object();
        state["bridge_ready"] = true;
        Json me = Json::parse(R"({"id": "host-1", "network_id": "net-1", "username": "owner", "trusted": true})");
        // Ties the token to host-1; start() signs the link in with this same token, so the two
        // must stay equal.
        state["devices_by_token"][kHostToken] = me;
        state["dictations"] = Json::object();
        relay.setState(state);
        Json routes = first;
        routes.push_back(actionRoute("GET", "/api/me", "me"));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::array()));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404,
                               Json::parse(R"({"detail": "Не найдено"})")));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
        // Patterns are regular expressions, hence the escaped question mark before the query.
        routes.push_back(actionRoute("GET", "/api/dictations\\?host_id=.*", "dictation_list"));
        routes.push_back(actionRoute("POST", "/api/dictations/[a-f0-9]{40}/claim", "dictation_claim"));
        routes.push_back(actionRoute("POST", "/api/dictations/[a-f0-9]{40}/result", "dictation_result"));
        routes.push_back(actionRoute("GET", "/api/transfers/[a-f0-9]{40}/content", "dictation_audio"));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/transfers"), 200, Json::parse(R"({"items": []})")));
        relay.setRoutes(routes);
        speech.setToken(QString::fromLatin1(kAsrToken));
        // The recognizer variables are still unset here, so the passes that start with the bridge
        // find no recognizer and collect nothing before the test calls useRecognizer().
        start();
    }

    // A link on the profile, signed in; returns once the passes that start
    // with the bridge have run, so the test's own passes run alone.
    void start()
    {
        host = rig.link(relay.base(), false);
        // Ten minutes, longer than the 240 s by which tests move the clock to end a transcription,
        // so that the link's own call limits do not run out first.
        host->setCallTimeouts(600'000, 600'000);
        // Counts after start() concern the new link only. On a second start this also keeps the
        // wait below from being met by the first link's transfers request.
        relay.clearLog();
        Json device = Json::object();
        device["id"] = "host-1";
        device["trusted"] = true;
        Json identity = Json::object();
        identity["token"] = kHostToken;
        identity["device"] = device;
        identity["network_id"] = "net-1";
        identity["username"] = "owner";
        awaitTask(host->adoptIdentity(identity));
        QVERIFY(waitUntil([&] { return host->bridgeReady(); }, 15'000));
        QVERIFY(waitUntil([&] { return relay.requests().contains(QStringLiteral("GET /api/transfers?host_id=host-1")); }, 15'000));
    }

    // The default text has blanks before the token and a line end after it. The test of a good
    // transcript expects the bare token in the header, which shows that the host trims what it
    // reads.
    void useRecognizer(const QByteArray &tokenText = QByteArray("  ") + kAsrToken + "\n")
    {
        url.set(speech.base().toString());
        writeFile(tokenFile, tokenText);
        tokenVariable.set(tokenFile);
    }

    void addDictation(const std::string &id, const QByteArray &audio)
    {
        Json record = Json::object();
        record["id"] = id;
        record["host_id"] = "host-1";
        record["name"] = "dictation.m4a";
        record["size"] = audio.size();
        record["sha256"] = quillon::resourceHash(audio).toStdString();
        record["audio"] = audio.toBase64().toStdString();
        record["state"] = "waiting";
        // The present dictations are read back and extended, so a second dictation leaves the
        // first one and its posted results in place.
        Json dictations = relay.state().value("dictations", Json::object());
        dictations[id] = record;
        Json members = Json::object();
        members["dictations"] = dictations;
        relay.setState(members);
    }

    Json dictation(const std::string &id) { return relay.state()["dictations"][id]; }
    // A dictation that has had no result posted has no such member and reads as an empty array.
    Json results(const std::string &id) { return dictation(id).value("results", Json::array()); }
    int count(const QString &request) { return int(relay.requests().count(request)); }
    static QString resultPost(const std::string &id)
    {
        return QStringLiteral("POST /api/dictations/") + QString::fromStdString(id) + QStringLiteral("/result");
    }
    QString audioFolder(const std::string &id) const
    {
        return rig.profile + QStringLiteral("/voice_audio/") + QString::fromStdString(id);
    }

    std::vector<Json> snapshots()
    {
        std::vector<Json> found;
        // The type check comes first because value() throws on a frame that is not an object.
        // Frames keep their order, so back() of the result is the latest snapshot.
        for (const Json &frame : relay.bridgeFrames())
            if (frame.is_object() && frame.value("type", Json()) == "snapshot")
                found.push_back(frame);
        return found;
    }

    // Runs one pass that waits on the recognizer until the test moves the
    // clock past the transcription's time limit.
    void driveUntil(Outcome<bool> &out, qint64 stepMs)
    {
        // The clock moves only once the recognizer has the request; an earlier advance could pass
        // before the transcription's limit has begun to run, and the pass would then hang.
        QVERIFY(waitUntil([&] { return !speech.requestsTo("/transcribe").empty(); }, 15'000));
        rig.clock.advance(stepMs);
        QVERIFY(waitUntil([&] { return out.done; }, 30'000));
    }
};

// The literal is split because a hex escape takes in every hex digit that follows, and the f of
// ftyp is one. The length is given since the text starts with zero bytes: 4 + 8 = 12, and with the
// fill 4012 bytes in all.
QByteArray audioBytes(char fill) { return QByteArray("\x00\x00\x00\x18" "ftypM4A ", 12) + QByteArray(4000, fill); }

} // namespace

// Qt Test runs each slot on its own, and a slot with a _data partner once for every row. Each run
// builds a new DictationRig, so relay state, profile and clock do not carry over.
class DictationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void goodTranscriptIsPostedOnce();
    void recognizerFailures_data();
    void recognizerFailures();
    void refusedBeforeTranscription_data();
    void refusedBeforeTranscription();
    void passStopsBeforeCollecting_data();
    void passStopsBeforeCollecting();
    void failedTranscriptPost_data();
    void failedTranscriptPost();
    void passDoesNotOverlapItself();
    void stoppedHostLeavesTheDictationUnanswered();
};

// Follows one dictation through a whole pass, then runs a second pass on the same link to show
// what is kept between passes (the health answer) and what is not (the token).
void DictationTest::goodTranscriptIsPostedOnce()
{
    DictationRig r;
    r.useRecognizer();
    const QByteArray audio = audioBytes('\x11');
    r.addDictation(kFirst, audio);
    r.speech.addAnswers(Json::parse(R"([{"status": 200, "body": {"text": "Купить хлеб и молоко"}}])"));
    {
        // Captures only during the pass, so the handler is back in place before the checks that
        // follow. The recognizer's token must not appear in a message.
        MessageCapture messages;
        awaitTask(r.host->receiveDictations());
        for (const QString &line : MessageCapture::lines())
            QVERIFY2(!line.contains(QLatin1String(kAsrToken)), qPrintable(line));
    }

    JSON_COMPARE(r.results(kFirst), Json::parse(R"([{"text": "Купить хлеб и молоко"}])"));
    QCOMPARE(r.count(DictationRig::resultPost(kFirst)), 1);
    QVERIFY(r.host->dictationAvailable());
    QVERIFY(!r.host->recognizing());

    // The audio went to the recognizer as it is, with the token of the file.
    const std::vector<Json> sent = r.speech.requestsTo("/transcribe");
    QCOMPARE(sent.size(), std::size_t(1));
    JSON_COMPARE(sent[0]["headers"]["authorization"], Json(std::string("Bearer ") + kAsrToken));
    JSON_COMPARE(sent[0]["headers"]["content-type"], Json("audio/mp4"));
    // For this audio the expected length is "4012", which together with the hash shows that the
    // bytes were sent unwrapped and unchanged.
    JSON_COMPARE(sent[0]["headers"]["content-length"], Json(std::to_string(audio.size())));
    JSON_COMPARE(sent[0]["sha256"], Json(quillon::resourceHash(audio).toStdString()));
    // The audio is deleted, its folder stays.
    QVERIFY(QFileInfo(r.audioFolder(kFirst)).isDir());
    // Hidden entries count too, so a leftover temporary file with a leading dot would fail the
    // check.
    QVERIFY(QDir(r.audioFolder(kFirst)).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

    // The snapshots tell the consoles: dictation on, busy while recognising.
    QVERIFY(waitUntil([&] {
        // Snapshots reach the relay over the bridge and can arrive after the pass has ended, so
        // the last one is polled for.
        const std::vector<Json> frames = r.snapshots();
        return !frames.empty() && frames.back()["dictation"] == true && frames.back()["busy"] == false;
    }, 15'000));
    bool busy = false;
    // The busy state is over by now, so all the snapshots are searched for one that had both the
    // flag and the phase.
    for (const Json &snapshot : r.snapshots())
        busy = busy || (snapshot["busy"] == true && snapshot["phase"] == "Распознаём голос на ПК");
    QVERIFY(busy);
    // The recognizer's token stays on this computer: nothing sent to the relay may contain it.
    QVERIFY(r.relay.log().dump().find(kAsrToken) == std::string::npos);

    // A second pass within 30 s makes no health request and reads the token
    // afresh.
    writeFile(r.tokenFile, "asr-secret-second");
    r.speech.setToken(QStringLiteral("asr-secret-second"));
    r.addDictation(kSecond, audioBytes('\x22'));
    r.speech.addAnswers(Json::parse(R"([{"status": 200, "body": {"text": "Второй"}}])"));
    awaitTask(r.host->receiveDictations());
    JSON_COMPARE(r.results(kSecond), Json::parse(R"([{"text": "Второй"}])"));
    JSON_COMPARE(r.results(kFirst), Json::parse(R"([{"text": "Купить хлеб и молоко"}])"));
    // One health request for both passes: the clock has not moved, so the first answer still
    // holds.
    QCOMPARE(r.speech.requestsTo("/health").size(), std::size_t(1));
    JSON_COMPARE(r.speech.requestsTo("/transcribe")[1]["headers"]["authorization"], Json("Bearer asr-secret-second"));
}

// A clock step of 0 means that the recognizer answers by itself; otherwise the pass ends only when
// the clock passes the limit.
void DictationTest::recognizerFailures_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<qint64>("advanceMs");
    QTest::addColumn<QString>("posted");
    QTest::newRow("status 500") << R"({"status": 500, "body": {"detail": "модель не загружена"}})" << qint64(0)
                                << QString::fromStdString(kErrorResult.dump());
    // A 200 reply without a text is not a failure: it is posted as an empty transcript, not as the
    // error result.
    QTest::newRow("reply without text") << R"({"status": 200, "body": {}})" << qint64(0) << R"({"text": ""})";
    QTest::newRow("no answer in time") << R"({"hang": true})" << qint64(240'000)
                                       << QString::fromStdString(kErrorResult.dump());
}

void DictationTest::recognizerFailures()
{
    QFETCH(QString, answer);
    QFETCH(qint64, advanceMs);
    QFETCH(QString, posted);
    DictationRig r;
    r.useRecognizer();
    r.addDictation(kFirst, audioBytes('\x33'));
    Json answers = Json::array();
    answers.push_back(Json::parse(answer.toStdString()));
    r.speech.addAnswers(answers);
    Outcome<bool> out;
    // Started but not awaited, because in the hanging row the pass can end only after the clock
    // has been moved below. Its end is written to out, which must therefore outlive it.
    auto pass = captureVoid(r.host->receiveDictations(), &out);
    if (advanceMs > 0)
        r.driveUntil(out, advanceMs);
    finish(out);
    JSON_COMPARE(r.results(kFirst), Json::array({Json::parse(posted.toStdString())}));
    QCOMPARE(r.count(DictationRig::resultPost(kFirst)), 1);
    QVERIFY(QDir(r.audioFolder(kFirst)).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    QVERIFY(!r.host->recognizing());
}

// Faults found after the dictation is claimed but before any audio is sent. Unlike a missing
// recognizer, these are answered with the error result.
void DictationTest::refusedBeforeTranscription_data()
{
    QTest::addColumn<bool>("linkedFolder");
    QTest::addColumn<QByteArray>("token");
    QTest::newRow("audio folder is a link") << true << QByteArray(kAsrToken);
    // Trimming cannot remove a line break inside the token, and in a request header the rest would
    // read as a header of its own.
    QTest::newRow("token with a line break") << false << QByteArray(kAsrToken) + "\nX-Other: 1";
}

void DictationTest::refusedBeforeTranscription()
{
    QFETCH(bool, linkedFolder);
    QFETCH(QByteArray, token);
    DictationRig r;
    r.useRecognizer(token);
    const QString elsewhere = r.rig.home.file(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    // Must come before the pass, while voice_audio does not exist yet; QFile::link fails when the
    // name is taken.
    if (linkedFolder)
        QVERIFY(QFile::link(elsewhere, r.rig.profile + QStringLiteral("/voice_audio")));
    r.addDictation(kFirst, audioBytes('\x09'));
    // The answer is queued so that a request sent by mistake would post this text and fail the
    // comparison, not just hang.
    r.speech.addAnswers(Json::parse(R"([{"status": 200, "body": {"text": "не должно уйти"}}])"));
    awaitTask(r.host->receiveDictations());
    JSON_COMPARE(r.results(kFirst), Json::array({kErrorResult}));
    QVERIFY(r.speech.requestsTo("/transcribe").empty());
    // Nothing may be written through the link into the folder it points to.
    QVERIFY(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    QVERIFY(!r.host->recognizing());
}

// An empty base or health keeps the working default, and %1 takes the recognizer's real port, so
// only the scheme or host is wrong. The last column tells bad settings, refused with 0 requests,
// from a recognizer that was asked once and turned down.
void DictationTest::passStopsBeforeCollecting_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("tokenVariable");
    QTest::addColumn<bool>("tokenFile");
    QTest::addColumn<QString>("health");
    QTest::addColumn<int>("healthRequests");
    QTest::newRow("no token variable") << QString() << false << false << QString() << 0;
    QTest::newRow("token file missing") << QString() << true << false << QString() << 0;
    QTest::newRow("https base") << QStringLiteral("https://127.0.0.1:%1/") << true << true << QString() << 0;
    QTest::newRow("other host") << QStringLiteral("http://192.0.2.1:%1/") << true << true << QString() << 0;
    QTest::newRow("not local") << QString() << true << true << R"({"status": 200, "body": {"ok": true, "local": false}})" << 1;
    QTest::newRow("unhealthy") << QString() << true << true << R"({"status": 500, "body": {"ok": true, "local": true}})" << 1;
}

void DictationTest::passStopsBeforeCollecting()
{
    QFETCH(QString, base);
    QFETCH(bool, tokenVariable);
    QFETCH(bool, tokenFile);
    QFETCH(QString, health);
    QFETCH(int, healthRequests);
    DictationRig r;
    // Starts from a working setup, from which each row then breaks one thing.
    r.useRecognizer();
    if (!base.isEmpty())
        r.url.set(base.arg(r.speech.base().port()));
    if (!tokenFile)
        QFile::remove(r.tokenFile);
    if (!tokenVariable)
        r.tokenVariable.unset();
    if (!health.isEmpty())
        r.speech.setHealth(Json::parse(health.toStdString()));
    r.addDictation(kFirst, audioBytes('\x44'));
    awaitTask(r.host->receiveDictations());
    QCOMPARE(int(r.speech.requestsTo("/health").size()), healthRequests);
    QVERIFY(r.speech.requestsTo("/transcribe").empty());
    // The pass ends before it asks for the list, so the dictation stays waiting, unclaimed, and
    // can still be collected later.
    QCOMPARE(r.count(QStringLiteral("GET /api/dictations?host_id=host-1")), 0);
    JSON_COMPARE(r.dictation(kFirst)["state"], Json("waiting"));
    QVERIFY(!r.host->dictationAvailable());
    // The host may have sent no snapshot at all; that counts as dictation off.
    JSON_COMPARE(r.snapshots().empty() ? Json(false) : r.snapshots().back()["dictation"], Json(false));
}

// Only a refusal (422) is followed by a second post, with the error result. After a 502 or a
// time-out the host posts nothing more.
void DictationTest::failedTranscriptPost_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("errorPosted");
    QTest::newRow("refused") << R"({"status": 422, "body": {"detail": "Текст слишком длинный"}})" << true;
    QTest::newRow("server error") << R"({"status": 502, "body": {"detail": "Bad gateway"}})" << false;
    QTest::newRow("time-out") << R"({"status": 200, "body": {}, "delay_ms": 60000})" << false;
}

void DictationTest::failedTranscriptPost()
{
    QFETCH(QString, failure);
    QFETCH(bool, errorPosted);
    Json first = Json::parse(failure.toStdString());
    first["method"] = "POST";
    first["pattern"] = "/api/dictations/[a-f0-9]{40}/result";
    // The route answers once. The next post falls through to the dictation_result handler, so only
    // that one is kept among the dictation's results.
    first["times"] = 1;
    DictationRig r(Json::array({first}));
    r.useRecognizer();
    r.addDictation(kFirst, audioBytes('\x55'));
    r.speech.addAnswers(Json::parse(R"([{"status": 200, "body": {"text": "Позвонить маме"}}])"));
    // Shorter than the relay's delay of 60 s, and set after the rig's start, which ran with the
    // long limits.
    r.host->setCallTimeouts(10'000, 10'000);
    Outcome<bool> out;
    auto pass = captureVoid(r.host->receiveDictations(), &out);
    if (first.contains("delay_ms")) {
        QVERIFY(waitUntil([&] { return r.count(DictationRig::resultPost(kFirst)) == 1; }, 15'000));
        // The request can reach the relay before the client has heard it went
        // out; its next stage's limit then starts after a single advance.
        QVERIFY(waitUntil([&] {
            r.rig.clock.advance(10'000);
            return out.done;
        }, 15'000));
    }
    finish(out);

    const Json log = r.relay.log();
    Json bodies = Json::array();
    // The log holds each post the relay received, also those the failing route answered. For the
    // 422 row the bodies are the text and then the error, while the stored results hold the error
    // alone.
    for (const Json &entry : log)
        if (QString::fromStdString(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>())
            == DictationRig::resultPost(kFirst))
            bodies.push_back(Json::parse(entry["body"].get<std::string>()));
    Json expected = Json::array({Json::parse(R"({"text": "Позвонить маме"})")});
    if (errorPosted)
        expected.push_back(kErrorResult);
    JSON_COMPARE(bodies, expected);
    JSON_COMPARE(r.results(kFirst), errorPosted ? Json::array({kErrorResult}) : Json::array());
    QVERIFY(!r.host->recognizing());
    QVERIFY(QDir(r.audioFolder(kFirst)).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// The first transcription hangs to keep a pass open while other passes are tried; answers are used
// up in the order they were queued.
void DictationTest::passDoesNotOverlapItself()
{
    DictationRig r;
    r.useRecognizer();
    r.addDictation(kFirst, audioBytes('\x66'));
    r.addDictation(kSecond, audioBytes('\x77'));
    r.speech.addAnswers(Json::parse(R"([{"hang": true}, {"status": 200, "body": {"text": "второй"}}])"));
    Outcome<bool> out;
    auto pass = captureVoid(r.host->receiveDictations(), &out);
    QVERIFY(waitUntil([&] { return !r.speech.requestsTo("/transcribe").empty(); }, 15'000));
    QVERIFY(r.host->recognizing());
    QTRY_VERIFY_WITH_TIMEOUT(!r.snapshots().empty() && r.snapshots().back()["busy"] == true, 15'000);

    // Another call and the timer's ticks meanwhile do nothing.
    awaitTask(r.host->receiveDictations());
    for (int tick = 0; tick < 3; ++tick)
        r.rig.clock.advance(NetworkLink::kReceiveDictationsMs);
    QTest::qWait(200);
    QCOMPARE(r.count(QStringLiteral("GET /api/dictations?host_id=host-1")), 1);
    QCOMPARE(r.speech.requestsTo("/transcribe").size(), std::size_t(1));
    QVERIFY(!out.done);

    // The dictations are transcribed one after the other.
    r.rig.clock.advance(240'000 - 3 * NetworkLink::kReceiveDictationsMs);
    QVERIFY(waitUntil([&] { return out.done; }, 30'000));
    finish(out);
    JSON_COMPARE(r.results(kFirst), Json::array({kErrorResult}));
    // The same pass went on to the second dictation after the first had failed.
    JSON_COMPARE(r.results(kSecond), Json::parse(R"([{"text": "второй"}])"));
}

// Stopping must not turn into a failure result: the dictation stays claimed at the relay, with no
// results.
void DictationTest::stoppedHostLeavesTheDictationUnanswered()
{
    DictationRig r;
    r.useRecognizer();
    r.addDictation(kFirst, audioBytes('\x08'));
    r.speech.addAnswers(Json::parse(R"([{"hang": true}])"));
    Outcome<bool> out;
    auto pass = captureVoid(r.host->receiveDictations(), &out);
    QVERIFY(waitUntil([&] { return !r.speech.requestsTo("/transcribe").empty(); }, 15'000));

    // The host stops while the recognizer works; its time limit passes later.
    r.host.reset();
    r.rig.clock.advance(240'000);
    QTest::qWait(200);
    QCOMPARE(r.count(DictationRig::resultPost(kFirst)), 0);

    // A fresh start on the same profile neither claims nor answers it again.
    r.start();
    // The recognizer variables are still set, so this link's own first pass asks for the list.
    // Waiting for that shows the dictation was offered a chance to be taken again, and the
    // explicit pass adds another.
    QVERIFY(waitUntil([&] { return r.count(QStringLiteral("GET /api/dictations?host_id=host-1")) >= 1; }, 15'000));
    awaitTask(r.host->receiveDictations());
    QCOMPARE(r.count(DictationRig::resultPost(kFirst)), 0);
    QCOMPARE(r.count(QStringLiteral("POST /api/dictations/") + QString::fromStdString(kFirst) + QStringLiteral("/claim")), 0);
    JSON_COMPARE(r.dictation(kFirst)["state"], Json("claimed"));
    JSON_COMPARE(r.results(kFirst), Json::array());
}

ZELVORA_TEST(DictationTest)
#include "dictation_test.moc"
