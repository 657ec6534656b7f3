/*
 * Exercises the service page by pressing its real buttons and dialogs, with registrations, a
 * clock, a provider rig and recorded host calls set up per test as needed. Results are read in up
 * to three places: the text on the page, the accounts in the store and the requests or state at
 * the provider, so a page that merely looks right does not pass. Registrations are added before
 * the Studio is created, and the page is opened after that. Most page actions finish
 * asynchronously, which is why checks after a press wait for a notice, a dialog or the end of the
 * busy state.
 */
#include "pages_rig.h"

#include "async.h"

#include <QRegularExpression>
#include <QTimer>

using namespace pages;
using quillon::ServiceConnectionsPage;
using zelvora::test::HostCalls;
using zelvora::test::TransportRig;

namespace {

// The texts below are shared by several tests; the first two are also compared with the README, so
// a change of wording has to be made there too.
const QString kNotConfigured = QStringLiteral("Подключение ещё не настроено разработчиком");
const QString kMailruPkce = QStringLiteral("Разработчику нужно подтвердить почтовый OAuth с PKCE. Обычный вход в профиль "
                                           "не даёт доступа к письмам.");
const QString kSignInUnfinished = QStringLiteral("Вход не завершён. Проверьте аккаунт и настройку подключения");
const QString kConnected = QStringLiteral("Аккаунт подключён на этом устройстве");
const QString kExpired = QStringLiteral("Доступ закончился. Подключите аккаунт заново.");
const QString kStale = QStringLiteral("Аккаунт или доверие изменились. Закройте этот экран и откройте заново.");

// Takes the bare name of a right: "mail.send" looks up the box named "right-mail.send". The box
// must be on show, since the result is used without a check.
bool checked(QDialog *dialog, const char *right)
{
    return shown<QCheckBox>(dialog, QStringLiteral("right-") + QLatin1String(right))->isChecked();
}

} // namespace

// The API connections page: the service cards, connecting with chosen
// rights, a cancelled sign-in, an expired token and a change of scope.
class ServicePageTest : public QObject {
    Q_OBJECT
private slots:
    // The README's row of the OAuth registrations says what the owner sees
    // without them; the cards say exactly that.
    void readmeSaysWhatTheCardsShow()
    {
        const QString readme = QString::fromUtf8(zelvora::test::readFile(zelvora::test::sourcePath(QStringLiteral("README.md"))));
        QString row;
        // If several lines began this way the last would win; if none did, row stays empty and the
        // comparison of quotes fails.
        for (const QString &line : readme.split(u'\n'))
            if (line.startsWith(QStringLiteral("| OAuth client registrations |")))
                row = line;
        // The row starts with a bar, so section 0 is empty and section 1 is the row's title;
        // section 4 is therefore the fourth column.
        const QString without = row.section(u'|', 4, 4);
        QStringList quoted;
        // Captures the text between each pair of straight double quotes, in reading order.
        static const QRegularExpression quote(QStringLiteral("\"([^\"]*)\""));
        for (auto match = quote.globalMatch(without); match.hasNext();)
            quoted << match.next().captured(1);
        // Order and number both count: an extra quoted phrase in that README cell fails the test
        // as surely as a changed one.
        QCOMPARE(quoted, QStringList({QStringLiteral("Почта и сервисы"), QStringLiteral("Другие подключения"),
                                      kNotConfigured, kMailruPkce}));
        Studio studio;
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        // No registration was added, so each of these cards has to explain itself and keep its
        // button disabled. Mail.ru differs from the others even here, with its own line about
        // PKCE.
        for (const char *id : {"google", "yandex", "microsoft", "mailru"}) {
            QCOMPARE(card(page, QLatin1String(id)).line(QStringLiteral("serviceStatus")),
                     QLatin1String(id) == QLatin1String("mailru") ? kMailruPkce : kNotConfigured);
            QVERIFY(!connectButton(page, QLatin1String(id)).isEnabled());
        }
        shot(studio.window.get(), QStringLiteral("service-page-no-registrations"));
    }

