#pragma once

// The advanced page over the browser host stand-in, with the sites the
// proposal tests work on and the dialogs they answer.

#include "../advanced_services/page_rig.h"

#include "host_calls.h"

#include "quillon/canonical_json.h"
#include "quillon/service_connections/calendar_details.h"

#include <QPlainTextEdit>

namespace proposals_test {

using namespace advanced_test;

inline Json fileObject(const QString &reference, const QString &name)
{
    Json value = Json::object();
    value["selection_ref"] = reference.toStdString();
    value["display_text"] = name.toStdString();
    value["object_sha256"] = quillon::resourceHash(("file|" + name).toUtf8()).toStdString();
    return value;
}

inline Json weeklyEvent(const QString &title)
{
    Json event = Json::parse(R"({"start":"2026-03-02T07:00:00.000Z","end":"2026-03-02T08:00:00.000Z",
        "all_day":false,"timezone":"Europe/Moscow","attendees":["anna@example.test"],
        "recurrence":{"frequency":"weekly","interval":1,"count":null,"until":null,"weekdays":[1],"monthdays":[],
                      "months":[],"positions":[],"week_start":1,"exceptions":[],"additional_dates":[]},
        "reminders":[{"method":"popup","minutes":10}],"series_scope":"series"})");
    event["title"] = title.toStdString();
    return event;
}

// A mailbox whose first mail has two attachments.
inline Json mailSite()
{
    Json control = smallMailbox();
    control["mailbox"]["attachments"] = Json::parse(
        R"({"m1":[{"name":"счёт.pdf","attachment_ref":"att-1"},{"name":"акт.pdf","attachment_ref":"att-2"}]})");
    return control;
}

inline Json diskSite()
{
    return mailboxControl({folder(QStringLiteral("Документы"), QStringLiteral("docs"),
                                  {{fileObject(QStringLiteral("f1"), QStringLiteral("отчёт.txt")),
                                    fileObject(QStringLiteral("f2"), QStringLiteral("план.txt"))}}),
                           folder(QStringLiteral("Архив"), QStringLiteral("old"), {{}})});
}

inline Json calendarSite()
{
    Json standUp = object(QStringLiteral("e1"), QStringLiteral("Планёрка"));
    standUp["event"] = weeklyEvent(QStringLiteral("Планёрка"));
    Json review = object(QStringLiteral("e2"), QStringLiteral("Отчёт"));
    review["event"] = weeklyEvent(QStringLiteral("Отчёт"));
    return mailboxControl({folder(QStringLiteral("Календарь"), QStringLiteral("cal"), {{standUp, review}})});
}

inline Json siteFor(const QString &resource)
{
    if (resource == QLatin1String("files"))
        return diskSite();
    if (resource == QLatin1String("calendar"))
        return calendarSite();
    return mailSite();
}

// The page of one resource, idle after its first page, with the desktop
// platform's dialogs scripted.
struct ProposalDesk : PageDesk {
    zelvora::test::HostCalls host;

    explicit ProposalDesk(const QString &resource = QStringLiteral("mail")) : PageDesk(resource, siteFor(resource)) {}

    // The site with more control keys over it.
    void site(const Json &extra) const
    {
        Json control = siteFor(page->resource());
        for (auto it = extra.begin(); it != extra.end(); ++it)
            control[it.key()] = it.value();
        desk.rig.control(control);
    }
    void check(int index) const
    {
        const QModelIndex row = item(index);
        QVERIFY2(row.isValid(), qPrintable(QString::number(index)));
        itemList()->model()->setData(row, Qt::Checked, Qt::CheckStateRole);
    }
    static void click(QDialog *dialog, const QString &name)
    {
        QVERIFY2(dialog, qPrintable(name));
        auto *button = dialog->findChild<QAbstractButton *>(name);
        QVERIFY2(button, qPrintable(name));
        QVERIFY2(button->isEnabled(), qPrintable(name));
        button->click();
    }
    // The text of the preview that waits for an answer.
    static QString previewText(QDialog *dialog)
    {
        auto *view = dialog ? dialog->findChild<QPlainTextEdit *>(QStringLiteral("advancedPreviewText")) : nullptr;
        return view ? view->toPlainText() : QString();
    }
    Json drafts() const { return zelvora::test::awaitTask(desk.data->read())["drafts"]; }
    QString error() const { return label(QStringLiteral("advancedError")); }
    QString status() const { return label(QStringLiteral("advancedStatus")); }
    bool lastProposalButtons() const
    {
        return find(QStringLiteral("advancedDiscardLast")) && find(QStringLiteral("advancedReviewLast"))
               && find(QStringLiteral("advancedCheckLast"));
    }
    // The managed proposal's inner payload as prepared at the host.
    Json prepared() const
    {
        const std::vector<Json> found = desk.rig.requestArgs(page->resource() + QStringLiteral(".extended.prepare"));
        return found.empty() ? Json() : found.back()["args"]["payload"];
    }
};

} // namespace proposals_test
