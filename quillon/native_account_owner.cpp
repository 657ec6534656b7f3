/*
 * Binds a registered account to the local owner session in steps sent over the signer channel:
 * prepare before registration, then commit and activate after it succeeds, or abort if it was
 * rejected. Each step first asks for the current status and acts on the phase it finds, so no
 * phase is remembered here. Where the session doesn't report account owner protocol 1, the steps
 * do nothing. An unexpected answer ends the step with a FormatError.
 */
#include "native_account_owner.h"

#include "crypto.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "strict_json.h"

namespace quillon {

namespace {

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

Json request(const char *op) { return Json{{"op", op}}; }

} // namespace

NativeAccountOwner::NativeAccountOwner(std::shared_ptr<NativeOwnerChannel> signer, QString audience)
    : _signer(std::move(signer)), _audience(std::move(audience))
{
}

// Trimming and lowercasing come first, so " Alice " and "alice" give the same hash and count as
// one account.
QString NativeAccountOwner::_hash(const QString &name) { return resourceHash(name.trimmed().toLower().toUtf8()); }

QCoro::Task<Json> NativeAccountOwner::_call(Json body)
{
    // The local copy keeps the channel alive while the coroutine is suspended.
    const std::shared_ptr<NativeOwnerChannel> signer = _signer;
    const Json reply = co_await signer->sessionCall(std::move(body));
    // Both flags must be present with exactly these booleans. An absent one reads as null, which
    // equals neither true nor false, and so is refused.
    if (reply.value("allowed", Json()) != true || reply.value("execution_authorized", Json()) != false)
        refuse(QStringLiteral("Привязка аккаунта требует проверки. Ключи сохранены."));
    co_return reply;
}

QCoro::Task<std::optional<Json>> NativeAccountOwner::_status()
{
    const std::shared_ptr<NativeOwnerChannel> signer = _signer;
    // Goes past _call because this reply is read for its protocol numbers, without requiring the
    // two flags.
    const Json status = co_await signer->sessionCall(request("status"));
    if (status.value("account_owner_protocol", Json()) != 1)
        co_return std::nullopt;
    // Refreshed on each status read; finishPrepared uses it to decide whether activation follows
    // the commit.
    _accountMemory = status.value("account_memory_protocol", Json()) == 1;
    const Json owner = co_await _call(request("account.owner.status"));
    if (owner.value("audience", Json()) != _audience.toStdString())
        refuse(QStringLiteral("Для другого сервера нужен отдельный профиль"));
    co_return owner;
}

QCoro::Task<> NativeAccountOwner::prepareRegistration(QString name)
{
    const std::optional<Json> status = co_await _status();
    if (!status)
        co_return;
    const Json phase = status->value("phase", Json());
    // A completed binding is refused outright and an unbound one needs eligible to be true. Other
    // phases, such as prepared, go on to the request below.
    if (phase == "completed" || (phase == "unbound" && status->value("eligible", Json()) != true))
        refuse(QStringLiteral("Для нового аккаунта нужен отдельный профиль"));
    Json body = request("account.owner.prepare");
    body["value"] = _hash(name).toStdString();
    co_await _call(std::move(body));
}

QCoro::Task<> NativeAccountOwner::abortRejectedRegistration(QString name)
{
    const std::optional<Json> status = co_await _status();
    // Only a binding still prepared for this very name is aborted; in other cases the call returns
    // quietly and leaves it alone.
    if (!status || status->value("phase", Json()) != "prepared"
        || status->value("name_hash", Json()) != _hash(name).toStdString())
        co_return;
    Json body = request("account.owner.abort");
    body["key"] = status->value("request_id", Json());
    body["value"] = _hash(name).toStdString();
    co_await _call(std::move(body));
}

QCoro::Task<> NativeAccountOwner::finishRegistration(QString name, Json reply)
{
    // Ids run from 1 to 9007199254740991, the range in which a double holds every integer exactly.
    constexpr qint64 kLimit = qint64(1) << 53;
    // A reply that isn't an object gives null here, which fails the first test below before the
    // username is read from it.
    const Json id = reply.is_object() ? reply.value("id", Json()) : Json();
    if (!id.is_number_integer() || id.get<qint64>() <= 0 || id.get<qint64>() >= kLimit
        || reply.value("username", Json()) != name.trimmed().toLower().toStdString())
        refuse(QStringLiteral("Результат регистрации требует проверки"));
    // Id 42 becomes "network-42", the form finishPrepared checks for.
    const Json network = "network-" + std::to_string(id.get<qint64>());
    co_await finishPrepared(name, network);
}

QCoro::Task<> NativeAccountOwner::finishPrepared(QString name, Json network)
{
    const std::optional<Json> status = co_await _status();
    if (!status)
        co_return;
    const Json phase = status->value("phase", Json());
    // Nothing is prepared in these phases, so there is nothing to commit. A completed phase isn't
    // stopped here and goes through commit and activation again.
    if (phase == "unbound" || phase == "aborted")
        co_return;
    const std::string hash = _hash(name).toStdString();
    if (status->value("name_hash", Json()) != hash || !network.is_string())
        refuse(QStringLiteral("Аккаунт не совпадает с локальной привязкой"));
    const QString unconfirmed = QStringLiteral("Подтверждение привязки требует проверки");
    // The number can't start with zero, so "network-0" and "network-042" are refused.
    static const TextPattern networkPattern(QStringLiteral("network-[1-9][0-9]*"));
    if (!networkPattern.matches(QString::fromStdString(network.get<std::string>())))
        refuse(unconfirmed);
    Json commit = request("account.owner.commit");
    commit["key"] = status->value("request_id", Json());
    commit["value"] = hash;
    commit["network"] = network;
    const Json committed = co_await _call(std::move(commit));
    // The answer must repeat the network sent and the device and request id read before the
    // commit, which shows that it concerns the same binding.
    if (committed.value("phase", Json()) != "completed" || committed.value("network", Json()) != network
        || committed.value("device", Json()) != status->value("device", Json())
        || committed.value("request_id", Json()) != status->value("request_id", Json()))
        refuse(unconfirmed);
    if (!_accountMemory)
        co_return;
    Json activate = request("account.owner.activate");
    activate["key"] = status->value("request_id", Json());
    activate["value"] = hash;
    activate["network"] = network;
    const Json active = co_await _call(std::move(activate));
    static const TextPattern agentPattern(QStringLiteral("agent-[a-f0-9]{32}"));
    const Json agent = active.value("agent", Json());
    // Activation must echo the same binding and also report ready memory and a well-formed agent
    // id. By now the commit has been accepted, so a refusal here doesn't undo it.
    if (active.value("phase", Json()) != "completed" || active.value("memory_ready", Json()) != true
        || active.value("device", Json()) != status->value("device", Json()) || active.value("network", Json()) != network
        || active.value("request_id", Json()) != status->value("request_id", Json()) || !agent.is_string()
        || !agentPattern.matches(QString::fromStdString(agent.get<std::string>())))
        refuse(QStringLiteral("Готовность защищённой памяти не подтверждена"));
}

} // namespace quillon
