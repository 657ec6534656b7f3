/*
 * Runs ServiceMailTransport's inbox listing and its search for a sent message against a scripted
 * IMAP server. The free functions build the dialogue as a list of steps, alternating lines the
 * client must send with text the server answers. The class wrappers load such a script into the
 * shared rig, make the call and hand back its value or failure text. A script therefore has to be
 * in place before the call, and a test that reads the client's lines takes the connection number
 * before the call too. Header parsing is also tested directly, without a connection.
 */
#include "mail_scripts.h"

#include "errors.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

// Signing in uses tag A001, so the first command after it carries A002. EXAMINE opens the mailbox
// read-only, unlike SELECT.
const QString kExamineInbox = QStringLiteral("A002 EXAMINE \"INBOX\"");
// This has the form findSent accepts: 64 lower-case hex digits at this domain, in angle brackets.
// findSentRefusesOtherMarks varies one part of it at a time.
const QString kMessageId = QStringLiteral("<") + QString(64, u'a') + QStringLiteral("@mail.zelvora.invalid>");
const QString kUnexpectedId = QStringLiteral("Неожиданный идентификатор письма");
const QString kUnfinished = QStringLiteral("Чтение писем не завершено");

// The range is in sequence numbers, not UIDs, which is why UID is asked for as a data item.
// BODY.PEEK reads the headers without setting the \Seen flag.
QString fetchCommand(qint64 first, qint64 last)
{
    return QStringLiteral("A003 FETCH %1:%2 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)] RFC822.SIZE)")
        .arg(first)
        .arg(last);
}

QString literal(const QString &block)
{
    // An IMAP literal announces its length in bytes, so the UTF-8 form is measured, not the
    // QString. The block from headerBlock("Отчёт") is 32 characters but 37 bytes. The block is
    // appended after arg() has run, so a percent sign in it is not taken for a placeholder.
    return QStringLiteral("{%1}\r\n").arg(block.toUtf8().size()) + block;
}

// One FETCH response, its UID before or after the header literal.
QString fetched(int sequence, const QString &uid, const QString &block, bool uidAfter = false)
{
    const QString fields = QStringLiteral("BODY[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)] ");
    // The caller adds the tagged line, so several responses can be joined into one answer. The UID
    // is a string so that values no valid UID has, such as 0 or 4294967296, can be written as
    // well.
    if (uidAfter)
        return QStringLiteral("* %1 FETCH (RFC822.SIZE 2048 ").arg(sequence) + fields + literal(block)
               + QStringLiteral(" UID %1)\r\n").arg(uid);
    return QStringLiteral("* %1 FETCH (UID %2 RFC822.SIZE 2048 ").arg(sequence).arg(uid) + fields + literal(block)
           + QStringLiteral(")\r\n");
}

QString headerBlock(const QString &subject)
{
    // The empty line at the end closes the header block. Date and Message-ID are left out, which
    // the client must accept.
    return QStringLiteral("Subject: ") + subject + QStringLiteral("\r\nFrom: a@b.ru\r\n\r\n");
}

Json inbox(qint64 count)
{
    // Ends with the tagged OK of EXAMINE. For a count of 0 that is the whole dialogue; otherwise
    // the caller appends the FETCH steps.
    return steps({imapLogin(), expectExactly(kExamineInbox),
                  mailSend(QStringLiteral("* FLAGS (\\Seen)\r\n* %1 EXISTS\r\n* 0 RECENT\r\nA002 OK [READ-ONLY] EXAMINE\r\n")
                               .arg(count))});
}

// An inbox of `count` whose FETCH is answered by the text.
Json listing(qint64 count, const QString &answer)
{
    // The window is the last 20 sequence numbers: 20 messages give 1:20, 21 give 2:21 and 25 give
    // 6:25. Below 21 it starts at 1, as sequence numbers do.
    const qint64 first = count <= 20 ? 1 : count - 19;
    return steps({inbox(count), expectExactly(fetchCommand(first, count)), mailSend(answer)});
}

QString dumped(const std::vector<MailItem> &items)
{
    // Comparing the serialized array checks the order of the items and their fields in one go, and
    // a mismatch prints both texts.
    Json all = Json::array();
    for (const MailItem &item : items)
        all.push_back(item);
    return QString::fromStdString(all.dump());
}

QString headersText(const MailHeaderMap &headers)
{
    // The expected texts list names in the map's own order, not in the order of the header lines:
    // a Subject followed by a From comes out with "from" first.
    Json map = Json::object();
    for (const auto &[name, value] : headers)
        map[name.toStdString()] = value.toStdString();
    return QString::fromStdString(map.dump());
}

