/*
 * Carries a password login, the binding of an earlier session or a token refresh through a
 * several-step exchange with the server, so that an interrupted exchange can be continued later.
 * The pending record in the vault moves through the phases begin, prepared, sent and adopted, and
 * each phase is saved before the request that depends on it goes out. start creates the record,
 * signAndFinish checks the server's context and signs it, and resumeLocked goes on from the stored
 * phase. The public operations work inside the vault's exclusive section and pass one state object
 * down by reference. After the acknowledgement only the session remains.
 */
#include "remembered_session.h"

#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "remembered_session_parts.h"
#include "strict_json.h"

#include <QFileInfo>

#include <exception>

namespace quillon {

using namespace remembered;

namespace {

constexpr char kPath[] = "/api/auth/remembered/";
constexpr char kOwnerFile[] = "conversation-source-owner.json";
constexpr qint64 kMaxOwnerFileBytes = 65'536;

// This and the next two helpers pair a technical detail with one fixed text for the owner: a
// context that does not match, a result that is not proven, and a stored record that cannot be
// used.
[[noreturn]] void refuseBinding(const QString &detail)
{
    throw FormatError(detail, QStringLiteral("Не совпала защищённая привязка входа"));
}

[[noreturn]] void refuseResult(const QString &detail)
{
    throw FormatError(detail, QStringLiteral("Результат входа не подтверждён"));
}

[[noreturn]] void refuseStoredExchange(const QString &detail)
{
    throw FormatError(detail, QStringLiteral("Сохранённый вход требует проверки"));
}

std::string text(const Json &object, const char *key)
{
    // A missing member reads as an empty string, so this alone cannot tell absent from empty.
    // Where presence matters, textMember is asked directly.
    const std::optional<std::string> value = textMember(object, key);
    return value ? *value : std::string();
}

// The stored exchange, checked for the members each phase relies on.
Json readPending(const Json &state)
{
    // The caller must know that pending exists, as at() throws otherwise. The result is a copy:
    // later edits to it count only once they are written back to the state and saved.
    const Json &pending = state.at("pending");
    if (!pending.is_object())
        refuseStoredExchange(QStringLiteral("pending is not an object"));
    const std::string purpose = text(pending, "purpose");
    const std::string phase = text(pending, "phase");
    if (purpose != "login" && purpose != "bind" && purpose != "refresh")
        refuseStoredExchange(QStringLiteral("unknown purpose"));
    if (phase != "begin" && phase != "prepared" && phase != "sent" && phase != "adopted")
        refuseStoredExchange(QStringLiteral("unknown phase"));
    const auto request = pending.find("request");
    if (request == pending.end() || !request->is_object() || !textMember(*request, "request_id")
        || !textMember(pending, "result_key"))
        refuseStoredExchange(QStringLiteral("request incomplete"));
    // Null is a valid value: start stores it for a refresh when the earlier session has no
    // refresh_token. Only a missing member or another type is refused.
    if (const auto secret = request->find("auth_secret");
        secret == request->end() || !(secret->is_string() || secret->is_null()))
        refuseStoredExchange(QStringLiteral("auth_secret missing"));
    if (purpose == "bind" && !textMember(pending, "bearer"))
        refuseStoredExchange(QStringLiteral("bearer missing"));
    // signAndFinish writes these four members together with the phase prepared, so a later phase
    // without one of them cannot be continued.
    if (phase != "begin") {
        const auto proof = pending.find("proof");
        if (proof == pending.end() || !proof->is_object() || !textMember(pending, "target")
            || !textMember(pending, "network") || !textMember(pending, "proof_hash"))
            refuseStoredExchange(QStringLiteral("proof incomplete"));
    }
    // In this phase resumeLocked takes the session from the record and does not decrypt it again,
    // so it has to be there.
    if (phase == "adopted") {
        const auto session = pending.find("session");
        if (session == pending.end() || !session->is_object())
            refuseStoredExchange(QStringLiteral("adopted without session"));
    }
    return pending;
}

std::optional<QString> bearerOf(const Json &pending)
{
    // start stores a bearer for bind alone; login and refresh get nullopt here and send none.
    const std::optional<std::string> bearer = textMember(pending, "bearer");
    if (!bearer)
        return std::nullopt;
    return QString::fromStdString(*bearer);
}

QCoro::Task<Json> post(RememberedHttp http, QString path, Json body, std::optional<QString> bearer)
{
    std::optional<Json> content = std::move(body);
    QCoro::Task<Json> call = http(std::move(path), std::move(content), std::move(bearer));
    co_return co_await std::move(call);
}

QString stepPath(const char *step)
{
    return QString::fromLatin1(kPath) + QString::fromLatin1(step);
}

// {request_id, auth_secret} followed by the step's own members.
Json stepBody(const Json &pending)
{
    // These two members open the body of the finish, result, recover and ack steps. They come from
    // the stored request, so a continued exchange names itself exactly as the first attempt did.
    const Json &request = pending.at("request");
    Json body = Json::object();
    body["request_id"] = request.at("request_id");
    body["auth_secret"] = request.at("auth_secret");
    return body;
}

// True unless the profile's archive owner file names another scope (or
// cannot be read as one).
bool ownerFileAllows(const QString &profileFolder, const std::string &scope)
{
    const QString path = profileFolder + u'/' + QLatin1String(kOwnerFile);
    const QFileInfo info(path);
    // exists() follows links and is false for a link whose target is gone. The second test keeps
    // such a link from passing as no file at all; it goes on to the read, which decides.
    if (!info.exists() && !info.isSymLink())
        return true;
    try {
        const std::optional<QByteArray> bytes = readFileNoLinks(path, kMaxOwnerFileBytes);
        // From here on doubt means no: a file that yields no bytes, does not parse or lacks the
        // matching scope keeps the profile closed to this network.
        if (!bytes)
            return false;
        const Json owner = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())),
                                           std::size_t(kMaxOwnerFileBytes));
        return textEquals(owner, "scope", scope);
    } catch (const std::exception &) {
        return false;
    }
}

