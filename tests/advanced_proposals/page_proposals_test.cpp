#include "proposals_rig.h"

#include <QCalendarWidget>
#include <QTimeEdit>

using namespace proposals_test;

namespace {

const QString kVerified = QStringLiteral("Фактический результат подтверждён.");

} // namespace

class AdvancedProposalsPageTest : public QObject {
    Q_OBJECT
private slots:
    void cancellingAMoveDiscardsItAndConfirmingOneIsChecked()
    {
        ProposalDesk desk;
        QVERIFY(desk.idle());
        QVERIFY(!desk.find(QStringLiteral("advancedMove"))->isEnabled());
        desk.check(1);
        desk.check(0);
        QVERIFY(desk.find(QStringLiteral("advancedMove"))->isEnabled());
        QVERIFY(!desk.find(QStringLiteral("advancedAttachments"))->isEnabled());
        desk.press(QStringLiteral("advancedMove"));
        ProposalDesk::click(waitDialog(QStringLiteral("advancedDestinationDialog")), QStringLiteral("advancedChoice1"));
        QDialog *preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
        QVERIFY(preview);
        QCOMPARE(preview->windowTitle(), QStringLiteral("Подтвердить действие?"));
        QCOMPARE(ProposalDesk::previewText(preview),
                 QStringLiteral("Переместить письма\n\nАккаунт: owner@example.test\n\n• Привет\n\n• Счёт\n\nПапка назначения: Архив"));
        // In the order the owner checked them.
        JSON_COMPARE(desk.prepared(), quillon::canonicalJson(Json::parse(R"({"refs":["m2","m1"],"destination_ref":"archive"})")));
        shot(preview, QStringLiteral("advanced-preview"));
        const qsizetype from = desk.desk.mark();
        ProposalDesk::click(preview, QStringLiteral("dialogCancel"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QString());
        QVERIFY(!desk.page->proposalId());
        QVERIFY(!desk.lastProposalButtons());
        QVERIFY(desk.drafts().empty());
        QVERIFY(desk.desk.since(from).contains(QStringLiteral("action:extended.cancel")));
        QVERIFY(!desk.desk.since(from).contains(QStringLiteral("executor:mail.extended.execute")));

        desk.check(0);
        desk.press(QStringLiteral("advancedMove"));
        ProposalDesk::click(waitDialog(QStringLiteral("advancedDestinationDialog")), QStringLiteral("advancedChoice1"));
        ProposalDesk::click(waitDialog(QStringLiteral("advancedPreviewDialog")), QStringLiteral("dialogConfirm"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QString());
        QCOMPARE(desk.status(), kVerified);
        QVERIFY(desk.lastProposalButtons());
        QVERIFY(desk.page->proposalId()->startsWith(QStringLiteral("advanced38-")));
        QCOMPARE(desk.page->proposalId()->size(), 33);
        desk.press(QStringLiteral("advancedCheckLast"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.status(), QStringLiteral("Результат подтверждён сайтом."));
        QVERIFY(desk.lastProposalButtons());
        // An executed proposal is not executed again.
        const qsizetype again = desk.desk.mark();
        desk.press(QStringLiteral("advancedReviewLast"));
        ProposalDesk::click(waitDialog(QStringLiteral("advancedPreviewDialog")), QStringLiteral("dialogConfirm"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Повтор запрещён. Проверьте результат"));
        QVERIFY(!desk.desk.since(again).contains(QStringLiteral("executor:mail.extended.execute")));
    }

    void closingAChoiceWithoutChoosingMakesNoProposal_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("closing");
        QTest::newRow("destination") << "mail" << "advancedMove" << "advancedDestinationDialog" << "dialogCancel";
        QTest::newRow("attachments") << "mail" << "advancedAttachments" << "advancedAttachmentsDialog" << "dialogCancel";
        QTest::newRow("mail") << "mail" << "advancedComposeMail" << "advancedMailComposeDialog" << "";
        QTest::newRow("scope") << "calendar" << "advancedTrash" << "advancedScopeDialog" << "dialogCancel";
        QTest::newRow("new event") << "calendar" << "advancedCreateEvent" << "calendarDetailsDialog" << "dialogCancel";
        QTest::newRow("changed event") << "calendar" << "advancedEditEvent" << "calendarDetailsDialog" << "";
    }
    void closingAChoiceWithoutChoosingMakesNoProposal()
    {
        QFETCH(QString, resource);
        QFETCH(QString, button);
        QFETCH(QString, dialog);
        QFETCH(QString, closing);
        ProposalDesk desk(resource);
        QVERIFY(desk.idle());
        desk.check(0);
        desk.press(button);
        QDialog *opened = waitDialog(dialog);
        QVERIFY(opened);
        if (closing.isEmpty())
            opened->reject(); // dismissed
        else
            ProposalDesk::click(opened, closing);
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QString());
        QCOMPARE(desk.status(), QString());
        QVERIFY(!desk.page->proposalId());
        QVERIFY(desk.drafts().empty());
        QCOMPARE(desk.page->openDialogs(), 0);
    }

    void aSeriesGoesToTheTrashAfterItsScopeIsChosen()
    {
        ProposalDesk desk(QStringLiteral("calendar"));
        QVERIFY(desk.idle());
        desk.check(0);
        desk.press(QStringLiteral("advancedTrash"));
        QDialog *scope = waitDialog(QStringLiteral("advancedScopeDialog"));
        QVERIFY(scope);
        QVERIFY(scope->findChild<QLabel *>() && scope->findChildren<QLabel *>().size() >= 2);
        ProposalDesk::click(scope, QStringLiteral("advancedScopeSeries"));
        QDialog *preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
        const QString text = ProposalDesk::previewText(preview);
        QVERIFY2(text.startsWith(QStringLiteral("Переместить событие в корзину\n\n")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\n\nУдалить: всю серию\n\n")), qPrintable(text));
        QVERIFY(text.endsWith(QStringLiteral("Только корзина. Безвозвратного удаления нет.")));
        JSON_COMPARE(desk.prepared(), quillon::canonicalJson(Json::parse(R"({"ref":"e1","series_scope":"series"})")));
        ProposalDesk::click(preview, QStringLiteral("dialogConfirm"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.status(), kVerified);
    }

    void cancellingANewEventOrAMailKeepsItAsTheLastProposal()
    {
        ProposalDesk desk(QStringLiteral("calendar"));
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedCreateEvent"));
        QDialog *details = waitDialog(QStringLiteral("calendarDetailsDialog"));
        QVERIFY(details);
        details->findChild<QLineEdit *>(QStringLiteral("eventTitle"))->setText(QStringLiteral("Созвон"));
        ProposalDesk::click(details, QStringLiteral("eventPreview"));
        QDialog *preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
        const QString text = ProposalDesk::previewText(preview);
        QVERIFY2(text.startsWith(QStringLiteral("Название: Созвон\n")), qPrintable(text));
        QVERIFY(text.endsWith(QStringLiteral("\nЗаполнить форму; сохранение подтверждается отдельно.")));
        ProposalDesk::click(preview, QStringLiteral("dialogCancel"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QString());
        QVERIFY(desk.page->proposalId());
        QVERIFY(desk.lastProposalButtons());
        const Json drafts = desk.drafts();
        QCOMPARE(int(drafts.size()), 1);
        JSON_COMPARE(drafts.begin().value()["operation"], "calendar.create");
        JSON_COMPARE(drafts.begin().value()["payload"]["title"], "Созвон");

        desk.press(QStringLiteral("advancedReviewLast"));
        preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
        QCOMPARE(preview->windowTitle(), QStringLiteral("Просмотрите действие"));
        ProposalDesk::click(preview, QStringLiteral("dialogCancel"));
        QVERIFY(desk.idle());
        QVERIFY(desk.lastProposalButtons());
        QCOMPARE(desk.error(), QString());
    }

    void aDeclinedEventIsRemovedOnceTheSiteLetItGo()
    {
        ProposalDesk desk(QStringLiteral("calendar"));
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedCreateEvent"));
        QDialog *details = waitDialog(QStringLiteral("calendarDetailsDialog"));
        QVERIFY(details);
        details->findChild<QLineEdit *>(QStringLiteral("eventTitle"))->setText(QStringLiteral("Созвон"));
        ProposalDesk::click(details, QStringLiteral("eventPreview"));
        QDialog *preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
        QVERIFY(preview);
        ProposalDesk::click(preview, QStringLiteral("dialogCancel"));
        QVERIFY(desk.idle());
        QVERIFY(desk.lastProposalButtons());

        // The site still holds the prepared event: it stays, and the page says why.
        desk.press(QStringLiteral("advancedDiscardLast"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Сначала проверьте неопределённый результат"));
        QVERIFY(desk.lastProposalButtons());
        QCOMPARE(int(desk.drafts().size()), 1);

        // Once the site has let it go, the owner removes it and the record has room again.
        desk.site(Json{{"drafts_dropped", true}});
        desk.press(QStringLiteral("advancedDiscardLast"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QString());
        QVERIFY(!desk.page->proposalId());
        QVERIFY(!desk.lastProposalButtons());
        QCOMPARE(int(desk.drafts().size()), 0);
    }

    void theEventDialogsPickersAreThePagesDialogs()
    {
        ProposalDesk desk(QStringLiteral("calendar"));
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedCreateEvent"));
        QDialog *details = waitDialog(QStringLiteral("calendarDetailsDialog"));
        QVERIFY(details);
        QCOMPARE(details->windowTitle(), QStringLiteral("Новое событие"));
        ProposalDesk::click(details, QStringLiteral("eventStart"));
        QDialog *date = waitDialog(QStringLiteral("datePicker"));
        QVERIFY(date);
        QCOMPARE(desk.page->openDialogs(), 2);
        date->findChild<QCalendarWidget *>()->setSelectedDate(QDate(2030, 1, 15));
        ProposalDesk::click(date, QStringLiteral("dialogConfirm"));
        QDialog *time = waitDialog(QStringLiteral("timePicker"));
        QVERIFY(time);
        time->findChild<QTimeEdit *>()->setTime(QTime(9, 5));
        ProposalDesk::click(time, QStringLiteral("dialogConfirm"));
        QTRY_VERIFY(details->findChild<QPushButton *>(QStringLiteral("eventStart"))
                        ->text()
                        .startsWith(QStringLiteral("2030-01-15 09:05:00.000 (")));
        QTRY_COMPARE(desk.page->openDialogs(), 1);

        // An account change closes the picker and the event dialog, and proposes nothing.
        ProposalDesk::click(details, QStringLiteral("eventEnd"));
        QVERIFY(waitDialog(QStringLiteral("datePicker")));
        QCOMPARE(desk.page->openDialogs(), 2);
        *desk.desk.rig.scopeNow = kOtherScope;
        Q_EMIT desk.link->changed();
        QTRY_VERIFY(!openDialog(QStringLiteral("datePicker")) && !openDialog(QStringLiteral("calendarDetailsDialog")));
        QVERIFY(desk.idle());
        QVERIFY(desk.page->accountChanged());
        QCOMPARE(desk.page->openDialogs(), 0);
        QCOMPARE(desk.error(), QString());
        QVERIFY(!desk.page->proposalId());
    }

    void aChangedEventIsProposedWithTheDialogsMap()
    {
        ProposalDesk desk(QStringLiteral("calendar"));
        QVERIFY(desk.idle());
        desk.check(1);
        desk.press(QStringLiteral("advancedEditEvent"));
        QDialog *details = waitDialog(QStringLiteral("calendarDetailsDialog"));
        QVERIFY(details);
        QCOMPARE(details->windowTitle(), QStringLiteral("Изменить событие"));
        auto *title = details->findChild<QLineEdit *>(QStringLiteral("eventTitle"));
        QCOMPARE(title->text(), QStringLiteral("Отчёт"));
        title->setText(QStringLiteral("Отчёт за квартал"));
        ProposalDesk::click(details, QStringLiteral("eventPreview"));
        QDialog *preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
        const Json prepared = desk.prepared();
        JSON_COMPARE(prepared["ref"], "e2");
        JSON_COMPARE(prepared["event"]["title"], "Отчёт за квартал");
        JSON_COMPARE(prepared["event"]["series_scope"], "single");
        JSON_COMPARE(prepared["event"]["recurrence"], quillon::canonicalJson(weeklyEvent(QString())["recurrence"]));
        QCOMPARE(ProposalDesk::previewText(preview),
                 QStringLiteral("Изменить событие\n\nАккаунт: owner@example.test\n\n• Отчёт\n\n")
                     + quillon::calendarSummary(prepared["event"]));
        ProposalDesk::click(preview, QStringLiteral("dialogConfirm"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.status(), kVerified);
    }

    void aCheckWithoutAVerifiedReceiptShowsTheHostsState()
    {
        ProposalDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        desk.site(Json::parse(R"({"fail":[{"operation":"files.extended.execute","code":"site_changed"}]})"));
        desk.check(0);
        desk.press(QStringLiteral("advancedDownload"));
        QDialog *preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
        QCOMPARE(ProposalDesk::previewText(preview),
                 QStringLiteral("Скачать файл\n\nАккаунт: owner@example.test\n\n• отчёт.txt"));
        ProposalDesk::click(preview, QStringLiteral("dialogConfirm"));
        QVERIFY(desk.idle());
        QVERIFY(!desk.error().isEmpty());
        QVERIFY(desk.lastProposalButtons());
        QVERIFY(!desk.page->artifactRef());
        desk.press(QStringLiteral("advancedCheckLast"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QString());
        QCOMPARE(desk.status(), QStringLiteral("Состояние: executing. Повтор не выполняется."));
        QVERIFY(desk.lastProposalButtons());
    }
};

ZELVORA_TEST(AdvancedProposalsPageTest)
#include "page_proposals_test.moc"
