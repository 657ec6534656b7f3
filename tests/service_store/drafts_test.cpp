#include "test_support.h"

#include "store_fixtures.h"

#include "crypto.h"

using namespace quillon;
using namespace store_fixtures;

namespace {

const QString kUnknownHold = QStringLiteral("У этого аккаунта есть неподтверждённое действие. Новая отправка пока запрещена");
const QString kDraftChanged = QStringLiteral("Права или срок черновика изменились");

Json mail(const QString &subject)
{
    Json payload = Json::object();
    payload["to"] = "friend@example.test";
    payload["subject"] = subject.toStdString();
    payload["text"] = "Привет <друг> & \"коллега\"\n";
    return payload;
}

Json accepted(const Json &id = Json())
{
    Json answer = Json::object();
    answer["accepted"] = true;
    if (!id.is_null())
        answer["id"] = id;
    return answer;
}

// A provider that answers as told and counts its calls.
struct Provider {
    int calls = 0;
    Json answer;
    bool fails = false;
    std::function<void()> during;

    ConnectionStore::ProviderCall call()
    {
        return [this](Json, Json) -> QCoro::Task<Json> {
            ++calls;
            if (during)
                during();
            if (fails)
                throw UserError(QStringLiteral("время ожидания истекло"));
            co_return Json(answer);
        };
    }
};

// A scope with two mail accounts, both with every mail right.
struct MailBench {
    Bench bench;
    std::unique_ptr<ConnectionStore> store = bench.open();
    QString first;
    QString second;

    MailBench()
    {
        const QStringList rights = texts({"mail.read", "mail.draft", "mail.send"});
        first = await(store->retain(ServiceProvider::yandex, "first", "Первый", "first@ya.test", "t1", "r1",
                                    bench.later(), rights));
        second = await(store->retain(ServiceProvider::mailru, "second", "Второй", "second@mail.test", "t2", "",
                                     bench.later(), rights));
    }
    Json stored(const QString &draftId) const
    {
        return bench.vault.record(store->key()).at("drafts").value(draftId.toStdString(), Json());
    }
    Json draftOn(const QString &account, const QString &subject = QStringLiteral("Тема"))
    {
        return await(store->draft(account, "mail.send", mail(subject)));
    }
};

std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (auto member = object.begin(); member != object.end(); ++member)
        keys.push_back(member.key());
    return keys;
}

} // namespace

