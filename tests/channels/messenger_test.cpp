/*
 * Exercises Messenger, which routes encoded method calls to the handler registered for a channel
 * and brings the reply back as a ChannelResult. Tests register a handler, start a call and spin
 * the event loop until the outcome is done, because handlers and answers do not run inside the
 * caller's stack. They cover who answers when a handler is absent, replaced, silent, late or
 * throwing, and when the messenger shuts down or is destroyed. RecordingMessenger sits in front of
 * a real one to show that calls travel purely as bytes.
 */
#include "test_support.h"

#include "channel_test_support.h"

#include <QCoreApplication>

using namespace desktop_host;
using channel_test::call;
using channel_test::describe;

namespace {

const QString kDesktop = QStringLiteral("zelvora/desktop");

// A transport of the app's kind: it only sees bytes, and records them.
class RecordingMessenger : public BinaryMessenger {
public:
    explicit RecordingMessenger(BinaryMessenger &inner) : _inner(inner) {}
    void send(const QString &channel, const QByteArray &message, BinaryReply reply) override
    {
        messages << message;
        // The callback keeps a pointer to this recorder, so the recorder must live until
        // outstanding replies have arrived.
        _inner.send(channel, message, [this, reply = std::move(reply)](const QByteArray &envelope) {
            // Recorded before being passed on, so once a call's outcome is done its envelope is
            // already in the list.
            envelopes << envelope;
            reply(envelope);
        });
    }
    QList<QByteArray> messages;
    QList<QByteArray> envelopes;

private:
    BinaryMessenger &_inner;
};

// Tells when the handler's captured state is released.
struct Token {
    explicit Token(bool &released) : _released(released) {}
    ~Token() { _released = true; }
    // Refers to a flag in the test, which must outlive the last owner of the token.
    bool &_released;
};

} // namespace

class MessengerTest : public QObject {
    Q_OBJECT
private slots:
    void routesCallToHandler();
    void answersWithHandlersError();
    void answersNotImplemented_data();
    void answersNotImplemented();
    void replacingReleasesOldHandler();
    void droppedReplyAnswersNoReply();
    void laterReplyCountsOnceOnly();
    void shutdownClosesEverything();
    void destroyedMessengerStillAnswers();
    void refusesUndecodableMessage();
    void throwingHandlerAnswersError();
    void callsCrossAsBytes();
};

void MessengerTest::routesCallToHandler()
{
    Messenger messenger;
    QList<MethodCall> seen;
    messenger.setMethodHandler(kDesktop, [&](const MethodCall &c, Reply reply) {
        seen << c;
        reply.success(ChannelValue(ChannelValue::Map{{"method", c.method}, {"argument", c.arguments}}));
    });
    QVERIFY(messenger.hasMethodHandler(kDesktop));

    const ChannelValue argument(ChannelValue::List{"https://127.0.0.1:4000/", 5, QByteArray("\0", 1)});
    auto outcome = call(messenger, kDesktop, QStringLiteral("openUrl"), argument);
    // Handlers run from the event loop, never inside the caller's stack.
    QVERIFY(seen.isEmpty());
    QVERIFY(!outcome->done);
    // Spins the event loop until the condition holds or the macro's time limit runs out; this is
    // what lets the queued call reach its handler.
    QTRY_VERIFY(outcome->done);
    // done is set after an exception too, so this check comes before the result is read.
    QVERIFY2(outcome->failure.isEmpty(), qPrintable(outcome->failure));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().method, QStringLiteral("openUrl"));
    QVERIFY(seen.first().arguments == argument);
    QVERIFY(outcome->result.isSuccess());
    // Keys are listed in the order the handler writes them, since map equality depends on it.
    const ChannelValue expected(ChannelValue::Map{{"method", "openUrl"}, {"argument", argument}});
    QVERIFY2(outcome->result.value() == expected, qPrintable(describe(outcome->result.value())));
}

