/*
 * Calls OwnerRuntimeChannel directly, without a window or an app, and checks its reply to the
 * "paths" method. The program folder and the local data folder go in through the constructor, so
 * the expected paths can be written out in full; one test leaves them out to see the channel's own
 * choice. An unusable folder on either side has to turn the whole reply into an error.
 */
#include "test_support.h"
#include "channel_test_support.h"

#include "desktop_host/owner_runtime_channel.h"

using desktop_host::ChannelResult;
using desktop_host::ChannelValue;
using desktop_host::MethodCall;
using desktop_host::OwnerRuntimeChannel;
using desktop_host::Reply;

class OwnerRuntimeChannelTest : public QObject {
    Q_OBJECT

    static ChannelResult call(const OwnerRuntimeChannel &channel, const QString &method, const ChannelValue &argument)
    {
        return host_test::callChannel([&](const MethodCall &c, const Reply &r) { channel.handle(c, r); }, method,
                                      argument);
    }

private slots:
    // The argument is ignored: null, text and a map must all give the same reply.
    void paths_data()
    {
        QTest::addColumn<ChannelValue>("argument");
        QTest::newRow("null") << ChannelValue();
        QTest::newRow("text") << ChannelValue("x");
        QTest::newRow("map") << ChannelValue(ChannelValue::Map{{QStringLiteral("a"), 1}});
    }
    void paths()
    {
        QFETCH(ChannelValue, argument);
        const OwnerRuntimeChannel channel(QStringLiteral("/opt/zn"), QStringLiteral("/home/u/.local/share"));
        const ChannelResult result = call(channel, QStringLiteral("paths"), argument);
        QVERIFY(result.isSuccess());
        const ChannelValue expected(ChannelValue::Map{
            {QStringLiteral("protocol"), 1},
            {QStringLiteral("platform"), "linux-amd64"},
            {QStringLiteral("artifact"), "/opt/zn/data/owner-runtime/sorrelind"},
            {QStringLiteral("profile"), "/home/u/.local/share/ZelvoraNetwork/NativeOwnerV1"}});
        // Compares the whole map, so an additional key fails the test just as a wrong path does.
        QVERIFY(result.value() == expected);
    }

    // Either folder may be the bad one. A replacement character means that bytes were already lost
    // in decoding, and a lone surrogate such as 0xdc00 has no valid UTF-8 form, so neither path
    // can be passed on faithfully.
    void unavailable_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("local");
        QTest::newRow("no program folder") << "" << "/home/u/.local/share";
        QTest::newRow("no local data folder") << "/opt/zn" << "";
        QTest::newRow("undecodable program folder") << QStringLiteral("/opt/z") + QChar::ReplacementCharacter << "/l";
        QTest::newRow("unpaired surrogate") << "/opt" << QStringLiteral("/l") + QChar(0xdc00);
    }
    void unavailable()
    {
        QFETCH(QString, program);
        QFETCH(QString, local);
        const OwnerRuntimeChannel channel(program, local);
        const ChannelResult result = call(channel, QStringLiteral("paths"), {});
        QCOMPARE(result.error().code, QStringLiteral("owner_runtime_unavailable"));
        QCOMPARE(result.error().message, QStringLiteral("Локальный модуль недоступен"));
        QVERIFY(result.error().details.isNull());
    }

    void dataFolderVariableDoesNotMoveTheProfile()
    {
        zelvora::test::TempHome home;
        // Built without folders, so the channel finds them itself; the profile must land under
        // .local/share of the temporary home.
        const OwnerRuntimeChannel channel;
        const ChannelResult result = call(channel, QStringLiteral("paths"), {});
        QCOMPARE(result.value().find(QStringLiteral("profile"))->text(),
                 home.file(QStringLiteral(".local/share/ZelvoraNetwork/NativeOwnerV1")));
    }

    // "path" is one letter short of the real method, so names have to match exactly.
    void otherMethod()
    {
        const OwnerRuntimeChannel channel(QStringLiteral("/opt"), QStringLiteral("/l"));
        QVERIFY(call(channel, QStringLiteral("path"), {}).isNotImplemented());
    }
};

ZELVORA_TEST(OwnerRuntimeChannelTest)
#include "owner_runtime_channel_test.moc"
