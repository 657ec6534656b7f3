/*
 * Follows stored proposals from draft to review, confirmation and outcome, and checks which state
 * line and buttons the card shows at each point. Drafts are written directly to the page's data
 * and then reloaded, which skips the composers. Reviews are opened from the card, and the host's
 * request log shows what confirming or cancelling really sent. The control object given to Desk
 * makes the host report an unknown result, fail an operation or add members to a preview. A state
 * changed behind the page shows on the card only after a reload, so the tests reload after each
 * direct update.
 */
#include "page_rig.h"

#include "quillon/service_connections/advanced_preview.h"

using namespace browser_page_test;

namespace {

// The card shows this line for an approved proposal as well as for one stored as unknown, so the
// text alone does not tell the two apart. The buttons do.
const QString kUnknown = QStringLiteral("Результат неизвестен — повтора нет");

Json mail() { return Json::parse(R"({"to":"friend@example.test","subject":"Отчёт","text":"Во вложении"})"); }

QString draft(Desk &desk, const QString &connection, const QString &id, Json payload = mail(),
              const QString &operation = QStringLiteral("mail.send"))
{
    // The id is chosen by the test, so the card can be found later without reading the record
    // back. The payload must fit the operation: the default mail goes with mail.send, and an event
    // needs both arguments replaced.
    awaitTask(desk.services().data()->draft(connection, id, std::move(payload), false, operation));
    desk.reload();
    return id;
}

QDialog *openReview(Desk &desk, const QString &id)
{
    // The card must currently offer the review button. The result is null if no dialog appears in
    // time, so callers verify it before pressing anything.
    desk.proposalCard(id).press(QStringLiteral("browserReview"));
    return waitDialog(QStringLiteral("browserReviewDialog"));
}

} // namespace

// The proposal cards, the review and its confirmation, and outcomes that are not known.
class BrowserPageProposalsTest : public QObject {
    Q_OBJECT
private slots:
    // Approved but not dispatched may be reviewed; once dispatched it may not; unknown offers the three checks.
    void theCardsFollowTheStoredState()
    {
        Desk desk;
        QVERIFY(desk.open());
        const QString connection = desk.connection({"mail.draft"});
        const QString id = draft(desk, connection, QStringLiteral("owner-p1"));
        // A fresh draft can still be removed. Once it is approved, the remove button is gone and
        // only the review remains.
        QCOMPARE(desk.proposalCard(id).buttons(), (QStringList{"browserReview", "browserRemove"}));

        awaitTask(desk.services().data()->update(id, Json::parse(R"({"state":"approved"})")));
        desk.reload();
        QCOMPARE(desk.proposalCard(id).line(QStringLiteral("browserProposalState")), kUnknown);
        QCOMPARE(desk.proposalCard(id).buttons(), QStringList{"browserReview"});
        // The update names one member and leaves the state at approved, so this step shows that
        // the dispatched flag alone takes the review away.
        awaitTask(desk.services().data()->update(id, Json::parse(R"({"dispatched":true})")));
        desk.reload();
        QCOMPARE(desk.proposalCard(id).buttons(), QStringList());
        awaitTask(desk.services().data()->update(id, Json::parse(R"({"state":"unknown"})")));
        desk.reload();
        QCOMPARE(desk.proposalCard(id).buttons(),
                 (QStringList{"browserCheckState", "browserReconcile", "browserReviewedUnknown"}));
        shot(desk.proposalCard(id).view, QStringLiteral("browser-proposal-unknown"));
    }

