/*
 * Checks the mail and event payload validators and the MIME text built from a mail payload,
 * without sending anything. Table rows feed mailPayload and calendarPayload; a refusal arrives as
 * a UserError, which failureOfCall turns into a string that can be compared, and accepted rows are
 * built a second time to inspect the result. The later slots check the parts of a message (subject
 * words, date, body lines) and then whole messages from buildMime, whose expected text contains an
 * id hashed here from the same draft.
 */
#include "api_rig.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

const QString kMailInvalid = QStringLiteral("Проверьте адрес, тему и текст письма");
const QString kEventInvalid = QStringLiteral("Укажите название и корректные начало/окончание с часовым поясом");

// An empty result stands for success, so a UserError with an empty text would look like a call
// that passed. Exceptions of other types are not caught here and reach the test runner.
QString failureOfCall(const std::function<Json()> &call)
{
    try {
        call();
    } catch (const UserError &error) {
        return error.text();
    }
    return {};
}

} // namespace

class ServicePayloadTest : public QObject {
    Q_OBJECT

private slots:
    // One message covers a bad address, subject or text alike, so each refused row breaks a single
    // rule. With two faults in one row, a pass would not show which rule had caught it.
    void mailPayload_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        const QString to = QStringLiteral("friend@example.com");
        QTest::newRow("plain") << to << "Тема" << "Текст" << true;
        QTest::newRow("empty subject") << to << "" << "Текст" << true;
        QTest::newRow("subject with a line break") << to << "a\nb" << "Текст" << false;
        QTest::newRow("subject with CR") << to << "a\rb" << "Текст" << false;
        // These 300 letters take 600 bytes in UTF-8, so the limit cannot be one of 300 bytes. The
        // next row is one letter longer and is refused.
        QTest::newRow("subject of 300") << to << QString(300, u'т') << "Текст" << true;
        QTest::newRow("subject of 301") << to << QString(301, u'т') << "Текст" << false;
        QTest::newRow("two at signs") << "a@b@example.com" << "" << "Текст" << false;
        QTest::newRow("no dot after the at sign") << "a@example" << "" << "Текст" << false;
        // "@example.com" has 12 characters: 242 + 12 = 254 is accepted, and 243 + 12 = 255 in the
        // next row is not.
        QTest::newRow("address of 254") << QString(242, u'a') + "@example.com" << "" << "Текст" << true;
        QTest::newRow("address of 255") << QString(243, u'a') + "@example.com" << "" << "Текст" << false;
        // The address is valid up to the line feed. A pattern whose end anchor tolerates a final
        // line feed would let it through, and the address later becomes part of a header line.
        QTest::newRow("address with a line feed") << to + "\n" << "" << "Текст" << false;
        QTest::newRow("empty text") << to << "" << "" << false;
        QTest::newRow("text of 20000") << to << "" << QString(20'000, u'x') << true;
        QTest::newRow("text of 20001") << to << "" << QString(20'001, u'x') << false;
        // The NUL is appended as a QChar because a plain C string would end at it and the row
        // would test just "a".
        QTest::newRow("text with NUL") << to << "" << QString("a") + QChar(0) << false;
    }

    void mailPayload()
    {
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const QString failure = failureOfCall([&] { return ConnectedServicesApi::mailPayload(to, subject, text); });
        // QCOMPARE takes a null QString and an empty one as equal, so accepted rows need no
        // special case.
        QCOMPARE(failure, accepted ? QString() : kMailInvalid);
        if (accepted) {
            const Json payload = ConnectedServicesApi::mailPayload(to, subject, text);
            // Comparing whole dumps also catches an additional key, which reading the three fields
            // one by one would miss.
            QCOMPARE(QString::fromStdString(payload.dump()),
                     QString::fromStdString(Json::object({{"to", to.toStdString()},
                                                          {"subject", subject.toStdString()},
                                                          {"text", text.toStdString()}})
                                                .dump()));
        }
    }

    // Rows with empty utcStart and utcEnd expect a refusal; there is no separate flag column, and
    // calendarPayload() branches on utcStart.
    void calendarPayload_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("utcStart");
        QTest::addColumn<QString>("utcEnd");
        const QString start = QStringLiteral("2026-01-05T09:00:00Z");
        QTest::newRow("plain") << "Встреча" << start << "2026-01-05T10:00:00Z" << "2026-01-05T09:00:00.000Z"
                               << "2026-01-05T10:00:00.000Z";
        // The offset is subtracted: 12:00 at +03:00 becomes 09:00 UTC, and 13:30 becomes 10:30.
        QTest::newRow("offset +03:00 to UTC") << "Встреча" << "2026-01-05T12:00:00+03:00" << "2026-01-05T13:30:00+03:00"
                                              << "2026-01-05T09:00:00.000Z" << "2026-01-05T10:30:00.000Z";
        // A negative offset is added, so the date moves too: 22:00 + 5 hours is 03:00 on the 6th.
        QTest::newRow("across midnight westwards") << "Встреча" << "2026-01-05T22:00:00-05:00"
                                                   << "2026-01-05T23:00:00-05:00" << "2026-01-06T03:00:00.000Z"
                                                   << "2026-01-06T04:00:00.000Z";
        // Fractions come out with three digits, or with six when the value needs them: .5 becomes
        // .500, while .123456 stays whole.
        QTest::newRow("microseconds kept") << "Встреча" << "2026-01-05T09:00:00.123456Z" << "2026-01-05T10:00:00.5Z"
                                           << "2026-01-05T09:00:00.123456Z" << "2026-01-05T10:00:00.500Z";
        // The title is expected back with its blanks, yet a title of nothing but blanks is refused
        // further down.
        QTest::newRow("title with surrounding blanks") << "  Встреча  " << start << "2026-01-05T10:00:00Z"
                                                       << "2026-01-05T09:00:00.000Z" << "2026-01-05T10:00:00.000Z";
        // From 5 January 09:00, 31 days lead to 5 February 09:00 and 23 hours more to 6 February
        // 08:00. One further hour makes the 32 days of the next row, which are refused.
        QTest::newRow("31 days and 23 hours") << "Встреча" << start << "2026-02-06T08:00:00Z"
                                              << "2026-01-05T09:00:00.000Z" << "2026-02-06T08:00:00.000Z";
        QTest::newRow("32 days") << "Встреча" << start << "2026-02-06T09:00:00Z" << "" << "";
        QTest::newRow("no zone") << "Встреча" << "2026-01-05T09:00:00" << "2026-01-05T10:00:00Z" << "" << "";
        QTest::newRow("offset without a colon") << "Встреча" << "2026-01-05T12:00:00+0300" << "2026-01-05T10:00:00Z"
                                                << "" << "";
        QTest::newRow("end equal to the start") << "Встреча" << start << start << "" << "";
        QTest::newRow("end before the start") << "Встреча" << start << "2026-01-05T08:00:00Z" << "" << "";
        QTest::newRow("title of three blanks") << "   " << start << "2026-01-05T10:00:00Z" << "" << "";
        QTest::newRow("title of 301") << QString(301, u'т') << start << "2026-01-05T10:00:00Z" << "" << "";
        QTest::newRow("not a date") << "Встреча" << "завтра" << "2026-01-05T10:00:00Z" << "" << "";
        QTest::newRow("no such day") << "Встреча" << "2026-02-30T09:00:00Z" << "2026-03-01T10:00:00Z" << "" << "";
        QTest::newRow("line feed after the zone") << "Встреча" << start + "\n" << "2026-01-05T10:00:00Z" << "" << "";
        // Years beyond four digits carry a sign and keep it in the output. The end at 02:00 with
        // +01:00 is 01:00 UTC, an hour after the start.
        QTest::newRow("six-digit year") << "Встреча" << "+100000-01-01T00:00:00Z" << "+100000-01-01T02:00:00+01:00"
                                        << "+100000-01-01T00:00:00.000Z" << "+100000-01-01T01:00:00.000Z";
        // A signed 64-bit count of microseconds from 1970 ends around the year 294000, so this
        // date cannot be held in one.
        QTest::newRow("year past what microseconds hold") << "Встреча" << "+553857-01-01T00:00:00Z"
                                                          << "+553857-01-01T01:00:00Z" << "" << "";
        // Each end fits a 64-bit microsecond count by itself, but the 400000 years between them do
        // not, so the subtraction has to be guarded as well as the conversion.
        QTest::newRow("span past what microseconds hold") << "Встреча" << "-200000-01-01T00:00:00Z"
                                                          << "+200000-01-01T00:00:00Z" << "" << "";
    }