// Sign-in, then LIST answered by the lines.
Json folders(const QString &answer)
{
    return steps({imapLogin(), expectExactly(QStringLiteral("A002 LIST \"\" \"*\"")), mailSend(answer)});
}

// One folder carries the \Sent attribute. The search picks its folder by that attribute, not by
// the name, as the tests with differently named folders show.
const QString kSentList = QStringLiteral("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                                         "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\"\r\n"
                                         "* LIST (\\HasNoChildren \\Trash) \"/\" Trash\r\n"
                                         "A002 OK LIST completed\r\n");

QString searchCommand()
{
    // The id goes into a quoted string, so a quote inside it would end the string early. That is
    // one reason findSent checks the form of the id first.
    return QStringLiteral("A004 UID SEARCH HEADER Message-ID \"") + kMessageId + u'"';
}

// The whole search after LIST, the folder as EXAMINE names it.
Json search(const QString &examined, const QString &searchAnswer, const QString &fetchAnswer)
{
    // Tags run on from the A002 of LIST. The steps always go as far as fetching UID 42; a test in
    // which the client should stop after the SEARCH passes an empty fetchAnswer, because that step
    // is not reached.
    return steps({expectExactly(QStringLiteral("A003 EXAMINE ") + examined),
                  mailSend(QStringLiteral("* 3 EXISTS\r\nA003 OK [READ-ONLY] done\r\n")), expectExactly(searchCommand()),
                  mailSend(searchAnswer),
                  expectExactly(QStringLiteral("A005 UID FETCH 42 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")),
                  mailSend(fetchAnswer)});
}

QString fetchedId(const QString &uid, const QString &messageId)
{
    // Unlike fetched(), this includes the tagged OK, so it is a complete answer to A005. Passing
    // another UID or id makes a reply that does not match what was searched for.
    return QStringLiteral("* 3 FETCH (UID %1 BODY[HEADER.FIELDS (MESSAGE-ID)] ").arg(uid)
           + literal(QStringLiteral("Message-ID: ") + messageId + QStringLiteral("\r\n\r\n"))
           + QStringLiteral(")\r\nA005 OK done\r\n");
}

} // namespace

// One rig serves the whole class and is emptied before each test, while each helper makes its own
// transport, so no client state passes from one call to the next.
class MailInboxTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TransportRig> rig;

    std::vector<MailItem> listed(const Json &script)
    {
        // The script is loaded first because the transport connects during the call. The outer
        // array holds one entry per connection, so one connection is scripted here.
        rig->mail->script(Json::array({connection(script)}));
        const ServiceMailTransport transport;
        return awaitTask(transport.list(ServiceProvider::yandex, kOwner, kToken));
    }

    QString listFailure(const Json &script)
    {
        // Uses the other provider than listed() does, with the same dialogue, so both providers go
        // through the listing code.
        rig->mail->script(Json::array({connection(script)}));
        const ServiceMailTransport transport;
        return failureOf(transport.list(ServiceProvider::mailru, kOwner, kToken));
    }

    std::optional<QString> found(const Json &script, const QString &messageId = kMessageId)
    {
        rig->mail->script(Json::array({connection(script)}));
        const ServiceMailTransport transport;
        return awaitTask(transport.findSent(ServiceProvider::yandex, kOwner, kToken, messageId));
    }

