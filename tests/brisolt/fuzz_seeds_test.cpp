#include "test_support.h"

#include "../fuzz/amt_exchange/message_id.h"

#include "wake/amt.h"

#include <QDir>
#include <QTest>

namespace {

QString corpus() { return zelvora::test::sourcePath(QStringLiteral("tests/fuzz/amt_exchange/corpus")); }

} // namespace

// The amt_exchange fuzz target checks a reply's facts only where the program
// accepts it, so its corpus must hold replies the program accepts for the
// target's message id, beside ones it refuses: the fuzzer starts from both.
class AmtFuzzSeedsTest : public QObject {
    Q_OBJECT
private slots:
    void replySeedsReachTheirBranch_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("accepted");
        int accepted = 0;
        int refused = 0;
        for (const QString &name : QDir(corpus()).entryList({QStringLiteral("reply_*")}, QDir::Files, QDir::Name)) {
            const QByteArray seed = zelvora::test::readFile(corpus() + QLatin1Char('/') + name);
            // The target's first byte chooses the reply branch.
            QVERIFY2(!seed.isEmpty() && static_cast<unsigned char>(seed[0]) % 3 == 2, qPrintable(name));
            const bool accepts = name.startsWith(QLatin1String("reply_accepted"));
            (accepts ? accepted : refused) += 1;
            QTest::newRow(qPrintable(name)) << seed.mid(1) << accepts;
        }
        QVERIFY(accepted > 0 && refused > 0);
    }

    void replySeedsReachTheirBranch()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, accepted);
        QCOMPARE(!wake::validatePowerResponse(reply, kFuzzMessageId).has_value(), accepted);
    }
};

ZELVORA_TEST(AmtFuzzSeedsTest)
#include "fuzz_seeds_test.moc"