bool isRememberedRefusal(int status)
{
    // These statuses end the exchange: postBegin then drops the pending record. With another
    // status, such as 500, the record stays and the same request can be sent again.
    return status == 401 || status == 403 || status == 404 || status == 422 || status == 429;
}

} // namespace

RememberedSession::RememberedSession(std::shared_ptr<DeviceVault> vault, AccountChangeCheck mayChangeAccount,
                                     Clock &clock)
    : _vault(std::move(vault)), _mayChangeAccount(std::move(mayChangeAccount)), _clock(&clock)
{
}

void RememberedSession::guard() const
{
    // Asked before steps that may change the account, that is for login and bind. A refresh keeps
    // the account and goes on without asking.
    if (!_mayChangeAccount())
        throw UserError(QStringLiteral("Дождитесь завершения текущей операции"));
}

// ---- public operations -------------------------------------------------------
// Each copies the object into its section, so it runs on even when the
// object goes meanwhile.

QCoro::Task<Json> RememberedSession::login(QString username, QString password, QString deviceName,
                                           QString deviceKind, RememberedHttp http)
{
    auto action = [self = *this, username = std::move(username), password = std::move(password),
                   deviceName = std::move(deviceName), deviceKind = std::move(deviceKind),
                   http = std::move(http)]() mutable -> QCoro::Task<Json> {
        self.guard();
        Json state = co_await self._vault->state();
        // A record still in begin is dropped whatever its purpose, because the owner has now given
        // a password for a new attempt. Past begin a proof exists and the exchange must be settled
        // first.
        if (const auto pending = state.find("pending");
            pending != state.end() && pending->is_object() && textEquals(*pending, "phase", "begin")) {
            state.erase("pending");
            co_await self._vault->save(state);
        }
        // The session of the unfinished exchange is returned, and the name and password given to
        // this call are not used. A pending value that is not an object also comes here and is
        // refused by readPending.
        if (state.contains("pending")) {
            Json session = co_await self.resumeLocked(state, http);
            co_return session;
        }
        StartValues values;
        values.kind = deviceKind;
        values.name = deviceName;
        values.username = username;
        values.password = password;
        QString purpose = QStringLiteral("login");
        Json session = co_await self.start(state, std::move(purpose), http, std::move(values));
        co_return session;
    };
    QCoro::Task<Json> section = _vault->exclusive(std::move(action));
    co_return co_await std::move(section);
}