void MessengerTest::answersWithHandlersError()
{
    Messenger messenger;
    messenger.setMethodHandler(kDesktop, [](const MethodCall &, Reply reply) {
        reply.error(QStringLiteral("argument"), QStringLiteral("Expected a target"), ChannelValue(7));
    });
    auto outcome = call(messenger, kDesktop, QStringLiteral("openDirectory"), 12);
    QTRY_VERIFY(outcome->done);
    QVERIFY(outcome->result.isError());
    QCOMPARE(outcome->result.error().code, QStringLiteral("argument"));
    QCOMPARE(outcome->result.error().message, QStringLiteral("Expected a target"));
    QVERIFY(outcome->result.error().details == ChannelValue(7));
}

void MessengerTest::answersNotImplemented_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("no handler ever") << QStringLiteral("none");
    QTest::newRow("handler removed") << QStringLiteral("removed");
    QTest::newRow("handler set empty") << QStringLiteral("empty");
    QTest::newRow("handler does not know the method") << QStringLiteral("unknown method");
    QTest::newRow("other channel registered") << QStringLiteral("other channel");
}

void MessengerTest::answersNotImplemented()
{
    QFETCH(QString, setup);
    Messenger messenger;
    // Knows just "paths", so the "chooseFolder" call below takes the notImplemented() branch when
    // this handler is installed on the channel.
    const auto known = [](const MethodCall &c, Reply reply) {
        if (c.method == QLatin1String("paths"))
            reply.success("ok");
        else
            reply.notImplemented();
    };
    if (setup == QLatin1String("removed")) {
        messenger.setMethodHandler(kDesktop, known);
        messenger.removeMethodHandler(kDesktop);
    } else if (setup == QLatin1String("empty")) {
        messenger.setMethodHandler(kDesktop, known);
        // Setting an empty handler works like removing it: the channel then counts as having none.
        messenger.setMethodHandler(kDesktop, {});
    } else if (setup == QLatin1String("unknown method")) {
        messenger.setMethodHandler(kDesktop, known);
    } else if (setup == QLatin1String("other channel")) {
        messenger.setMethodHandler(QStringLiteral("pellicor_pult/voice"), known);
    }
    // Only the "unknown method" row leaves a handler on this channel. For the caller, a missing
    // handler and a handler that declines look the same.
    QCOMPARE(messenger.hasMethodHandler(kDesktop), setup == QLatin1String("unknown method"));
    auto outcome = call(messenger, kDesktop, QStringLiteral("chooseFolder"));
    QTRY_VERIFY(outcome->done);
    QVERIFY(outcome->result.isNotImplemented());
}

void MessengerTest::replacingReleasesOldHandler()
{
    Messenger messenger;
    bool firstReleased = false;
    auto token = std::make_shared<Token>(firstReleased);
    messenger.setMethodHandler(kDesktop, [token](const MethodCall &, Reply reply) { reply.success(1); });
    // Leaves the handler's captured copy as the sole owner, so the flag turns true exactly when
    // the messenger destroys that handler.
    token.reset();
    QVERIFY(!firstReleased);
    messenger.setMethodHandler(kDesktop, [](const MethodCall &, Reply reply) { reply.success(2); });
    // The old handler is gone as soon as setMethodHandler() returns, without any event loop turn
    // in between.
    QVERIFY(firstReleased);
    auto outcome = call(messenger, kDesktop, QStringLiteral("x"));
    QTRY_VERIFY(outcome->done);
    QVERIFY(outcome->result.value() == ChannelValue(2));
}

void MessengerTest::droppedReplyAnswersNoReply()
{
    Messenger messenger;
    // The handler lets its Reply go out of scope unanswered. The caller then gets an error with
    // kNoReplyCode instead of waiting forever.
    messenger.setMethodHandler(kDesktop, [](const MethodCall &, Reply) {});
    auto outcome = call(messenger, kDesktop, QStringLiteral("chooseFile"));
    QTRY_VERIFY(outcome->done);
    QVERIFY(outcome->result.isError());
    QCOMPARE(outcome->result.error().code, QString::fromLatin1(kNoReplyCode));
}

