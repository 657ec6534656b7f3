/*
 * Checks that seven text rules judge the whole string, so that an accepted text is refused once a
 * line ending follows it. Each data row names a rule and one valid text; accepts() maps that name
 * to the production function behind the rule and reduces its answer to a bool, whether the
 * function returns one or throws UserError. The names in the rows and in accepts() must match
 * exactly, since an unknown rule aborts the run.
 */
#include "test_support.h"

#include "chat_attachments.h"
#include "codex_discovery.h"
#include "device_vault.h"
#include "desktop_host/device_vault_channel.h"
#include "file_exchange.h"
#include "workspace.h"

#include <QString>

using namespace quillon;

namespace {

// Fillers of the right form for the other fields of a manifest entry, so that the name alone
// decides whether it is accepted.
const QString kDigest = QString(40, QLatin1Char('a'));
const QString kSha = QString(64, QLatin1Char('b'));

// One accepted text per rule; the same text with a final line feed must be
// refused, since a pattern's "$" alone would also match before it.
bool accepts(const QString &rule, const QString &text)
{
    if (rule == QLatin1String("image name"))
        return ChatAttachment{text, QStringLiteral("/x")}.isImage();
    if (rule == QLatin1String("follow-up image name")) {
        try {
            const Json entry = {{"id", kDigest.toStdString()}, {"sha256", kSha.toStdString()},
                                {"name", text.toStdString()}, {"size", 10}};
            followUpManifest(Json::array({entry}));
            return true;
        } catch (const UserError &) {
            return false;
        }
    }
    if (rule == QLatin1String("engine package file name"))
        return safeRuntimeName(text);
    if (rule == QLatin1String("transfer name"))
        return safeTransferName(text);
    if (rule == QLatin1String("device store key"))
        return isDeviceStoreKey(text);
    if (rule == QLatin1String("vault channel key"))
        return desktop_host::DeviceVaultChannel::isVaultKey(text);
    if (rule == QLatin1String("project id")) {
        try {
            BrennikProject::fromJson(Json{{"id", text.toStdString()}, {"name", "p"}});
            return true;
        } catch (const UserError &) {
            return false;
        }
    }
    // Aborting keeps a mistyped rule name from passing as a refusal.
    qFatal("unknown rule");
}

} // namespace

class WholeTextRulesTest : public QObject {
    Q_OBJECT
private slots:
    void finalLineFeedIsRefused_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("text");
        // One key serves both key rows, which holds the store's rule and the channel's rule to the
        // same form.
        const QString key = QStringLiteral("pellicor-device-v1-") + QString(64, QLatin1Char('c')) + QStringLiteral(".seed");
        QTest::newRow("image name") << "image name" << "shot.PNG";
        QTest::newRow("follow-up image name") << "follow-up image name" << "a.png";
        QTest::newRow("engine package file name") << "engine package file name" << "codex";
        QTest::newRow("transfer name") << "transfer name" << "отчёт.pdf";
        QTest::newRow("device store key") << "device store key" << key;
        QTest::newRow("vault channel key") << "vault channel key" << key;
        QTest::newRow("project id") << "project id" << "project-17";
    }
    void finalLineFeedIsRefused()
    {
        QFETCH(QString, rule);
        QFETCH(QString, text);
        // The plain text has to pass first: a rule that refuses everything would satisfy the two
        // checks below.
        QVERIFY(accepts(rule, text));
        QVERIFY(!accepts(rule, text + QLatin1Char('\n')));
        QVERIFY(!accepts(rule, text + QStringLiteral("\r\n")));
    }
};

ZELVORA_TEST(WholeTextRulesTest)
#include "whole_text_rules_test.moc"