    void cardsFollowTheRegistrations_data()
    {
        // Mail.ru becomes available only with a client id, the approval and no client secret, all
        // together. The middle two rows each break one of the last two conditions, and show the
        // same line as having no id at all.
        QTest::addColumn<QByteArray>("mailruId");
        QTest::addColumn<bool>("approved");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QString>("mailruLine");
        QTest::addColumn<bool>("mailruEnabled");
        QTest::newRow("no client id") << QByteArray() << false << QByteArray() << kMailruPkce << false;
        QTest::newRow("Mail.ru without the PKCE approval") << QByteArray("mailru-client") << false << QByteArray()
                                                            << kMailruPkce << false;
        QTest::newRow("Mail.ru with a client secret") << QByteArray("mailru-client") << true << QByteArray("s3cret")
                                                       << kMailruPkce << false;
        QTest::newRow("Mail.ru ready") << QByteArray("mailru-client") << true << QByteArray()
                                       << QStringLiteral("Не подключено") << true;
    }
    void cardsFollowTheRegistrations()
    {
        QFETCH(QByteArray, mailruId);
        QFETCH(bool, approved);
        QFETCH(QByteArray, secret);
        QFETCH(QString, mailruLine);
        QFETCH(bool, mailruEnabled);
        Registrations registrations;
        // An empty id means that no registration is made at all, not one with an empty value.
        if (!mailruId.isEmpty())
            registrations.add("MAILRU", mailruId, approved, "http://127.0.0.1:47123/oauth2/callback", secret);
        Studio studio;
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        // These three stay unconfigured in each row of data, which shows that a Mail.ru
        // registration does not leak into other cards.
        for (const char *id : {"google", "yandex", "microsoft"}) {
            QCOMPARE(card(page, QLatin1String(id)).line(QStringLiteral("serviceStatus")), kNotConfigured);
            QVERIFY(!connectButton(page, QLatin1String(id)).isEnabled());
        }
        QCOMPARE(connectButton(page, QStringLiteral("google")).text(), QStringLiteral("Подключить Google"));
        // Telegram's card does not depend on the registrations: it has its own status and button
        // text, and stays disabled here.
        QCOMPARE(card(page, QStringLiteral("telegram")).line(QStringLiteral("serviceStatus")),
                 QStringLiteral("Подключение Telegram выполняется на поддерживаемом компьютере"));
        QCOMPARE(connectButton(page, QStringLiteral("telegram")).text(), QStringLiteral("Настроить Telegram"));
        QVERIFY(!connectButton(page, QStringLiteral("telegram")).isEnabled());
        QCOMPARE(card(page, QStringLiteral("mailru")).line(QStringLiteral("serviceStatus")), mailruLine);
        QCOMPARE(connectButton(page, QStringLiteral("mailru")).text(), QStringLiteral("Подключить Mail.ru"));
        QCOMPARE(connectButton(page, QStringLiteral("mailru")).isEnabled(), mailruEnabled);
        // The picture is taken for one row only, as later rows would use the same name.
        if (QTest::currentDataTag() == QLatin1String("no client id"))
            shot(studio.window.get(), QStringLiteral("service-page-no-registrations"));
    }

