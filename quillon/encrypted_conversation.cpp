/*
 * Reads conversations over the signer channel and passes a reply on only after checking it against
 * what was asked. The three public reads all go through _call(), which confirms the service's
 * protocol and device before the first request and tests the account scope around each wait. A
 * moved scope ends a read with UserError, a reply that fails a check with FormatError. The reads
 * are coroutines that hold a shared pointer to their own object, so the object has to be owned by
 * a std::shared_ptr before one is started.
 */
#include "encrypted_conversation.h"

#include "crypto.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "memory_json.h"
#include "strict_json.h"

namespace quillon {

namespace {

const QString kAccountChanged = QStringLiteral("Изменился аккаунт переписки");
const QString kUpdateService = QStringLiteral("Обновите локальную службу переписки");
const QString kNotConfirmed = QStringLiteral("Операция защищённой переписки не подтверждена");
const QString kHistoryAccount = QStringLiteral("Изменился аккаунт истории");
const QString kContext = QStringLiteral("Не совпала привязка контекста");
const QString kNotRestored = QStringLiteral("Сообщение ещё не восстановлено");
const QString kPartsChanged = QStringLiteral("Изменились части сообщения");
const QString kTooLong = QStringLiteral("Сообщение превышает лимит");
const QString kIntegrity = QStringLiteral("Не совпала целостность сообщения");

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

// "after" absent counts as empty text.
Json afterOf(const Json &object)
{
    const std::optional<Json> after = jsonPresent(object, "after");
    return after ? *after : Json("");
}

} // namespace

EncryptedConversation::EncryptedConversation(std::shared_ptr<NativeOwnerChannel> signer, QString network,
                                             QString conversation, QString device, QString scope,
                                             ScopeFunction currentScope)
    : _signer(std::move(signer)), _network(std::move(network)), _conversation(std::move(conversation)),
      _device(std::move(device)), _scope(std::move(scope)), _currentScope(std::move(currentScope))
{
}

bool EncryptedConversation::validScope()
{
    // An unset function and an empty optional both count as a changed scope, since neither can
    // equal _scope. The flag is only ever set: if the scope goes from A to B and back to A, and
    // one call saw B, this reader stays stale.
    if (!_currentScope || _currentScope() != _scope)
        _stale = true;
    return !_stale;
}

void EncryptedConversation::_guard()
{
    if (!validScope())
        throw UserError(kAccountChanged);
}

void EncryptedConversation::_contextOnly(const Json &reply) const
{
    // Both flags and the conversation name must match, so a reply about another conversation is
    // refused before its contents are used.
    if (jsonMember(reply, "context_only") != true || jsonMember(reply, "execution_authorized") != false
        || !jsonTextIs(jsonMember(reply, "conversation"), _conversation))
        refuse(kContext);
}

QCoro::Task<Json> EncryptedConversation::_call(QString op, Json fields)
{
    const std::shared_ptr<EncryptedConversation> self = shared_from_this();
    const std::shared_ptr<NativeOwnerChannel> signer = _signer;
    // The scope is tested before anything is sent and again after each co_await, because the
    // account can change while the coroutine is suspended.
    _guard();
    if (!_protocolChecked) {
        Json statusRequest = Json::object();
        statusRequest["op"] = "status";
        QCoro::Task<Json> checking = signer->sessionCall(std::move(statusRequest));
        const Json status = co_await std::move(checking);
        _guard();
        const std::optional<qint64> protocol = jsonInteger(jsonMember(status, "conversation_protocol"));
        if (!protocol || (*protocol != 1 && *protocol != 2) || !jsonTextIs(jsonMember(status, "device"), _device))
            refuse(kUpdateService);
        // Set only after the status passed, so a failed check is repeated by the next call. Calls
        // that overlap before this point may each ask for the status.
        _protocolChecked = true;
    }
    Json request = Json::object();
    request["op"] = op.toStdString();
    request["network"] = _network.toStdString();
    request["conversation"] = _conversation.toStdString();
    // These are copied last, so a field named op, network or conversation would replace the value
    // set above. The callers here pass only offset and key.
    for (const auto &[key, value] : fields.items())
        request[key] = value;
    QCoro::Task<Json> asking = signer->sessionCall(std::move(request));
    const Json reply = co_await std::move(asking);
    _guard();
    if (jsonMember(reply, "allowed") != true)
        refuse(kNotConfirmed);
    co_return reply;
}

QCoro::Task<Json> EncryptedConversation::catalog(qint64 offset)
{
    const std::shared_ptr<EncryptedConversation> self = shared_from_this();
    Json fields = Json::object();
    fields["offset"] = offset;
    QCoro::Task<Json> asking = _call(QStringLiteral("memory.conversations"), std::move(fields));
    const Json reply = co_await std::move(asking);
    // The catalog covers the whole network, so the network name is compared here instead of the
    // conversation that _contextOnly() expects.
    if (!jsonTextIs(jsonMember(reply, "network"), _network) || jsonMember(reply, "context_only") != true
        || jsonMember(reply, "execution_authorized") != false)
        refuse(kHistoryAccount);
    co_return reply;
}

QCoro::Task<Json> EncryptedConversation::metadata(qint64 offset)
{
    const std::shared_ptr<EncryptedConversation> self = shared_from_this();
    Json fields = Json::object();
    fields["offset"] = offset;
    QCoro::Task<Json> asking = _call(QStringLiteral("memory.conversation"), std::move(fields));
    const Json reply = co_await std::move(asking);
    _contextOnly(reply);
    co_return reply;
}

QCoro::Task<QString> EncryptedConversation::readMessage(Json entry)
{
    const std::shared_ptr<EncryptedConversation> self = shared_from_this();
    // A copy of its own, so a later change of the caller's entry has no effect.
    Json copy;
    try {
        copy = parseStrictJson(entry.dump(), std::string::npos);
    } catch (const std::exception &) {
        refuse(kNotRestored);
    }
    if (!copy.is_object())
        refuse(kNotRestored);
    const std::optional<qint64> parts = jsonInteger(jsonMember(copy, "parts"));
    // The part count is bounded before the loop, which caps one message at kMaxParts requests.
    if (jsonMember(copy, "complete") != true || !parts || *parts < 1 || *parts > kMaxParts)
        refuse(kNotRestored);
    std::string text;
    // Parts are fetched one after another from zero: with parts = 3 the offsets are 0, 1 and 2,
    // and each reply must carry that same number in "part".
    for (qint64 index = 0; index < *parts; ++index) {
        Json fields = Json::object();
        fields["key"] = jsonMember(copy, "id");
        fields["offset"] = index;
        QCoro::Task<Json> asking = _call(QStringLiteral("memory.message"), std::move(fields));
        const Json reply = co_await std::move(asking);
        _contextOnly(reply);
        const Json message = jsonMember(reply, "message");
        const Json part = jsonMember(message, "text");
        // Each part must repeat the identity of the entry it was asked for, so a message replaced
        // between two requests can't be joined from old and new parts. A field absent on both
        // sides counts as equal.
        if (!message.is_object() || jsonPresent(reply, "task_id") != jsonPresent(copy, "task_id")
            || jsonPresent(message, "id") != jsonPresent(copy, "id") || jsonPresent(message, "part") != Json(index)
            || jsonPresent(message, "parts") != jsonPresent(copy, "parts")
            || jsonPresent(message, "role") != jsonPresent(copy, "role")
            || jsonPresent(message, "text_hash") != jsonPresent(copy, "text_hash")
            || afterOf(message) != afterOf(copy) || !part.is_string())
            refuse(kPartsChanged);
        text += part.get<std::string>();
        // The limit counts UTF-8 bytes, not characters, and exactly 1,048,576 still passes.
        // Testing after each part stops the read early instead of after the last one.
        if (qint64(text.size()) > kMaxMessageBytes)
            refuse(kTooLong);
    }
    // The digest covers the joined bytes before they become a QString, and nothing is returned
    // until it matches.
    if (!jsonTextIs(jsonMember(copy, "text_hash"), resourceHash(QByteArray::fromStdString(text))))
        refuse(kIntegrity);
    co_return QString::fromStdString(text);
}

} // namespace quillon
