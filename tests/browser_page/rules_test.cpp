/*
 * Checks the page's plain functions by value, with no desk, host or window: which rights a toggle
 * adds or drops, the texts for proposals and phases, the choice of the main resource, and the
 * formatting of an event's time. Most checks are data-driven, with a _data method supplying rows
 * to the test of the same name. The time check depends on the process-wide TZ variable, so it
 * changes the zone for its own scope and puts it back.
 */
#include "page_rig.h"

#include <cstdlib>
#include <ctime>

using namespace browser_page_test;

namespace {

// Sets TZ for the test's life and back after.
struct Zone {
    // Both members are initialised before the constructor body runs, so they hold the old
    // environment even though the body overwrites TZ.
    QByteArray previous = qgetenv("TZ");
    // qgetenv returns an empty array for an unset variable as well as for an empty one, so whether
    // TZ existed has to be kept separately.
    bool had = qEnvironmentVariableIsSet("TZ");
    explicit Zone(const char *zone)
    {
        qputenv("TZ", zone);
        // The C library caches the zone; without this call the new TZ might not reach later local
        // time conversions.
        tzset();
    }
    // An unset TZ is removed again and not written back as empty, because an empty TZ does not
    // mean the system's zone.
    ~Zone()
    {
        if (had)
            qputenv("TZ", previous);
        else
            qunsetenv("TZ");
        tzset();
    }
};

// Builds an entry with just the fields the state text may depend on. The payload stays empty, so
// no text can come from it.
Json proposal(const char *state, const char *stage, const char *operation, bool dispatched = false)
{
    Json entry = Json::object();
    entry["state"] = state;
    entry["stage"] = stage;
    entry["operation"] = operation;
    entry["dispatched"] = dispatched;
    entry["payload"] = Json::object();
    return entry;
}

} // namespace

