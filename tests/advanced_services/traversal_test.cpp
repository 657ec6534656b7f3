/*
 * Checks the walk through all folders: what it requests, how it counts objects and how much it
 * dares to claim at the end. The page expands the folder tree, then opens and scans folder after
 * folder, asking for the folder list again in between, and counts equal objects once. A complete
 * walk ends in a guarded verdict, while unproven parts weaken its wording. A vanished folder, the
 * limit of 50,000 objects or a stop ends the walk without a verdict.
 */
#include "page_rig.h"

using namespace advanced_test;

namespace {

// Both verdicts end with this reservation, so even a complete walk makes no claim about hidden
// folders or a mailbox that stood still.
const QString kTail = QStringLiteral(". Скрытые/нераспознанные папки и неизменность ящика не подтверждены.");
const QString kUnconfirmed = QStringLiteral("Полнота всего ящика не подтверждена.");

// The small mailbox whose archive also holds a copy of the inbox's first mail.
Json mailboxWithACopy()
{
    Json control = smallMailbox();
    // The added entry has a ref of its own but the subject and sender of the inbox mail. Counting
    // by ref would give 5 objects; the test expects 4.
    control["mailbox"]["folders"][1]["pages"][0].push_back(
        object(QStringLiteral("a-copy"), QStringLiteral("Счёт"), QStringLiteral("bank@example.test")));
    return control;
}

Json generatedCopy(int index)
{
    Json copy = Json::object();
    copy["selection_ref"] = "copy-" + std::to_string(index);
    copy["subject"] = "Письмо " + std::to_string(index);
    // The hash must equal that of the generated object with the same index, or the copy would
    // count as new. For index 7 the hashed bytes are "gen|g7", where the last g is the prefix set
    // in fullMailbox().
    copy["object_sha256"] = quillon::resourceHash(QByteArray("gen|g") + QByteArray::number(index)).toStdString();
    return copy;
}

// A folder of 50,000 generated objects and a second folder with these objects.
Json fullMailbox(std::vector<Json> second)
{
    Json big = folder(QStringLiteral("Всё"), QStringLiteral("all"), {});
    // The folder describes its content by a count instead of listing pages: 50,000 objects at
    // 1,000 a page make 50 pages.
    big.erase("pages");
    big["generated"] = Json::parse(R"({"count":50000,"page_size":1000,"prefix":"g"})");
    return mailboxControl({big, folder(QStringLiteral("Ещё"), QStringLiteral("more"), {second})});
}

// Builds the whole expected status, so a test compares the head, the three numbers and the
// reservation in one go.
QString verdict(const QString &head, int visited, int folders, int unique)
{
    return head + QStringLiteral(" Просмотрено папок: %1 из %2; уникальных объектов: %3").arg(visited).arg(folders).arg(unique)
           + kTail;
}

} // namespace

