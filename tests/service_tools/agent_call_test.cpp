/*
 * Pins down how the arguments of a service call become one normalised form, and which message each
 * bad input gets. Two tables carry most of the work: accepted rows compare the normalised
 * arguments, their hash and the descriptor with the row's expectation, while refused rows compare
 * the text of the FormatError thrown. Validation happens in the constructor of the call, so
 * building the object is the whole check. The other tests cover the canonical text, the
 * independence of a frozen copy and a hash that ignores key order. Small helpers fill in the
 * arguments that many rows share, so a row shows just what it changes.
 */
#include "test_support.h"

#include "json_metatype.h"

#include "quillon/crypto.h"
#include "quillon/errors.h"
#include "quillon/service_connections/agent_request.h"

#include <QTest>

using quillon::Json;
using quillon::ServiceAgentCall;

namespace {

// Sixty-four characters, accepted as the account of read, draft and result calls; a status call
// has to leave the account empty.
const QString kAccount = QString(64, QLatin1Char('a'));
// Thirty-two characters, accepted as a file_ref in the "file form" row; the attachment refs have
// the same length.
const std::string kRef = std::string(32, 'b');

// Returns the refusal text, or a null QString when the call is accepted, so a refusal row whose
// input passes fails on comparison with its non-empty text. An exception other than FormatError is
// not caught and leaves the helper.
QString refusalOf(const QString &operation, const Json &args, const QString &account = kAccount,
                  const QString &requestId = QStringLiteral("request-0001"))
{
    try {
        // Built just for the checks in its constructor; the object itself is dropped at once.
        ServiceAgentCall call(account, args, operation, requestId);
        return QString();
    } catch (const quillon::FormatError &e) {
        return e.text();
    }
}

// Members are assigned after the default capability, so {"limit": 0} gives {"capability":
// "mail.read", "limit": 0}, and a member named capability would replace the default.
Json readArgs(const Json &members)
{
    Json args = Json::object();
    args["capability"] = "mail.read";
    for (const auto &[key, value] : members.items())
        args[key] = value;
    return args;
}

// The operation set here sits inside the arguments and names the proposed action; the call's own
// operation, passed separately, is "draft".
Json draft(const char *operation, const Json &payload)
{
    Json args = Json::object();
    args["operation"] = operation;
    args["payload"] = payload;
    return args;
}

} // namespace

class AgentCallTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void canonicalText()
    {
        const Json value = Json::parse(R"({"b": 1, "a": [{"d": "<", "c": null}]})");
        QCOMPARE(QString::fromStdString(quillon::serviceCanonicalJson(value)),
                 QStringLiteral(R"({"a":[{"c":null,"d":"\u003c"}],"b":1})"));
        // Keys by UTF-16 units: U+1F600 (a surrogate pair) before U+E000; reals keep their form.
        const Json mixed = Json::parse("{\"\xee\x80\x80\": 5.0, \"\xf0\x9f\x98\x80\": \"&\"}");
        // In UTF-16 U+1F600 starts with the unit D83D, which is below E000, so it goes first.
        // Sorting by UTF-8 bytes would reverse the two, because EE is below F0.
        QCOMPARE(QString::fromStdString(quillon::serviceCanonicalJson(mixed)),
                 QString::fromUtf8("{\"\xf0\x9f\x98\x80\":\"\\u0026\",\"\xee\x80\x80\":5.0}"));
    }

    // Changes the source after freezing it: the array grows to three items while the frozen one
    // must still have two, which shared storage would not give.
    void frozenCopyIsIndependent()
    {
        Json value = Json::parse(R"({"a": [1, 2]})");
        const quillon::FrozenJson frozen = quillon::serviceFreezeJson(value);
        value["a"].push_back(3);
        QCOMPARE(frozen->at("a").size(), std::size_t(2));
    }

    // Qt Test calls this first and then runs validatedArguments once per row. The expected column
    // holds the normalised arguments, from which the test also derives the hash.
    void validatedArguments_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("account");
        QTest::addColumn<Json>("args");
        QTest::addColumn<Json>("expected");
        QTest::newRow("status") << "status" << "" << Json::object() << Json::object();
        // Omitted paging is filled in, so the result carries limit 5 and offset 0 even though the
        // caller gave neither.
        QTest::newRow("list defaults") << "read" << kAccount << readArgs(Json::object())
                               << Json::parse(R"({"capability":"mail.read","limit":5,"offset":0})");
        // A null counts as a missing key, so the default 5 replaces it rather than null reaching
        // the result.
        QTest::newRow("null limit is absent") << "read" << kAccount << readArgs(Json{{"limit", nullptr}})
                                      << Json::parse(R"({"capability":"mail.read","limit":5,"offset":0})");
        // Both values are the highest accepted; limit 21 and offset 20 are refused in the other
        // table.
        QTest::newRow("page edges") << "read" << kAccount << readArgs(Json{{"limit", 20}, {"offset", 19}})
                            << Json::parse(R"({"capability":"mail.read","limit":20,"offset":19})");
        QTest::newRow("query of 512") << "read" << kAccount << readArgs(Json{{"query", std::string(512, 'q')}})
                              << Json{{"capability", "mail.read"}, {"limit", 5}, {"offset", 0},
                                      {"query", std::string(512, 'q')}};
        // Choosing a file by reference adds no limit or offset, unlike the list form.
        QTest::newRow("file form")
            << "read" << kAccount << Json{{"capability", "files.read"}, {"file_ref", kRef}}
            << Json{{"capability", "files.read"}, {"file_ref", kRef}};
        // The browse form gets no paging defaults either, and its inner args come back as given.
        QTest::newRow("browse form")
            << "read" << kAccount
            << Json{{"capability", "files.read"}, {"browse", Json{{"args", Json{{"x", 1}}}, {"action", "folders"}}}}
            << Json{{"capability", "files.read"}, {"browse", Json{{"action", "folders"}, {"args", Json{{"x", 1}}}}}};
        // A null list is dropped instead of kept, so this draft hashes the same as one that never
        // mentioned attachments.
        QTest::newRow("mail with null attachments")
            << "draft" << kAccount
            << draft("mail.send", Json{{"to", "a@b.ru"}, {"subject", "S"}, {"text", "T"}, {"attachments", nullptr}})
            << draft("mail.send", Json{{"to", "a@b.ru"}, {"subject", "S"}, {"text", "T"}});
        // Five distinct references are the most accepted, and they keep their order; six are
        // refused below.
        QTest::newRow("mail with attachments")
            << "draft" << kAccount
            << draft("mail.send", Json{{"to", "a@b.ru"}, {"subject", "S"}, {"text", "T"},
                                       {"attachments", Json::array({std::string(32, '1'), std::string(32, '2'),
                                                                    std::string(32, '3'), std::string(32, '4'),
                                                                    std::string(32, '5')})}})
            << draft("mail.send", Json{{"to", "a@b.ru"}, {"subject", "S"}, {"text", "T"},
                                       {"attachments", Json::array({std::string(32, '1'), std::string(32, '2'),
                                                                    std::string(32, '3'), std::string(32, '4'),
                                                                    std::string(32, '5')})}});
        // Times are rewritten in UTC with milliseconds: 10:00 at +03:00 becomes 07:00:00.000Z and
        // 11:00 becomes 08:00:00.000Z. Thus the zone in which a caller wrote the time does not
        // affect the hash.
        QTest::newRow("event to UTC")
            << "draft" << kAccount
            << draft("calendar.create",
                     Json{{"title", "Встреча"}, {"start", "2026-01-02T10:00:00+03:00"}, {"end", "2026-01-02T11:00:00+03:00"}})
            << draft("calendar.create",
                     Json{{"title", "Встреча"}, {"start", "2026-01-02T07:00:00.000Z"}, {"end", "2026-01-02T08:00:00.000Z"}});
        // A manage draft nests a second operation with its own payload. The inner name has to
        // belong to the outer family, as the "mail family in calendar" row shows from the other
        // side.
        QTest::newRow("manage") << "draft" << kAccount
                        << draft("files.manage", Json{{"operation", "files.trash"}, {"payload", Json{{"id", "1"}}}})
                        << draft("files.manage", Json{{"operation", "files.trash"}, {"payload", Json{{"id", "1"}}}});
        QTest::newRow("result") << "result" << kAccount << Json{{"proposal_request_id", "owner-12345678"}}
                        << Json{{"proposal_request_id", "owner-12345678"}};
    }

    void validatedArguments()
    {
        QFETCH(QString, operation);
        QFETCH(QString, account);
        QFETCH(Json, args);
        QFETCH(Json, expected);
        // Not wrapped in a catch: a refusal of a row meant to pass escapes as an exception and
        // cannot be mistaken for a result.
        const ServiceAgentCall call(account, args, operation, QStringLiteral("request-0001"));
        // Comparing the dumps keeps 5 apart from 5.0, which compare equal as numbers, and a
        // mismatch prints both texts.
        QCOMPARE(QString::fromStdString(call.args().dump()), QString::fromStdString(expected.dump()));
        // The hash covers the normalised arguments, not the raw input, so leaving out the limit
        // and passing 5 give the same value.
        QCOMPARE(call.argsSha256(),
                 quillon::resourceHash(QByteArray::fromStdString(quillon::serviceCanonicalJson(expected))));
        const Json descriptor = call.descriptor();
        // The descriptor identifies the arguments by hash alone and does not carry them. The hash
        // is taken from the call here because the check above has already compared it with an
        // independent one.
        QCOMPARE(QString::fromStdString(descriptor.dump()),
                 QString::fromStdString(Json{{"version", 1}, {"operation", operation.toStdString()},
                                             {"account", account.toStdString()}, {"request_id", "request-0001"},
                                             {"args_sha256", call.argsSha256().toStdString()}}
                                            .dump()));
    }

    void keyOrderDoesNotChangeTheHash()
    {
        const ServiceAgentCall first(kAccount, Json::parse(R"({"capability":"mail.read","limit":3,"offset":1})"),
                                     QStringLiteral("read"), QStringLiteral("request-0001"));
        // The request id differs as well, so equal hashes also show that the id takes no part in
        // them.
        const ServiceAgentCall second(kAccount, Json::parse(R"({"offset":1,"limit":3,"capability":"mail.read"})"),
                                      QStringLiteral("read"), QStringLiteral("request-0002"));
        QCOMPARE(first.argsSha256(), second.argsSha256());
    }

    // Most rows break one rule. Those that break two settle which check answers first, so
    // reordering the checks changes their message.
    void refusals_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("requestId");
        QTest::addColumn<Json>("args");
        QTest::addColumn<QString>("expected");
        const QString id = QStringLiteral("request-0001");
        const QString context = QStringLiteral("Неверный контекст запроса сервиса");
        const QString page = QStringLiteral("Проверьте вид чтения и размер страницы");
        const QString query = QStringLiteral("Укажите поисковый запрос почты до 512 символов");
        const QString attachments = QStringLiteral("Некорректные вложения");
        const QString manage = QStringLiteral("Неверное предложение изменения сервиса");
        const QString unsupported = QStringLiteral("Это предложение не поддерживается");
        const Json mail = Json{{"to", "a@b.ru"}, {"subject", "S"}, {"text", "T"}};
        // Works on a copy of mail, so the attachments of one row do not leak into the next.
        const auto withAttachments = [&](const Json &list) {
            Json payload = mail;
            payload["attachments"] = list;
            return draft("mail.send", payload);
        };
        QTest::newRow("short id") << "status" << "" << "short" << Json::object() << context;
        // Whether an account is wanted depends on the operation: status must come without one, and
        // the next row shows that read must have one.
        QTest::newRow("status with account") << "status" << kAccount << id << Json::object() << context;
        QTest::newRow("read without account") << "read" << "" << id << readArgs(Json::object()) << context;
        QTest::newRow("status with args") << "status" << "" << id << Json{{"x", 1}}
                                  << QStringLiteral("Неизвестные аргументы запроса сервиса");
        // Its empty arguments are not what gets reported: the unknown operation is.
        QTest::newRow("other operation") << "send" << kAccount << id << Json::object()
                                 << QStringLiteral("Помощник не может выполнять это действие");
        // A missing capability is reported like an unknown key; the limit of 5 is valid by itself.
        QTest::newRow("read without capability") << "read" << kAccount << id << Json{{"limit", 5}}
                                         << QStringLiteral("Неизвестные аргументы запроса сервиса");
        QTest::newRow("limit 0") << "read" << kAccount << id << readArgs(Json{{"limit", 0}}) << page;
        QTest::newRow("limit 21") << "read" << kAccount << id << readArgs(Json{{"limit", 21}}) << page;
        QTest::newRow("offset 20") << "read" << kAccount << id << readArgs(Json{{"offset", 20}}) << page;
        // The number must be an integer: 5.0 is refused although it equals the default. It is
        // parsed from text so that it stays a real.
        QTest::newRow("limit 5.0") << "read" << kAccount << id << Json::parse(R"({"capability":"mail.read","limit":5.0})")
                           << page;
        QTest::newRow("other capability") << "read" << kAccount << id << Json{{"capability", "mail.write"}} << page;
        QTest::newRow("query of 513") << "read" << kAccount << id << readArgs(Json{{"query", std::string(513, 'q')}})
                              << query;
        QTest::newRow("query with tab") << "read" << kAccount << id << readArgs(Json{{"query", "a\tb"}}) << query;
        // U+0085 is a control character encoded as the two bytes C2 85, so a test for bytes below
        // 0x20 would miss it.
        QTest::newRow("query with U+0085") << "read" << kAccount << id << readArgs(Json{{"query", "a\xc2\x85"}})
                                   << query;
        QTest::newRow("blank query") << "read" << kAccount << id << readArgs(Json{{"query", "  "}}) << query;
        // The text itself would pass; it is refused because a query goes with mail reading, not
        // with files.
        QTest::newRow("query on files") << "read" << kAccount << id
                                << Json{{"capability", "files.read"}, {"query", "отчёт"}} << query;
        // The file reference alone is valid, so the clash with message_ref is what fails, and the
        // answer speaks of the file.
        QTest::newRow("file before message")
            << "read" << kAccount << id << Json{{"capability", "files.read"}, {"file_ref", kRef}, {"message_ref", kRef}}
            << QStringLiteral("Выберите файл из свежего списка этого аккаунта");
        QTest::newRow("message on files") << "read" << kAccount << id
                                  << Json{{"capability", "files.read"}, {"message_ref", kRef}}
                                  << QStringLiteral("Выберите письмо из свежего списка этого аккаунта");
        QTest::newRow("browse unknown action")
            << "read" << kAccount << id
            << Json{{"capability", "mail.read"}, {"browse", Json{{"action", "send"}, {"args", Json::object()}}}}
            << QStringLiteral("Неверный тип просмотра сервиса");
        QTest::newRow("payload not object") << "draft" << kAccount << id << draft("mail.send", Json::array())
                                    << QStringLiteral("Неверное предложение действия");
        QTest::newRow("six attachments")
            << "draft" << kAccount << id
            << withAttachments(Json::array({std::string(32, '1'), std::string(32, '2'), std::string(32, '3'),
                                            std::string(32, '4'), std::string(32, '5'), std::string(32, '6')}))
            << attachments;
        // Each reference is well formed, so the repetition alone causes the refusal.
        QTest::newRow("repeated attachment") << "draft" << kAccount << id
                                     << withAttachments(Json::array({std::string(32, '1'), std::string(32, '1')}))
                                     << attachments;
        // Both the recipient and the attachments are wrong; the message shows that attachments are
        // checked before the other fields.
        QTest::newRow("attachments before fields")
            << "draft" << kAccount << id
            << draft("mail.send", Json{{"to", 1}, {"subject", "S"}, {"text", "T"}, {"attachments", "x"}}) << attachments;
        // A field of the wrong type gets a different message from a text field with a bad value,
        // as in the next row.
        QTest::newRow("subject not text") << "draft" << kAccount << id
                                  << draft("mail.send", Json{{"to", "a@b.ru"}, {"subject", 1}, {"text", "T"}})
                                  << QStringLiteral("Неверное содержимое черновика");
        QTest::newRow("bad address") << "draft" << kAccount << id
                             << draft("mail.send", Json{{"to", "nobody"}, {"subject", "S"}, {"text", "T"}})
                             << QStringLiteral("Проверьте адрес, тему и текст письма");
        QTest::newRow("mail family in calendar")
            << "draft" << kAccount << id
            << draft("calendar.manage", Json{{"operation", "mail.trash"}, {"payload", Json::object()}}) << manage;
        // An extra key is refused rather than dropped, so a caller learns that cc would not take
        // effect.
        QTest::newRow("mail extra key") << "draft" << kAccount << id
                                << draft("mail.send", Json{{"to", "a@b.ru"}, {"subject", "S"}, {"text", "T"}, {"cc", "x"}})
                                << unsupported;
        // The event has a recurrence key and also lacks start and end. The answer concerns the
        // event's parameters, not an unsupported proposal as for the extra mail key above.
        QTest::newRow("recurrence of a bad detailed event")
            << "draft" << kAccount << id << draft("calendar.create", Json{{"title", "T"}, {"recurrence", nullptr}})
            << QStringLiteral("Проверьте параметры события");
        QTest::newRow("bad proposal id") << "result" << kAccount << id << Json{{"proposal_request_id", "a b c d e f"}}
                                 << QStringLiteral("Неверный ID предложения");
        // The data string alone has 98,304 characters, and the keys and quotes around it make the
        // whole call longer still.
        QTest::newRow("too large") << "draft" << kAccount << id
                           << draft("files.manage",
                                    Json{{"operation", "files.upload"}, {"payload", Json{{"data", std::string(98'304, 'x')}}}})
                           << QStringLiteral("Запрос сервиса слишком большой");
    }

    void refusals()
    {
        QFETCH(QString, operation);
        QFETCH(QString, account);
        QFETCH(QString, requestId);
        QFETCH(Json, args);
        QFETCH(QString, expected);
        // The helper takes the arguments before the account and id, unlike the column order. The
        // account and id are both strings, so swapping them would still compile.
        QCOMPARE(refusalOf(operation, args, account, requestId), expected);
    }
};

ZELVORA_TEST(AgentCallTest)
#include "agent_call_test.moc"