    // An execution the site did not confirm stays unknown until the owner says it was checked.
    void anUnknownOutcomeIsFollowedByTheOwner()
    {
        // The host will answer the execution with an unknown result, which is what brings the
        // follow-up buttons into play.
        Desk desk(Json::parse(R"({"execute_state": "unknown"})"));
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString connection = desk.connection({"mail.draft"});
        const QString id = draft(desk, connection, QStringLiteral("owner-p2"));
        QDialog *review = openReview(desk, id);
        QVERIFY(review);
        press(shown<QPushButton>(review, QStringLiteral("dialogConfirm")));
        // Waiting for the request first proves that the confirmation reached the host. Idle alone
        // would also hold if nothing had been sent.
        QVERIFY(desk.received(QStringLiteral("executor:mail.execute")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.notice(), QStringLiteral("Проверьте состояние письма. Автоматического повтора нет."));
        QCOMPARE(desk.proposalCard(id).line(QStringLiteral("browserProposalState")), kUnknown);

        // Taken before the press, so the wait below accepts only a request made by this check and
        // not an earlier one.
        qsizetype mark = desk.requests().size();
        desk.proposalCard(id).press(QStringLiteral("browserCheckState"));
        QVERIFY(desk.received(QStringLiteral("executor:mail.result"), mark));
        QVERIFY(desk.idle());
        QVERIFY(desk.notice().isEmpty());
        mark = desk.requests().size();
        desk.proposalCard(id).press(QStringLiteral("browserReconcile"));
        QVERIFY(desk.received(QStringLiteral("action:mail.reconcile"), mark));
        QVERIFY(desk.idle());
        // Neither the state check nor the reconciliation settles the outcome here, so the card
        // stays unknown and the owner's own answer is still needed.
        QCOMPARE(desk.proposalCard(id).line(QStringLiteral("browserProposalState")), kUnknown);

        desk.proposalCard(id).press(QStringLiteral("browserReviewedUnknown"));
        QDialog *ask = waitDialog(QStringLiteral("browserReviewUnknownDialog"));
        QVERIFY(ask);
        QCOMPARE(labelText(ask, QStringLiteral("dialogTitle")), QStringLiteral("Вы проверили результат на сайте?"));
        QCOMPARE(shown<QPushButton>(ask, QStringLiteral("dialogConfirm"))->text(), QStringLiteral("Проверил — снять ожидание"));
        press(shown<QPushButton>(ask, QStringLiteral("dialogConfirm")));
        // No mark is needed: nothing earlier in this test asks for a review, so any such request
        // comes from this dialog.
        QVERIFY(desk.received(QStringLiteral("action:mail.review")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.proposalCard(id).line(QStringLiteral("browserProposalState")),
                 QStringLiteral("Проверено владельцем; исход остаётся неизвестным"));
        // The owner's answer ends the waiting without claiming success or failure, and it is what
        // makes the proposal removable again.
        QCOMPARE(desk.proposalCard(id).buttons(), QStringList{"browserRemove"});
        desk.proposalCard(id).press(QStringLiteral("browserRemove"));
        QVERIFY(desk.idle());
        QVERIFY(page->proposals().empty());
        QVERIFY(!shown(page, QStringLiteral("browserProposalsHeading")));
        // Counted over the whole test: checking, reconciling, reviewing and removing must not send
        // the mail a second time.
        QCOMPARE(desk.requests().count(QStringLiteral("executor:mail.execute")), 1);
    }

    // A calendar preview without the site's zone; cancelling sends no confirmation.
    void aCancelledCalendarReviewSendsNothing()
    {
        Desk desk;
        QVERIFY(desk.open());
        const QString connection = desk.connection({"calendar.draft"});
        const QString id = draft(desk, connection, QStringLiteral("owner-e1"),
                                 Json::parse(R"({"title":"Созвон","start":"2026-12-18T09:00:00Z","end":"2026-12-18T10:00:00Z"})"),
                                 QStringLiteral("calendar.create"));
        QDialog *review = openReview(desk, id);
        QVERIFY(review);
        QCOMPARE(labelText(review, QStringLiteral("dialogTitle")), QStringLiteral("Заполнить событие на сайте?"));
        QCOMPARE(labelText(review, QStringLiteral("dialogText")),
                 QStringLiteral("Календарь: Основной\nНазвание: Созвон\nНачало: ")
                     + BrowserServicesPage::eventMoment(QStringLiteral("2026-12-18T09:00:00Z"))
                     + QStringLiteral("\nОкончание: ") + BrowserServicesPage::eventMoment(QStringLiteral("2026-12-18T10:00:00Z"))
                     + QStringLiteral("\nЗона на сайте: будет проверена при заполнении\n\nСохранение события вы подтвердите "
                                      "отдельно."));
        QCOMPARE(shown<QPushButton>(review, QStringLiteral("dialogConfirm"))->text(), QStringLiteral("Заполнить на сайте"));
        // Taken after the review has opened, so requests made for the preview are left out and
        // only those that follow the cancel are examined.
        const qsizetype mark = desk.requests().size();
        press(shown<QPushButton>(review, QStringLiteral("dialogCancel")));
        QVERIFY(desk.idle());
        // Approval and execution are separate requests, so both have to be absent. A check for
        // execution alone would miss an approval left behind by the cancel.
        QVERIFY(!desk.requests().mid(mark).contains(QStringLiteral("action:calendar.approve")));
        QVERIFY(!desk.requests().mid(mark).contains(QStringLiteral("executor:calendar.execute")));
        // What the preview prepared stays, and shows after the next reload.
        desk.reload();
        // Opening the review already moved the stored proposal on from a local draft. Cancelling
        // does not undo that, so the card offers the review again but not removal.
        QCOMPARE(desk.proposalCard(id).line(QStringLiteral("browserProposalState")),
                 QStringLiteral("Ожидает заполнения на сайте"));
        QCOMPARE(desk.proposalCard(id).buttons(), QStringList{"browserReview"});
    }

    void aMailWithAttachmentsIsShownAsTheAdvancedPreview()
    {
        // The control adds an attachment to the host's preview. The draft itself is an ordinary
        // mail without files, so the file name can reach the dialog only through the preview.
        Desk desk(Json::parse(R"({"preview_members": {"attachment_files": [{"name": "отчёт.pdf", "size": 2048}]}})"));
        QVERIFY(desk.open());
        const QString connection = desk.connection({"mail.draft"});
        const QString id = draft(desk, connection, QStringLiteral("owner-a1"));
        QDialog *review = openReview(desk, id);
        QVERIFY(review);
        Json args = Json::object();
        // The stored record's broker value identifies the request, so the test fetches a preview
        // for the same proposal that the open dialog shows.
        args["request_id"] = desk.entry(id)["broker"];
        const Json preview = awaitTask(desk.session().mail(connection, QStringLiteral("preview"), args));
        const QString shownText = labelText(review, QStringLiteral("dialogText"));
        QCOMPARE(shownText, quillon::advancedPreview(preview));
        // The comparison above would also hold if the formatter left the attachment out on both
        // sides, so the file's line is checked on its own.
        QVERIFY(shownText.contains(QStringLiteral("• отчёт.pdf")));
        press(shown<QPushButton>(review, QStringLiteral("dialogCancel")));
        QVERIFY(desk.idle());
    }

    // The failed confirmation reloads, so the card shows the journal's "unknown".
    void aFailedConfirmationShowsTheStoredState()
    {
        // Only the execution fails. The preview still works, so the review opens normally and the
        // error comes after the owner has confirmed.
        Desk desk(Json::parse(R"({"fail": [{"operation": "mail.execute", "code": "mail_attachment_layout_not_supported"}]})"));
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString connection = desk.connection({"mail.draft"});
        const QString id = draft(desk, connection, QStringLiteral("owner-f1"));
        QDialog *review = openReview(desk, id);
        QVERIFY(review);
        press(shown<QPushButton>(review, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.received(QStringLiteral("executor:mail.execute")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Не удалось распознать область вложений. Письмо не отправлялось повторно."));
        // A failed action must release the connection it was working on, or the page would still
        // count it as active.
        QVERIFY(!page->activeConnection());
        QCOMPARE(desk.proposalCard(id).line(QStringLiteral("browserProposalState")), kUnknown);
        // The card offers the three checks and no review, because a failed answer does not prove
        // that the mail was not sent.
        QCOMPARE(desk.proposalCard(id).buttons(),
                 (QStringList{"browserCheckState", "browserReconcile", "browserReviewedUnknown"}));
    }
};

ZELVORA_TEST(BrowserPageProposalsTest)
#include "proposals_test.moc"