void MessengerTest::laterReplyCountsOnceOnly()
{
    Messenger messenger;
    std::optional<Reply> kept;
    // Copies of a Reply share one call. The parameter is destroyed when the handler returns, but
    // the kept copy holds the call open.
    messenger.setMethodHandler(kDesktop, [&](const MethodCall &, Reply reply) { kept = reply; });
    auto outcome = call(messenger, kDesktop, QStringLiteral("chooseDocumentDestination"), "отчёт.pdf");
    QTRY_VERIFY(kept.has_value());
    // Gives a premature no-reply answer the chance to arrive, so the checks that follow would
    // catch it.
    QCoreApplication::processEvents();
    QVERIFY(!outcome->done);
    QVERIFY(!kept->answered());

    kept->success("/home/owner/отчёт.pdf");
    QVERIFY(kept->answered());
    // Expected messages must be announced before they are logged, and each announcement covers
    // one. Two are needed because both error() and notImplemented() come after the first answer.
    QTest::ignoreMessage(QtWarningMsg, "channel call answered more than once; the later answer is dropped");
    QTest::ignoreMessage(QtWarningMsg, "channel call answered more than once; the later answer is dropped");
    kept->error(QStringLiteral("dialog"), QStringLiteral("late"));
    kept->notImplemented();
    // Releasing the last copy of an answered reply must not add a no-reply error; the first answer
    // still has to be the one delivered.
    kept.reset();
    QTRY_VERIFY(outcome->done);
    QVERIFY(outcome->result.isSuccess());
    QCOMPARE(outcome->result.value().text(), QStringLiteral("/home/owner/отчёт.pdf"));
}

void MessengerTest::shutdownClosesEverything()
{
    Messenger messenger;
    bool released = false;
    auto token = std::make_shared<Token>(released);
    std::optional<Reply> kept;
    // Captures token by value, so the handler owns a share of it, and everything else by
    // reference.
    messenger.setMethodHandler(kDesktop, [&, token](const MethodCall &, Reply reply) { kept = reply; });
    token.reset();
    auto inFlight = call(messenger, kDesktop, QStringLiteral("chooseFile"));
    QTRY_VERIFY(kept.has_value());
    // The event loop does not run between this call and shutdown(), so its handler has not
    // started. Together with inFlight and after, this covers calls that are running, waiting and
    // made too late.
    auto queued = call(messenger, kDesktop, QStringLiteral("chooseFolder"));

    messenger.shutdown();
    QVERIFY(released);
    QVERIFY(!messenger.hasMethodHandler(kDesktop));
    // Shutdown itself answers the open call, so the success() that follows cannot change the
    // result.
    QVERIFY(kept->answered());
    kept->success("too late");
    auto after = call(messenger, kDesktop, QStringLiteral("chooseFile"));
    // Registration after shutdown has no effect, so a closed messenger cannot be brought back into
    // use.
    messenger.setMethodHandler(kDesktop, [](const MethodCall &, Reply reply) { reply.success(1); });
    QVERIFY(!messenger.hasMethodHandler(kDesktop));

    QTRY_VERIFY(inFlight->done && queued->done && after->done);
    for (const auto &outcome : {inFlight, queued, after}) {
        QVERIFY(outcome->result.isError());
        QCOMPARE(outcome->result.error().code, QString::fromLatin1(kChannelClosedCode));
    }
}

void MessengerTest::destroyedMessengerStillAnswers()
{
    auto messenger = std::make_unique<Messenger>();
    messenger->setMethodHandler(kDesktop, [](const MethodCall &, Reply reply) { reply.success(1); });
    auto outcome = call(*messenger, kDesktop, QStringLiteral("chooseFile"));
    // Destroys the messenger while the call is still queued. The caller must get
    // kChannelClosedCode, not the handler's 1, so the pending answer may not depend on the
    // messenger being alive.
    messenger.reset();
    QTRY_VERIFY(outcome->done);
    QVERIFY(outcome->result.isError());
    QCOMPARE(outcome->result.error().code, QString::fromLatin1(kChannelClosedCode));
}