    // Sending needs drafting: the two rights go together in the dialog.
    void googleRightsGoTogetherAndStartUnticked()
    {
        Registrations registrations;
        registrations.add("GOOGLE", "google-client");
        Studio studio;
        auto store = studio.store();
        // An account that already has mail.read turns the button into "connect more or change
        // rights". It also gives the unticked check below its meaning: the dialog must not carry
        // over rights granted earlier.
        retainGoogle(*store, {QStringLiteral("mail.read")}, studio.rig.clock.wallMillis() + 3'600'000);
        HostCalls host;
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        const ConnectButton again = connectButton(page, QStringLiteral("google"));
        QCOMPARE(again.text(), QStringLiteral("Подключить ещё / изменить права"));
        again.press();
        QDialog *dialog = nullptr;
        // The assignment inside the condition is intended: QTRY_VERIFY evaluates it again until
        // the dialog appears, and the pointer is then kept for the checks that follow.
        QTRY_VERIFY((dialog = openDialog(QStringLiteral("serviceRightsDialog"))));
        QCOMPARE(lineOf(dialog, QStringLiteral("dialogTitle")), QStringLiteral("Подключить Google"));
        QPushButton *go = shown<QPushButton>(dialog, QStringLiteral("dialogConfirm"));
        QCOMPARE(go->text(), QStringLiteral("Продолжить вход"));
        for (QCheckBox *row : dialog->findChildren<QCheckBox *>())
            QVERIFY2(!row->isChecked(), qPrintable(row->objectName()));
        QVERIFY(!go->isEnabled());

        // Only the sending box is clicked; drafting must be ticked by the dialog itself, while
        // reading stays as it was.
        shown<QCheckBox>(dialog, QStringLiteral("right-mail.send"))->click();
        QVERIFY(checked(dialog, "mail.send"));
        QVERIFY(checked(dialog, "mail.draft"));
        QVERIFY(!checked(dialog, "mail.read"));
        QVERIFY(go->isEnabled());
        shown<QCheckBox>(dialog, QStringLiteral("right-calendar.create"))->click();
        QVERIFY(checked(dialog, "calendar.draft"));
        shot(dialog, QStringLiteral("service-rights-dialog"));
        // The link works in one direction here: giving up creation leaves the calendar draft right
        // ticked.
        shown<QCheckBox>(dialog, QStringLiteral("right-calendar.create"))->click();
        QVERIFY(checked(dialog, "calendar.draft"));
        // That leftover right has to go as well, or the confirm button would stay enabled at the
        // end.
        shown<QCheckBox>(dialog, QStringLiteral("right-calendar.draft"))->click();
        // In the other direction, giving up drafting also takes sending away. With both calendar
        // boxes off too, nothing is ticked and the dialog cannot be confirmed.
        shown<QCheckBox>(dialog, QStringLiteral("right-mail.draft"))->click();
        QVERIFY(!checked(dialog, "mail.send"));
        QVERIFY(!checked(dialog, "mail.draft"));
        QVERIFY(!go->isEnabled());

        press(shown<QPushButton>(dialog, QStringLiteral("dialogCancel")));
        QTRY_VERIFY(!openDialog(QStringLiteral("serviceRightsDialog")));
        QVERIFY(!page->signingIn());
        // Cancelling the dialog must leave no trace of a sign-in: no address was handed to the
        // host to open.
        QVERIFY(host.methods.isEmpty());
    }

    // "Отменить вход" ends the sign-in as a failure, before the code came or
    // after it; the next connect signs in with a new sign-in object.
    void aCancelledSignInStoresNothing_data()
    {
        QTest::addColumn<bool>("afterTheCode");
        QTest::newRow("waiting for the browser") << false;
        QTest::newRow("the code has arrived") << true;
    }
    void aCancelledSignInStoresNothing()
    {
        QFETCH(bool, afterTheCode);
        TransportRig rig;
        Json slowToken = Json::array();
        if (afterTheCode) {
            // The token exchange still runs when the owner cancels.
            Json rule = Json::object();
            rule["method"] = "POST";
            rule["path"] = "/token";
            rule["action"] = "provider_token";
            // Three seconds leave time to cancel while the exchange is pending. The rule has no
            // limit on its uses, so the later connect may wait as long; that still fits in the
            // five seconds QTRY_COMPARE allows by default.
            rule["delay_ms"] = 3000;
            slowToken.push_back(rule);
        }
        serveGoogle(*rig.providers, slowToken);
        Registrations registrations;
        registrations.add("GOOGLE", "google-client");
        Studio studio;
        HostCalls host;
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);

        connectButton(page, QStringLiteral("google")).press();
        chooseRights({QStringLiteral("mail.read")});
        QTRY_COMPARE(host.methods, QStringList{QStringLiteral("openUrl")});
        QVERIFY(page->signingIn());
        // In the other row the browser is never played before the cancel, so no code has come back
        // yet.
        if (afterTheCode)
            QCOMPARE(playBrowser(host.arguments[0], *rig.tunnel), 200);
        QAbstractButton *cancel = shown<QAbstractButton>(page, QStringLiteral("serviceCancelSignIn"));
        QVERIFY(cancel);
        press(cancel);
        QTRY_VERIFY(!page->busy());
        // The cancel is reported as an error line, with no notice beside it, and the cancel button
        // itself goes away.
        QCOMPARE(lineOf(page, QStringLiteral("servicePageError")), kSignInUnfinished);
        QVERIFY(!shown(page, QStringLiteral("serviceCancelSignIn")));
        QVERIFY(!shown(page, QStringLiteral("servicePageNotice")));
        // Looks at the page's list and then at the store, because an account could have been saved
        // without the page showing it.
        QVERIFY(page->accounts().empty());
        QVERIFY(awaitTask(studio.store()->accounts()).empty());

