/*
 * Keeps one emergency recovery attempt per key in the vault state and carries it through the
 * relay. request() writes the attempt down, posts it, checks that the answer belongs to it and
 * stores the answer; poll() starts from the stored record and asks for the attempt by the id in
 * the last answer, or resends it when no id is known. Both end in storeReply(), which refuses to
 * write once another attempt has taken the place. Each write reads the whole state, changes its
 * own entry and saves inside vault->exclusive().
 */
#include "fixed_recovery_client.h"

#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "json_members.h"

namespace quillon {

namespace {

const char kStateKey[] = "fixed_recovery";
const QString kOtherAttempt = QStringLiteral("Проверяется другая попытка");

bool isText(const Json &object, const char *key)
{
    return object.is_object() && object.contains(key) && object[key].is_string();
}

bool textIs(const Json &object, const char *key, const std::string &expected)
{
    return isText(object, key) && object[key].get<std::string>() == expected;
}

std::optional<qint64> integerOf(const Json &object, const char *key) { return jsonInteger(jsonAt(object, key)); }

// A record in another phase, such as "pending", or with no phase counts as still running, so even
// request(true) sends it again.
bool ended(const Json &record)
{
    return textIs(record, "phase", "completed") || textIs(record, "phase", "failed")
           || textIs(record, "phase", "expired_not_started");
}

// Returns a copy, empty when the member is missing or not an object; changes reach the state when
// the caller assigns the copy back under kStateKey.
Json attemptsOf(const Json &state)
{
    if (state.contains(kStateKey) && state[kStateKey].is_object())
        return state[kStateKey];
    return Json::object();
}

// Stores the reply as the attempt's result, while the attempt stored under
// the key is still the one with this request id.
QCoro::Task<> storeReply(std::shared_ptr<DeviceVault> vault, std::string key, std::string requestId, Json reply)
{
    auto action = [vault, key, requestId, reply]() -> QCoro::Task<> {
        Json state = co_await vault->state();
        Json attempts = attemptsOf(state);
        Json record = attempts.contains(key) ? attempts[key] : Json();
        if (!record.is_object() || !textIs(record, "request_id", requestId))
            throw UserError(kOtherAttempt);
        record["result"] = reply;
        // The phase is lifted from the reply to the record, where ended() looks: after a reply
        // with "failed", request(true) starts a new attempt.
        record["phase"] = reply["phase"];
        attempts[key] = record;
        state[kStateKey] = attempts;
        QCoro::Task<> saving = vault->save(state);
        co_await std::move(saving);
    };
    // A coroutine lambda keeps its captures in the closure, not in its frame, so action stays a
    // named local until the wait is over.
    QCoro::Task<> storing = vault->exclusive(action);
    co_await std::move(storing);
}

} // namespace

FixedRecoveryClient::FixedRecoveryClient(std::shared_ptr<DeviceVault> vault, QString deviceId, QString networkId,
                                         QString target, RelayCallOperation call)
    : _vault(std::move(vault)), _deviceId(std::move(deviceId)), _networkId(std::move(networkId)),
      _target(std::move(target)), _call(std::move(call))
{
}

QString FixedRecoveryClient::key() const { return _networkId + u'/' + _deviceId + u'/' + _target; }

QCoro::Task<std::optional<Json>> FixedRecoveryClient::snapshot() const
{
    // The local copy keeps the vault alive across the wait even if the client is gone by then;
    // nothing after the wait touches this.
    const std::shared_ptr<DeviceVault> vault = _vault;
    const std::string key = this->key().toStdString();
    const Json state = co_await vault->state();
    const Json attempts = attemptsOf(state);
    if (attempts.contains(key) && attempts[key].is_object())
        co_return attempts[key];
    co_return std::nullopt;
}

QCoro::Task<Json> FixedRecoveryClient::request(bool startNew)
{
    // The caller may drop the client while this runs.
    const FixedRecoveryClient self = *this;
    const std::shared_ptr<DeviceVault> vault = self._vault;
    const std::string key = self.key().toStdString();
    const std::string target = self._target.toStdString();

    auto journal = [vault, key, target, startNew]() -> QCoro::Task<Json> {
        Json state = co_await vault->state();
        Json attempts = attemptsOf(state);
        Json record = attempts.contains(key) ? attempts[key] : Json();
        // A record without a text request id is replaced as well, since no reply could be matched
        // to it.
        if (!record.is_object() || !isText(record, "request_id") || (startNew && ended(record))) {
            record = Json::object();
            record["request_id"] = "recovery-" + deviceRandom(18).toStdString();
            record["target"] = target;
            record["operation"] = kOperation;
            record["phase"] = "pending";
        }
        attempts[key] = record;
        state[kStateKey] = attempts;
        QCoro::Task<> saving = vault->save(state);
        co_await std::move(saving);
        co_return record;
    };
    // The save has to finish before the post: if it fails, the exception leaves here and nothing
    // is sent.
    QCoro::Task<Json> journalling = vault->exclusive(journal);
    const Json record = co_await std::move(journalling);
    const std::string requestId = record["request_id"].get<std::string>();

    Json body = Json::object();
    // A resend repeats the journalled target and operation; the current values fill in where the
    // record lacks them.
    body["target"] = record.value("target", Json(target));
    body["operation"] = record.value("operation", Json(kOperation));
    body["request_id"] = requestId;
    QCoro::Task<Json> posting =
        self._call(QStringLiteral("/api/emergency/recovery/v1/requests"), std::optional<Json>(std::move(body)));
    const Json reply = co_await std::move(posting);

    // A reply for another attempt is never stored and followed.
    if (!textIs(reply, "target", target) || !textIs(reply, "operation", kOperation) || !integerOf(reply, "id")
        || !textIs(reply, "request_id", requestId) || !isText(reply, "phase"))
        throw UserError(QStringLiteral("Не совпал запрос восстановления."));
    QCoro::Task<> storing = storeReply(vault, key, requestId, reply);
    co_await std::move(storing);
    co_return reply;
}

QCoro::Task<Json> FixedRecoveryClient::poll()
{
    const FixedRecoveryClient self = *this;
    const std::string target = self._target.toStdString();
    QCoro::Task<std::optional<Json>> reading = self.snapshot();
    const std::optional<Json> stored = co_await std::move(reading);
    if (!stored || !textIs(*stored, "target", target) || !textIs(*stored, "operation", kOperation)
        || !isText(*stored, "request_id"))
        throw UserError(QStringLiteral("Нет сохранённой попытки восстановления"));
    // Null until an answer has been stored; the attempt is then posted again under its old request
    // id instead of being asked for.
    const Json result = stored->value("result", Json());
    const std::optional<qint64> id = integerOf(result, "id");
    if (!result.is_object() || !id) {
        FixedRecoveryClient again = self;
        QCoro::Task<Json> resending = again.request(false);
        co_return co_await std::move(resending);
    }
    if (*id < 1)
        throw UserError(QStringLiteral("Неверный номер попытки"));

    QCoro::Task<Json> getting =
        self._call(QStringLiteral("/api/emergency/recovery/v1/requests/") + QString::number(*id), std::nullopt);
    const Json reply = co_await std::move(getting);
    // Compares two optionals: id is set here, so a reply that yields no id differs from it and is
    // refused.
    if (integerOf(reply, "id") != id || !isText(result, "request_id")
        || !textIs(reply, "request_id", result["request_id"].get<std::string>()) || !textIs(reply, "target", target)
        || !textIs(reply, "operation", kOperation) || !isText(reply, "phase"))
        throw UserError(QStringLiteral("Изменилась попытка восстановления"));
    // The record's own request id goes along, so storeReply() throws if a new attempt was
    // journalled during the wait.
    QCoro::Task<> storing =
        storeReply(self._vault, self.key().toStdString(), (*stored)["request_id"].get<std::string>(), reply);
    co_await std::move(storing);
    co_return reply;
}

} // namespace quillon
