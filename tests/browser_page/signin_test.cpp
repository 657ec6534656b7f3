/*
 * Follows a connection through its life on the browser services page: choosing rights, signing in,
 * binding the account, changing access, stopping and revoking. Each test presses real buttons and
 * then compares up to three views of the outcome: the page's state, the calls the host received,
 * and the local record with its "bound" and "assistant" flags. Some tests tell the host to hold a
 * reply, act on the page meanwhile and release the reply with an empty control object, to show
 * that a late answer changes nothing. Checks of the record and of a call's arguments come after a
 * wait, because the page works asynchronously.
 */
#include "page_rig.h"

#include "quillon/service_connections/advanced_page.h"

using namespace browser_page_test;

namespace {

// The same notice is expected after cancelling a sign-in and after stopping a read, so the tests
// share it.
const QString kStopped = QStringLiteral("Остановлено. Возможный результат отправки проверяется отдельно.");

// Reads the stored record instead of the page's copy, so a flag the page shows but did not save
// would be noticed. Accounts are keyed by the id that accountId derives from the connection id; an
// account with no record gives an empty object.
Json localEntry(Desk &desk, const QString &id)
{
    const Json record = awaitTask(desk.services().data()->read());
    return record["accounts"].value(desk.services().data()->accountId(id).toStdString(), Json::object());
}

} // namespace