QCoro::Task<std::optional<Json>> RememberedSession::restore(RememberedHttp http)
{
    auto action = [self = *this, http = std::move(http)]() mutable -> QCoro::Task<std::optional<Json>> {
        Json state = co_await self._vault->state();
        // With nothing pending there are three ways out: no stored session gives nullopt, a
        // session that needs no refresh is returned without a request, and otherwise a refresh is
        // started from it.
        if (!state.contains("pending")) {
            const auto stored = state.find("session");
            if (stored == state.end() || !stored->is_object())
                co_return std::nullopt;
            // Stays empty when access_expires is missing or not a number; shouldRefreshAuthAccess
            // then decides without a time.
            std::optional<double> expires;
            if (const auto found = stored->find("access_expires"); found != stored->end() && found->is_number())
                expires = found->get<double>();
            if (!shouldRefreshAuthAccess(expires, *self._clock))
                co_return std::optional<Json>(*stored);
            StartValues values;
            values.old = *stored;
            QString purpose = QStringLiteral("refresh");
            Json session = co_await self.start(state, std::move(purpose), http, std::move(values));
            co_return std::optional<Json>(std::move(session));
        }
        const Json &pending = state.at("pending");
        // An interrupted refresh may go on while another operation runs. Login, bind or an
        // unreadable record has to pass the guard first.
        if (!(pending.is_object() && textEquals(pending, "purpose", "refresh")))
            self.guard();
        Json session = co_await self.resumeLocked(state, http);
        co_return std::optional<Json>(std::move(session));
    };
    QCoro::Task<std::optional<Json>> section = _vault->exclusive(std::move(action));
    co_return co_await std::move(section);
}

QCoro::Task<Json> RememberedSession::migrate(Json old, RememberedHttp http)
{
    auto action = [self = *this, old = std::move(old), http = std::move(http)]() mutable -> QCoro::Task<Json> {
        self.guard();
        Json state = co_await self._vault->state();
        if (state.contains("pending")) {
            Json session = co_await self.resumeLocked(state, http);
            co_return session;
        }
        // A session already in the vault wins over the one passed in, so a repeated migration
        // sends nothing and returns the stored session.
        if (const auto stored = state.find("session"); stored != state.end() && stored->is_object())
            co_return Json(*stored);
        StartValues values;
        values.old = old;
        QString purpose = QStringLiteral("bind");
        Json session = co_await self.start(state, std::move(purpose), http, std::move(values));
        co_return session;
    };
    QCoro::Task<Json> section = _vault->exclusive(std::move(action));
    co_return co_await std::move(section);
}

QCoro::Task<> RememberedSession::cancelBegin()
{
    auto action = [self = *this]() mutable -> QCoro::Task<> {
        Json state = co_await self._vault->state();
        const auto pending = state.find("pending");
        if (pending == state.end())
            co_return;
        // Refuses from prepared onwards, even though finish may not have gone out yet. A pending
        // value that is not an object passes this test and is erased, so a damaged record of that
        // kind can be cleared here.
        if (pending->is_object() && !textEquals(*pending, "phase", "begin"))
            throw UserError(QStringLiteral("Обновление уже отправлено; сначала проверьте его результат"));
        state.erase("pending");
        co_await self._vault->save(state);
    };
    QCoro::Task<> section = _vault->exclusive(std::move(action));
    co_await std::move(section);
}

// ---- steps ---------------------------------------------------------------------