private slots:
    void initTestCase() { rig = std::make_unique<TransportRig>(); }
    void cleanupTestCase() { rig.reset(); }
    // Qt Test calls this before every data row as well, so scripts and logs do not carry over
    // between rows.
    void init() { rig->mail->clear(); }

    void emptyInboxSendsNoFetch()
    {
        // Taken before the call, since it names the connection that is about to be made.
        const int number = nextConnection(*rig->mail);
        QCOMPARE(listed(inbox(0)).size(), std::size_t(0));
        // The list can return before the server has noted the end of the connection. Waiting for
        // the closing entry makes sure that a late FETCH would already be among the lines compared
        // below.
        QVERIFY(waitUntil([&] {
            return rig->mail->log().back().value("event", "") == "closed";
        }));
        // An empty mailbox has no sequence number to ask for, so the client must stop after
        // EXAMINE. The list is compared whole, and any extra command fails the test.
        QCOMPARE(rig->mail->lines(number), QStringList({QStringLiteral("A001 AUTHENTICATE XOAUTH2"),
                                                        saslOf(kOwner, kToken), kExamineInbox}));
    }

    void newestTwentyAreFetched_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("range");
        QTest::newRow("1") << qint64(1) << QStringLiteral("1:1");
        QTest::newRow("20") << qint64(20) << QStringLiteral("1:20");
        QTest::newRow("21") << qint64(21) << QStringLiteral("2:21");
        QTest::newRow("25") << qint64(25) << QStringLiteral("6:25");
        // The largest count accepted; inboxMustBeConfirmed refuses 10,000,001. The window starts
        // at 10,000,000 - 19 = 9,999,981.
        QTest::newRow("10,000,000") << qint64(10'000'000) << QStringLiteral("9999981:10000000");
    }
    void newestTwentyAreFetched()
    {
        QFETCH(qint64, count);
        QFETCH(QString, range);
        const int number = nextConnection(*rig->mail);
        // The server completes the FETCH without sending a message, so the list is empty and the
        // command's range is what this test is about.
        QCOMPARE(listed(listing(count, QStringLiteral("A003 OK FETCH completed\r\n"))).size(), std::size_t(0));
        QCOMPARE(rig->mail->lines(number).last(), QStringLiteral("A003 FETCH ") + range
                                                      + QStringLiteral(" (UID BODY.PEEK[HEADER.FIELDS (SUBJECT FROM "
                                                                       "DATE MESSAGE-ID)] RFC822.SIZE)"));
    }

    void lastExistsCounts()
    {
        // The server may report the count more than once before the tagged OK, and the last report
        // holds. 25 gives 6:25, whereas the first would give 1:3 and the largest 11:30.
        const Json script =
            steps({imapLogin(), expectExactly(kExamineInbox),
                   mailSend(QStringLiteral("* 3 EXISTS\r\n* 30 EXISTS\r\n* 25 EXISTS\r\nA002 OK [READ-ONLY] done\r\n")),
                   expectExactly(fetchCommand(6, 25)), mailSend(QStringLiteral("A003 OK done\r\n"))});
        QCOMPARE(listed(script).size(), std::size_t(0));
    }

    void inboxMustBeConfirmed_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("no EXISTS") << QStringLiteral("* FLAGS ()\r\nA002 OK [READ-ONLY] done\r\n");
        QTest::newRow("count over 10,000,000") << QStringLiteral("* 10000001 EXISTS\r\nA002 OK done\r\n");
        // The number does not fit a 64-bit integer and must be refused, not wrapped into some
        // smaller count.
        QTest::newRow("count past 64 bits") << QStringLiteral("* 99999999999999999999999 EXISTS\r\nA002 OK done\r\n");
        QTest::newRow("EXISTS with trailing text") << QStringLiteral("* 5 EXISTS now\r\nA002 OK done\r\n");
        // A count alone is not enough: it was received here, but the tagged reply refuses the
        // mailbox.
        QTest::newRow("refused") << QStringLiteral("* 5 EXISTS\r\nA002 NO no such mailbox\r\n");
        QTest::newRow("BYE") << QStringLiteral("* 5 EXISTS\r\n* BYE shutting down\r\n");
        QString many = QStringLiteral("* 5 EXISTS\r\n");
        // With the EXISTS line these make 64 untagged lines. The OK is the 65th and comes too
        // late, although count and OK are both valid.
        for (int i = 0; i < 63; ++i)
            many += QStringLiteral("* OK [UIDVALIDITY 1]\r\n");
        QTest::newRow("64 lines without the OK") << many + QStringLiteral("A002 OK done\r\n");
    }
    void inboxMustBeConfirmed()
    {
        QFETCH(QString, answer);
        const Json script = steps({imapLogin(), expectExactly(kExamineInbox), mailSend(answer)});
        QCOMPARE(listFailure(script), QStringLiteral("Входящие не подтверждены"));
    }

    void itemsComeNewestFirst()
    {
        // The Subject is folded between two encoded words, and the charset and encoding letters
        // come in both cases. The From value mixes an encoded name with a plain address.
        const QString first = QStringLiteral("Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n =?utf-8?b?0LzQuNGA?=\r\n"
                                             "From: =?iso-8859-1?q?J=F6rg_M=FCller?= <j@example.de>\r\n"
                                             "Date: Tue, 15 Dec 2026 10:00:00 +0300\r\n"
                                             "Message-ID: <1@example.de>\r\n\r\n");
        // The later message has neither Subject, Date nor Message-ID. The subject is then replaced
        // by a fixed text, while the other two become empty strings.
        const QString second = QStringLiteral("From: robot@yandex.ru\r\n\r\n");
        const auto items = listed(listing(2, fetched(1, QStringLiteral("301"), first)
                                                 + fetched(2, QStringLiteral("302"), second, true)
                                                 + QStringLiteral("A003 OK FETCH completed\r\n")));
        // The server sent UID 301 first and 302 second, and the result is reversed, because higher
        // sequence numbers are newer.
        QCOMPARE(dumped(items),
                 QStringLiteral("[{\"id\":\"302\",\"subject\":\"Без темы\",\"from\":\"robot@yandex.ru\",\"date\":\"\","
                                "\"message_id\":\"\"},"
                                "{\"id\":\"301\",\"subject\":\"Привет мир\",\"from\":\"Jörg Müller <j@example.de>\","
                                "\"date\":\"Tue, 15 Dec 2026 10:00:00 +0300\",\"message_id\":\"<1@example.de>\"}]"));
    }

    void uidAfterTheLiteralGivesTheSameItem()
    {
        const QString block = headerBlock(QStringLiteral("Отчёт"));
        // IMAP lets the data items of a FETCH response come in any order, so the client has to go
        // on reading the response after the literal to find the UID.
        const auto before = listed(listing(1, fetched(1, QStringLiteral("77"), block) + QStringLiteral("A003 OK\r\n")));
        const auto after = listed(listing(1, fetched(1, QStringLiteral("77"), block, true) + QStringLiteral("A003 OK\r\n")));
        QCOMPARE(dumped(after), dumped(before));
        // Without this, two empty lists would compare equal and the test would prove nothing.
        QCOMPARE(before.size(), std::size_t(1));
    }

    void twentyItemsAtMost()
    {
        QString answer;
        // UIDs run from 1001 to 1020 and subjects from 1 to 20, so the reversed list starts with
        // UID 1020 and ends with subject 1. The sequence numbers do not match the requested 6:25,
        // and the list succeeds all the same.
        for (int i = 1; i <= 20; ++i)
            answer += fetched(i, QString::number(1000 + i), headerBlock(QString::number(i)));
        const auto items = listed(listing(25, answer + QStringLiteral("A003 OK\r\n")));
        QCOMPARE(items.size(), std::size_t(20));
        QCOMPARE(QString::fromStdString(items.front()["id"].get<std::string>()), QStringLiteral("1020"));
        QCOMPARE(QString::fromStdString(items.back()["subject"].get<std::string>()), QStringLiteral("1"));
        // A 21st message is more than was asked for. It fails the whole list; the result is not
        // cut down to 20.
        answer += fetched(21, QStringLiteral("1021"), headerBlock(QStringLiteral("21")));
        QCOMPARE(listFailure(listing(25, answer + QStringLiteral("A003 OK\r\n"))), kUnexpectedId);
    }

    void fetchRefusals_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("failure");
        const QString block = headerBlock(QStringLiteral("x"));
        // No tagged line follows, so the refusal has to come from the second response itself and
        // not from the end of the FETCH.
        QTest::newRow("repeated UID") << fetched(1, QStringLiteral("5"), block) + fetched(2, QStringLiteral("5"), block)
                                      << kUnexpectedId;
        QTest::newRow("repeated UID written apart")
            << fetched(1, QStringLiteral("5"), block) + fetched(2, QStringLiteral("5"), block, true) << kUnexpectedId;
        QTest::newRow("UID 0") << fetched(1, QStringLiteral("0"), block) << kUnexpectedId;
        // IMAP UIDs are non-zero 32-bit numbers. 4,294,967,296 is 2 to the power of 32, the first
        // value that no longer fits.
        QTest::newRow("UID 4,294,967,296") << fetched(1, QStringLiteral("4294967296"), block) << kUnexpectedId;
        QTest::newRow("UID without headers") << QStringLiteral("* 1 FETCH (UID 5 RFC822.SIZE 10)\r\nA003 OK\r\n")
                                             << QStringLiteral("Неполные заголовки письма");
        QTest::newRow("headers without UID")
            << QStringLiteral("* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] ") + literal(block) + QStringLiteral(")\r\nA003 OK\r\n")
            << QStringLiteral("Неполные заголовки письма");
        // The sections differ, but a response may bring one literal only, so the second is refused
        // whatever its name.
        QTest::newRow("two header blocks") << QStringLiteral("* 1 FETCH (BODY[HEADER] ") + literal(block)
                                                  + QStringLiteral(" BODY[TEXT] ") + literal(block) + QStringLiteral(")\r\n")
                                           << QStringLiteral("Повторяющиеся заголовки письма");
        // The message before the NO is complete, yet it is not returned: without the tagged OK the
        // list fails as a whole.
        QTest::newRow("tagged NO") << fetched(1, QStringLiteral("5"), block) + QStringLiteral("A003 NO failed\r\n")
                                   << kUnfinished;
        QTest::newRow("tagged BAD") << QStringLiteral("A003 BAD syntax\r\n") << kUnfinished;
        QTest::newRow("BYE") << QStringLiteral("* BYE\r\n") << kUnfinished;
        QString many;
        // These responses carry neither UID nor headers and are passed over without failing, but
        // they count towards the limit on lines. The OK is the 201st and is not accepted.
        for (int i = 0; i < 200; ++i)
            many += QStringLiteral("* 1 FETCH (FLAGS ())\r\n");
        QTest::newRow("200 lines without the OK") << many + QStringLiteral("A003 OK\r\n") << kUnfinished;
        // The length is one above the limit and no content follows, so the client must refuse on
        // the announced size without waiting for the bytes.
        QTest::newRow("literal over 32,768") << QStringLiteral("* 1 FETCH (UID 5 BODY[HEADER] {32769}\r\n")
                                             << QStringLiteral("Заголовки слишком большие");
        QTest::newRow("literal past 64 bits") << QStringLiteral("* 1 FETCH (UID 5 BODY[HEADER] {99999999999999999999}\r\n")
                                              << QStringLiteral("Заголовки слишком большие");
        QTest::newRow("two Subject lines")
            << fetched(1, QStringLiteral("5"), QStringLiteral("Subject: a\r\nsubject: b\r\n\r\n")) + QStringLiteral("A003 OK\r\n")
            << QStringLiteral("Повторяющийся заголовок");
        // 500 bytes are announced and 10 are sent.
        QTest::newRow("closed in the literal") << QStringLiteral("* 1 FETCH (UID 5 BODY[HEADER] {500}\r\nSubject: a")
                                               << QStringLiteral("Почтовый сервер закрыл соединение");
    }
    void fetchRefusals()
    {
        QFETCH(QString, answer);
        QFETCH(QString, failure);
        Json script = listing(3, answer);
        // Only this row needs the server to end the connection. Otherwise the client would go on
        // waiting for the other 490 bytes of the literal.
        if (failure == QStringLiteral("Почтовый сервер закрыл соединение"))
            script.push_back(mailClose());
        QCOMPARE(listFailure(script), failure);
    }

    void receivedBytesAreCapped()
    {
        // One line is 21 + 15,980 + 2 = 16,003 bytes, so 140 of them make about 2.24 million. 140
        // is below the 200-line limit of the row in fetchRefusals, so it is the total size that
        // has to stop the reading.
        Json flood = mailSend(QStringLiteral("* 1 FETCH (FLAGS ()) ") + QString(15'980, u'x') + QStringLiteral("\r\n"));
        flood["repeat"] = 140;
        const Json script = steps({inbox(3), expectExactly(fetchCommand(1, 3)), flood});
        QCOMPARE(listFailure(script), QStringLiteral("Почтовый ответ слишком большой"));
    }

    void headerBlocks_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QString>("headers");
        // A line break with the spaces and tabs after it becomes a single space, here between two
        // decoded words. The row below shows the same for a bare LF.
        QTest::newRow("folded B words") << QByteArray("Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n\t =?utf-8?b?0LzQuNGA?=\r\n")
                                        << QStringLiteral("{\"subject\":\"Привет мир\"}");
        QTest::newRow("lone LF folding") << QByteArray("Subject: a\n  b\nFrom: c\n")
                                         << QStringLiteral("{\"from\":\"c\",\"subject\":\"a b\"}");
        QTest::newRow("Q in Latin-1") << QByteArray("From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <j@example.de>")
                                      << QStringLiteral("{\"from\":\"Jörg Müller <j@example.de>\"}");
        // The charset name is taken without its hyphen, hex digits in either case, and an
        // underscore stands for a space.
        QTest::newRow("Q in UTF-8") << QByteArray("Subject: =?utf8?Q?=D0=9F=d1=80=D0=B8_x?=")
                                    << QStringLiteral("{\"subject\":\"При x\"}");
        QTest::newRow("US-ASCII B") << QByteArray("Subject: =?us-ascii?B?aGVsbG8=?=") << QStringLiteral("{\"subject\":\"hello\"}");
        // A word in a charset that is not decoded stays exactly as it was sent; it does not fail
        // the block. The two rows after this one treat damaged content the same way.
        QTest::newRow("windows-1251 stays") << QByteArray("Subject: =?windows-1251?B?z/Do4uXy?=")
                                            << QStringLiteral("{\"subject\":\"=?windows-1251?B?z/Do4uXy?=\"}");
        QTest::newRow("bad Base64 stays") << QByteArray("Subject: =?utf-8?B?0J/RgNC40LLQtdG?= ok")
                                          << QStringLiteral("{\"subject\":\"=?utf-8?B?0J/RgNC40LLQtdG?= ok\"}");
        QTest::newRow("bad hex stays") << QByteArray("Subject: =?utf-8?Q?=ZZa?=")
                                       << QStringLiteral("{\"subject\":\"=?utf-8?Q?=ZZa?=\"}");
        // An equals sign with fewer than two characters left after it is kept as text, and the
        // word is still decoded. In the row above two characters follow but are not hex, and that
        // leaves the whole word as sent.
        QTest::newRow("equals near the end is plain") << QByteArray("Subject: =?utf-8?Q?ab=4?=")
                                                      << QStringLiteral("{\"subject\":\"ab=4\"}");
        // The two bytes are the UTF-8 form of Ж, U+0416, which Latin-1 cannot hold, so the word is
        // not decoded.
        QTest::newRow("Latin-1 above 255 stays") << QByteArray("Subject: =?iso-8859-1?Q?\xd0\x96?=")
                                                 << QStringLiteral("{\"subject\":\"=?iso-8859-1?Q?Ж?=\"}");
        // Double spaces within a line are kept, unlike those of a fold; only the end of the value
        // is trimmed.
        QTest::newRow("text between words kept") << QByteArray("Subject: Re:  =?utf-8?B?0LzQuNGA?=  and more  ")
                                                 << QStringLiteral("{\"subject\":\"Re:  мир  and more\"}");
        // Names are compared whole and without regard to case, so X-Subject is not a Subject and
        // DATE is stored as "date". A repeated Received is no failure, because that name is not
        // collected.
        QTest::newRow("other names skipped") << QByteArray("Received: a\r\nReceived: b\r\nX-Subject: c\r\nDATE: d\r\n")
                                             << QStringLiteral("{\"date\":\"d\"}");
        QTest::newRow("lines without a name skipped") << QByteArray(": x\r\nno colon\r\nMessage-ID: <m@x>\r\n")
                                                      << QStringLiteral("{\"message-id\":\"<m@x>\"}");
        QTest::newRow("malformed UTF-8 replaced") << QByteArray("Subject: a\xff") << QStringLiteral("{\"subject\":\"a\uFFFD\"}");
        // A header that is present but empty still gets an entry, which sets it apart from a
        // missing one.
        QTest::newRow("empty value") << QByteArray("Subject:\r\n") << QStringLiteral("{\"subject\":\"\"}");
    }
    void headerBlocks()
    {
        QFETCH(QByteArray, block);
        QFETCH(QString, headers);
        QCOMPARE(headersText(ServiceMailTransport::_headers(block)), headers);
    }

    void repeatedHeaderFails()
    {
        try {
            // The names differ in case only, so they count as one header given twice. The From
            // between them shows that the lines need not be adjacent.
            ServiceMailTransport::_headers("Subject: a\r\nFrom: x\r\nSUBJECT: b\r\n");
            QFAIL("no failure");
        } catch (const MailProtocolFailure &failure) {
            QCOMPARE(failure.text(), QStringLiteral("Повторяющийся заголовок"));
        }
    }

    void findSentFindsTheMessage()
    {
        const int number = nextConnection(*rig->mail);
        const auto result = found(steps({folders(kSentList),
                                         search(QStringLiteral("\"Sent\""), QStringLiteral("* SEARCH 42\r\nA004 OK\r\n"),
                                                fetchedId(QStringLiteral("42"), kMessageId))}));
        QCOMPARE(result, std::optional<QString>(kMessageId));
        // mid(2) drops the two sign-in lines. What remains fixes the order LIST, EXAMINE, SEARCH,
        // FETCH with nothing in between.
        QCOMPARE(rig->mail->lines(number).mid(2),
                 QStringList({QStringLiteral("A002 LIST \"\" \"*\""), QStringLiteral("A003 EXAMINE \"Sent\""), searchCommand(),
                              QStringLiteral("A005 UID FETCH 42 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")}));
    }

    void findSentRefusesOtherMarks_data()
    {
        QTest::addColumn<QString>("messageId");
        QTest::newRow("short") << QStringLiteral("<abc@mail.zelvora.invalid>");
        QTest::newRow("upper-case hex") << QStringLiteral("<") + QString(64, u'A') + QStringLiteral("@mail.zelvora.invalid>");
        QTest::newRow("other domain") << QStringLiteral("<") + QString(64, u'a') + QStringLiteral("@example.com>");
        QTest::newRow("no brackets") << QString(64, u'a') + QStringLiteral("@mail.zelvora.invalid");
        // Starts with a well-formed id, so a check of the beginning alone would let it through.
        // The quote would end the SEARCH string and turn the rest into further search criteria.
        QTest::newRow("quote inside") << QStringLiteral("<") + QString(64, u'a')
                                             + QStringLiteral("@mail.zelvora.invalid>\" OR ALL");
    }
    void findSentRefusesOtherMarks()
    {
        QFETCH(QString, messageId);
        int connections = 0;
        // The connector counts attempts, which lets the test show that the id is refused before
        // any connection is made.
        const ServiceMailTransport transport(systemClock(), {}, countingConnector(systemClock(), &connections));
        QCOMPARE(failureOf(transport.findSent(ServiceProvider::yandex, kOwner, kToken, messageId)),
                 QStringLiteral("Некорректный идентификатор попытки"));
        QCOMPARE(connections, 0);
    }

    void findSentGivesNone_data()
    {
        // Each row is an answer that leaves it unproven which message, if any, was sent. The
        // result is then empty and not a failure, unlike the cases in
        // findSentFailuresReachTheCaller.
        QTest::addColumn<Json>("script");
        const QString sent = QStringLiteral("\"Sent\"");
        // The second mark is written in lower case and still counts, so there are two candidates
        // and neither is examined.
        QTest::newRow("two Sent folders")
            << folders(QStringLiteral("* LIST (\\Sent) \"/\" Sent\r\n* LIST (\\HasNoChildren \\sent) \".\" \"Old Sent\"\r\n"
                                      "A002 OK\r\n"));
        QTest::newRow("no Sent folder") << folders(QStringLiteral("* LIST (\\HasNoChildren) \"/\" INBOX\r\nA002 OK\r\n"));
        // The Sent folder was listed, but the lines before a refusal are not used.
        QTest::newRow("LIST refused") << folders(QStringLiteral("* LIST (\\Sent) \"/\" Sent\r\nA002 NO\r\n"));
        QTest::newRow("Sent name with a control character")
            << folders(QStringLiteral("* LIST (\\Sent) \"/\" \"Se\tnt\"\r\nA002 OK\r\n"));
        QTest::newRow("Sent name not ASCII") << folders(QStringLiteral("* LIST (\\Sent) \"/\" Отправленные\r\nA002 OK\r\n"));
        QTest::newRow("EXAMINE refused")
            << steps({folders(kSentList), expectExactly(QStringLiteral("A003 EXAMINE \"Sent\"")),
                      mailSend(QStringLiteral("A003 NO no\r\n"))});
        QTest::newRow("two UIDs") << steps({folders(kSentList),
                                            search(sent, QStringLiteral("* SEARCH 42 43\r\nA004 OK\r\n"), QString())});
        // UIDs are gathered over all SEARCH lines, so two lines with one UID each are as ambiguous
        // as one line with two.
        QTest::newRow("two UIDs on two lines")
            << steps({folders(kSentList), search(sent, QStringLiteral("* SEARCH 42\r\n* SEARCH 43\r\nA004 OK\r\n"), QString())});
        QTest::newRow("bare SEARCH") << steps({folders(kSentList), search(sent, QStringLiteral("* SEARCH\r\nA004 OK\r\n"), QString())});
        QTest::newRow("UID not a number")
            << steps({folders(kSentList), search(sent, QStringLiteral("* SEARCH 42x\r\nA004 OK\r\n"), QString())});
        QTest::newRow("search refused") << steps({folders(kSentList), search(sent, QStringLiteral("A004 BAD\r\n"), QString())});
        QTest::newRow("fetched Message-ID differs")
            << steps({folders(kSentList), search(sent, QStringLiteral("* SEARCH 42\r\nA004 OK\r\n"),
                                                 fetchedId(QStringLiteral("42"), QStringLiteral("<other@x>")))});
        // The id is the right one, but it came for UID 41 while 42 was asked for, so the reply
        // proves nothing about the message found.
        QTest::newRow("fetched UID differs")
            << steps({folders(kSentList), search(sent, QStringLiteral("* SEARCH 42\r\nA004 OK\r\n"),
                                                 fetchedId(QStringLiteral("41"), kMessageId))});
        QTest::newRow("fetch refused")
            << steps({folders(kSentList), search(sent, QStringLiteral("* SEARCH 42\r\nA004 OK\r\n"), QStringLiteral("A005 NO\r\n"))});
    }
    void findSentGivesNone()
    {
        QFETCH(Json, script);
        QCOMPARE(found(script), std::nullopt);
    }

    void findSentTakesOnlyDigitsForAUid_data()
    {
        QTest::addColumn<QString>("answer");
        // Number parsing that stops at a NUL or accepts a sign would read both answers as 42. The
        // UID must consist of digits alone.
        QTest::newRow("NUL and a control character after the digits")
            << QStringLiteral("* SEARCH 42") + QChar(0) + QChar(1) + QStringLiteral("\r\nA004 OK\r\n");
        QTest::newRow("plus sign") << QStringLiteral("* SEARCH +42\r\nA004 OK\r\n");
    }
    void findSentTakesOnlyDigitsForAUid()
    {
        QFETCH(QString, answer);
        const int number = nextConnection(*rig->mail);
        // A value the search cannot return. If the call throws, it stays in place and the last
        // comparison fails, while the check of the lines sent still runs.
        std::optional<QString> result = QStringLiteral("(failed)");
        try {
            result = found(steps({folders(kSentList), search(QStringLiteral("\"Sent\""), answer, QString())}));
        } catch (const quillon::UserError &) {
        }
        // The server's text never goes into a FETCH.
        QCOMPARE(rig->mail->lines(number).last(), searchCommand());
        QCOMPARE(result, std::nullopt);
    }

    void findSentEscapesTheNameAgain()
    {
        const QString list = QStringLiteral("* LIST (\\HasNoChildren \\Sent) NIL \"Sent \\\"old\\\" \\\\ box\"\r\nA002 OK\r\n");
        const auto result =
            found(steps({folders(list), search(QStringLiteral("\"Sent \\\"old\\\" \\\\ box\""),
                                               QStringLiteral("* SEARCH 42\r\nA004 OK\r\n"),
                                               fetchedId(QStringLiteral("42"), kMessageId))}));
        QCOMPARE(result, std::optional<QString>(kMessageId));
    }

    void findSentTakesALiteralMarkerAsTheName()
    {
        // The LIST answer is read line by line, so {4} is itself the folder name, sent on in
        // quotes, and the line after it is passed over.
        const QString list = QStringLiteral("* LIST (\\Sent) \"/\" {4}\r\nSent\r\nA002 OK\r\n");
        const auto result = found(steps({folders(list), search(QStringLiteral("\"{4}\""),
                                                               QStringLiteral("* SEARCH 42\r\nA004 OK\r\n"),
                                                               fetchedId(QStringLiteral("42"), kMessageId))}));
        QCOMPARE(result, std::optional<QString>(kMessageId));
    }

    void findSentFailuresReachTheCaller()
    {
        // PREAUTH greets a client that is already signed in. The transport does not go on from
        // there, and the failure reaches the caller instead of becoming an empty result.
        rig->mail->script(Json::array({connection(steps({mailSend(QStringLiteral("* PREAUTH\r\n"))}))}));
        const ServiceMailTransport transport;
        QCOMPARE(failureOf(transport.findSent(ServiceProvider::mailru, kOwner, kToken, kMessageId)),
                 QStringLiteral("IMAP не готов"));
        // Two Message-ID lines with names differing in case. A single wrong id gives an empty
        // result, but a repeated header is a malformed reply and fails, as it does in a listing.
        const QString twice = QStringLiteral("* 3 FETCH (UID 42 BODY[HEADER.FIELDS (MESSAGE-ID)] ")
                              + literal(QStringLiteral("Message-ID: <a@b>\r\nMessage-Id: <c@d>\r\n\r\n"))
                              + QStringLiteral(")\r\nA005 OK\r\n");
        rig->mail->script(Json::array({connection(steps(
            {folders(kSentList), search(QStringLiteral("\"Sent\""), QStringLiteral("* SEARCH 42\r\nA004 OK\r\n"), twice)}))}));
        QCOMPARE(failureOf(transport.findSent(ServiceProvider::mailru, kOwner, kToken, kMessageId)),
                 QStringLiteral("Повторяющийся заголовок"));
    }
};

ZELVORA_TEST(MailInboxTest)
#include "mail_inbox_test.moc"
