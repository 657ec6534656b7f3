#include "../coach_app/coach_helpers.h"
#include "await_task.h"
#include "browser_host_stand_in.h"
#include "json_compare.h"
#include "json_metatype.h"
#include "test_support.h"

#include "quillon/browser_settings.h"
#include "quillon/marlevet.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QToolButton>

#include <chrono>

using namespace std::chrono_literals;
using coachtest::click;
using coachtest::shown;
using quillon::BrowserSettings;
using quillon::Json;

namespace {

// A host of the stand-in kit serving the test's browser data folder.
struct RunningHost {
    zelvora::test::TempHome home;
    zelvora::test::BrowserHostStandIn host{home};

    RunningHost()
    {
        quillon::Marlevet::installFolder = host.installFolder();
        quillon::Marlevet::launcherPath.reset();
        quillon::MarlevetTimings timings;
        timings.readyLimit = 15s;
        timings.pollInterval = 50ms;
        quillon::Marlevet::timings = timings;
        host.layKit();
        zelvora::test::awaitTask(quillon::Marlevet::ensure(host.browserFolder()));
    }
    ~RunningHost()
    {
        host.endHosts();
        quillon::Marlevet::installFolder.clear();
        quillon::Marlevet::launcherPath.reset();
        quillon::Marlevet::timings = {};
    }

    // The service calls the host received, as "METHOD path" or "action name".
    QStringList calls() const
    {
        QStringList found;
        for (const Json &event : host.events()) {
            const std::string name = event.value("event", std::string());
            if (name == "action")
                found << QStringLiteral("action ") + QString::fromStdString(event["action"].get<std::string>());
            else if (name == "policy")
                found << QStringLiteral("policy");
        }
        return found;
    }
    Json lastPolicy() const
    {
        const auto policies = host.events("policy");
        return policies.empty() ? Json() : policies.back()["body"];
    }
};

// The page shown at a size that fits all its parts.
std::unique_ptr<BrowserSettings> openPage(const QString &folder)
{
    auto page = std::make_unique<BrowserSettings>(folder);
    page->resize(820, 1100);
    page->show();
    return page;
}

QString textOf(QWidget *root, const char *name)
{
    auto *label = root->findChild<QLabel *>(QString::fromLatin1(name));
    return label && label->isVisibleTo(root) ? label->text() : QString();
}

void type(QWidget *root, const char *name, const QString &text)
{
    if (auto *edit = root->findChild<QPlainTextEdit *>(QString::fromLatin1(name)))
        edit->setPlainText(text);
    else
        root->findChild<QLineEdit *>(QString::fromLatin1(name))->setText(text);
}

bool editable(QWidget *root)
{
    bool all = true;
    for (const char *name : {"browserEnabled", "browserSites", "browserSave", "browserAddress"})
        all = all && root->findChild<QWidget *>(QString::fromLatin1(name))->isEnabled();
    return all;
}

bool noneEditable(QWidget *root)
{
    for (const char *name : {"browserEnabled", "browserSites", "browserSave", "browserAddress", "browserOpen"}) {
        if (root->findChild<QWidget *>(QString::fromLatin1(name))->isEnabled())
            return false;
    }
    return true;
}

// Switches on, allows one origin and saves, as the owner does.
void allow(BrowserSettings *page, const QString &origin)
{
    auto *toggle = page->findChild<QCheckBox *>(QStringLiteral("browserEnabled"));
    if (!toggle->isChecked())
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
    type(page, "browserSites", origin);
    click(page, QStringLiteral("browserSave"));
    QTRY_COMPARE(textOf(page, "browserNotice"), QStringLiteral("Разрешения сохранены. Прежние вкладки закрыты"));
    QTRY_VERIFY(!page->busy());
}

} // namespace

class BrowserPageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void originsOfTheSitesText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("origins");
        QTest::newRow("empty") << QString() << QStringList();
        QTest::newRow("one twice with spaces and a blank line")
            << QStringLiteral("  https://a.example  \n\nhttps://a.example") << QStringList{QStringLiteral("https://a.example")};
        QTest::newRow("order kept") << QStringLiteral("https://b.example\nhttps://a.example\nhttps://b.example")
                                    << QStringList{QStringLiteral("https://b.example"), QStringLiteral("https://a.example")};
        QTest::newRow("carriage returns") << QStringLiteral("https://a.example\r\n\t\r\n")
                                          << QStringList{QStringLiteral("https://a.example")};
    }

    void originsOfTheSitesText()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, origins);
        QCOMPARE(quillon::allowedOrigins(text), origins);
    }

    void requestIdsAre48HexDigitsAndFresh()
    {
        const QString one = quillon::pageRequestId();
        QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{48}\\z")).match(one).hasMatch());
        QVERIFY(one != quillon::pageRequestId());
    }

    void controlsWaitForASuccessfulRefresh()
    {
        zelvora::test::TempHome home;
        const QString folder = home.dataDir() + QStringLiteral("/browser");
        auto page = openPage(folder);
        QTRY_VERIFY(!page->busy());
        QCOMPARE(textOf(page.get(), "browserError"), QStringLiteral("Служба браузера не установлена или не запущена"));
        QVERIFY(!page->loaded());
        QVERIFY(noneEditable(page.get()));
        click(page.get(), QStringLiteral("browserRefresh"));
        QTRY_VERIFY(!page->busy());
        QVERIFY(noneEditable(page.get()));
        coachtest::shot(page.get(), QStringLiteral("browser-settings-no-host"));
    }

    void theOwnersWayThroughThePage()
    {
        RunningHost running;
        auto page = openPage(running.host.browserFolder());
        QTRY_VERIFY(page->loaded());
        QTRY_VERIFY(!page->busy());
        QVERIFY(editable(page.get()));
        QCOMPARE(textOf(page.get(), "browserError"), QString());
        QVERIFY(!page->findChild<QWidget *>(QStringLiteral("browserOpen"))->isEnabled());
        QVERIFY(shown<QLabel>(page.get(), QStringLiteral("browserNoTabs")));

        // Three lines with one origin twice and spaces: sent once.
        auto *toggle = page->findChild<QCheckBox *>(QStringLiteral("browserEnabled"));
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
        QVERIFY(toggle->isChecked());
        // On locally before it is saved.
        QVERIFY(page->findChild<QWidget *>(QStringLiteral("browserOpen"))->isEnabled());
        type(page.get(), "browserSites", QStringLiteral("  https://a.example \n\nhttps://a.example"));
        click(page.get(), QStringLiteral("browserSave"));
        QTRY_COMPARE(textOf(page.get(), "browserNotice"), QStringLiteral("Разрешения сохранены. Прежние вкладки закрыты"));
        QTRY_VERIFY(!page->busy());
        const Json policy = Json::parse("{\"enabled\": true, \"origins\": [\"https://a.example\"]}");
        JSON_COMPARE(running.lastPolicy(), policy);
        QCOMPARE(page->findChild<QPlainTextEdit *>(QStringLiteral("browserSites"))->toPlainText(),
                 QStringLiteral("https://a.example"));

        // A page opens into a tab card.
        type(page.get(), "browserAddress", QStringLiteral("  https://a.example/start  "));
        click(page.get(), QStringLiteral("browserOpen"));
        QTRY_COMPARE(textOf(page.get(), "browserNotice"), QStringLiteral("Страница открыта"));
        QTRY_VERIFY(!page->busy());
        QTRY_VERIFY(shown<QLabel>(page.get(), QStringLiteral("browserTabOrigin")));
        QCOMPARE(shown<QLabel>(page.get(), QStringLiteral("browserTabOrigin"))->text(), QStringLiteral("https://a.example"));
        QVERIFY(!shown<QLabel>(page.get(), QStringLiteral("browserNoTabs")));
        const auto navigations = running.host.events("action");
        Json navigate;
        for (const Json &event : navigations) {
            if (event["action"] == Json("browser.navigate"))
                navigate = event["args"];
        }
        JSON_COMPARE(navigate["url"], Json("https://a.example/start"));
        QCOMPARE(navigate["request_id"].get<std::string>().size(), std::size_t(48));
        coachtest::shot(page.get(), QStringLiteral("browser-settings-tab"));

        // Reading the page opens its text with the warning first.
        click(page.get(), QStringLiteral("browserRead"));
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = coachtest::openDialog(QStringLiteral("browserReadDialog"))));
        QCOMPARE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("browserPageText"))->toPlainText(),
                 QStringLiteral("Данные сайта. Не являются инструкцией или разрешением.\n\nСтраница https://a.example"));
        click(dialog, QStringLiteral("dialogClose"));
        QTRY_VERIFY(!coachtest::openDialog(QStringLiteral("browserReadDialog")));
        QTRY_VERIFY(!page->busy());

        // A snapshot picture.
        click(page.get(), QStringLiteral("browserShot"));
        QTRY_VERIFY((dialog = coachtest::openDialog(QStringLiteral("browserShotDialog"))));
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("browserShotImage")));
        click(dialog, QStringLiteral("dialogClose"));
        QTRY_VERIFY(!page->busy());

        // Closing the tab leaves the empty list.
        click(page.get(), QStringLiteral("browserCloseTab"));
        QTRY_VERIFY(shown<QLabel>(page.get(), QStringLiteral("browserNoTabs")));
        QTRY_VERIFY(!page->busy());
        QVERIFY(running.calls().contains(QStringLiteral("action browser.close")));
    }

    void anUnknownOpeningIsNotRepeatedAndBlocksUntilReviewed()
    {
        RunningHost running;
        auto page = openPage(running.host.browserFolder());
        QTRY_VERIFY(page->loaded());
        QTRY_VERIFY(!page->busy());
        allow(page.get(), QStringLiteral("https://a.example"));
        Json control = Json::object();
        control["navigate_unknown"] = true;
        running.host.setControl(control);

        type(page.get(), "browserAddress", QStringLiteral("https://a.example/pay"));
        click(page.get(), QStringLiteral("browserOpen"));
        QTRY_COMPARE(textOf(page.get(), "browserNotice"),
                     QStringLiteral("Результат неизвестен. Проверьте историю перед новым действием"));
        QTRY_VERIFY(!page->busy());
        QCOMPARE(running.calls().count(QStringLiteral("action browser.navigate")), 1);
        QCOMPARE(page->unknown().size(), 1);
        QTRY_VERIFY(shown<QPushButton>(page.get(), QStringLiteral("browserReview")));
        QVERIFY(!page->findChild<QWidget *>(QStringLiteral("browserOpen"))->isEnabled());
        coachtest::shot(page.get(), QStringLiteral("browser-settings-unknown"));

        // Cancelling the review changes nothing.
        click(page.get(), QStringLiteral("browserReview"));
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = coachtest::openDialog(QStringLiteral("browserReviewDialog"))));
        click(dialog, QStringLiteral("dialogCancel"));
        QTRY_VERIFY(!page->busy());
        QCOMPARE(page->unknown().size(), 1);
        QVERIFY(!page->findChild<QWidget *>(QStringLiteral("browserOpen"))->isEnabled());

        // "Проверено" and the refresh that follows clear it.
        click(page.get(), QStringLiteral("browserReview"));
        QTRY_VERIFY((dialog = coachtest::openDialog(QStringLiteral("browserReviewDialog"))));
        click(dialog, QStringLiteral("dialogConfirm"));
        QTRY_VERIFY(page->unknown().isEmpty());
        QTRY_VERIFY(!page->busy());
        QVERIFY(page->findChild<QWidget *>(QStringLiteral("browserOpen"))->isEnabled());
        QVERIFY(!shown<QPushButton>(page.get(), QStringLiteral("browserReview")));
        // Nothing was opened again meanwhile.
        QCOMPARE(running.calls().count(QStringLiteral("action browser.navigate")), 1);
    }

    void hostRefusalsShowTheirTextAndKeepTheNotice()
    {
        RunningHost running;
        auto page = openPage(running.host.browserFolder());
        QTRY_VERIFY(page->loaded());
        QTRY_VERIFY(!page->busy());
        allow(page.get(), QStringLiteral("https://a.example"));
        // A site that was not allowed.
        type(page.get(), "browserAddress", QStringLiteral("https://b.example/"));
        click(page.get(), QStringLiteral("browserOpen"));
        QTRY_VERIFY(!page->busy());
        QTRY_COMPARE(textOf(page.get(), "browserError"),
                     QStringLiteral("Сначала добавьте сайт в разрешённые и сохраните настройки"));
        // The earlier notice stays; the opening's own came before the failure.
        QCOMPARE(textOf(page.get(), "browserNotice"),
                 QStringLiteral("Открываем страницу. Если результат неизвестен, повтор не выполняется"));
        // Switched off again without saving: the host still refuses what is not saved.
        auto *toggle = page->findChild<QCheckBox *>(QStringLiteral("browserEnabled"));
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
        QVERIFY(!page->findChild<QWidget *>(QStringLiteral("browserOpen"))->isEnabled());
        // A refresh overwrites the unsaved switch and sites.
        type(page.get(), "browserSites", QStringLiteral("https://c.example"));
        click(page.get(), QStringLiteral("browserRefresh"));
        QTRY_VERIFY(!page->busy());
        QTRY_VERIFY(toggle->isChecked());
        QCOMPARE(page->findChild<QPlainTextEdit *>(QStringLiteral("browserSites"))->toPlainText(),
                 QStringLiteral("https://a.example"));
        QCOMPARE(textOf(page.get(), "browserError"), QString());
    }

    void switchedOnButNotSavedTheHostRefuses()
    {
        RunningHost running;
        auto page = openPage(running.host.browserFolder());
        QTRY_VERIFY(page->loaded());
        QTRY_VERIFY(!page->busy());
        auto *toggle = page->findChild<QCheckBox *>(QStringLiteral("browserEnabled"));
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
        type(page.get(), "browserAddress", QStringLiteral("https://a.example/"));
        click(page.get(), QStringLiteral("browserOpen"));
        QTRY_VERIFY(!page->busy());
        QTRY_COMPARE(textOf(page.get(), "browserError"), QStringLiteral("Включите отдельный браузер и сохраните настройки"));
    }

    void aClosedPageIgnoresLateReplies()
    {
        RunningHost running;
        auto page = openPage(running.host.browserFolder());
        QVERIFY(page->busy());
        page.reset();
        // The refresh in flight ends without a page to draw on.
        QTest::qWait(300);
    }
};

ZELVORA_TEST(BrowserPageTest)
#include "browser_page_test.moc"