QCoro::Task<Json> RememberedSession::start(Json &state, QString purpose, RememberedHttp http, StartValues values)
{
    const std::string purposeText = purpose.toStdString();
    // The begin request carries only the hash of this key. The key itself is saved in pending,
    // goes out with finish or recover, and later decrypts the result.
    const QByteArray resultKey = secureRandom(32);
    const QString publicKey = co_await _vault->publicKey();

    Json request = Json::object();
    request["request_id"] = "remember-" + deviceRandom(24).toStdString();
    request["result_key_hash"] = resourceHash(resultKey).toStdString();
    request["public_key"] = publicKey.toStdString();
    // A refresh proves itself with the earlier session's refresh_token. The other purposes get a
    // new random secret, which stays in the stored request so that later steps can repeat it.
    if (purposeText == "refresh") {
        const std::optional<std::string> secret = values.old ? textMember(*values.old, "refresh_token") : std::nullopt;
        request["auth_secret"] = secret ? Json(*secret) : Json(nullptr);
    } else {
        request["auth_secret"] = deviceRandom(48).toStdString();
    }
    request["device_name"] = values.name.toStdString();
    request["device_kind"] = values.kind.toStdString();
    if (values.old) {
        const auto device = values.old->find("device");
        const std::optional<std::string> deviceId =
            device != values.old->end() ? textMember(*device, "id") : std::nullopt;
        // Thrown before the state is touched, so a session without a device id leaves the vault as
        // it was. The id is sent along because signAndFinish then insists on getting the same
        // device back.
        if (!deviceId)
            throw FormatError(QStringLiteral("earlier session without device id"),
                              QStringLiteral("Некорректная сессия входа"));
        request["device_id"] = *deviceId;
    }

    Json pending = Json::object();
    pending["request"] = request;
    pending["result_key"] = toBase64Url(resultKey).toStdString();
    pending["purpose"] = purposeText;
    pending["phase"] = "begin";
    // Bind reads values.old without a test, so its caller must set it, as migrate does. The
    // earlier token authorises the begin, finish and recover requests.
    if (purposeText == "bind") {
        const std::optional<std::string> bearer = textMember(*values.old, "token");
        if (!bearer)
            throw FormatError(QStringLiteral("plain session without token"),
                              QStringLiteral("Некорректная сессия входа"));
        pending["bearer"] = *bearer;
    }
    state["pending"] = pending;
    // Saved before the first request: if the program stops while waiting, the next run still knows
    // the request_id and the result key.
    co_await _vault->save(state);

    // The name and password are added to this copy only and so never reach the vault. This is why
    // a login stopped in begin cannot be repeated without the owner.
    Json body = request;
    if (values.username)
        body["username"] = values.username->toStdString();
    if (values.password)
        body["password"] = values.password->toStdString();
    Json reply = co_await postBegin(state, pending, std::move(body), http);
    Json session = co_await signAndFinish(state, std::move(pending), std::move(reply), std::move(http));
    co_return session;
}

QCoro::Task<Json> RememberedSession::postBegin(Json &state, Json pending, Json body, RememberedHttp http)
{
    // The purpose is part of the path only for this step, as in login/begin or refresh/begin; the
    // later steps share one path for every purpose.
    QString path = stepPath(text(pending, "purpose").c_str()) + QStringLiteral("/begin");
    std::optional<QString> bearer = bearerOf(pending);
    // C++ does not allow co_await inside a catch handler. The refusal is therefore held here, the
    // state is saved below, and the exception is thrown again afterwards.
    std::exception_ptr refused;
    Json reply;
    try {
        reply = co_await post(http, std::move(path), std::move(body), std::move(bearer));
    } catch (const RememberedError &error) {
        if (!isRememberedRefusal(error.status()))
            throw;
        refused = std::current_exception();
    }
    if (refused) {
        // The server will not continue this request: a new one starts afresh.
        state.erase("pending");
        co_await _vault->save(state);
        std::rethrow_exception(refused);
    }
    co_return reply;
}

QCoro::Task<Json> RememberedSession::signAndFinish(Json &state, Json pending, Json beginReply, RememberedHttp http)
{
    // A reference into pending, last read before pending gains its new members below. Keep it that
    // way, since adding members could move the ones it points to.
    const Json &request = pending.at("request");
    const std::string purpose = text(pending, "purpose");
    const auto found = beginReply.is_object() ? beginReply.find("context") : beginReply.end();
    if (!beginReply.is_object() || found == beginReply.end() || !found->is_object())
        refuseBinding(QStringLiteral("begin reply without context"));
    const Json context = *found;

    // The audience must be the vault's own server address, so a context made out for another
    // server is not signed. This check and the next have their own texts; other mismatches share a
    // general one.
    if (!textEquals(context, "audience", _vault->serverBase().toStdString()))
        throw FormatError(QStringLiteral("audience differs"),
                          QStringLiteral("Не совпал адрес защищённого входа. Проверьте адрес сервера в настройках "
                                         "подключения."));
    if (!textEquals(context, "public_key", text(request, "public_key")))
        throw FormatError(QStringLiteral("public key differs"),
                          QStringLiteral("Сервер вернул другой ключ устройства. Требуется проверка защищённой "
                                         "привязки."));
    const std::optional<qint64> issued = integerMember(context, "issued");
    const std::optional<qint64> expires = integerMember(context, "expires");
    // Each value is compared with what start put into the request, so a reply to another request
    // fails. The tests for issued and expires must stand before windowAtMost60, which reads both.
    if (!textEquals(context, "kind", "remembered-session") || integerMember(context, "version") != 1
        || !textEquals(context, "purpose", purpose) || !textEquals(context, "request_id", text(request, "request_id"))
        || !textEquals(context, "result_key_hash", text(request, "result_key_hash"))
        || !textMember(context, "device") || !textMember(context, "network") || !issued || !expires
        || !windowAtMost60(*issued, *expires))
        refuseBinding(QStringLiteral("context does not match the request"));
    // Only refresh and bind sent a device_id. For a login the server names the device, and that
    // name becomes the target checked later.
    if (request.contains("device_id") && !textEquals(context, "device", text(request, "device_id")))
        refuseBinding(QStringLiteral("context names another device"));

    validateAuthChallengeTime(context, *_clock);
    // Asked again because waiting for the begin reply took time, in which another operation may
    // have started.
    if (purpose != "refresh")
        guard();

    const std::string network = text(context, "network");
    // The scope is the server address, a bar and the network: address A with network n7 gives
    // A|n7. A profile without an owner file accepts any network.
    if (!ownerFileAllows(_vault->profileFolder(), _vault->serverBase().toStdString() + "|" + network))
        throw FormatError(QStringLiteral("profile belongs to another network"),
                          QStringLiteral("Для другого аккаунта нужен отдельный локальный профиль"));

    Json proof = co_await _vault->sign(context);
    // The hash covers body and signature joined by a dot, so body abc with signature xyz is hashed
    // as abc.xyz. Later steps name the proof by this hash and compare replies with it.
    const QByteArray proofText = QByteArray::fromStdString(text(proof, "body") + "." + text(proof, "signature"));
    pending["proof"] = proof;
    pending["target"] = text(context, "device");
    pending["network"] = network;
    pending["proof_hash"] = resourceHash(proofText).toStdString();
    // The proof is saved before it is sent, and resumeLocked then continues as it would after a
    // restart, so both cases take the same way.
    pending["phase"] = "prepared";
    state["pending"] = pending;
    co_await _vault->save(state);
    Json session = co_await resumeLocked(state, std::move(http));
    co_return session;
}