void MessengerTest::refusesUndecodableMessage()
{
    Messenger messenger;
    bool called = false;
    messenger.setMethodHandler(kDesktop, [&](const MethodCall &, Reply reply) {
        called = true;
        reply.success();
    });
    std::optional<QByteArray> envelope;
    // Goes through send() directly because call() would encode a valid message. The bytes are a
    // method name of size one holding ff, which is not UTF-8, followed by null arguments.
    messenger.send(kDesktop, QByteArray::fromHex("0501ff00"), [&](const QByteArray &bytes) { envelope = bytes; });
    QVERIFY(!envelope);
    QTRY_VERIFY(envelope.has_value());
    // Decoding fails before the handler is reached, and the sender still gets an error envelope.
    QVERIFY(!called);
    const ChannelResult result = decodeEnvelope(*envelope);
    QVERIFY(result.isError());
    QCOMPARE(result.error().code, QString::fromLatin1(kInvalidMessageCode));
}

void MessengerTest::throwingHandlerAnswersError()
{
    Messenger messenger;
    // The argument is the integer 5, so text() throws a FormatError. The unanswered Reply is
    // dropped as well, but the caller must see kHandlerFailedCode and not kNoReplyCode.
    messenger.setMethodHandler(kDesktop, [](const MethodCall &c, Reply) { (void)c.arguments.text(); });
    QTest::ignoreMessage(QtWarningMsg, "channel handler failed: zelvora/desktop openUrl");
    auto outcome = call(messenger, kDesktop, QStringLiteral("openUrl"), 5);
    QTRY_VERIFY(outcome->done);
    QVERIFY(outcome->result.isError());
    QCOMPARE(outcome->result.error().code, QString::fromLatin1(kHandlerFailedCode));

    // The messenger goes on serving.
    messenger.setMethodHandler(kDesktop, [](const MethodCall &, Reply reply) { reply.success(); });
    auto next = call(messenger, kDesktop, QStringLiteral("openUrl"), "https://a");
    QTRY_VERIFY(next->done);
    QVERIFY(next->result.isSuccess());
}

void MessengerTest::callsCrossAsBytes()
{
    Messenger host;
    host.setMethodHandler(kDesktop, [](const MethodCall &c, Reply reply) {
        if (c.method == QLatin1String("fail"))
            reply.error(QStringLiteral("open"), QStringLiteral("Windows could not open target"));
        else
            reply.success(c.arguments);
    });
    RecordingMessenger app(host);
    const ChannelValue argument(ChannelValue::Map{{"key", "seed"}, {"n", -3}});
    auto ok = call(app, kDesktop, QStringLiteral("echo"), argument);
    auto failed = call(app, kDesktop, QStringLiteral("fail"));
    // The host has no handler for this channel, which produces the empty envelope checked for
    // below.
    auto missing = call(app, QStringLiteral("pellicor_pult/resources"), QStringLiteral("chooseFolder"));
    // Waiting for all three calls also ensures that no callback still points to the recorder when
    // the test ends.
    QTRY_VERIFY(ok->done && failed->done && missing->done);

    QCOMPARE(app.messages.size(), 3);
    QCOMPARE(app.messages.at(0), encodeMethodCall(MethodCall{QStringLiteral("echo"), argument}));
    QCOMPARE(app.envelopes.size(), 3);
    // Uses contains() so that the test does not depend on the order in which the answers arrive.
    QVERIFY(app.envelopes.contains(encodeSuccessEnvelope(argument)));
    QVERIFY(app.envelopes.contains(QByteArray()));
    QVERIFY(ok->result.value() == argument);
    QCOMPARE(failed->result.error().code, QStringLiteral("open"));
    QVERIFY(missing->result.isNotImplemented());
}

ZELVORA_TEST(MessengerTest)
#include "messenger_test.moc"