    void calendarPayload()
    {
        QFETCH(QString, title);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, utcStart);
        QFETCH(QString, utcEnd);
        const QString failure =
            failureOfCall([&] { return ConnectedServicesApi::calendarPayload(title, start, end); });
        if (utcStart.isEmpty()) {
            QCOMPARE(failure, kEventInvalid);
            return;
        }
        QCOMPARE(failure, QString());
        const Json payload = ConnectedServicesApi::calendarPayload(title, start, end);
        QCOMPARE(QString::fromStdString(payload["title"].get<std::string>()), title);
        QCOMPARE(QString::fromStdString(payload["start"].get<std::string>()), utcStart);
        QCOMPARE(QString::fromStdString(payload["end"].get<std::string>()), utcEnd);
        // Normalised once, the payload validates to itself.
        const Json again = ConnectedServicesApi::calendarPayload(title, utcStart, utcEnd);
        QCOMPARE(QString::fromStdString(again.dump()), QString::fromStdString(payload.dump()));
    }

    // The sizes are the bytes carried by each encoded word once its Base64 is undone.
    void subjectWords_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QList<int>>("sizes");
        // Each letter is 2 bytes, 100 in total: two words of 21 letters (42 bytes) and one of 8
        // letters (16 bytes).
        QTest::newRow("50 Cyrillic letters") << QString(50, u'ж') << QList<int>{42, 42, 16};
        QTest::newRow("plain ASCII is encoded too") << QStringLiteral("Hello") << QList<int>{5};
        // After 40 ASCII bytes the 4-byte character would make 44, more than a word takes, so it
        // moves whole into the second word.
        QTest::newRow("a 4-byte code point at the boundary")
            << QString(40, u'a') + QString::fromUcs4(U"\U0001F600") << QList<int>{40, 4};
        QTest::newRow("empty") << QString() << QList<int>{};
    }

    void subjectWords()
    {
        QFETCH(QString, subject);
        QFETCH(QList<int>, sizes);
        const QStringList words = serviceMime::encodedSubject(subject);
        QList<int> got;
        QByteArray joined;
        for (const QString &word : words) {
            QVERIFY(word.startsWith(QStringLiteral("=?UTF-8?B?")) && word.endsWith(QStringLiteral("?=")));
            // The prefix is 10 characters and the suffix 2, hence an offset of 10 and a length
            // reduced by 12.
            const QByteArray bytes = QByteArray::fromBase64(word.mid(10, word.size() - 12).toLatin1());
            got << int(bytes.size());
            joined += bytes;
        }
        // The joined bytes would decode correctly even if a character were split between two
        // words; the sizes are what reveal such a split.
        QCOMPARE(got, sizes);
        QCOMPARE(QString::fromUtf8(joined), subject);
    }

    void dateAndBody()
    {
        QCOMPARE(serviceMime::dateValue(QDateTime(QDate(2026, 1, 5), QTime(9, 3, 7), QTimeZone::utc()).toMSecsSinceEpoch()),
                 QStringLiteral("Mon, 05 Jan 2026 09:03:07 +0000"));
        QCOMPARE(serviceMime::dateValue(QDateTime(QDate(2026, 12, 27), QTime(23, 0, 0), QTimeZone::utc()).toMSecsSinceEpoch()),
                 QStringLiteral("Sun, 27 Dec 2026 23:00:00 +0000"));
        // Base64 turns 3 bytes into 4 characters, so 57 bytes fill a line of exactly 76. The 58th
        // byte starts a second line.
        const QStringList one = serviceMime::bodyLines(QString(57, u'x'));
        QCOMPARE(one.size(), 1);
        QCOMPARE(one[0].size(), 76);
        const QStringList two = serviceMime::bodyLines(QString(58, u'x'));
        QCOMPARE(two.size(), 2);
        QCOMPARE(two[0].size(), 76);
    }

    void wholeMessage()
    {
        store_fixtures::Bench bench;
        std::unique_ptr<ConnectionStore> store = bench.open();
        ConnectedServicesApi api(*store, {}, ServiceHttp(bench.clock), ServiceMailTransport(bench.clock), bench.clock);
        Json draft = Json::object();
        draft["id"] = "draft-1";
        draft["account"] = "account-1";
        // The draft is assembled by hand instead of through the store, so the id and digest that
        // enter the hash below are fixed.
        draft["digest"] = std::string(64, 'd');
        draft["payload"] = ConnectedServicesApi::mailPayload(QStringLiteral("friend@example.com"), QString(),
                                                             QStringLiteral("Привет"));
        const qint64 time = QDateTime(QDate(2026, 1, 5), QTime(9, 3, 7), QTimeZone::utc()).toMSecsSinceEpoch();
        const QString effect = api.effectId(draft);
        // The id depends on the scope, account, draft id and digest, in this order and with these
        // separators. The build time is not part of it, which is what lets the Message-ID stay the
        // same later.
        QCOMPARE(effect,
                 resourceHash((QStringLiteral("service-effect2|") + store_fixtures::kScope
                               + QStringLiteral("|account-1|draft-1|") + QString(64, u'd'))
                                  .toUtf8()));

        // An empty sender gives a message without a From line. An empty subject still gets its
        // header, with nothing after the blank.
        const QByteArray without = api.buildMime(Json::object(), draft, time);
        QCOMPARE(QString::fromLatin1(without),
                 QStringLiteral("To: friend@example.com\r\nSubject: \r\nDate: Mon, 05 Jan 2026 09:03:07 +0000\r\n"
                                "Message-ID: <")
                     + effect + QStringLiteral("@mail.zelvora.invalid>\r\nX-Zelvora-Request: ") + effect
                     + QStringLiteral("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                      "Content-Transfer-Encoding: base64\r\n\r\n")
                     + QString::fromLatin1(QStringLiteral("Привет").toUtf8().toBase64()) + QStringLiteral("\r\n"));

        const Json sender = Json::object({{"email", "owner@example.com"}});
        const QByteArray with = api.buildMime(sender, draft, time + 60'000);
        QVERIFY(with.startsWith("From: owner@example.com\r\nTo: "));
        // One draft, one Message-ID, whenever it is built.
        const auto messageId = [](const QByteArray &message) {
            const qsizetype at = message.indexOf("Message-ID: ");
            return message.mid(at, message.indexOf("\r\n", at) - at);
        };
        QCOMPARE(messageId(with), messageId(without));

        Json subjectDraft = draft;
        // The subject is 50 + 2 = 52 bytes, which splits into words of 42 and 10. The second word
        // goes on a continuation line, marked by the blank after CRLF.
        subjectDraft["payload"]["subject"] = std::string(50, 'a') + "ж";
        const QByteArray folded = api.buildMime(Json::object(), subjectDraft, time);
        QVERIFY(folded.contains("?=\r\n =?UTF-8?B?"));
        // The draft is the valid one used above, so the refusal can come just from the sender's
        // address. The lambda returns an empty Json because failureOfCall expects a call with that
        // result.
        QCOMPARE(failureOfCall([&] { api.buildMime(Json::object({{"email", "bad address"}}), draft, time); return Json(); }),
                 kMailInvalid);
    }
};

ZELVORA_TEST(ServicePayloadTest)

#include "payload_test.moc"