QCoro::Task<Json> RememberedSession::restartRefresh(Json &state, QString purpose, RememberedHttp http,
                                                    QString failure)
{
    const auto stored = state.find("session");
    // Only a refresh can begin again unaided, as its secret lies in the stored session. A login or
    // bind ends with the caller's failure text, and the owner has to repeat it.
    if (purpose != QStringLiteral("refresh") || stored == state.end() || !stored->is_object())
        throw UserError(failure);
    StartValues values;
    values.old = *stored;
    Json session = co_await start(state, std::move(purpose), std::move(http), std::move(values));
    co_return session;
}

QCoro::Task<Json> RememberedSession::resumeLocked(Json &state, RememberedHttp http)
{
    // Must run inside the vault's exclusive section. The record is checked as a whole first, so
    // the code below can use at() and dereference without testing each member.
    Json pending = readPending(state);
    const std::string purpose = text(pending, "purpose");
    const std::string phase = text(pending, "phase");
    const Json request = pending.at("request");
    if (purpose != "refresh")
        guard();

    Json reply;
    if (phase == "begin") {
        if (purpose == "login")
            throw UserError(QStringLiteral("Начальный вход не подтверждён. Повторите вход с паролем"));
        Json body = request;
        // Sends the stored request again under its old request_id. A bind or refresh needs nothing
        // from the owner for this.
        Json begun = co_await postBegin(state, pending, std::move(body), http);
        const Json *context = nullptr;
        if (begun.is_object()) {
            if (const auto found = begun.find("context"); found != begun.end())
                context = &*found;
        }
        const std::optional<qint64> expires = context ? integerMember(*context, "expires") : std::nullopt;
        // An expiry equal to the current second counts as past: expires 1000 at clock 1000 drops
        // the exchange. A context without a whole number here goes on to signAndFinish, which
        // refuses it.
        if (expires && *expires <= _clock->unixSeconds()) {
            state.erase("pending");
            co_await _vault->save(state);
            QString purposeText = QString::fromStdString(purpose);
            QString failure = QStringLiteral("Начальная привязка истекла. Повторите подключение");
            Json session = co_await restartRefresh(state, std::move(purposeText), std::move(http), std::move(failure));
            co_return session;
        }
        Json session = co_await signAndFinish(state, std::move(pending), std::move(begun), std::move(http));
        co_return session;
    }

    const std::optional<QString> bearer = bearerOf(pending);
    const std::string proofHash = text(pending, "proof_hash");
    const std::string target = text(pending, "target");
    if (phase == "prepared") {
        // Saved as sent before the request leaves. If the answer is lost, the next run asks for
        // the result and does not post finish a second time.
        pending["phase"] = "sent";
        state["pending"] = pending;
        co_await _vault->save(state);
        Json body = stepBody(pending);
        body["proof"] = pending.at("proof");
        body["result_key"] = pending.at("result_key");
        QString path = stepPath("finish");
        reply = co_await post(http, std::move(path), std::move(body), bearer);
    } else {
        // For sent and adopted: first ask what became of the proof, naming it by its hash and
        // without a bearer.
        Json body = stepBody(pending);
        body["proof_hash"] = proofHash;
        bool missing = false;
        QString path = stepPath("result");
        std::optional<QString> noBearer;
        try {
            reply = co_await post(http, std::move(path), std::move(body), std::move(noBearer));
        } catch (const RememberedError &error) {
            // Only 404 leads to recovery. Another error leaves the pending record as it is, so a
            // later call can ask again.
            if (error.status() != 404)
                throw;
            missing = true;
        }
        if (missing) {
            // Unlike the result request, recovery carries the full proof and the result key. Its
            // reply is either a result, handled below like any other, or not_committed.
            Json recover = stepBody(pending);
            recover["proof"] = pending.at("proof");
            recover["result_key"] = pending.at("result_key");
            QString recoverPath = stepPath("recover");
            reply = co_await post(http, std::move(recoverPath), std::move(recover), bearer);
            if (textEquals(reply, "phase", "not_committed")) {
                // The record is dropped only when the denial names this very request, device and
                // proof. A session already adopted contradicts it, and erasing on a wrong denial
                // would lose a login that had taken effect.
                if (pending.contains("session") || !textEquals(reply, "request_id", text(request, "request_id"))
                    || !textEquals(reply, "device_id", target) || !textEquals(reply, "proof_hash", proofHash))
                    throw FormatError(QStringLiteral("not_committed for another exchange"),
                                      QStringLiteral("Отмена входа не подтверждена"));
                state.erase("pending");
                co_await _vault->save(state);
                QString purposeText = QString::fromStdString(purpose);
                QString failure = QStringLiteral("Прерванный вход восстановлен. Войдите ещё раз");
                Json session =
                    co_await restartRefresh(state, std::move(purposeText), std::move(http), std::move(failure));
                co_return session;
            }
        }
    }

    Json session;
    // In this case the reply just fetched is not examined; the session saved earlier counts,
    // though it still has to pass the checks below.
    if (const auto kept = pending.find("session"); kept != pending.end()) {
        session = *kept; // adopted before: not decrypted again
    } else {
        const std::optional<std::string> encrypted = textMember(reply, "encrypted_result");
        if (!textEquals(reply, "device_id", target) || !textEquals(reply, "proof_hash", proofHash) || !encrypted)
            refuseResult(QStringLiteral("result names another exchange"));
        session = decryptIdentityResult(QString::fromStdString(*encrypted),
                                        QString::fromStdString(text(pending, "result_key")),
                                        QString::fromStdString(text(request, "request_id") + "|" + proofHash));
    }

    const auto device = session.find("device");
    const auto remembered = session.find("remembered");
    const auto authorityChanged = session.find("authority_changed");
    // Both flags must be real booleans: a remembered of 1 or "true" fails. Device and network must
    // be those of the signed context, so a session for another account does not replace the stored
    // one.
    if (device == session.end() || !textEquals(*device, "id", target)
        || !textEquals(session, "network_id", text(pending, "network")) || remembered == session.end()
        || *remembered != Json(true) || authorityChanged == session.end() || *authorityChanged != Json(false)
        || !textMember(session, "refresh_token") || !textMember(session, "token"))
        throw FormatError(QStringLiteral("session does not belong to this device"),
                          QStringLiteral("Изменилась идентичность устройства"));

    pending["session"] = session;
    pending["phase"] = "adopted";
    state["pending"] = pending;
    // The new session and the adopted phase go into one save, before the acknowledgement. If that
    // request fails, the call throws but the session is kept, and the next run resumes from
    // adopted.
    state["session"] = session;
    co_await _vault->save(state);

    Json ack = stepBody(pending);
    ack["proof_hash"] = proofHash;
    QString ackPath = stepPath("ack");
    std::optional<QString> noBearer;
    co_await post(http, std::move(ackPath), std::move(ack), std::move(noBearer));
    // Erased only after the acknowledgement went through; until then every restore comes back to
    // this exchange.
    state.erase("pending");
    co_await _vault->save(state);
    co_return session;
}

} // namespace quillon
