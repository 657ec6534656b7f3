/*
 * Plays the relay for remembered-session tests, and adds a store that can stop the run after a
 * chosen write. call() records a request, throws a queued refusal if there is one, and otherwise
 * hands it to the step's handler. begin must come first: it opens an exchange under the request
 * id, then finish or recover checks the signed context and can commit a session, which result and
 * ack depend on. The exchanges stay in a map, so a reply lost or changed on the way out leaves the
 * commit in place.
 */
#include "fake_remembered_relay.h"

#include "crypto.h"
#include "errors.h"

namespace remembered_test {

using namespace quillon;

QCoro::Task<std::optional<QString>> CrashingStore::read(const QString &key)
{
    co_return co_await inner.read(key);
}

QCoro::Task<> CrashingStore::write(const QString &key, const QString &value)
{
    // The value is stored before the crash, so a restart over the same store finds it.
    co_await inner.write(key, value);
    // Keys with another ending are not counted. With crashAtStateWrite at 2, the first state write
    // returns, the second is stored and then throws, and a third would pass again. The default of
    // -1 never matches, as the count starts at 1.
    if (key.endsWith(QStringLiteral(".state")) && ++stateWrites == crashAtStateWrite)
        throw Crash();
}

RememberedHttp FakeRememberedRelay::http(const std::shared_ptr<FakeRememberedRelay> &relay)
{
    // The task from call() holds just a plain pointer to the relay, so this operation or another
    // owner must live until the task ends.
    return [relay](QString path, std::optional<Json> body, std::optional<QString> bearer) {
        return relay->call(std::move(path), std::move(body), std::move(bearer));
    };
}

std::vector<RelayCall> FakeRememberedRelay::callsOf(const QString &step) const
{
    std::vector<RelayCall> found;
    for (const RelayCall &call : calls) {
        if (call.step == step)
            found.push_back(call);
    }
    return found;
}

std::vector<QString> FakeRememberedRelay::steps() const
{
    std::vector<QString> names;
    for (const RelayCall &call : calls)
        names.push_back(call.step);
    return names;
}

// Counts attempts, not successes: refused calls and calls whose reply was lost are included.
int FakeRememberedRelay::count(const QString &step, const std::string &requestId) const
{
    int n = 0;
    for (const RelayCall &call : calls) {
        if (call.step == step && call.body.value("request_id", std::string()) == requestId)
            ++n;
    }
    return n;
}

QCoro::Task<Json> FakeRememberedRelay::call(QString path, std::optional<Json> body, std::optional<QString> bearer)
{
    const QString prefix = QStringLiteral("/api/auth/remembered/");
    // A wrong prefix or a missing body is turned away before recording, so such a call does not
    // show up in calls.
    if (!path.startsWith(prefix) || !body)
        throw RememberedError(404, QStringLiteral("Not Found"));
    // For a path ending in "p/begin" the first part, p, is the purpose and the last is the step.
    // The other steps are found by the last part alone.
    const QStringList parts = path.mid(prefix.size()).split(u'/');
    const QString step = parts.last();
    calls.push_back({step, path, *body, bearer});

    auto &queued = refusals[step];
    if (!queued.empty()) {
        // Copied, not referenced, because pop_front destroys the queued pair before it is thrown.
        const auto [status, detail] = queued.front();
        queued.pop_front();
        // Thrown before any handler runs, so a refused step changes no exchange, and a retry meets
        // the next queued refusal or the normal handling.
        throw RememberedError(status, detail);
    }

    Json reply = Json::object();
    if (step == QStringLiteral("begin")) {
        reply = begin(parts.first(), *body);
    } else if (step == QStringLiteral("finish")) {
        reply = finish(*body, false);
    } else if (step == QStringLiteral("recover")) {
        reply = finish(*body, true);
    } else if (step == QStringLiteral("result")) {
        Exchange &found = exchange(*body);
        // A result is given out only for the proof that committed the session; a missing hash
        // counts as an empty one.
        if (!found.session || body->value("proof_hash", std::string()) != found.proofHash)
            throw RememberedError(404, QStringLiteral("Нет результата"));
        reply = resultReply(found);
    } else if (step == QStringLiteral("ack")) {
        // The reference points into the map, so the mark is kept. Repeating an ack succeeds and
        // again returns an empty object.
        Exchange &found = exchange(*body);
        if (!found.session)
            throw RememberedError(409, QStringLiteral("Нечего подтверждать"));
        found.acked = true;
    } else {
        throw RememberedError(404, QStringLiteral("Not Found"));
    }
    // The order matters: an override replaces even an edited reply, and a lost reply is thrown
    // last, after the handler has done its work. That lets a test lose the answer to a finish
    // whose session exists.
    if (editReply)
        editReply(step, reply);
    if (const auto found = overrides.find(step); found != overrides.end())
        reply = found->second;
    if (lostReplies.count(step))
        throw RememberedTransportError(QStringLiteral("Нет связи с сервером входа"));
    co_return reply;
}

FakeRememberedRelay::Exchange &FakeRememberedRelay::exchange(const Json &body)
{
    // Uses find, so an unknown id is answered with 404 and does not create an exchange the way
    // begin does.
    const auto found = _exchanges.find(body.value("request_id", std::string()));
    if (found == _exchanges.end())
        throw RememberedError(404, QStringLiteral("Неизвестный запрос"));
    if (body.at("auth_secret") != found->second.request.at("auth_secret"))
        throw RememberedError(403, QStringLiteral("Неверный секрет"));
    return found->second;
}

Json FakeRememberedRelay::begin(const QString &purpose, const Json &body)
{
    const std::string requestId = body.at("request_id").get<std::string>();
    // Repeating begin with the same id replaces the stored request and context until a session is
    // committed; after that it is refused.
    Exchange &entry = _exchanges[requestId];
    if (entry.session)
        throw RememberedError(409, QStringLiteral("Запрос уже завершён"));
    entry.request = body;
    // The credentials are not kept, as the later steps do not need them.
    entry.request.erase("username");
    entry.request.erase("password");
    entry.purpose = purpose;
    const qint64 now = _clock.unixSeconds();
    Json context = Json::object();
    context["version"] = 1;
    context["kind"] = "remembered-session";
    context["purpose"] = purpose.toStdString();
    context["audience"] = base.toStdString();
    context["public_key"] = body.at("public_key");
    context["request_id"] = requestId;
    context["result_key_hash"] = body.at("result_key_hash");
    context["device"] = body.contains("device_id") ? body.at("device_id") : Json(deviceId);
    context["network"] = networkId;
    context["issued"] = now;
    context["expires"] = now + 60;
    // An additional field that the client must sign as received: finish compares the whole
    // context, so dropping it would fail the proof.
    context["server_note"] = "signed with the rest";
    // Runs before the context is stored, so finish expects the edited version, and a client that
    // signs it unchanged still passes the proof check.
    if (editContext)
        editContext(context);
    entry.context = context;
    Json reply = Json::object();
    reply["context"] = context;
    return reply;
}

Json FakeRememberedRelay::finish(const Json &body, bool recover)
{
    Exchange &entry = exchange(body);
    const Json &proof = body.at("proof");
    const QString publicKey = QString::fromStdString(entry.request.at("public_key").get<std::string>());
    // Both parts are needed: the signature shows who signed, the comparison shows that it was this
    // exchange's context and not one from another request.
    if (!verifySignedRecord(proof, publicKey) || decodeRecordBody(proof.at("body")) != entry.context)
        throw RememberedError(403, QStringLiteral("Подпись не подтверждена"));
    const std::string proofHash = resourceHash(
        QByteArray::fromStdString(proof.at("body").get<std::string>() + "." + proof.at("signature").get<std::string>()))
                                      .toStdString();
    // Decided before result_key is read, so a recover for an uncommitted exchange needs only the
    // proof. The answer is plain, since there is no session to encrypt.
    if (recover && !entry.session && !entry.proof) {
        // The finish never arrived: the relay cancels the request.
        Json reply = Json::object();
        reply["phase"] = "not_committed";
        reply["request_id"] = entry.request.at("request_id");
        reply["device_id"] = entry.context.at("device");
        reply["proof_hash"] = proofHash;
        return reply;
    }
    const std::string resultKey = body.at("result_key").get<std::string>();
    // begin carried only the hash of the key. It is taken over the decoded bytes, not over the
    // base64url text.
    if (resourceHash(fromBase64Url(QByteArray::fromStdString(resultKey))).toStdString()
        != entry.request.at("result_key_hash").get<std::string>())
        throw RememberedError(403, QStringLiteral("Ключ результата не совпал"));
    // Makes finish and recover repeatable. The first commit overall yields token-1 and refresh-1;
    // a repeat for the same exchange skips this block and returns token-1 again, while the next
    // exchange gets token-2.
    if (!entry.session) {
        ++_sessions;
        Json session = Json::object();
        session["token"] = "token-" + std::to_string(_sessions);
        session["refresh_token"] = "refresh-" + std::to_string(_sessions);
        Json device = Json::object();
        device["id"] = entry.context.at("device");
        device["trusted"] = true;
        session["device"] = device;
        session["network_id"] = entry.context.at("network");
        session["username"] = "anna";
        session["remembered"] = true;
        session["authority_changed"] = false;
        session["access_expires"] = _clock.unixSeconds() + 3600;
        if (editSession)
            editSession(session);
        // Proof, hash, key and session are set together, after editSession, so the edited session
        // is both the one recorded in committed and the one encrypted.
        entry.proof = proof;
        entry.proofHash = proofHash;
        entry.resultKey = resultKey;
        entry.session = session;
        committed.push_back(session);
    }
    return resultReply(entry);
}

// The exchange must already hold a session, since it is dereferenced here; the callers make sure
// of that.
Json FakeRememberedRelay::resultReply(const Exchange &entry) const
{
    const QByteArray key = fromBase64Url(QByteArray::fromStdString(entry.resultKey));
    // A fresh nonce per reply, because GCM must not reuse one under the same key. Repeated replies
    // therefore differ in their bytes while holding the same session.
    const QByteArray nonce = secureRandom(kGcmNonceSize);
    // Ties the ciphertext to its request and proof: for request r1 and hash h1 the receiver must
    // supply exactly "r1|h1", or decryption fails.
    const QByteArray aad = QByteArray::fromStdString(entry.request.at("request_id").get<std::string>() + "|"
                                                     + entry.proofHash);
    const QByteArray sealed = aesGcmSeal(key, nonce, QByteArray::fromStdString(entry.session->dump()), aad);
    Json reply = Json::object();
    reply["device_id"] = entry.context.at("device");
    reply["proof_hash"] = entry.proofHash;
    // The nonce goes in front, so the receiver can split it off by its fixed size before
    // decrypting.
    reply["encrypted_result"] = toBase64Url(nonce + sealed).toStdString();
    return reply;
}

} // namespace remembered_test