        // A new sign-in object takes the next connect through.
        connectButton(page, QStringLiteral("google")).press();
        chooseRights({QStringLiteral("mail.read")});
        // The second address belongs to the new attempt; the one at index 0 is from the sign-in
        // that was cancelled.
        QTRY_COMPARE(host.methods.size(), 2);
        QCOMPARE(playBrowser(host.arguments[1], *rig.tunnel), 200);
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Аккаунт подтверждён сервисом. Доступны выбранные действия."));
        // Exactly one account: the cancelled attempt has not added a late one of its own.
        QCOMPARE(page->accounts().size(), std::size_t(1));
        QVERIFY(card(page, QStringLiteral("google")).texts().contains(kOwnerMail));
        QVERIFY(card(page, QStringLiteral("google")).texts().contains(QStringLiteral("• Читать почту")));
    }

    // Leaving the page ends its sign-in: the browser's redirect finds no
    // listener and nothing is stored.
    void leavingThePageEndsItsSignIn()
    {
        TransportRig rig;
        serveGoogle(*rig.providers);
        Registrations registrations;
        registrations.add("GOOGLE", "google-client");
        Studio studio;
        HostCalls host;
        // A QPointer turns null when the page is destroyed, which is what the wait after the back
        // button looks for. A plain pointer would dangle there.
        QPointer<ServiceConnectionsPage> page = studio.servicePage();
        QVERIFY(page);
        connectButton(page, QStringLiteral("google")).press();
        chooseRights({QStringLiteral("mail.read")});
        QTRY_COMPARE(host.methods, QStringList{QStringLiteral("openUrl")});
        press(shown<QPushButton>(studio.home, QStringLiteral("pushedPageBack")));
        QTRY_VERIFY(!page);
        // Zero stands for no HTTP answer at all, where a completed sign-in gives 200. The page
        // must be gone first, so the redirect is played only after the wait.
        QCOMPARE(playBrowser(host.arguments[0], *rig.tunnel), 0);
        // The page no longer exists, so the store is asked through the studio.
        QVERIFY(awaitTask(studio.store()->accounts()).empty());
        QTRY_VERIFY(shown(studio.home, QStringLiteral("browserServicesPage")));
    }

    // Expiry alone only changes the status text; no renewal happens until something is read. The
    // read then gets a new token, and the account block shows it as connected again.
    void anExpiredTokenShowsUntilAReadRenewsIt()
    {
        TransportRig rig;
        Json files = Json::array();
        files.push_back(zelvora::test::route(QStringLiteral("GET"), QStringLiteral("/drive/v3/files"), 200,
                                             Json::object({{"files", Json::array()}})));
        serveGoogle(*rig.providers, files);
        Json issued = Json::object();
        // Ties a refresh token to the owner's identity in the provider's state, so that a renewal
        // can be granted without a sign-in.
        issued["oauth_refresh"] = Json::object({{"rt-google-0123456789", kGoogleIdentity.toStdString()}});
        rig.providers->setState(issued);
        Registrations registrations;
        registrations.add("GOOGLE", "google-client");
        Studio studio;
        auto store = studio.store();
        const qint64 opened = studio.rig.clock.wallMillis();
        const QString id = retainGoogle(*store, {QStringLiteral("files.read")}, opened + 60'000);
        // The token lasts until 60 seconds after the start and the clock is moved to 120, so it is
        // a minute out of date before the page is first opened.
        studio.rig.clock.setWallMillis(opened + 120'000);
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        Block block = accountBlock(page, id);
        QCOMPARE(block.line(QStringLiteral("serviceAccess")), kExpired);

        block.press(QStringLiteral("serviceRead-files.read"));
        QDialog *list = nullptr;
        QTRY_VERIFY((list = openDialog(QStringLiteral("serviceListDialog"))));
        QVERIFY(textsOf(list).contains(QStringLiteral("В этой выборке объектов нет.")));
        // The read action lasts as long as its list dialog: the page stays busy until the dialog
        // is confirmed, and the account is checked only after that.
        QVERIFY(page->busy());
        press(shown<QPushButton>(list, QStringLiteral("dialogConfirm")));
        QTRY_VERIFY(!page->busy());
        block = accountBlock(page, id);
        QCOMPARE(block.line(QStringLiteral("serviceAccess")), kConnected);
        // One grant in all: opening the page with an expired token did not ask for one by itself,
        // and the read asked just once.
        QCOMPARE(int(rig.providers->state()["token_grants"].get<int>()), 1);
    }

    // The assistant switch, then disconnecting: Google asks first and its
    // tokens are revoked; Yandex goes at once, its revocation left to the owner.
    void theAssistantSwitchAndDisconnecting()
    {
        TransportRig rig;
        serveGoogle(*rig.providers);
        // The provider has to know the refresh token before Google can confirm its revocation
        // further down.
        Json issued = Json::object();
        issued["oauth_refresh"] = Json::object({{"rt-google-0123456789", kGoogleIdentity.toStdString()}});
        rig.providers->setState(issued);
        Registrations registrations;
        registrations.add("GOOGLE", "google-client");
        Studio studio;
        auto store = studio.store();
        const qint64 later = studio.rig.clock.wallMillis() + 3'600'000;
        const QString google = retainGoogle(*store, {QStringLiteral("mail.read"), QStringLiteral("files.read")}, later);
        store->ensureCurrent();
        const QString yandex = awaitTask(store->retain(quillon::ServiceProvider::yandex, QStringLiteral("1130000"),
                                                       QStringLiteral("owner@yandex.ru"), QStringLiteral("owner@yandex.ru"),
                                                       QStringLiteral("at-yandex-0123"), QString(), later,
                                                       {QStringLiteral("files.read")}));
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        // Finds the block again on each call, so each check reads the card as it is after the
        // latest refresh.
        const auto block = [&](const QString &id) { return accountBlock(page, id); };
        // Reads the store directly, past whatever the page shows, and gives a null Json when the
        // id is not there.
        const auto account = [&](const QString &id) {
            for (const Json &entry : awaitTask(store->accounts()))
                if (entry["id"] == id.toStdString())
                    return entry;
            return Json();
        };

        QVERIFY(!block(google).checked(QStringLiteral("serviceAssistant")));
        block(google).press(QStringLiteral("serviceAssistant"));
        // Waits for the action to end and for the stored value together; the switch on the card is
        // checked separately, as it follows from a refresh.
        QTRY_VERIFY(!page->busy() && account(google)["assistant_allowed"] == true);
        QTRY_VERIFY(block(google).checked(QStringLiteral("serviceAssistant")));

        block(google).press(QStringLiteral("serviceDisconnect"));
        QDialog *ask = waitDialog(QStringLiteral("serviceDisconnectDialog"));
        QVERIFY(ask);
        QCOMPARE(lineOf(ask, QStringLiteral("dialogTitle")), QStringLiteral("Отключить Google аккаунт?"));
        QVERIFY(textsOf(ask).join(u'|').contains(QStringLiteral("Аккаунт: ") + kOwnerMail));
        press(shown<QPushButton>(ask, QStringLiteral("dialogCancel")));
        QTRY_VERIFY(!openDialog(QStringLiteral("serviceDisconnectDialog")));
        // Cancelling the question leaves the account's rights in place.
        QVERIFY(!account(google)["capabilities"].empty());

        block(google).press(QStringLiteral("serviceDisconnect"));
        ask = waitDialog(QStringLiteral("serviceDisconnectDialog"));
        QVERIFY(ask);
        press(shown<QPushButton>(ask, QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Локальный доступ отключён, сервис подтвердил отзыв подключения."));
        // The account does not vanish: its block stays with the expired text, but has no bullet
        // lines for rights, no assistant permission and a single button.
        Block gone = block(google);
        QCOMPARE(gone.line(QStringLiteral("serviceAccess")), kExpired);
        QVERIFY(!gone.texts().join(u'|').contains(QStringLiteral("• ")));
        QVERIFY(!gone.checked(QStringLiteral("serviceAssistant")));
        QCOMPARE(gone.buttonTexts(), QStringList{QStringLiteral("Отключить")});
        // Only the confirmed disconnect reached the provider; the one that was cancelled sent
        // nothing.
        QCOMPARE(zelvora::test::logged(*rig.providers, QStringLiteral("/revoke")).size(), std::size_t(1));

        // The notice here differs from Google's, as the provider has confirmed nothing. The local
        // rights are removed all the same.
        block(yandex).press(QStringLiteral("serviceDisconnect"));
        QTRY_COMPARE(lineOf(page, QStringLiteral("servicePageNotice")),
                     QStringLiteral("Локальный доступ отключён. Отзыв у поставщика не подтверждён; проверьте его "
                                    "настройки подключений."));
        QVERIFY(!openDialog(QStringLiteral("serviceDisconnectDialog")));
        QVERIFY(account(yandex)["capabilities"].empty());
    }

    // One action at a time: a second one is dropped, not queued, and leaves
    // the page as it was; a draft of an account the page does not know opens nothing.
    void aSecondActionIsDroppedAndAStrayDraftOpensNothing()
    {
        Studio studio;
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        // The timer is the switch that holds the first action open: until it is started, the
        // action stays suspended and the page stays busy.
        QTimer gate;
        gate.setSingleShot(true);
        int first = 0;
        int second = 0;
        // A coroutine lambda reads its captures through the closure object, which therefore has to
        // outlive the co_await. The action ends by throwing, so the test also covers how a failure
        // is shown and how the busy state is released.
        ServiceConnectionsPage::Action waiting = [&]() -> QCoro::Task<> {
            quillon::SignalWait opened(&gate, &QTimer::timeout);
            co_await opened;
            ++first;
            throw quillon::FormatError(QStringLiteral("refused"), QStringLiteral("Первое действие отказано"));
        };
        ServiceConnectionsPage::Action dropped = [&]() -> QCoro::Task<> {
            ++second;
            co_return;
        };
        // Started without being awaited, since awaiting it here would never return: the gate is
        // opened further down.
        zelvora::test::Outcome<bool> running;
        auto runner = zelvora::test::captureVoid(page->run(waiting), &running);
        QVERIFY(page->busy());
        // Returns at once even though the first action is still waiting. A queued action would
        // have left this call hanging.
        awaitTask(page->run(dropped));
        QCOMPARE(second, 0);
        QVERIFY(page->busy());
        // Being turned away is not reported as an error either.
        QVERIFY(!page->error());
        // A zero timeout fires on the next turn of the event loop, which the following QTRY_VERIFY
        // runs.
        gate.start(0);
        QTRY_VERIFY(running.done);
        QCOMPARE(first, 1);
        QVERIFY(!page->busy());
        QCOMPARE(lineOf(page, QStringLiteral("servicePageError")), QStringLiteral("Первое действие отказано"));

        // Complete enough to pass for a draft ready for review; only its account is unknown to the
        // page.
        Json stray = Json::object();
        stray["id"] = "draft-1";
        stray["account"] = "no-such-account";
        stray["operation"] = "mail.send";
        stray["state"] = "draft";
        stray["payload"] = Json::object({{"to", "anna@example.com"}});
        awaitTask(page->review(stray));
        QVERIFY(!openDialog(QStringLiteral("serviceReviewDialog")));
        // The earlier error is still there, so the rejected review neither cleared it nor put its
        // own in its place.
        QCOMPARE(lineOf(page, QStringLiteral("servicePageError")), QStringLiteral("Первое действие отказано"));
    }

    // Logging out in the middle of an action must close the dialog from outside, with no answer
    // from the owner. The page itself stays, but turns stale: it shows the message to reopen it,
    // has no cards left, and its store is closed.
    void signingOutTakesTheOpenDialogDown()
    {
        Registrations registrations;
        registrations.add("GOOGLE", "google-client");
        Studio studio;
        HostCalls host;
        ServiceConnectionsPage *page = studio.servicePage();
        QVERIFY(page);
        connectButton(page, QStringLiteral("google")).press();
        // The dialog has to be open before the logout, or its absence afterwards would prove
        // nothing.
        QTRY_VERIFY(openDialog(QStringLiteral("serviceRightsDialog")));
        awaitTask(studio.link->logout());
        QTRY_VERIFY(!openDialog(QStringLiteral("serviceRightsDialog")));
        QVERIFY(page->stale());
        QCOMPARE(lineOf(page, QStringLiteral("servicePageStale")), kStale);
        QVERIFY(!card(page, QStringLiteral("google")));
        QVERIFY(page->store().closed());
        // Taking the dialog down does not count as confirming it: no sign-in address was opened.
        QVERIFY(host.methods.isEmpty());
        shot(studio.window.get(), QStringLiteral("service-page-stale"));
    }
};

ZELVORA_TEST(ServicePageTest)
#include "page_test.moc"