class ConnectionDraftsTest : public QObject {
    Q_OBJECT
private slots:
    void draftsOfOwnerAndAssistant()
    {
        MailBench m;
        const qint64 made = m.bench.clock.wallMillis();
        const Json owner = m.draftOn(m.first);
        const QString ownerId = str(owner.at("id"));
        QCOMPARE(ownerId.size(), 32);
        QCOMPARE(toBase64Url(fromBase64Url(ownerId.toLatin1())), ownerId);
        QVERIFY(str(m.draftOn(m.first).at("id")) != ownerId);
        QCOMPARE(keysOf(owner), (std::vector<std::string>{"id", "account", "operation", "operation_version", "identity",
                                                           "revision", "payload", "digest", "expires", "state"}));
        QCOMPARE_JSON(owner.at("digest"), Json(resourceHash(QByteArray::fromStdString(plainJsonText(mail("Тема")))).toStdString()));
        // Plain text: nothing but JSON's own escapes.
        QVERIFY(plainJsonText(owner.at("payload")).find("<друг> & \\\"коллега\\\"\\n") != std::string::npos);
        QCOMPARE_JSON(owner.at("expires"), Json(made + 600'000));
        QCOMPARE_JSON(owner.at("state"), Json("draft"));
        QCOMPARE_JSON(owner.at("identity"), Json("first"));
        QCOMPARE_JSON(m.stored(ownerId), owner);

        await(m.store->setAssistantAllowed(m.first, true));
        const Json assistant = await(m.store->draft(m.first, "mail.send", mail("A"), QStringLiteral("request-1"), 2));
        QCOMPARE(str(assistant.at("id")),
                 resourceHash(QString(QStringLiteral("service-proposal1|") + kScope + u'|' + m.first + QStringLiteral("|request-1")).toUtf8()));
        QCOMPARE_JSON(assistant.at("assistant_request_id"), Json("request-1"));
        QCOMPARE(keysOf(assistant)[4], std::string("assistant_request_id"));
        QCOMPARE(await(m.store->drafts()).size(), std::size_t(3));
    }

    void draftRefusals_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("rights");
        QTest::addColumn<qint64>("age");        // how long after sign-in the draft is asked for
        QTest::addColumn<int>("payloadChars");  // of the plain text
        QTest::addColumn<QString>("requestId"); // empty: the owner's
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<int>("revision");
        QTest::addColumn<QString>("failure");
        const QStringList all = texts({"mail.draft", "mail.read", "mail.send", "calendar.draft"});
        const QString refused = QStringLiteral("Подготовка черновика не разрешена");
        const QString changed = QStringLiteral("Разрешение помощника или запрос изменились");
        QTest::newRow("owner mail") << "mail.send" << all << qint64(0) << 100 << "" << false << 0 << "";
        QTest::newRow("largest payload") << "mail.send" << all << qint64(0) << 32'768 << "" << false << 0 << "";
        QTest::newRow("payload too large") << "mail.send" << all << qint64(0) << 32'769 << "" << false << 0 << refused;
        QTest::newRow("other operation") << "mail.delete" << all << qint64(0) << 100 << "" << false << 0
                                         << "Действие не поддерживается";
        QTest::newRow("capability to send is not to draft")
            << "mail.send" << texts({"mail.read", "mail.send"}) << qint64(0) << 100 << "" << false << 0 << refused;
        QTest::newRow("event without calendar.draft")
            << "calendar.create" << texts({"mail.draft"}) << qint64(0) << 100 << "" << false << 0 << refused;
        QTest::newRow("token expired") << "mail.send" << all << qint64(3'600'000) << 100 << "" << false << 0 << refused;
        QTest::newRow("assistant") << "mail.send" << all << qint64(0) << 100 << "request_1-A" << true << 2 << "";
        QTest::newRow("assistant id too short") << "mail.send" << all << qint64(0) << 100 << "short" << true << 2
                                                << changed;
        QTest::newRow("assistant id with a dot") << "mail.send" << all << qint64(0) << 100 << "request.1" << true << 2
                                                 << changed;
        QTest::newRow("assistant not allowed") << "mail.send" << all << qint64(0) << 100 << "request-1" << false << 1
                                               << changed;
        QTest::newRow("assistant revision old") << "mail.send" << all << qint64(0) << 100 << "request-1" << true << 1
                                                << changed;
    }
    void draftRefusals()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, rights);
        QFETCH(qint64, age);
        QFETCH(int, payloadChars);
        QFETCH(QString, requestId);
        QFETCH(bool, allowed);
        QFETCH(int, revision);
        QFETCH(QString, failure);
        Bench bench;
        const auto store = bench.open();
        const QString id = await(store->retain(ServiceProvider::google, "g", "", "", "t", "r", bench.later(), rights));
        if (allowed)
            await(store->setAssistantAllowed(id, true));
        bench.clock.advance(age);
        Json payload = Json::object({{"text", ""}});
        const int overhead = int(plainJsonText(payload).size());
        // Two-byte letters: the limit counts UTF-16 code units, not bytes.
        payload["text"] = QString(payloadChars - overhead, QChar(0x0436)).toStdString();
        const std::optional<QString> request = requestId.isEmpty() ? std::nullopt : std::optional<QString>(requestId);
        const std::optional<qint64> expected = request ? std::optional<qint64>(revision) : std::nullopt;
        QCOMPARE(failureOf(store->draft(id, operation, payload, request, expected)), failure);
        QCOMPARE(failureOf(store->draft(resourceHash("google|nobody"), "mail.send", payload)),
                 QStringLiteral("Подготовка черновика не разрешена"));
    }

    void assistantRequestNamesOneDraft()
    {
        MailBench m;
        await(m.store->setAssistantAllowed(m.first, true));
        await(m.store->setAssistantAllowed(m.second, true));
        const QString request = QStringLiteral("request-42");
        QCOMPARE_JSON(await(m.store->assistantProposal(m.first, request)),
                 Json::object({{"state", "not_found"}, {"request_id", "request-42"}}));
        const Json made = await(m.store->draft(m.first, "mail.send", mail("A"), request, 2));
        QCOMPARE_JSON(await(m.store->draft(m.first, "mail.send", mail("A"), request, 2)), made);
        QCOMPARE(failureOf(m.store->draft(m.first, "mail.send", mail("B"), request, 2)),
                 QStringLiteral("Этот ID уже относится к другому предложению"));
        const Json onSecond = await(m.store->draft(m.second, "mail.send", mail("A"), request, 2));
        QVERIFY(onSecond.at("id") != made.at("id"));
        // Another scope names another draft too.
        QVERIFY(assistantDraftId(kScope + u'2', m.first, request) != str(made.at("id")));
        QCOMPARE(await(m.store->drafts()).size(), std::size_t(2));
        QCOMPARE_JSON(await(m.store->assistantProposal(m.first, request)), made);
        QCOMPARE(failureOf(m.store->assistantProposal(m.first, QStringLiteral("bad id"))),
                 QStringLiteral("Неверный ID предложения"));

        await(m.store->discard(str(made.at("id"))));
        const Json rest = await(m.store->assistantProposal(m.first, request));
        QCOMPARE_JSON(rest.at("state"), Json("discarded"));
        QCOMPARE(keysOf(rest), (std::vector<std::string>{"id", "account", "operation", "identity", "revision", "digest",
                                                          "assistant_request_id", "expires", "state"}));
        QCOMPARE_JSON(rest.at("digest"), made.at("digest"));
        // The request id stays taken and the record is not listed.
        QCOMPARE_JSON(await(m.store->draft(m.first, "mail.send", mail("A"), request, 2)), rest);
        QCOMPARE(await(m.store->drafts()).size(), std::size_t(1));

        await(m.store->setAssistantAllowed(m.first, false));
        QCOMPARE(failureOf(m.store->assistantProposal(m.first, request)),
                 QStringLiteral("Доступ помощника к этому аккаунту не разрешён"));
    }

    void dispatchSendsOnce()
    {
        MailBench m;
        const Json draft = m.draftOn(m.first);
        const QString id = str(draft.at("id"));
        const QString digest = str(draft.at("digest"));
        Provider provider;
        provider.fails = true;
        QString storedStateAtSend;
        int writesAtSend = -1;
        Json handedDraft, handedAccount;
        ConnectionStore::ProviderCall send = [&](Json account, Json sent) -> QCoro::Task<Json> {
            handedAccount = account;
            handedDraft = sent;
            writesAtSend = int(m.bench.vault.log.size());
            storedStateAtSend = str(m.stored(id).at("state"));
            ConnectionStore::ProviderCall inner = provider.call();
            Json answer = co_await inner(account, sent);
            co_return answer;
        };
        const int writesBefore = int(m.bench.vault.log.size());
        const Json after = await(m.store->dispatch(id, digest, send));
        QCOMPARE_JSON(after.at("state"), Json("unknown"));
        QCOMPARE(provider.calls, 1);
        QCOMPARE(storedStateAtSend, QStringLiteral("unknown"));
        QCOMPARE(writesAtSend, writesBefore + 1);
        QCOMPARE(int(m.bench.vault.log.size()), writesBefore + 2);
        QCOMPARE_JSON(handedDraft.at("state"), Json("unknown"));
        QCOMPARE_JSON(handedAccount.at("token"), Json("t1"));
        QCOMPARE_JSON(m.stored(id).at("state"), Json("unknown"));

        QCOMPARE_JSON(await(m.store->dispatch(id, digest, send)), after);
        QCOMPARE(provider.calls, 1);

        const Json other = m.draftOn(m.first, QStringLiteral("Другая"));
        QCOMPARE(failureOf(m.store->dispatch(str(other.at("id")), str(other.at("digest")), send)), kUnknownHold);
        QCOMPARE(provider.calls, 1);
        QCOMPARE_JSON(m.stored(str(other.at("id"))).at("state"), Json("draft"));

        Provider second;
        second.answer = accepted(Json("message-1"));
        const Json elsewhere = m.draftOn(m.second);
        const Json sent = await(m.store->dispatch(str(elsewhere.at("id")), str(elsewhere.at("digest")), second.call()));
        QCOMPARE_JSON(sent.at("state"), Json("accepted"));
        QCOMPARE_JSON(sent.at("receipt"), accepted(Json("message-1")));
        QCOMPARE_JSON(m.stored(str(elsewhere.at("id"))), sent);

        // The owner's review releases the hold; the outcome is not declared.
        QCOMPARE(failureOf(m.store->acknowledgeUnknown(id, QString(64, u'0'))),
                 QStringLiteral("Неизвестная попытка не найдена"));
        QCOMPARE(failureOf(m.store->acknowledgeUnknown(str(other.at("id")), str(other.at("digest")))),
                 QStringLiteral("Неизвестная попытка не найдена"));
        const qint64 reviewedAt = m.bench.clock.wallMillis();
        await(m.store->acknowledgeUnknown(id, digest));
        QCOMPARE_JSON(m.stored(id).at("state"), Json("owner_reviewed_unknown"));
        QCOMPARE_JSON(m.stored(id).at("owner_reviewed_at"), Json(reviewedAt));
        QCOMPARE_JSON(await(m.store->dispatch(id, digest, send)).at("state"), Json("owner_reviewed_unknown"));
        Provider third;
        third.answer = accepted();
        QCOMPARE_JSON(await(m.store->dispatch(str(other.at("id")), str(other.at("digest")), third.call())).at("state"),
                 Json("accepted"));
        QCOMPARE(provider.calls, 1);
    }

    void dispatchTakesOnlyAConfirmation_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("dispatched");
        QTest::addColumn<QString>("resolved");
        const QString longId = QString(512, u'i');
        QTest::newRow("accepted") << "{\"accepted\":true}" << "accepted" << "unknown";
        QTest::newRow("with id") << "{\"accepted\":true,\"id\":\"m-1\"}" << "accepted" << "accepted";
        QTest::newRow("null id") << "{\"accepted\":true,\"id\":null}" << "accepted" << "unknown";
        QTest::newRow("empty id") << "{\"accepted\":true,\"id\":\"\"}" << "accepted" << "unknown";
        QTest::newRow("id of 512") << QString(QStringLiteral("{\"accepted\":true,\"id\":\"") + longId + QStringLiteral("\"}")) << "accepted" << "accepted";
        QTest::newRow("id of 513") << QString(QStringLiteral("{\"accepted\":true,\"id\":\"") + longId + QStringLiteral("i\"}")) << "unknown" << "unknown";
        QTest::newRow("numeric id") << "{\"accepted\":true,\"id\":5}" << "unknown" << "unknown";
        QTest::newRow("extra member") << "{\"accepted\":true,\"thread\":\"t\"}" << "unknown" << "unknown";
        QTest::newRow("not accepted") << "{\"accepted\":false}" << "unknown" << "unknown";
        QTest::newRow("accepted as text") << "{\"accepted\":\"true\"}" << "unknown" << "unknown";
        QTest::newRow("none") << "null" << "unknown" << "unknown";
        QTest::newRow("a list") << "[true]" << "unknown" << "unknown";
    }
    void dispatchTakesOnlyAConfirmation()
    {
        QFETCH(QString, answer);
        QFETCH(QString, dispatched);
        QFETCH(QString, resolved);
        MailBench m;
        const Json draft = m.draftOn(m.first);
        const QString id = str(draft.at("id"));
        const QString digest = str(draft.at("digest"));
        Provider provider;
        provider.answer = Json::parse(answer.toStdString());
        const Json after = await(m.store->dispatch(id, digest, provider.call()));
        QCOMPARE_JSON(after.at("state"), Json(dispatched.toStdString()));
        QCOMPARE_JSON(m.stored(id), after);
        if (dispatched == QLatin1String("accepted"))
            QCOMPARE_JSON(after.at("receipt"), provider.answer);
        else
            QVERIFY(!after.contains("receipt"));

        // The outcome search of an unknown draft needs the provider's id.
        Bench bench;
        const auto store = bench.open();
        const QString account = await(store->retain(ServiceProvider::google, "g", "", "", "t", "", bench.later(),
                                                    texts({"mail.draft", "mail.send"})));
        const Json second = await(store->draft(account, "mail.send", mail("S")));
        Provider lost;
        lost.fails = true;
        await(store->dispatch(str(second.at("id")), str(second.at("digest")), lost.call()));
        // A new sign-in of the same identity may check.
        await(store->retain(ServiceProvider::google, "g", "", "", "t2", "", bench.later(), texts({"mail.read"})));
        const Json checked = await(store->resolve(str(second.at("id")), str(second.at("digest")), provider.call()));
        QCOMPARE_JSON(checked.at("state"), Json(resolved.toStdString()));
        QCOMPARE_JSON(bench.vault.record(store->key()).at("drafts").at(str(second.at("id")).toStdString()), checked);
    }

    void resolveNeedsTheSameAccount()
    {
        MailBench m;
        const Json draft = m.draftOn(m.first);
        const QString id = str(draft.at("id"));
        const QString digest = str(draft.at("digest"));
        Provider lookup;
        lookup.answer = accepted(Json("m"));
        // Not unknown: returned as it is, nothing looked up.
        QCOMPARE_JSON(await(m.store->resolve(id, digest, lookup.call())), draft);
        QCOMPARE(lookup.calls, 0);
        Provider lost;
        lost.fails = true;
        await(m.store->dispatch(id, digest, lost.call()));
        QCOMPARE(failureOf(m.store->resolve(id, QString(64, u'0'), lookup.call())),
                 QStringLiteral("Исходная попытка изменилась"));

        Provider failing;
        failing.fails = true;
        QCOMPARE(failureOf(m.store->resolve(id, digest, failing.call())), QStringLiteral("время ожидания истекло"));
        QCOMPARE_JSON(m.stored(id).at("state"), Json("unknown"));

        const auto manual = [](Json) -> QCoro::Task<std::optional<bool>> { co_return std::nullopt; };
        await(m.store->disconnectReviewed(m.first, manual));
        QCOMPARE(failureOf(m.store->resolve(id, digest, lookup.call())),
                 QStringLiteral("Для проверки нужен вход того же аккаунта"));
        QCOMPARE(lookup.calls, 0);
    }

    void draftExpiresAfterTenMinutes_data()
    {
        QTest::addColumn<qint64>("wait");
        QTest::addColumn<bool>("sent");
        QTest::newRow("just before") << qint64(599'999) << true;
        QTest::newRow("at t + 600 s") << qint64(600'000) << false;
    }
    void draftExpiresAfterTenMinutes()
    {
        QFETCH(qint64, wait);
        QFETCH(bool, sent);
        MailBench m;
        const Json draft = m.draftOn(m.first);
        m.bench.clock.advance(wait);
        Provider provider;
        provider.answer = accepted();
        const QString failure =
            failureOf(m.store->dispatch(str(draft.at("id")), str(draft.at("digest")), provider.call()));
        QCOMPARE(failure, sent ? QString() : kDraftChanged);
        QCOMPARE(provider.calls, sent ? 1 : 0);
        QCOMPARE_JSON(m.stored(str(draft.at("id"))).at("state"), Json(sent ? "accepted" : "draft"));
    }

    void dispatchRefusals_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        QTest::newRow("other digest") << "digest" << "Черновик изменился";
        QTest::newRow("payload edited") << "payload" << "Черновик изменился";
        QTest::newRow("missing draft") << "missing" << "Черновик изменился";
        QTest::newRow("signed in again") << "signin" << kDraftChanged;
        QTest::newRow("assistant permission changed") << "assistant" << kDraftChanged;
        QTest::newRow("disconnected") << "disconnect" << kDraftChanged;
        QTest::newRow("send withdrawn") << "rights" << kDraftChanged;
        QTest::newRow("refresh pending") << "pending" << kDraftChanged;
        QTest::newRow("unknown mark not stored") << "write" << "запись не удалась";
    }
    void dispatchRefusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        MailBench m;
        const Json draft = m.draftOn(m.first);
        QString id = str(draft.at("id"));
        QString digest = str(draft.at("digest"));
        const QString key = m.store->key();
        const QStringList mailRights = texts({"mail.read", "mail.draft", "mail.send"});
        if (change == QLatin1String("digest")) {
            digest = QString(64, u'a');
        } else if (change == QLatin1String("payload") || change == QLatin1String("pending")) {
            Json record = m.bench.vault.record(key);
            if (change == QLatin1String("payload"))
                record["drafts"][id.toStdString()]["payload"]["subject"] = "Темa";
            else
                record["accounts"][m.first.toStdString()]["refresh_pending"] = true;
            m.bench.vault.put(key, QString::fromStdString(plainJsonText(record)));
        } else if (change == QLatin1String("missing")) {
            id = QString(32, u'x');
        } else if (change == QLatin1String("signin")) {
            await(m.store->retain(ServiceProvider::yandex, "first", "", "", "t", "", m.bench.later(), mailRights));
        } else if (change == QLatin1String("assistant")) {
            await(m.store->setAssistantAllowed(m.first, true));
        } else if (change == QLatin1String("disconnect")) {
            const auto revoked = [](Json) -> QCoro::Task<std::optional<bool>> { co_return true; };
            await(m.store->disconnectReviewed(m.first, revoked));
        } else if (change == QLatin1String("rights")) {
            // An account granted mail.read and mail.draft only makes drafts it cannot send.
            Bench bench;
            const auto store = bench.open();
            const QString account = await(store->retain(ServiceProvider::google, "g", "", "", "t", "", bench.later(),
                                                        texts({"mail.read", "mail.draft"})));
            const Json made = await(store->draft(account, "mail.send", mail("x")));
            Provider provider;
            QCOMPARE(failureOf(store->dispatch(str(made.at("id")), str(made.at("digest")), provider.call())), failure);
            QCOMPARE(provider.calls, 0);
            return;
        } else if (change == QLatin1String("write")) {
            m.bench.vault.failWrite = m.bench.vault.writeCalls + 1;
        }
        Provider provider;
        provider.answer = accepted();
        QCOMPARE(failureOf(m.store->dispatch(id, digest, provider.call())), failure);
        QCOMPARE(provider.calls, 0);
        if (change == QLatin1String("payload"))
            QCOMPARE(failureOf(m.store->resolve(id, digest, provider.call())),
                     QStringLiteral("Исходная попытка изменилась"));
        if (change != QLatin1String("missing"))
            QCOMPARE_JSON(m.stored(id).at("state"), Json("draft"));
    }

    void dispatchStoppedAfterAWriteNeverSendsAgain_data()
    {
        QTest::addColumn<int>("stopAfter"); // the dispatch's own writes: 1 the unknown mark, 2 the outcome
        QTest::addColumn<QString>("state");
        QTest::newRow("after the unknown mark") << 1 << "unknown";
        QTest::newRow("after the outcome") << 2 << "accepted";
    }
    void dispatchStoppedAfterAWriteNeverSendsAgain()
    {
        QFETCH(int, stopAfter);
        QFETCH(QString, state);
        MailBench m;
        const Json draft = m.draftOn(m.first);
        const QString id = str(draft.at("id"));
        Provider provider;
        provider.answer = accepted();
        m.bench.vault.stopAfterWrite = m.bench.vault.writeCalls + stopAfter;
        QCOMPARE(failureOf(m.store->dispatch(id, str(draft.at("digest")), provider.call())),
                 QStringLiteral("остановлено после записи"));
        QCOMPARE(provider.calls, stopAfter - 1);

        // The next run of the app: a fresh store of the same scope.
        const auto fresh = m.bench.open();
        const Json again = await(fresh->dispatch(id, str(draft.at("digest")), provider.call()));
        QCOMPARE_JSON(again.at("state"), Json(state.toStdString()));
        QCOMPARE(provider.calls, stopAfter - 1);
        if (stopAfter == 1) {
            const Json next = m.draftOn(m.first, QStringLiteral("Следующее"));
            QCOMPARE(failureOf(fresh->dispatch(str(next.at("id")), str(next.at("digest")), provider.call())),
                     kUnknownHold);
            QCOMPARE(provider.calls, 0);
        }
    }

    void scopeChangeDuringTheSendKeepsUnknown()
    {
        MailBench m;
        const Json draft = m.draftOn(m.first);
        Provider provider;
        provider.answer = accepted(Json("m-1"));
        provider.during = [&] { m.bench.current = QStringLiteral("https://relay.example.test|network-1|device-2"); };
        QCOMPARE(failureOf(m.store->dispatch(str(draft.at("id")), str(draft.at("digest")), provider.call())),
                 QStringLiteral("Аккаунт или доверие изменились. Откройте подключения заново"));
        QCOMPARE(provider.calls, 1);
        QCOMPARE_JSON(m.stored(str(draft.at("id"))).at("state"), Json("unknown"));
    }

    void discardRules()
    {
        MailBench m;
        await(m.store->setAssistantAllowed(m.first, true));
        Provider lost;
        lost.fails = true;
        Provider ok;
        ok.answer = accepted();
        const QString cannot = QStringLiteral("Эту запись нельзя удалить до проверки результата");

        const Json owner = m.draftOn(m.first);
        await(m.store->discard(str(owner.at("id"))));
        QVERIFY(m.stored(str(owner.at("id"))).is_null());
        QCOMPARE(failureOf(m.store->discard(str(owner.at("id")))), cannot);

        const Json done = m.draftOn(m.second);
        await(m.store->dispatch(str(done.at("id")), str(done.at("digest")), ok.call()));
        await(m.store->discard(str(done.at("id"))));
        QVERIFY(m.stored(str(done.at("id"))).is_null());

        // An unknown outcome stays until it is settled or reviewed.
        const Json unsure = m.draftOn(m.second);
        await(m.store->dispatch(str(unsure.at("id")), str(unsure.at("digest")), lost.call()));
        QCOMPARE(failureOf(m.store->discard(str(unsure.at("id")))), cannot);
        // Reviewed, the owner may remove it: it would otherwise hold its payload for good.
        await(m.store->acknowledgeUnknown(str(unsure.at("id")), str(unsure.at("digest"))));
        await(m.store->discard(str(unsure.at("id"))));
        QVERIFY(m.stored(str(unsure.at("id"))).is_null());

        const Json asked = await(m.store->draft(m.first, "mail.send", mail("A"), QStringLiteral("request-7"), 2));
        const QString askedId = str(asked.at("id"));
        await(m.store->dispatch(askedId, str(asked.at("digest")), lost.call()));
        await(m.store->acknowledgeUnknown(askedId, str(asked.at("digest"))));
        await(m.store->discard(askedId));
        const Json rest = m.stored(askedId);
        QCOMPARE_JSON(rest.at("state"), Json("discarded"));
        QVERIFY(!rest.contains("payload"));
        QVERIFY(!rest.contains("owner_reviewed_at"));
        QCOMPARE_JSON(rest.at("assistant_request_id"), Json("request-7"));
        QCOMPARE(failureOf(m.store->discard(askedId)), cannot);
        QCOMPARE(failureOf(m.store->discard(QStringLiteral("nothing-here"))), cannot);
    }

    // Records whose outcome is unknown, reviewed or not, are never pruned.
    void draftLogHoldsTwoHundred()
    {
        MailBench m;
        Json record = m.bench.vault.record(m.store->key());
        for (int i = 0; i < ConnectionStore::kMaxDrafts; ++i) {
            Json entry = Json::object();
            entry["id"] = QStringLiteral("filler-%1").arg(i).toStdString();
            entry["state"] = i == 0 || i % 2 ? "owner_reviewed_unknown" : "unknown";
            record["drafts"][entry["id"].get<std::string>()] = entry;
        }
        m.bench.vault.put(m.store->key(), QString::fromStdString(plainJsonText(record)));
        QCOMPARE(failureOf(m.store->draft(m.first, "mail.send", mail("x"))), QStringLiteral("Журнал черновиков заполнен"));
        QCOMPARE(m.bench.vault.record(m.store->key()).at("drafts").size(), std::size_t(ConnectionStore::kMaxDrafts));
        await(m.store->discard(QStringLiteral("filler-0")));
        QCOMPARE_JSON(m.draftOn(m.first).at("state"), Json("draft"));
    }

    // Settled records give way, oldest first, before the log refuses.
    void settledRecordsMakeRoom()
    {
        MailBench m;
        await(m.store->setAssistantAllowed(m.first, true));
        QStringList proposals;
        for (int i = 0; i <= ConnectionStore::kMaxDrafts; ++i) {
            const Json asked = await(m.store->draft(m.first, "mail.send", mail("A"), QStringLiteral("request-%1").arg(i), 2));
            proposals << str(asked.at("id"));
            await(m.store->discard(proposals.last()));
            m.bench.clock.advance(1'000);
        }
        const Json own = m.draftOn(m.first);
        QCOMPARE_JSON(own.at("state"), Json("draft"));
        const Json drafts = m.bench.vault.record(m.store->key()).at("drafts");
        QCOMPARE(drafts.size(), std::size_t(ConnectionStore::kMaxDrafts));
        QVERIFY(drafts.contains(str(own.at("id")).toStdString()));
        // The two oldest remains went; the newest are still there.
        QVERIFY(m.stored(proposals[0]).is_null());
        QVERIFY(m.stored(proposals[1]).is_null());
        QCOMPARE_JSON(m.stored(proposals[2]).at("state"), Json("discarded"));
        QCOMPARE_JSON(m.stored(proposals.last()).at("state"), Json("discarded"));

        // A confirmed send gives way too; an unknown outcome does not.
        Json record = m.bench.vault.record(m.store->key());
        for (auto entry = record["drafts"].begin(); entry != record["drafts"].end(); ++entry)
            if (entry.key() != str(own.at("id")).toStdString())
                (*entry)["state"] = entry.key() == proposals[2].toStdString() ? "accepted" : "unknown";
        m.bench.vault.put(m.store->key(), QString::fromStdString(plainJsonText(record)));
        QCOMPARE_JSON(m.draftOn(m.first).at("state"), Json("draft"));
        QVERIFY(m.stored(proposals[2]).is_null());
        QCOMPARE(failureOf(m.store->draft(m.first, "mail.send", mail("x"))), QStringLiteral("Журнал черновиков заполнен"));
    }

    void reviewedLongMailsLeaveRoom()
    {
        MailBench m;
        Provider lost;
        lost.fails = true;
        // Long reviewed mails fill the record unless the owner can remove them.
        for (int round = 0; round < 6; ++round) {
            Json payload = mail(QStringLiteral("Длинное"));
            payload["text"] = std::string(30'000, 'x');
            const Json made = await(m.store->draft(m.first, "mail.send", payload));
            await(m.store->dispatch(str(made.at("id")), str(made.at("digest")), lost.call()));
            await(m.store->acknowledgeUnknown(str(made.at("id")), str(made.at("digest"))));
            await(m.store->discard(str(made.at("id"))));
        }
        QVERIFY(await(m.store->drafts()).empty());
    }
};

ZELVORA_TEST(ConnectionDraftsTest)
#include "drafts_test.moc"