// Connecting, signing in and binding, access, the assistant switch,
// disconnecting, stopping, and an account change under an open dialog.
class BrowserPageSignInTest : public QObject {
    Q_OBJECT
private slots:
    void theConnectDialogSendsTheChoiceInItsOrder()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        press(desk.button(page, QStringLiteral("browserConnect-yandex")));
        QDialog *dialog = waitDialog(QStringLiteral("browserConnectDialog"));
        QVERIFY(dialog);
        QPushButton *open = shown<QPushButton>(dialog, QStringLiteral("dialogConfirm"));
        QCOMPARE(open->text(), QStringLiteral("Открыть вход"));
        // A new connection needs at least one right: the button is off at first, on with one box
        // ticked, and off again when the second toggle clears that box.
        QVERIFY(!open->isEnabled());
        toggle(dialog, {QStringLiteral("mail.read")});
        QVERIFY(open->isEnabled());
        toggle(dialog, {QStringLiteral("mail.read")});
        QVERIFY(!open->isEnabled());
        // One click ticks three boxes, since uploading brings reading and downloading with it.
        toggle(dialog, {QStringLiteral("files.upload")});
        QCOMPARE(checkedBoxes(dialog), (QStringList{"files.read", "files.download", "files.upload"}));
        press(open);
        QVERIFY(desk.received(QStringLiteral("action:login_start")));
        QVERIFY(desk.idle());
        const Json create = desk.requestArgs(QStringLiteral("create")).back();
        // The boxes above read back as read, download, upload, while the request keeps the order
        // of the choice: upload first, then the rights it brought. Sorting the rights before
        // sending would fail here.
        JSON_COMPARE(create["access"], Json::parse(R"(["files.upload","files.read","files.download"])"));
        JSON_COMPARE(create["label"], "Яндекс");
        // The sign-in goes to the disk because the choice includes files.read and nothing for
        // mail.
        JSON_COMPARE(desk.requestArgs(QStringLiteral("login_start")).back()["resource"], "files");
        // The page remembers the resource it started the sign-in with, and this must match the one
        // sent to the host.
        QCOMPARE(page->signInResource(), QStringLiteral("files"));
        // Recorded with no flags before the sign-in started.
        const Json local = localEntry(desk, *page->pendingConnection());
        // Both flags start as false: neither the binding nor the assistant's access follows from
        // starting a sign-in.
        JSON_COMPARE(local["bound"], false);
        JSON_COMPARE(local["assistant"], false);
    }

    // Every box off still saves: the connection keeps no rights and loses its flags.
    void theAccessDialogSavesAlsoAnEmptyChoice()
    {
        Desk desk;
        QVERIFY(desk.open());
        const QString id = desk.connection({"mail.read", "mail.draft", "mail.send", "mail.manage"});
        // The flag is set through the services and not through the page, so the page has to reload
        // to see it. Starting from true is what gives the false at the end of the test its
        // meaning.
        awaitTask(desk.services().assistantAllowed(id, true));
        desk.reload();
        desk.card(id).press(QStringLiteral("browserChangeAccess"));
        QDialog *dialog = waitDialog(QStringLiteral("browserAccessDialog"));
        QVERIFY(dialog);
        QCOMPARE(checkedBoxes(dialog), (QStringList{"mail.read", "mail.draft", "mail.send", "mail.manage"}));
        // Clearing mail.read also clears mail.manage, which needs it, while drafting and sending
        // stay.
        toggle(dialog, {QStringLiteral("mail.read")});
        QCOMPARE(checkedBoxes(dialog), (QStringList{"mail.draft", "mail.send"}));
        // Sending cannot stay without drafts, so this one click empties the choice.
        toggle(dialog, {QStringLiteral("mail.draft")});
        QCOMPARE(checkedBoxes(dialog), QStringList());
        QPushButton *save = shown<QPushButton>(dialog, QStringLiteral("dialogConfirm"));
        QCOMPARE(save->text(), QStringLiteral("Сохранить"));
        // Unlike the connect dialog, this one accepts a choice with nothing ticked; giving up all
        // rights is a valid change.
        press(save);
        QVERIFY(desk.received(QStringLiteral("action:set_access")));
        QVERIFY(desk.idle());
        // The empty choice is sent as an empty array, so the host is told to take the rights away.
        JSON_COMPARE(desk.requestArgs(QStringLiteral("set_access")).back()["access"], Json::array());
        QCOMPARE(desk.notice(), QStringLiteral("Права обновлены. Проверьте аккаунт; для нового сервиса может потребоваться "
                                               "вход заново."));
        // Saving changed rights resets the binding as well as the assistant's flag, which is why
        // the notice asks for the account to be checked again.
        const Json local = localEntry(desk, id);
        JSON_COMPARE(local["assistant"], false);
        JSON_COMPARE(local["bound"], false);
        QVERIFY(desk.card(id).enabled(QStringLiteral("browserAssistant")) == false);
    }

    // The connection holds a disk right, but only files.upload; without files.read the disk is not
    // taken for the sign-in and the calendar is.
    void signingInAgainWithoutMailOrDiskUsesTheCalendar()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"calendar.read", "files.upload"});
        // Marks the log before the press, so that the wait below concerns the sign-in started by
        // this button.
        const qsizetype mark = desk.requests().size();
        desk.card(id).press(QStringLiteral("browserRelogin"));
        QVERIFY(desk.received(QStringLiteral("action:login_start"), mark));
        QVERIFY(desk.idle());
        JSON_COMPARE(desk.requestArgs(QStringLiteral("login_start")).back()["resource"], "calendar");
        QVERIFY(shown(page, QStringLiteral("browserSignIn")));
        // The host has answered by now, so the user may report that the sign-in is done.
        QVERIFY(desk.button(page, QStringLiteral("browserLoggedIn"))->isEnabled());

        // Cancelling closes the panel, forgets the pending connection and also tells the host to
        // stop.
        press(desk.button(page, QStringLiteral("browserCancelLogin")));
        QVERIFY(desk.idle());
        QVERIFY(!page->pendingConnection());
        QVERIFY(!shown(page, QStringLiteral("browserSignIn")));
        QCOMPARE(desk.notice(), kStopped);
        // The stop must name the connection whose sign-in was cancelled; the id is compared
        // because pendingConnection is already empty.
        JSON_COMPARE(desk.requestArgs(QStringLiteral("stop")).back()["connection_id"], id.toStdString());
    }

    // "Отменить вход" while the host has not answered: the late reply sets no attempt.
    void cancellingDuringLoginStartDropsTheLateAttempt()
    {
        // The host keeps login_start unanswered until the script changes, which leaves time to
        // cancel in between.
        Desk desk(Json::parse(R"({"hold": ["login_start"]})"));
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        press(desk.button(page, QStringLiteral("browserConnect-google")));
        QDialog *dialog = waitDialog(QStringLiteral("browserConnectDialog"));
        QVERIFY(dialog);
        toggle(dialog, {QStringLiteral("mail.read")});
        press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.received(QStringLiteral("action:login_start")));
        // The panel appears before the host answers, so that cancelling is possible, but "logged
        // in" stays off because there is no attempt to confirm yet.
        QTRY_VERIFY(shown(page, QStringLiteral("browserSignIn")));
        QVERIFY(!desk.button(page, QStringLiteral("browserLoggedIn"))->isEnabled());
        QVERIFY(page->busy());
        press(desk.button(page, QStringLiteral("browserCancelLogin")));
        QVERIFY(desk.received(QStringLiteral("action:stop")));
        // The page becomes free while the host still holds the reply; cancelling does not wait for
        // it.
        QTRY_VERIFY(!page->busy());
        QVERIFY(!page->pendingConnection());

        // Counted before the reply is released, so a reload caused by the late answer would show
        // as one more list call at the end.
        const qsizetype lists = desk.requests().count(QStringLiteral("action:list"));
        desk.control(Json::object());
        // The held call ends; the page takes nothing from it, not even a reload.
        QVERIFY(QTest::qWaitFor([&] { return desk.requests().count(QStringLiteral("action:login_start")) == 1; }, kLimit));
        // There is no event to wait for when nothing should happen, so a fixed pause gives the
        // late reply time to reach the page.
        QTest::qWait(500);
        // An attempt taken over now would bring back a sign-in the user has cancelled.
        QVERIFY(!page->attempt());
        QVERIFY(!page->pendingConnection());
        QVERIFY(desk.error().isEmpty());
        QCOMPARE(desk.notice(), kStopped);
        QCOMPARE(desk.requests().count(QStringLiteral("action:list")), lists);
    }

    // Cancelling the binding leaves the account unbound; "Проверить аккаунт" offers it again.
    void theSwitchWaitsForTheBinding()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        press(desk.button(page, QStringLiteral("browserConnect-google")));
        QDialog *dialog = waitDialog(QStringLiteral("browserConnectDialog"));
        QVERIFY(dialog);
        toggle(dialog, {QStringLiteral("calendar.read")});
        press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.received(QStringLiteral("action:login_start")));
        QVERIFY(desk.idle());
        // Copied out of the optional, because the id is still needed after the sign-in is no
        // longer pending.
        const QString id = *page->pendingConnection();
        press(desk.button(page, QStringLiteral("browserLoggedIn")));
        QDialog *bind = waitDialog(QStringLiteral("browserBindDialog"));
        QVERIFY(bind);
        // The title names the resource used for the sign-in, here the calendar, as it is the only
        // right chosen.
        QCOMPARE(labelText(bind, QStringLiteral("dialogTitle")), QStringLiteral("Календарь: это ваш аккаунт?"));
        press(shown<QPushButton>(bind, QStringLiteral("dialogCancel")));
        QVERIFY(desk.idle());
        // Cancelling is decided on the page alone: no bind call goes out, the switch stays off and
        // the record stays unbound.
        QCOMPARE(desk.requests().count(QStringLiteral("action:resource.bind")), 0);
        QVERIFY(desk.card(id).enabled(QStringLiteral("browserAssistant")) == false);
        JSON_COMPARE(localEntry(desk, id)["bound"], false);

        QVERIFY(desk.card(id).enabled(QStringLiteral("browserCheckAccount")) == true);
        desk.card(id).press(QStringLiteral("browserCheckAccount"));
        bind = waitDialog(QStringLiteral("browserBindDialog"));
        QVERIFY(bind);
        // This time the binding is confirmed, for the same connection and without a new sign-in.
        press(shown<QPushButton>(bind, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.notice(), QStringLiteral("Аккаунт привязан. Помощнику доступ пока не разрешён."));
        // Binding makes the switch usable but does not turn it on; the notice above says that the
        // assistant has no access yet.
        QVERIFY(desk.card(id).enabled(QStringLiteral("browserAssistant")) == true);
        const Json bound = desk.requestArgs(QStringLiteral("resource.bind")).back();
        JSON_COMPARE(bound["resource"], "calendar");
        // The address goes to the host as the expected one and is also kept in the local record,
        // so both places must name the same account.
        JSON_COMPARE(bound["args"]["expected_email"], "owner@example.test");
        JSON_COMPARE(localEntry(desk, id)["email"], "owner@example.test");
    }

    // No confirmation: the flags go first, then the host revokes.
    void disconnectingClearsTheFlagsAndRevokes()
    {
        Desk desk;
        QVERIFY(desk.open());
        const QString id = desk.connection({"mail.read"});
        awaitTask(desk.services().assistantAllowed(id, true));
        desk.reload();
        desk.card(id).press(QStringLiteral("browserDisconnect"));
        QVERIFY(desk.received(QStringLiteral("action:revoke")));
        QVERIFY(desk.idle());
        QVERIFY(!openDialog(QStringLiteral("browserBindDialog")));
        // The card stays on the page after the disconnect and shows the text of the "revoked"
        // phase.
        QCOMPARE(desk.card(id).line(QStringLiteral("browserConnectionPhase")), QStringLiteral("Доступ отключён"));
        const Json local = localEntry(desk, id);
        JSON_COMPARE(local["assistant"], false);
        JSON_COMPARE(local["bound"], false);
    }

    // An account change takes the open dialog down and leaves only the stale text.
    void anAccountChangeRemovesTheOpenDialog()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"mail.read", "mail.draft"});
        desk.card(id).press(QStringLiteral("browserCompose"));
        QVERIFY(waitDialog(QStringLiteral("browserComposeDialog")));
        QCOMPARE(page->openDialogs(), 1);
        // The logout happens at the link, not through the page, so the page has to notice the
        // change on its own, even with a dialog open.
        awaitTask(desk.studio.link->logout());
        // The dialog goes away once the event loop has run, so the check is repeated instead of
        // made once.
        QTRY_VERIFY(!openDialog(QStringLiteral("browserComposeDialog")));
        QVERIFY(page->stale());
        QCOMPARE(labelText(page, QStringLiteral("browserStale")), QStringLiteral("Аккаунт изменился. Откройте подключения заново."));
        QVERIFY(!shown(page, QStringLiteral("browserScroll")));
        QVERIFY(!shown<QToolButton>(page, QStringLiteral("browserRefresh"))->isEnabled());
        // Connections of the previous account must not stay in memory behind the stale text.
        QVERIFY(page->connections().empty());
        // The count of open dialogs can drop later than the dialog disappears from view, so it
        // gets its own wait.
        QTRY_COMPARE(page->openDialogs(), 0);
        QVERIFY(desk.session().closed());
        shot(desk.studio.window.get(), QStringLiteral("browser-page-stale"));
    }

    // "Остановить" works beside a running read; the read it interrupts shows no error.
    void stoppingEndsARunningReadSilently()
    {
        // Holding mail.list keeps the read running for as long as the test needs.
        Desk desk(Json::parse(R"({"hold": ["mail.list"]})"));
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"mail.read"});
        desk.card(id).press(QStringLiteral("browserReadMail"));
        QVERIFY(desk.received(QStringLiteral("executor:mail.list")));
        QVERIFY(page->busy());
        // A running read blocks another one on the card, while the stop button below has to stay
        // usable.
        QVERIFY(desk.card(id).enabled(QStringLiteral("browserReadMail")) == false);
        // Stopping works beside the running read.
        desk.card(id).press(QStringLiteral("browserStop"));
        QVERIFY(desk.received(QStringLiteral("action:stop")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.notice(), kStopped);
        // Releases the held mail.list after the stop. Its result must neither open the mail list
        // nor report an error, since the user ended the read on purpose.
        desk.control(Json::object());
        QTest::qWait(500);
        QVERIFY(!openDialog(QStringLiteral("browserMailList")));
        QVERIFY(desk.error().isEmpty());
        QVERIFY(!page->busy());
    }

    // The advanced buttons push the advanced page of that resource as a full page.
    void theAdvancedButtonsOpenTheAdvancedPage()
    {
        Desk desk;
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"mail.read", "files.read", "calendar.read"});
        desk.card(id).press(QStringLiteral("browserAdvancedFiles"));
        quillon::AdvancedServicesPage *advanced = nullptr;
        // The assignment inside the macro is intended: it is repeated until the page is shown and
        // leaves the pointer ready for the checks below.
        QTRY_VERIFY((advanced = shown<quillon::AdvancedServicesPage>(desk.studio.home, QStringLiteral("advancedServicesPage"))));
        QCOMPARE(advanced->resource(), QStringLiteral("files"));
        // The services page is hidden and not destroyed, so the pointer stays valid and the back
        // button can show the same page again.
        QVERIFY(!page->isVisible());
        press(shown<QPushButton>(desk.studio.home, QStringLiteral("pushedPageBack")));
        QTRY_VERIFY(page->isVisible());
        // Opening and leaving the advanced page must not leave the services page marked as busy.
        QVERIFY(!page->busy());
    }

    // Destroying the page has to stop the host's work too, or the read would go on with nobody
    // left to show it to.
    void closingThePageDuringAMailReadStopsItsConnection()
    {
        Desk desk(Json::parse(R"({"hold": ["mail.list"]})"));
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString id = desk.connection({"mail.read"});
        desk.card(id).press(QStringLiteral("browserReadMail"));
        QVERIFY(desk.received(QStringLiteral("executor:mail.list")));
        // The active connection is what ties the running read to an id; the expected value is
        // wrapped so that both sides are optionals.
        QCOMPARE(page->activeConnection(), std::optional<QString>(id));
        // Taken right before the deletion, so the stop found after it comes from closing the page.
        const qsizetype mark = desk.requests().size();
        // From here on only the desk may be asked; the page pointer is no longer valid.
        delete page;
        QVERIFY(desk.received(QStringLiteral("action:stop"), mark));
        JSON_COMPARE(desk.requestArgs(QStringLiteral("stop")).back()["connection_id"], id.toStdString());
        // The reply now arrives with no page to receive it and must not open a mail list of its
        // own.
        desk.control(Json::object());
        QTest::qWait(200);
        QVERIFY(!openDialog(QStringLiteral("browserMailList")));
    }
};

ZELVORA_TEST(BrowserPageSignInTest)
#include "signin_test.moc"
