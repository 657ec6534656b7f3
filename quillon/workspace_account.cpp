// The engine account, the confirmation gate, sign-in, quota and reset credits.
#include "workspace.h"

#include "async.h"
#include "atomic_file.h"
#include "crypto.h"
#include "errors.h"
#include "memory_json.h"
#include "strict_json.h"
#include "usage_quota.h"

#include <QDir>
#include <QFileInfo>
#include <QUrlQuery>

namespace quillon {

// The one page a device code may be entered on. accountAction refuses a reply that names a
// different verificationUrl, and publicAccountState sends this constant beside the code, so the
// two must stay the same value.
const QString BrennikController::kDeviceLoginPage = QStringLiteral("https://auth.openai.com/codex/device");

namespace {

// Lifetime of a device code, counted on the app's clock from the moment the engine's reply is
// accepted.
constexpr qint64 kUserCodeSeconds = 600;
constexpr qint64 kMaxGateBytes = 4096;
constexpr qint64 kMaxResetJournalBytes = 8192;

const QStringList &signInHosts()
{
    static const QStringList hosts{QStringLiteral("auth.openai.com"), QStringLiteral("auth.chatgpt.com")};
    return hosts;
}

// A value that is not a string gives an empty text, so callers that must tell the two apart test
// is_string() first.
QString text(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

const QString kAccountLocked = QStringLiteral("Смена аккаунта доступна после завершения и проверки текущей задачи");

// Written through a sibling and one rename, after making the profile folder.
void writeProfileRecord(const QString &profile, const QString &name, const Json &record)
{
    QDir().mkpath(profile);
    writeFileAtomically(profile + QLatin1Char('/') + name, QByteArray::fromStdString(record.dump()));
}

} // namespace

// The hash covers type, email, plan and id together, so a change of plan alone also makes a new
// identity: quota stored under the old one is no longer shown, and a confirmation that quotes the
// old hash is refused.
QString BrennikController::accountIdentity() const
{
    Json identity = Json::object();
    identity["type"] = jsonMember(_account, "type");
    identity["email"] = jsonMember(_account, "email");
    identity["plan"] = jsonMember(_account, "planType");
    identity["id"] = jsonMember(_account, "id");
    return resourceHash(QByteArray::fromStdString(identity.dump()));
}

// Tells whether a confirmation is due and possible: an account has been read and no sign-in is
// still open. accountAction repeats the account and sign-in tests after a fresh read, as the
// answer here can be out of date by then.
bool BrennikController::canConfirmAccount() const
{
    return _confirmationRequired && _account.is_object() && !_account.empty() && !_loginId && !_userCode;
}

// The file is written before the member changes, so a write that throws leaves the flag in memory
// as it was.
void BrennikController::writeAccountGate(bool confirmationRequired)
{
    writeProfileRecord(_profileDirectory, QStringLiteral("account-switch.json"),
                       Json{{"confirmation_required", confirmationRequired}});
    _confirmationRequired = confirmationRequired;
}

// Fetches the account, rereads the gate file, derives _authenticated from both, and then starts or
// stops the quota refresh to match. accountAction, consumeEarnedReset, connect and the account
// events all come through here.
QCoro::Task<> BrennikController::readAccount()
{
    // Taken before the request, because a disconnect or a new connect raises the counter while the
    // reply is on its way. A late reply from the earlier connection is then dropped instead of
    // replacing the present account.
    const qint64 generation = _connectionGeneration;
    Json readParams = Json::object();
    readParams["refreshToken"] = false;
    const Json reply = co_await _bridge->request(QStringLiteral("account/read"), readParams);
    if (_disposed || generation != _connectionGeneration)
        co_return;
    const QString gatePath = _profileDirectory + QStringLiteral("/account-switch.json");
    // Without a gate file the flag in memory stays as it is. With one, the file decides, and only
    // the boolean true asks for confirmation: the string "true" or a missing member gives false.
    if (const std::optional<QByteArray> gate = readFileNoLinks(gatePath, kMaxGateBytes)) {
        const Json record = parseStrictJson(std::string_view(gate->constData(), gate->size()), kMaxGateBytes);
        _confirmationRequired = record.is_object() && record.value("confirmation_required", Json()) == Json(true);
    }
    // Must be computed before _account is replaced. If the hash differs afterwards, quota and
    // budgets belong to another account and are dropped.
    const QString oldIdentity = accountIdentity();
    _account = reply.contains("account") && reply["account"].is_object() ? reply["account"] : Json::object();
    if (accountIdentity() != oldIdentity) {
        _quota = Json::object();
        _runtimeBudgets = Json::object();
    }
    // The gate outranks the reply, so an account that awaits confirmation is not usable even
    // though the engine reports it. Without an account the engine counts as ready only if it says
    // requiresOpenaiAuth is false; if that member is missing, the null does not equal false and
    // sign-in is required.
    if (_confirmationRequired)
        _authenticated = false;
    else if (reply.contains("account") && !reply["account"].is_null())
        _authenticated = true;
    else
        _authenticated = reply.value("requiresOpenaiAuth", Json()) == Json(false);
    if (_authenticated) {
        // During a connect _connected is still false and refreshQuota would return at once;
        // _connectSucceeded starts the first refresh instead.
        if (!_connecting)
            co_await refreshQuota();
        // The wait above may have seen the controller disposed or the timer started by another
        // call, so both are tested after it.
        if (!_quotaTimer && !_disposed)
            startPeriodic(_quotaTimer, kQuotaRefreshMs, [this] { runDetached(refreshQuota()); });
    } else {
        stopTimer(_quotaTimer);
        _quota = Json::object();
    }
    notifyListeners();
}

// Passes localBrowser as true, which turns account_switch from the device code into a browser
// sign-in on this computer.
QCoro::Task<> BrennikController::login()
{
    co_await accountAction(QStringLiteral("account_switch"), std::nullopt, true);
}

// Runs a confirm, a switch or a cancel while _accountBusy keeps other account work out. An
// exception is held until the flag is cleared and the listeners are told, and only then goes on to
// the caller.
QCoro::Task<> BrennikController::accountAction(QString action, std::optional<QString> expectedIdentity, bool localBrowser)
{
    if (!_connected || providerJournalPending() || _busy || _uncertain || journalPending() || _accountBusy || _powerTestId)
        throw UserError(kAccountLocked);
    _accountBusy = true;
    std::exception_ptr failure;
    try {
        if (action == QLatin1String("account_confirm")) {
            // The comparison below must be with the account the engine holds now, not with the one
            // from the last read.
            co_await readAccount();
            if (_account.empty() || _userCode || _loginId)
                throw UserError(QStringLiteral("Сначала завершите вход в выбранный аккаунт"));
            // expectedIdentity is the hash that publicAccountState gave out as "identity". Leaving
            // it out is refused just like a mismatch.
            if (!expectedIdentity || *expectedIdentity != accountIdentity())
                throw UserError(QStringLiteral("Аккаунт изменился. Проверьте его и подтвердите снова"));
            // The gate has to be opened before the second readAccount, which reads the file again
            // and would set _authenticated back to false if it still said true.
            writeAccountGate(false);
            _authenticated = true;
            _phase = QStringLiteral("Выбран аккаунт Codex");
            // With the gate open this read passes as signed in, loads the quota and starts its
            // timer.
            co_await readAccount();
        } else if (action == QLatin1String("account_switch") || action == QLatin1String("account_browser")
                   || action == QLatin1String("account_cancel")) {
            // The gate is closed on disk before the engine is asked for anything. If the cancel,
            // logout or login request then fails, or the app stops halfway, a confirmation is
            // still required.
            writeAccountGate(true);
            _authenticated = false;
            if (_loginId) {
                Json cancel = Json::object();
                cancel["loginId"] = _loginId->toStdString();
                // Cleared before the wait, so that a completion event arriving for the cancelled
                // sign-in no longer matches in _event.
                _loginId = std::nullopt;
                co_await _bridge->request(QStringLiteral("account/login/cancel"), cancel);
            }
            _userCode = std::nullopt;
            _userCodeExpiresAt = std::nullopt;
            _browserLoginUrl = std::nullopt;
            if (action == QLatin1String("account_cancel")) {
                _phase = QStringLiteral("Вход отменён. Выберите аккаунт для продолжения");
            } else {
                co_await _bridge->request(QStringLiteral("account/logout"), Json::object());
                _account = Json::object();
                _quota = Json::object();
                _models.clear();
                // For example, account_switch with localBrowser false gives a device code, while
                // account_browser opens the browser way whatever that flag says.
                const bool browser = localBrowser || action == QLatin1String("account_browser");
                Json start = Json::object();
                start["type"] = browser ? "chatgpt" : "chatgptDeviceCode";
                const Json reply = co_await _bridge->request(QStringLiteral("account/login/start"), start);
                // Kept before the reply is checked: if a check below throws, the next switch or
                // cancel can still cancel this sign-in at the engine.
                if (reply.value("loginId", Json()).is_string())
                    _loginId = text(reply["loginId"]);
                if (!browser) {
                    static const TextPattern codePattern(QStringLiteral("[A-Za-z0-9-]{4,32}"));
                    const Json code = reply.value("userCode", Json());
                    // Id, code and page must all be right before any of them is stored, since
                    // publicAccountState later shows the code together with the fixed page.
                    if (!reply.value("loginId", Json()).is_string() || !code.is_string()
                        || !codePattern.matches(text(code))
                        || reply.value("verificationUrl", Json()) != Json(kDeviceLoginPage.toStdString()))
                        throw UserError(QStringLiteral("Codex не предоставил поддерживаемый вход по коду"));
                    _userCode = text(code);
                    // The clock gives milliseconds and the constant seconds: 600 * 1000 adds 600
                    // 000 ms, which is ten minutes.
                    _userCodeExpiresAt = QDateTime::fromMSecsSinceEpoch(_clock.wallMillis() + kUserCodeSeconds * 1000);
                    _phase = QStringLiteral("Войдите в нужный аккаунт и подтвердите его в пульте");
                } else {
                    if (!_loginId || !reply.value("authUrl", Json()).is_string())
                        throw UserError(QStringLiteral("Codex не предоставил браузерный вход"));
                    // browserLoginUri throws on an address it does not accept, so _browserLoginUrl
                    // is set only from one that passed.
                    _browserLoginUrl = browserLoginUri(text(reply["authUrl"])).toString(QUrl::FullyEncoded);
                    _phase = QStringLiteral("Завершите вход в браузере, затем подтвердите выбранный аккаунт");
                }
            }
        } else {
            throw UserError(QStringLiteral("Неизвестное действие аккаунта"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    _accountBusy = false;
    notifyListeners();
    if (failure)
        std::rethrow_exception(failure);
}

// Returns the parsed address if both it and the redirect inside it have the expected form, and
// throws the same message for any mismatch. Host and path are compared whole, so a subdomain of a
// listed host or a trailing slash is refused.
QUrl BrennikController::browserLoginUri(const QString &address)
{
    const QString refused = QStringLiteral("Codex вернул неподдерживаемый адрес входа");
    const QUrl url(address, QUrl::StrictMode);
    // port() is -1 when the address names none, so both no port and 443 pass while 8443 does not.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty() || url.hasFragment()
        || (url.port() != -1 && url.port() != 443) || !signInHosts().contains(url.host())
        || (url.path() != QLatin1String("/oauth/authorize") && url.path() != QLatin1String("/authorize")))
        throw UserError(refused);
    // The redirect is itself an address, percent-encoded inside the query, and must be decoded
    // before it is parsed. A missing item gives an empty string, which the check below refuses.
    const QString redirect = QUrlQuery(url).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
    const QUrl back(redirect, QUrl::StrictMode);
    // QUrl::host() returns an IPv6 host without its brackets, hence the bare form here.
    static const QStringList loopback{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
    // The redirect must stay on this computer and name its port: here, unlike above, a port of -1
    // is refused.
    if (redirect.isEmpty() || !back.isValid() || back.scheme() != QLatin1String("http") || !back.userInfo().isEmpty()
        || !loopback.contains(back.host()) || back.port() == -1 || back.path() != QLatin1String("/auth/callback")
        || back.hasFragment() || back.hasQuery())
        throw UserError(refused);
    return url;
}

// Only one refresh runs at a time; a call made meanwhile returns without waiting for it. A failed
// request does not throw to the caller but leaves its message in _quota.
QCoro::Task<> BrennikController::refreshQuota()
{
    if (_quotaRefreshing || !_connected || !_authenticated)
        co_return;
    _quotaRefreshing = true;
    // Remembered across the wait. If the account changes meanwhile, the reply is dropped, as it
    // would otherwise be stored under the wrong identity.
    const QString identity = accountIdentity();
    bool failed = false;
    Json reply;
    try {
        reply = co_await _bridge->request(QStringLiteral("account/rateLimits/read"), Json::object());
    } catch (...) {
        failed = true;
    }
    if (failed) {
        if (!_disposed) {
            if (!_quota.is_object())
                _quota = Json::object();
            // Added to the record already held, so the last known buckets stay visible beside the
            // message. The next success builds a new object and so removes it.
            _quota["error"] = "Не удалось обновить лимиты Codex";
        }
    } else if (_connected && _authenticated && !_disposed && accountIdentity() == identity) {
        Json quota = Json::object();
        quota["buckets"] = quotaBuckets(reply);
        quota["reset"] = resetCredits(reply, _clock.unixSeconds());
        quota["identity"] = identity.toStdString();
        quota["checked_at"] = _clock.isoUtcMillis().toStdString();
        _quota = std::move(quota);
    }
    // Cleared after a failed request too; left set, it would turn away later refreshes.
    _quotaRefreshing = false;
    notifyListeners();
}

// Builds the account record for display from memory and the reset journal. The parsed journal is
// cached with its file stamp, so an unchanged file is not read at each call.
Json BrennikController::publicAccountState() const
{
    Json state = Json::object();
    const QString identity = accountIdentity();
    state["switch_supported"] = true;
    // Quota goes out only if it was stamped with the present identity; otherwise the member is an
    // empty object.
    state["reset"] = _quota.is_object() && _quota.value("identity", Json()) == Json(identity.toStdString()) ? _quota
                                                                                                             : Json::object();
    const QString path = _profileDirectory + QStringLiteral("/rate-limit-reset.json");
    const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1'000'000; // the file system's clock, not the app's
    const FileStamp stamp = FileStamp::of(path);
    if (!_resetAttempt || stamp != _resetJournalStamp) {
        Json attempt = Json::object();
        try {
            if (QFileInfo(path).isSymLink())
                throw UserError(path);
            // No journal leaves the attempt an empty object, meaning no reset was tried, which
            // differs from "unknown".
            if (const auto bytes = readFileNoLinks(path, kMaxResetJournalBytes)) {
                const Json journal =
                    parseStrictJson(std::string_view(bytes->constData(), bytes->size()), kMaxResetJournalBytes);
                // Thrown only to reach the handler below, which reports the attempt as unknown.
                if (!journal.is_object() || !journal.value("state", Json()).is_string())
                    throw UserError(path);
                attempt["state"] = journal["state"];
                if (journal.contains("outcome"))
                    attempt["outcome"] = journal["outcome"];
            }
        } catch (...) {
            // Agrees with consumeEarnedReset, which refuses a new reset while the journal cannot
            // be read as completed.
            attempt = Json{{"state", "unknown"}};
        }
        _resetJournalStamp = stamp;
        // A file too fresh to vouch for its content is read again at the next look.
        _resetAttempt = stamp.recent(now) ? std::nullopt : std::optional<Json>(attempt);
        state["reset_attempt"] = attempt;
    } else {
        state["reset_attempt"] = *_resetAttempt;
    }
    state["identity"] = identity.toStdString();
    state["email"] = _account.is_object() && _account.contains("email") ? _account["email"] : Json(nullptr);
    state["plan"] = _account.is_object() && _account.contains("planType") ? _account["planType"] : Json(nullptr);
    state["confirmation_required"] = _confirmationRequired;
    state["signed_in"] = _account.is_object() && !_account.empty();
    state["login_pending"] = _loginId.has_value();
    // Reads "device_code" also when no sign-in is open, so it has a meaning only together with
    // login_pending.
    state["login_method"] = _browserLoginUrl ? "host_browser" : "device_code";
    // An expired code is left out along with its page and time. The comparison is in milliseconds,
    // but expires_at goes out in whole seconds.
    if (_userCode && _userCodeExpiresAt && _userCodeExpiresAt->toMSecsSinceEpoch() > _clock.wallMillis()) {
        state["user_code"] = _userCode->toStdString();
        state["verification_url"] = kDeviceLoginPage.toStdString();
        state["expires_at"] = _userCodeExpiresAt->toSecsSinceEpoch();
    }
    return state;
}

// Spends a reset credit under a journal: "unknown" is written before the request and "completed"
// after a recognised outcome. Repeating a completed command returns the stored outcome without
// asking the engine again.
QCoro::Task<QString> BrennikController::consumeEarnedReset(QString commandId, QString creditId, QString identity)
{
    // The id serves both as the journal's key and as the idempotency key sent to the engine.
    static const TextPattern commandPattern(QStringLiteral("[a-zA-Z0-9_-]{16,80}"));
    if (!commandPattern.matches(commandId) || creditId.size() > 256)
        throw UserError(QStringLiteral("Некорректное подтверждение сброса"));
    if (!_connected || !_authenticated || _busy || _uncertain || providerJournalPending() || journalPending()
        || _accountBusy || _powerTestId || _confirmationRequired)
        throw UserError(QStringLiteral("Дождитесь завершения и проверки текущей задачи"));
    _accountBusy = true;
    // Clears the busy flag on each way out, by return or by exception.
    struct Release {
        BrennikController *self;
        ~Release()
        {
            self->_accountBusy = false;
            self->notifyListeners();
        }
    } release{this};

    const QString path = _profileDirectory + QStringLiteral("/rate-limit-reset.json");
    if (QFileInfo(path).isSymLink())
        throw UserError(QStringLiteral("Журнал сброса требует местной проверки"));
    if (const auto bytes = readFileNoLinks(path, kMaxResetJournalBytes)) {
        Json journal;
        try {
            journal = parseStrictJson(std::string_view(bytes->constData(), bytes->size()), kMaxResetJournalBytes);
        } catch (const UserError &) {
            // An unreadable journal becomes an object without a state, so the next check treats it
            // as an unknown result.
            journal = Json::object();
        }
        if (!journal.is_object() || journal.value("state", Json()) != Json("completed"))
            throw UserError(QStringLiteral("Результат предыдущего сброса неизвестен. Автоповтор запрещён"));
        // The same command must name the same identity and credit to get its stored outcome. A
        // different command after a completed one goes on to a new reset.
        if (journal.value("command_id", Json()) == Json(commandId.toStdString())) {
            if (journal.value("identity", Json()) == Json(identity.toStdString())
                && journal.value("credit_id", Json()) == Json(creditId.toStdString()) && journal.value("outcome", Json()).is_string())
                co_return text(journal["outcome"]);
            throw UserError(QStringLiteral("Изменилась привязка сброса"));
        }
    }
    // The account is read before the quota, because refreshQuota stamps its result with the
    // identity known at that time.
    co_await readAccount();
    if (accountIdentity() != identity || _confirmationRequired || _loginId)
        throw UserError(QStringLiteral("Аккаунт изменился. Проверьте его снова"));
    co_await refreshQuota();
    // An empty optional never equals creditId, so having no available credit is refused by the
    // same comparison as having another one.
    const std::optional<QString> available = availableResetCredit(_quota, _clock.wallMillis());
    if (accountIdentity() != identity || _quota.value("identity", Json()) != Json(identity.toStdString())
        || available != creditId)
        throw UserError(QStringLiteral("Сброс недоступен или данные изменились. Обновите лимиты"));
    Json journal = Json::object();
    journal["command_id"] = commandId.toStdString();
    journal["identity"] = identity.toStdString();
    journal["credit_id"] = creditId.toStdString();
    journal["state"] = "unknown";
    // On disk before the request leaves. If the reply is lost or the app stops, the next call
    // finds "unknown" and refuses, instead of perhaps spending a second credit.
    writeProfileRecord(_profileDirectory, QStringLiteral("rate-limit-reset.json"), journal);
    Json params = Json::object();
    params["idempotencyKey"] = commandId.toStdString();
    if (!creditId.isEmpty())
        params["creditId"] = creditId.toStdString();
    const Json reply = co_await _bridge->request(QStringLiteral("account/rateLimitResetCredit/consume"), params);
    const QString outcome = text(reply.value("outcome", Json()));
    static const QStringList outcomes{QStringLiteral("reset"), QStringLiteral("alreadyRedeemed"),
                                      QStringLiteral("nothingToReset"), QStringLiteral("noCredit")};
    // The journal stays "unknown" here, which blocks further resets until that is settled.
    if (!outcomes.contains(outcome))
        throw UserError(QStringLiteral("Результат сброса не подтверждён. Автоповтор запрещён"));
    // Each of the four outcomes closes the journal, "noCredit" included: what matters is that the
    // result is known.
    journal["state"] = "completed";
    journal["outcome"] = outcome.toStdString();
    writeProfileRecord(_profileDirectory, QStringLiteral("rate-limit-reset.json"), journal);
    co_await refreshQuota();
    co_return outcome;
}

} // namespace quillon
