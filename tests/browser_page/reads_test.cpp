/*
 * Drives the browser services page through its reading buttons and compares the dialogs and error
 * text it shows with the calls its host received. A test scripts the host with JSON handed to
 * Desk, opens the page, adds a connection holding the needed rights, and only then presses a
 * button on that connection's card. Calls are logged in order by name: "action:" entries such as
 * the lease, "executor:" entries such as open or mail.search. Several tests note the log's length
 * before the press and look only at what follows, so that calls from the setup do not count.
 */
#include "page_rig.h"

using namespace browser_page_test;

namespace {

const QString kOneLine = QStringLiteral("Введите поисковый запрос одной строкой");

// Types the query into the open search dialog and confirms it.
void search(Desk &desk, const QString &id, const QString &query)
{
    // QVERIFY leaves a function with a bare return, so this helper has to return void.
    desk.card(id).press(QStringLiteral("browserSearchMail"));
    QDialog *dialog = waitDialog(QStringLiteral("browserSearchDialog"));
    QVERIFY(dialog);
    dialog->findChild<QLineEdit *>(QStringLiteral("browserSearchQuery"))->setText(query);
    // Confirming only starts the search; callers wait for a dialog or for the desk to become idle
    // before they look at the outcome.
    press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
}

} // namespace

// The mail list and search, one message, the disk with one file and the calendar.
class BrowserPageReadsTest : public QObject {
    Q_OBJECT
private slots:
    void aQueryIsOneLineOfText_data()
    {
        // The rows cover separate reasons for refusal. The last two hold real words, so a check
        // for blank text alone would let them through.
        QTest::addColumn<QString>("query");
        QTest::newRow("blanks only") << QStringLiteral("   ");
        QTest::newRow("a tab") << QStringLiteral("счёт\tдекабрь");
        // U+0085 is a control character above ASCII, so a test for codes below 0x20 would miss it.
        QTest::newRow("a control of the upper range") << (QStringLiteral("счёт") + QChar(0x85));
    }
    void aQueryIsOneLineOfText()
    {
        QFETCH(QString, query);
        Desk desk;
        QVERIFY(desk.open());
        const QString id = desk.connection({"mail.read"});
        // Taken after the connection exists and before the search, so mid(mark) holds just what
        // the search caused.
        const qsizetype mark = desk.requests().size();
        search(desk, id, query);
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), kOneLine);
        // An empty tail means the page itself refuses the query, before it even asks for a lease.
        QCOMPARE(desk.requests().mid(mark), QStringList());
    }

    // Leading blanks go as typed; the site confirmed an empty result.
    void aSearchSendsTheQueryAsTyped()
    {
        // An empty item list counts as a result here because empty_verified comes with it; the
        // dialog then opens and says so instead of an error appearing.
        Desk desk(Json::parse(R"({"empty_verified": true, "search_items": []})"));
        QVERIFY(desk.open());
        const QString id = desk.connection({"mail.read"});
        search(desk, id, QStringLiteral("  счёт"));
        QDialog *list = waitDialog(QStringLiteral("browserMailList"));
        QVERIFY(list);
        QCOMPARE(labelText(list, QStringLiteral("dialogTitle")), QStringLiteral("Результаты поиска"));
        // One blank belongs to the label and two to the query, which makes the three blanks after
        // the colon.
        QVERIFY(pages::textsOf(list).contains(QStringLiteral("Запрос:   счёт")));
        QCOMPARE(labelText(list, QStringLiteral("browserEmptyVerified")),
                 QStringLiteral("Сайт подтвердил: по запросу писем не найдено."));
        QVERIFY(list->findChildren<QPushButton *>(QStringLiteral("browserMailItem")).isEmpty());
        press(shown<QPushButton>(list, QStringLiteral("dialogClose")));
        QVERIFY(desk.idle());
        // The query arrives with both leading blanks; trimming it anywhere on the way would fail
        // here.
        JSON_COMPARE(desk.requestArgs(QStringLiteral("mail.search")).back(), Json::parse(R"({"query":"  счёт"})"));
        QCOMPARE(desk.requests().count(QStringLiteral("executor:mail.read")), 0);
        QVERIFY(desk.error().isEmpty());
    }

    // The opposite of a confirmed empty result: with results_verified false the page reports an
    // error and opens no list, so the user is not told that nothing was found.
    void aSearchThatTheSiteDidNotConfirmShowsNothing()
    {
        Desk desk(Json::parse(R"({"results_verified": false})"));
        QVERIFY(desk.open());
        const QString id = desk.connection({"mail.read"});
        search(desk, id, QStringLiteral("счёт"));
        // Shows that the search did reach the host, so the error below comes from judging the
        // reply and not from refusing the query.
        QVERIFY(desk.received(QStringLiteral("executor:mail.search")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Не удалось подтвердить результаты поиска"));
        QVERIFY(!openDialog(QStringLiteral("browserMailList")));
    }

    // The lease is taken first; the mailbox is never opened.
    void aHostWithoutSearchRefusesAfterTheLease()
    {
        Desk desk(Json::parse(R"({"capabilities": {"mail_search_protocol": 0, "mail_body_protocol": 0}})"));
        QVERIFY(desk.open());
        const QString id = desk.connection({"mail.read"});
        const qsizetype mark = desk.requests().size();
        search(desk, id, QStringLiteral("счёт"));
        QVERIFY(desk.received(QStringLiteral("action:issue_lease"), mark));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Для поиска требуется обновить браузерную службу"));
        QVERIFY(!desk.requests().mid(mark).contains(QStringLiteral("executor:open")));

        // The plain list opens without "fresh" on such a host, and a message without a source has no source line.
        desk.control(Json::parse(R"({"capabilities": {"mail_search_protocol": 0, "mail_body_protocol": 0},
            "message_source": null, "mail_items": [{"subject": "Тема", "sender": "a@b.test", "ref": "r1"}]})"));
        // The same desk and connection go on after the refusal, which also shows that a refused
        // search leaves the card usable.
        desk.card(id).press(QStringLiteral("browserReadMail"));
        QDialog *list = waitDialog(QStringLiteral("browserMailList"));
        QVERIFY(list);
        QVERIFY(!shown(list, QStringLiteral("browserEmptyVerified")));
        // The whole argument object is compared, so an added "fresh" key would fail. On a host
        // with its usual capabilities the disk test below expects that key.
        JSON_COMPARE(desk.requestArgs(QStringLiteral("open")).back(), Json::parse(R"({"resource":"mail"})"));
        press(list->findChild<QPushButton *>(QStringLiteral("browserMailItem")));
        QDialog *message = waitDialog(QStringLiteral("browserMessage"));
        QVERIFY(message);
        QVERIFY(!labelText(message, QStringLiteral("dialogText")).contains(QStringLiteral("Источник")));
        press(shown<QPushButton>(message, QStringLiteral("dialogClose")));
        QVERIFY(desk.idle());
    }

    // Only an entry with a text file_ref can be chosen, and only with the file protocol.
    void theDiskShowsTheTextOfAChosenFile()
    {
        // The second entry has a file_ref too, but a number instead of text, so the two entries
        // differ in just the point that decides whether a file can be chosen.
        Desk desk(Json::parse(R"({"files": [{"display_text": "Отчёт.docx", "file_ref": "f-1"},
                                            {"display_text": "Папка", "file_ref": 7}],
                                  "file_texts": {"f-1": "Итоги года"}})"));
        QVERIFY(desk.open());
        const QString id = desk.connection({"files.read", "calendar.read"});
        desk.card(id).press(QStringLiteral("browserFiles"));
        QDialog *list = waitDialog(QStringLiteral("browserResourceList"));
        QVERIFY(list);
        QCOMPARE(labelText(list, QStringLiteral("dialogTitle")), QStringLiteral("Диск"));
        // Both kinds of entry carry the same object name and only the widget class tells them
        // apart: a button can be chosen, a label cannot. The two entries must give one of each.
        const auto choosable = list->findChildren<QPushButton *>(QStringLiteral("browserResourceItem"));
        QCOMPARE(choosable.size(), 1);
        QCOMPARE(choosable[0]->text(), QStringLiteral("Отчёт.docx"));
        QVERIFY(!choosable[0]->icon().isNull());
        QCOMPARE(list->findChildren<QLabel *>(QStringLiteral("browserResourceItem")).size(), 1);
        shot(list, QStringLiteral("browser-disk-list"));
        press(choosable[0]);
        QDialog *file = waitDialog(QStringLiteral("browserFileText"));
        QVERIFY(file);
        // The file's own text comes first, then a blank line, the source built from the service
        // and the file_ref (google · f-1), and the notice that the text may be incomplete.
        QCOMPARE(labelText(file, QStringLiteral("dialogText")),
                 QStringLiteral("Итоги года\n\nИсточник: google · f-1\nПоказан видимый текст; полнота всего документа не "
                                "подтверждена."));
        press(shown<QPushButton>(file, QStringLiteral("dialogClose")));
        QVERIFY(desk.idle());
        // Once the file dialog is closed and the work is over, the page must no longer hold the
        // connection as active.
        QVERIFY(!desk.page->activeConnection());
        JSON_COMPARE(desk.requestArgs(QStringLiteral("open")).back(), Json::parse(R"({"resource":"files","fresh":true})"));

    }

    // Without the file protocol nothing can be chosen; calendar entries never can.
    void nothingIsChosenWithoutTheFileProtocol()
    {
        // The file_ref is valid text here, so only the protocol value 0 keeps the entry from being
        // a button.
        Desk desk(Json::parse(R"({"capabilities": {"file_body_protocol": 0}, "empty_verified": true,
            "files": [{"display_text": "Отчёт.docx", "file_ref": "f-1"}], "events": [{"display_text": "Обед"}]})"));
        QVERIFY(desk.open());
        const QString id = desk.connection({"files.read", "calendar.read"});
        // Both buttons open a dialog of the same name. The first has to be closed and the desk
        // idle before the next press, or waitDialog could pick up the old list.
        for (const QString &button : {QStringLiteral("browserFiles"), QStringLiteral("browserCalendar")}) {
            desk.card(id).press(button);
            QDialog *list = waitDialog(QStringLiteral("browserResourceList"));
            QVERIFY(list);
            QVERIFY(list->findChildren<QPushButton *>(QStringLiteral("browserResourceItem")).isEmpty());
            QCOMPARE(list->findChildren<QLabel *>(QStringLiteral("browserResourceItem")).size(), 1);
            // The label follows the empty_verified flag and not the number of entries: each list
            // here has one entry and still shows it.
            QCOMPARE(labelText(list, QStringLiteral("browserEmptyVerified")), QStringLiteral("Сайт показывает пустой список."));
            press(shown<QPushButton>(list, QStringLiteral("dialogClose")));
            QVERIFY(desk.idle());
        }
        QCOMPARE(desk.requests().count(QStringLiteral("executor:files.read")), 0);
    }

    // Disk and calendar depend on the same resource_read_protocol and share one message, so
    // pressing the calendar button covers the refusal for both. As with the search, the lease
    // comes first and open is not sent.
    void aHostWithoutResourceReadsRefusesTheDisk()
    {
        Desk desk(Json::parse(R"({"capabilities": {"resource_read_protocol": 0}})"));
        QVERIFY(desk.open());
        const QString id = desk.connection({"calendar.read"});
        const qsizetype mark = desk.requests().size();
        desk.card(id).press(QStringLiteral("browserCalendar"));
        QVERIFY(desk.received(QStringLiteral("action:issue_lease"), mark));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Для диска и календаря требуется обновление браузерной службы"));
        QVERIFY(!desk.requests().mid(mark).contains(QStringLiteral("executor:open")));
    }
};

// A Q_OBJECT class declared in a .cpp needs its .moc included after the class, or the meta-object
// code is not compiled in.
ZELVORA_TEST(BrowserPageReadsTest)
#include "reads_test.moc"