// The label tables and rules the page draws with.
class BrowserPageRulesTest : public QObject {
    Q_OBJECT
private slots:
    void theCapabilityChoiceFollowsItsRules_data()
    {
        // A row gives the rights held, the one switched, its new value and the rights expected
        // afterwards.
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("capability");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QStringList>("after");
        // The chosen right goes in first and the rights it needs follow it, so the result starts
        // with files.upload.
        QTest::newRow("upload brings reading and downloading")
            << QStringList() << "files.upload" << true << QStringList{"files.upload", "files.read", "files.download"};
        // Drafting and sending work without reading, so they stay; managing and attachments need
        // it and go.
        QTest::newRow("no mail reading drops the advanced mail rights only")
            << QStringList{"mail.read", "mail.draft", "mail.send", "mail.manage", "mail.attachments"} << "mail.read" << false
            << QStringList{"mail.draft", "mail.send"};
        // Dropping one right takes along those that need it: without mail.draft there is no
        // mail.send, and the list ends up empty.
        QTest::newRow("no drafts drop sending") << QStringList{"mail.draft", "mail.send"} << "mail.draft" << false
                                                << QStringList();
        QTest::newRow("sending brings drafts") << QStringList() << "mail.send" << true << QStringList{"mail.send", "mail.draft"};
        QTest::newRow("no downloading drops uploading")
            << QStringList{"files.read", "files.download", "files.upload"} << "files.download" << false
            << QStringList{"files.read"};
        // Rights already held keep their place and are not repeated; the new one and its
        // prerequisite are appended.
        QTest::newRow("creating events brings event drafts")
            << QStringList{"calendar.read"} << "calendar.create" << true
            << QStringList{"calendar.read", "calendar.create", "calendar.draft"};
        QTest::newRow("managing events brings calendar reading")
            << QStringList() << "calendar.manage" << true << QStringList{"calendar.manage", "calendar.read"};
        QTest::newRow("no disk reading drops every advanced disk right")
            << QStringList{"files.read", "files.download", "files.upload", "files.manage"} << "files.read" << false
            << QStringList();
    }
    void theCapabilityChoiceFollowsItsRules()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, capability);
        QFETCH(bool, on);
        QFETCH(QStringList, after);
        // QStringList compares element by element, so the order of the rights is part of the rule
        // and not only their set.
        QCOMPARE(quillon::chooseBrowserCapability(before, capability, on), after);
    }

    void proposalStatesReadInTheirOrder_data()
    {
        // The state alone does not fix the text. For "completed" the stage decides between a
        // managed action, a save, a sending and a filled form; for "prepared" it separates sending
        // from filling in the site's form.
        QTest::addColumn<Json>("entry");
        QTest::addColumn<QString>("text");
        // A managed action gets a general confirmation, not one of the texts about sending,
        // filling or creating.
        QTest::newRow("managed and completed") << proposal("completed", "manage", "mail.manage") << "Результат подтверждён сайтом";
        QTest::newRow("local") << proposal("local", "external_draft", "mail.send") << "Черновик в Зельворе";
        QTest::newRow("prepared to send") << proposal("prepared", "send", "mail.send") << "Готово к проверке перед отправкой";
        QTest::newRow("prepared to fill") << proposal("prepared", "site_draft", "mail.send") << "Ожидает заполнения на сайте";
        QTest::newRow("event created") << proposal("completed", "save", "calendar.create")
                                       << "Создание события подтверждено сайтом";
        QTest::newRow("mail sent") << proposal("completed", "send", "mail.send") << "Отправка подтверждена сайтом";
        QTest::newRow("form filled") << proposal("completed", "site_draft", "mail.send") << "Черновик заполнен на сайте";
        QTest::newRow("reviewed") << proposal("reviewed", "send", "mail.send")
                                  << "Проверено владельцем; исход остаётся неизвестным";
        QTest::newRow("expired") << proposal("expired", "send", "mail.send") << "Подтверждение истекло";
        // An approved entry that was not dispatched reads the same as an unknown one that was:
        // neither outcome is certain, and the text says there is no repeat.
        QTest::newRow("approved") << proposal("approved", "send", "mail.send") << "Результат неизвестен — повтора нет";
        QTest::newRow("unknown") << proposal("unknown", "send", "mail.send", true) << "Результат неизвестен — повтора нет";
    }
    void proposalStatesReadInTheirOrder()
    {
        QFETCH(Json, entry);
        QFETCH(QString, text);
        QCOMPARE(quillon::browserProposalState(entry), text);
    }

    void proposalTitlesFallBackInTurn_data()
    {
        // The rows go down the fallback one step at a time: title, subject, the label of the
        // operation, then a general text.
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("title");
        QTest::newRow("title first") << R"({"title":"Встреча","subject":"Тема"})" << "Встреча";
        QTest::newRow("then the subject") << R"({"subject":"Тема","to":"a@b.c"})" << "Тема";
        // A number is turned into text and still used as the title; it does not make the lookup
        // move on.
        QTest::newRow("a subject that is no text") << R"({"subject":7})" << "7";
        QTest::newRow("then the action") << R"({"operation":"files.trash","payload":{}})" << "Переместить файлы в корзину";
        // An operation with no label must not appear as a raw identifier; it ends in the same
        // general text as an empty payload.
        QTest::newRow("an action outside the table") << R"({"operation":"files.rename"})" << "Действие с сервисом";
        QTest::newRow("nothing") << "{}" << "Действие с сервисом";
    }
    void proposalTitlesFallBackInTurn()
    {
        QFETCH(QString, payload);
        QFETCH(QString, title);
        Json entry = Json::object();
        // The parsed row goes under "payload", so the title, subject and operation are looked up
        // there and not at the top of the entry.
        entry["payload"] = Json::parse(payload.toStdString());
        QCOMPARE(quillon::browserProposalTitle(entry), title);
    }

    void theLabelTables()
    {
        // Adding or removing a right changes this count, so it has to be updated along with the
        // table.
        QCOMPARE(quillon::browserCapabilities().size(), 13);
        QCOMPARE(quillon::browserCapabilityLabel(QStringLiteral("files.upload")),
                 QStringLiteral("Загружать файлы с проверкой скачиванием после подтверждения"));
        // A right outside the table is shown by its own identifier, unlike an unknown operation in
        // a proposal title.
        QCOMPARE(quillon::browserCapabilityLabel(QStringLiteral("other.thing")), QStringLiteral("other.thing"));
        QCOMPARE(quillon::browserPhaseText(QStringLiteral("session_saved")), QStringLiteral("Вход сохранён"));
        QCOMPARE(quillon::browserPhaseText(QStringLiteral("revoked")), QStringLiteral("Доступ отключён"));
        QCOMPARE(quillon::browserPhaseText(QStringLiteral("created")), QStringLiteral("Требуется вход или проверка"));
        QCOMPARE(BrowserServicesPage::resourceTitle(QStringLiteral("files")), QStringLiteral("Диск"));
        // Mail wins over the disk although it stands second in the list, and a drafting right is
        // enough for it.
        QCOMPARE(BrowserServicesPage::primaryResource(Json::parse(R"({"access":["files.read","mail.draft"]})")),
                 QStringLiteral("mail"));
        // The disk comes before the calendar, again whatever the order of the list.
        QCOMPARE(BrowserServicesPage::primaryResource(Json::parse(R"({"access":["calendar.read","files.read"]})")),
                 QStringLiteral("files"));
        // files.upload without files.read does not make the disk the main resource, so the
        // calendar is taken.
        QCOMPARE(BrowserServicesPage::primaryResource(Json::parse(R"({"access":["calendar.read","files.upload"]})")),
                 QStringLiteral("calendar"));
    }

    // A Russian full date, the 24-hour time and the zone's name, in local time.
    void eventMomentIsLocalAndRussian()
    {
        // The object needs a name: an unnamed temporary would restore the old zone at the end of
        // this line, before the conversions below.
        const Zone berlin("Europe/Berlin");
        // Berlin is one hour ahead of UTC in winter, so 13:05 becomes 14:05 and the zone reads
        // CET.
        QCOMPARE(BrowserServicesPage::eventMoment(QStringLiteral("2026-03-05T13:05:00Z")),
                 QStringLiteral("четверг, 5 марта 2026 г., 14:05 (CET)"));
        // In summer the difference is two hours, so 20:30 becomes 22:30 with CEST. The input also
        // writes UTC as +00:00 instead of Z, and both forms must be accepted.
        QCOMPARE(BrowserServicesPage::eventMoment(QStringLiteral("2026-07-01T20:30:00+00:00")),
                 QStringLiteral("среда, 1 июля 2026 г., 22:30 (CEST)"));
    }
};

ZELVORA_TEST(BrowserPageRulesTest)
#include "rules_test.moc"