class AdvancedTraversalTest : public QObject {
    Q_OBJECT
private slots:
    // The inbox gives 3 objects and the archive 1 more plus the copy, so 5 entries lead to 4
    // unique ones.
    void everyFolderSeenToItsEndGivesTheGuardedVerdict()
    {
        PageDesk desk(QStringLiteral("mail"), mailboxWithACopy());
        QVERIFY(desk.idle());
        const qsizetype from = desk.desk.mark();
        desk.press(QStringLiteral("advancedAllFolders"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QString());
        // The copy in the archive counts once.
        QCOMPARE(desk.label(QStringLiteral("advancedStatus")),
                 verdict(QStringLiteral("Все папки, предоставленные сервисом в дереве, просмотрены. Это не атомарный снимок сервера."),
                         2, 2, 4));
        QCOMPARE(desk.page->collected().size(), std::size_t(4));
        QCOMPARE(QString::fromStdString(desk.page->collected().front()["subject"]), QStringLiteral("Счёт"));
        // The inbox has two pages and so needs scan.next; the archive has one and does not. The
        // folder list is asked for again after each folder, which is how a change during the walk
        // can be noticed.
        QCOMPARE(desk.desk.since(from).filter(QStringLiteral("executor:")).replaceInStrings(QStringLiteral("executor:mail.extended."), QString()),
                 (QStringList{"folders.expand", "folders", "folders", "folder.open", "scan.start", "scan.next", "folders",
                              "folder.open", "scan.start", "folders"}));
        shot(desk.window.get(), QStringLiteral("advanced-traversal"));
    }

    // In both rows the walk still visits 2 of 2 folders and counts 4 objects without an error.
    // Only the head of the verdict changes, so a missing proof is not treated as a failure.
    void anyUnprovenPartLeavesTheMailboxUnconfirmed_data()
    {
        QTest::addColumn<Json>("control");
        QTest::addColumn<int>("unique");
        Json folderEnd = smallMailbox();
        folderEnd["mailbox"]["folders"][1]["verified"] = false;
        QTest::newRow("one folder's end not seen") << folderEnd << 4;
        Json inventory = smallMailbox();
        inventory["mailbox"]["inventory_verified"] = false;
        QTest::newRow("folder list not proven whole") << inventory << 4;
    }
    void anyUnprovenPartLeavesTheMailboxUnconfirmed()
    {
        QFETCH(Json, control);
        QFETCH(int, unique);
        PageDesk desk(QStringLiteral("mail"), control);
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedAllFolders"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QString());
        QCOMPARE(desk.label(QStringLiteral("advancedStatus")), verdict(kUnconfirmed, 2, 2, unique));
    }

    // The archive is in the list when the walk begins but is gone when its turn comes. The walk
    // must stop with an error and keep the inbox's 3 objects.
    void aFolderThatVanishedBeforeItsVisitStopsTheTraversal()
    {
        Json control = smallMailbox();
        control["mailbox"]["vanish"] = Json::array({control["mailbox"]["folders"][1]["object_sha256"]});
        PageDesk desk(QStringLiteral("mail"), control);
        QVERIFY(desk.idle());
        desk.press(QStringLiteral("advancedAllFolders"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QStringLiteral("Список папок изменился. Обход остановлен"));
        // The total stays at the 2 folders first listed, so the user sees that one was not
        // visited.
        QCOMPARE(desk.label(QStringLiteral("advancedStatus")),
                 QStringLiteral("Просмотрено папок: 1 из 2. Полнота всего ящика пока не подтверждена."));
        // What stays is the folder being processed.
        QCOMPARE(desk.page->collected().size(), std::size_t(3));
        // One open request, the inbox's: the loss is noticed from the list, before the page tries
        // to open the vanished folder.
        QCOMPARE(desk.desk.rig.requests().count(QStringLiteral("executor:mail.extended.folder.open")), 1);
    }

    // The first folder alone fills the limit of 50,000. Copies of objects 7 and 49,999 add
    // nothing, so the walk may finish, whereas one unknown object would be number 50,001 and ends
    // it.
    void fiftyThousandObjectsEndTheTraversalOnlyForANewOne_data()
    {
        QTest::addColumn<Json>("control");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("unique");
        QTest::newRow("copies only") << fullMailbox({generatedCopy(7), generatedCopy(49'999)}) << QString() << 50'000;
        QTest::newRow("one new object")
            << fullMailbox({generatedCopy(7), object(QStringLiteral("new-1"), QStringLiteral("Новое"))})
            << QStringLiteral("Собрано 50 тысяч объектов. Продолжайте отдельными папками; полный ящик не объявлен обработанным")
            << -1;
    }
    void fiftyThousandObjectsEndTheTraversalOnlyForANewOne()
    {
        QFETCH(Json, control);
        QFETCH(QString, error);
        QFETCH(int, unique);
        PageDesk desk(QStringLiteral("mail"), control);
        // The waits are long because the walk has 50 full pages to load and compare.
        QVERIFY(desk.idle(300'000));
        desk.press(QStringLiteral("advancedAllFolders"));
        QVERIFY(desk.idle(600'000));
        QCOMPARE(desk.label(QStringLiteral("advancedError")), error);
        if (unique > 0) {
            QCOMPARE(desk.label(QStringLiteral("advancedStatus")),
                     verdict(QStringLiteral("Все папки, предоставленные сервисом в дереве, просмотрены. Это не атомарный снимок сервера."),
                             2, 2, unique));
            QCOMPARE(int(desk.page->collected().size()), unique);
        } else {
            QCOMPARE(desk.label(QStringLiteral("advancedStatus")),
                     QStringLiteral("Просмотрено папок: 1 из 2. Полнота всего ящика пока не подтверждена."));
        }
    }

    void aStopDuringATraversalEndsItWithoutAVerdict()
    {
        Json control = smallMailbox();
        // With the one-page archive first, scan.next is sent only for the inbox, now the second
        // folder. The stop therefore lands in the middle of a walk that has already finished one
        // folder.
        std::swap(control["mailbox"]["folders"][0], control["mailbox"]["folders"][1]);
        PageDesk desk(QStringLiteral("mail"), control);
        QVERIFY(desk.idle());
        // The swapped mailbox is passed along with the hold, so the folder order chosen above
        // stays in force.
        desk.control(PageDesk::holding(QStringLiteral("mail.extended.scan.next"), control));
        const qsizetype from = desk.desk.mark();
        desk.press(QStringLiteral("advancedAllFolders"));
        QVERIFY(desk.received(QStringLiteral("executor:mail.extended.scan.next"), from));
        desk.press(QStringLiteral("advancedStop"));
        // The stop completes while scan.next is still held, so it does not depend on the reply.
        QTRY_VERIFY(!desk.page->stopping());
        const qsizetype stopped = desk.desk.mark();
        desk.control(control);
        QVERIFY(desk.idle());
        QCOMPARE(desk.label(QStringLiteral("advancedError")), QStringLiteral("Поручение изменилось. Старый результат не выдан"));
        QCOMPARE(desk.label(QStringLiteral("advancedStatus")),
                 QStringLiteral("Остановка запрошена. Уже начатое действие требует проверки."));
        // The late reply, released after the mark, must not set off another page, folder or list
        // request.
        QCOMPARE(desk.desk.since(stopped), QStringList());
    }
};

ZELVORA_TEST(AdvancedTraversalTest)
#include "traversal_test.moc"
