/*
 * Carries a NetworkLink's sign-in through its whole life: restoring it at start, renewing it,
 * adopting a fresh login and tearing it down on logout. Identity lives in shared members such as
 * _token, _deviceId and _signedIn; restore and login fill them from a JSON session, then
 * _saveSession persists them, token to the vault and the rest to the session file. Failures travel
 * as exception_ptr values, and their type decides between asking for a new login, scheduling a
 * retry and just showing text. The methods are coroutines that can outlive the object, so a
 * QPointer to it is tested after a suspension before members are touched. Flags such as _restoring
 * and _signingOut keep these flows from overlapping.
 */
#include "network.h"

#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "device_vault.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "native_account_owner.h"
#include "pairing_runtime.h"
#include "relay_client.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <qcoro/qcorosignal.h>

namespace quillon {

namespace {

const QString kGone = QStringLiteral("Связь с сервером закрыта");
constexpr qint64 kMaxSessionFileBytes = 65'536;
// Indexed by the number of attempts already made and clamped to the last entry, so waits run 2, 4,
// 8, 16, 30 and then stay at 30 seconds.
constexpr qint64 kRetryDelaysSeconds[] = {2, 4, 8, 16, 30};

// With the owner runtime's signer in force, a sign-in finishes the account
// binding the runtime prepared; without it there is nothing to finish.
QCoro::Task<> finishPreparedAccount(std::shared_ptr<LocalOwnerPeerSigner> signer, QString base, QString username,
                                    Json result)
{
    if (!signer)
        co_return;
    // The result must name the account that was typed, after trimming and lowercasing the typed
    // form: " Anna " matches "anna" in the result. A missing username compares as null and is
    // refused.
    if (!result.is_object() || result.value("username", Json()) != username.trimmed().toLower().toStdString())
        throw UserError(QStringLiteral("Некорректный аккаунт в результате входа"));
    NativeAccountOwner owner(signer, base);
    const Json network = result.value("network_id", Json());
    co_await owner.finishPrepared(username, network);
}

// The same cap limits both the bytes read and the parser. An empty read becomes a FormatError, so
// callers handle a missing file and malformed content through exceptions alone.
Json readJsonFile(const QString &path, qint64 cap)
{
    const std::optional<QByteArray> bytes = readFileNoLinks(path, cap);
    if (!bytes)
        throw FormatError(QStringLiteral("missing"), QStringLiteral("Файл не найден"));
    return parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), std::size_t(cap));
}

struct SavedSession {
    QString base;
    std::optional<QString> deviceId;
    std::optional<QString> username;
    bool remembered = false;
    std::optional<QString> token;
};

SavedSession readSavedSession(const QString &path)
{
    const Json value = readJsonFile(path, kMaxSessionFileBytes);
    const RecordReader reader(value);
    reader.requireExactKeys({"base"}, {"device_id", "username", "remembered", "token"});
    SavedSession saved;
    saved.base = reader.text("base", 4096);
    saved.deviceId = reader.optionalText("device_id", 256);
    saved.username = reader.optionalText("username", 256);
    // The key is either absent or true; an explicit false is refused. That is why its mere
    // presence sets the flag below.
    if (reader.has("remembered") && !reader.boolean("remembered"))
        throw FormatError(QStringLiteral("remembered: not true"), QStringLiteral("Некорректный файл сессии"));
    saved.remembered = reader.has("remembered");
    // _saveSession puts no token in this file, but one found here is still accepted, and
    // _restoreSession prefers it to the vault's. The next _saveSession moves it to the vault and
    // rewrites the file without it.
    saved.token = reader.optionalText("token", 16'384);
    return saved;
}

// A non-object, a missing key, null and any non-string value all give nullopt, so callers need no
// separate type checks. An empty string still counts as a value.
std::optional<QString> textMember(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_string())
        return std::nullopt;
    return QString::fromStdString(object.at(key).get<std::string>());
}

std::optional<double> numberMember(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return std::nullopt;
    const Json &value = object.at(key);
    if (!value.is_number() || value.is_boolean())
        return std::nullopt;
    return value.get<double>();
}

// Rethrowing is the way to recover the type behind an exception_ptr. The pointer must not be null,
// and any exception other than RelayFailure gives false.
bool isRelayStatus(const std::exception_ptr &error, int status)
{
    try {
        std::rethrow_exception(error);
    } catch (const RelayFailure &failure) {
        return failure.status() == status;
    } catch (...) {
        return false;
    }
}

// Statuses worth waiting out: 429 and 503 lead to another try, while 401 or 404 would give the
// same answer again.
bool transientStatus(int status) { return status == 429 || status >= 500; }

// currentFailureText takes no argument and works on the exception being handled, so the stored one
// is rethrown to make it current.
QString failureText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return currentFailureText();
    }
}

} // namespace

// Shared state of one renewal in progress, through which later callers wait for the first one's
// outcome. Both fields must be set before finished() is emitted, because a waiter reads failure as
// soon as it resumes.
class NetworkLink::Renewal : public QObject {
    Q_OBJECT
public:
    bool done = false;
    std::exception_ptr failure;
Q_SIGNALS:
    void finished();
};

// The key is derived from the absolute, cleaned profile path, so each profile folder has its own
// token entry and a relative or absolute spelling of one folder leads to the same entry. Moving
// the folder changes the key.
QString NetworkLink::tokenKey() const
{
    const QString folder = QDir::cleanPath(QFileInfo(_controller.profileDirectory()).absoluteFilePath());
    return deviceKeyAlias(QStringLiteral("network-session|") + folder) + QStringLiteral(".state");
}

QCoro::Task<std::optional<QString>> NetworkLink::_storedToken()
{
    // The vault's store; the same store the device key lives in.
    DeviceVault &vault = deviceVault();
    QCoro::Task<std::optional<QString>> reading = vault.store().read(tokenKey());
    const std::optional<QString> text = co_await std::move(reading);
    // No entry at all and an entry without a "token" member both come back as nullopt; malformed
    // text throws instead.
    if (!text)
        co_return std::nullopt;
    const QByteArray bytes = text->toUtf8();
    const Json value = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())), 65'536);
    co_return textMember(value, "token");
}

// Passing nullopt does not delete the entry but overwrites it with an empty object, which
// _storedToken reads back as no token.
QCoro::Task<> NetworkLink::_storeToken(std::optional<QString> token)
{
    Json value = Json::object();
    if (token)
        value["token"] = token->toStdString();
    DeviceVault &vault = deviceVault();
    QCoro::Task<> writing = vault.store().write(tokenKey(), QString::fromStdString(value.dump()));
    co_await std::move(writing);
}

QCoro::Task<> NetworkLink::_saveSession(bool remembered)
{
    QPointer<NetworkLink> self(this);
    // The file's content is built before the first suspension, so it describes the same identity
    // as the token even if members change while the vault is writing.
    Json file = Json::object();
    file["base"] = _base.toString().toStdString();
    file["device_id"] = _deviceId ? Json(_deviceId->toStdString()) : Json();
    file["username"] = _username ? Json(_username->toStdString()) : Json();
    // Written only when true, since readSavedSession rejects a false value.
    if (remembered)
        file["remembered"] = true;
    const std::optional<QString> token = _token;
    // The token goes to the protected store first: the file never holds it.
    co_await _storeToken(token);
    // The object may have gone while the vault was writing; the file is then left as it was and
    // the caller gets an error instead of a silent success.
    if (!self || _disposed)
        throw UserError(kGone);
    QDir().mkpath(_controller.profileDirectory());
    writeFileAtomically(profilePath(kSessionFile), QByteArray::fromStdString(file.dump()));
}

QCoro::Task<> NetworkLink::_saveRememberedPointer() { co_await _saveSession(true); }

// Keeps one profile's conversations with one account. The owner file must hold the scope
// "base|network id": with base B and id n1, a stored "B|n1" passes and "B|n2" throws the refusal.
// Without a network id or an owner file there is nothing to compare.
void NetworkLink::checkSourceOwner(const std::optional<QString> &networkId, const QString &refusal) const
{
    const QString path = profilePath(QStringLiteral("conversation-source-owner.json"));
    if (!networkId || !QFileInfo::exists(path))
        return;
    const QString wanted = _base.toString() + u'|' + *networkId;
    std::optional<QString> scope;
    try {
        scope = textMember(readJsonFile(path, kMaxSessionFileBytes), "scope");
    } catch (const std::exception &) {
        // An unreadable owner file counts as a mismatch, so it leads to the refusal and not to a
        // pass.
        scope.reset();
    }
    if (scope != wanted)
        throw UserError(refusal);
}

// Takes over a session in remembered form. Both checks come before the first assignment, so a
// throw leaves the members unchanged. Nothing is persisted here; callers follow up with
// _saveRememberedPointer.
void NetworkLink::_setRemembered(const Json &session)
{
    checkSourceOwner(textMember(session, "network_id"),
                     QStringLiteral("Для другого аккаунта нужен отдельный локальный профиль"));
    const Json device = session.is_object() && session.contains("device") ? session["device"] : Json::object();
    const std::optional<QString> id = textMember(device, "id");
    // A renewal may change the token but not the device. With a known id and a live sign-in, a
    // session lacking an id is refused too, since nullopt differs from any id.
    if (_deviceId && _signedIn && id != _deviceId)
        throw UserError(QStringLiteral("Обновление входа изменило устройство"));
    _token = textMember(session, "token");
    _deviceId = id;
    _username = textMember(session, "username");
    _networkId = textMember(session, "network_id");
    _trusted = device.is_object() && device.contains("trusted") && device["trusted"] == true;
    _signedIn = true;
    _sessionRemembered = true;
    _accessExpires = numberMember(session, "access_expires");
    _accessStopped = false;
}

// Returns true only for a 401 or 403, after ending the live session and asking for a new login;
// any other failure returns false with nothing changed. The token is not erased here, and
// _accessStopped stays set until a session is accepted again.
bool NetworkLink::_showRememberedDenial(std::exception_ptr error)
{
    const std::optional<int> status = _rememberedStatus(error);
    if (!status || (*status != 401 && *status != 403))
        return false;
    _signedIn = false;
    _trusted = false;
    _accessStopped = true;
    pairing().pause();
    _closeTransport();
    _connectionStatus = QStringLiteral("Войдите снова на этом устройстве");
    _statusDetail = failureText(error);
    notifyListeners();
    return true;
}

// Schedules another restore() when the failure looks temporary. The exception type picks the test:
// transport errors by kind, relay answers by status, the rest by _rememberedTransient. A permanent
// failure sets no timer and leaves the status text alone.
void NetworkLink::_retrySessionRestore(std::exception_ptr error)
{
    bool transient = false;
    try {
        std::rethrow_exception(error);
    } catch (const RelayTransportError &e) {
        transient = e.kind() == RelayTransportError::Kind::Socket || e.kind() == RelayTransportError::Kind::Timeout
                    || e.kind() == RelayTransportError::Kind::Protocol
                    || e.kind() == RelayTransportError::Kind::Unanswered;
    } catch (const RelayFailure &e) {
        transient = transientStatus(e.status());
    } catch (const RelayDecodeError &e) {
        // A proxy's error page in place of the relay's JSON.
        transient = transientStatus(e.status());
    } catch (...) {
        transient = _rememberedTransient(error);
    }
    // An existing timer also stops this, so two failures in a row cannot queue two restores or
    // advance the delay twice.
    if (_disposed || _signingOut || _disabledByOwner || !transient || _restoreRetry)
        return;
    // With _restoreAttempts at 3 the wait is 16 s; at 7 the index is clamped to 4 and the wait is
    // 30 s. _restoreSession sets the count back to zero once refresh() succeeds.
    const int index = std::min(_restoreAttempts, int(std::size(kRetryDelaysSeconds)) - 1);
    const qint64 delay = kRetryDelaysSeconds[index];
    ++_restoreAttempts;
    _connectionStatus = QStringLiteral("Восстанавливаем вход. Повтор через ") + QString::number(delay) + QStringLiteral(" с");
    _restoreRetry = clock().createTimer();
    // Passing this as the context object drops the connection when the link is destroyed, so the
    // lambda cannot run on a dead object.
    connect(_restoreRetry.get(), &Timer::timeout, this, [this] {
        _cancelRestoreRetry();
        if (!_disposed && !_signingOut)
            runDetached(restore());
    });
    _restoreRetry->start(delay * 1000, false);
}

// Lets one restore run at a time. A second call returns at once without waiting for the first, so
// its completion does not mean the session is restored.
QCoro::Task<> NetworkLink::restore()
{
    if (_disposed || _signingOut || _restoring)
        co_return;
    QPointer<NetworkLink> self(this);
    _restoring = true;
    _cancelRestoreRetry();
    try {
        co_await _restoreSession();
    } catch (...) {
        // The flag must be cleared on the throwing path as well, or each later restore() would
        // return immediately.
        if (self)
            _restoring = false;
        throw;
    }
    if (self)
        _restoring = false;
}

// Works in two stages. The first rebuilds the identity from disk, vault and remembered login, and
// a failure there ends the restore. The second talks to the relay, and a failure there can still
// leave the saved sign-in in force.
QCoro::Task<> NetworkLink::_restoreSession()
{
    QPointer<NetworkLink> self(this);
    const QString sessionPath = profilePath(kSessionFile);
    const bool haveFile = QFileInfo::exists(sessionPath);
    // With neither a session file nor a vault profile there has been no sign-in to restore, and
    // the members keep their values.
    if (!haveFile && !QFileInfo::exists(profilePath(QString::fromLatin1(DeviceVault::kProfileFile))))
        co_return;

    std::exception_ptr outer;
    try {
        SavedSession saved;
        if (haveFile) {
            saved = readSavedSession(sessionPath);
        } else {
            // With only the vault's profile present, the current base is kept and the remembered
            // path is taken, so _rememberedRestore has to supply the identity.
            saved.base = _base.toString();
            saved.remembered = true;
        }
        _base = QUrl(saved.base);
        _username = saved.username;
        _deviceId = saved.deviceId;
        if (saved.token) {
            _token = saved.token;
        } else {
            QCoro::Task<std::optional<QString>> reading = _storedToken();
            const std::optional<QString> stored = co_await std::move(reading);
            if (!self)
                co_return;
            _token = stored;
        }
        // Provisional: having a token counts as signed in before the relay has confirmed it. The
        // failure branches further down take this back.
        _signedIn = _token.has_value();
        if (saved.remembered) {
            QCoro::Task<std::optional<Json>> restoring = _rememberedRestore();
            const std::optional<Json> session = co_await std::move(restoring);
            if (!self || _disposed)
                co_return;
            if (session) {
                _setRemembered(*session);
                co_await _saveRememberedPointer();
                if (!self)
                    co_return;
            }
        }
        if (!_controlOnly)
            _relayEnabled = readRelaySwitchFile();
    } catch (...) {
        outer = std::current_exception();
    }
    if (!self || _disposed)
        co_return;
    if (outer) {
        // A 401 or 403 has already set its own status text and must not be retried, so it leaves
        // before the general message and the timer.
        if (_showRememberedDenial(outer))
            co_return;
        _statusDetail = QStringLiteral("Не удалось восстановить сохранённый вход: ") + failureText(outer);
        _retrySessionRestore(outer);
        notifyListeners();
        co_return;
    }

    bool migrating = false;
    std::exception_ptr inner;
    try {
        // A session not yet in remembered form is converted once the relay reports the device as
        // trusted. An untrusted one skips this and goes straight to refresh().
        if (!_sessionRemembered && !accountChangeBlocked()) {
            QCoro::Task<Json> reading = call(QStringLiteral("/api/me"));
            const Json me = co_await std::move(reading);
            if (!self || _disposed)
                co_return;
            if (me.is_object() && me.contains("trusted") && me["trusted"] == true) {
                // Stays true until the converted session is saved, so the failure handling below
                // can tell a broken conversion from a plain network error.
                migrating = true;
                Json plain = Json::object();
                plain["token"] = _token ? Json(_token->toStdString()) : Json();
                plain["device"] = me;
                plain["network_id"] = me.contains("network_id") ? me["network_id"] : Json();
                plain["username"] = me.contains("username") ? me["username"] : Json();
                QCoro::Task<Json> binding = _rememberedMigrate(std::move(plain));
                const Json session = co_await std::move(binding);
                if (!self || _disposed)
                    co_return;
                _setRemembered(session);
                co_await _saveRememberedPointer();
                if (!self)
                    co_return;
                migrating = false;
            }
        }
        co_await refresh();
        if (!self)
            co_return;
        _restoreAttempts = 0;
    } catch (...) {
        inner = std::current_exception();
    }
    if (!self || _disposed)
        co_return;
    if (inner) {
        // Runs before the branches below because it sets _connectionStatus, which the 401 branch
        // then replaces with its own text. A 401 is not transient, so it starts no timer.
        _retrySessionRestore(inner);
        if (isRelayStatus(inner, 401)) {
            _signedIn = false;
            _accessStopped = true;
            _connectionStatus = QStringLiteral("Сессия истекла — войдите в сеть заново");
        } else if (migrating) {
            // Clearing this keeps the connection from starting below on a half-converted session;
            // the token and device id stay in memory.
            _signedIn = false;
            _statusDetail = QStringLiteral("Восстановление привязки отложено: ") + failureText(inner)
                            + QStringLiteral(". Ключи и сессия сохранены.");
        } else {
            _statusDetail = QStringLiteral("Сеть временно недоступна. Сохранённый вход не удалён.");
        }
    }
    // A temporary failure leaves _signedIn set, so the connection is started even when refresh()
    // did not succeed.
    if (_relayEnabled && _signedIn) {
        _controller.setWanted(true);
        _startWatchdog();
        runDetached(recoverConnection(false));
    }
    notifyListeners();
}

// Merges concurrent renewals: if three callers arrive together, the first runs _rememberedRestore
// and the other two wait, then return or throw as it did. Sessions not in remembered form return
// at once.
QCoro::Task<> NetworkLink::_renewRemembered()
{
    if (!_sessionRemembered || _disposed)
        co_return;
    // The local shared_ptr keeps the Renewal alive during the wait, because the running call
    // resets _renewal before it emits.
    if (const std::shared_ptr<Renewal> running = _renewal) {
        // Waiting for a signal that has already been emitted would not resume, hence the test of
        // done first.
        if (!running->done)
            co_await qCoro(running.get(), &Renewal::finished);
        if (running->failure)
            std::rethrow_exception(running->failure);
        co_return;
    }
    QPointer<NetworkLink> self(this);
    const auto renewal = std::make_shared<Renewal>();
    _renewal = renewal;
    try {
        QCoro::Task<std::optional<Json>> restoring = _rememberedRestore();
        const std::optional<Json> session = co_await std::move(restoring);
        if (!self || _disposed)
            throw UserError(kGone);
        if (session && !_disposed) {
            _setRemembered(*session);
            co_await _saveRememberedPointer();
        }
    } catch (...) {
        // The failure is stored, not thrown straight away, so that waiters are woken and see it
        // too. This includes the error raised when the link has gone.
        renewal->failure = std::current_exception();
        if (self)
            _showRememberedDenial(renewal->failure);
    }
    // Reset before the signal, so a waiter that resumes and renews again starts a new run instead
    // of picking up this finished one.
    if (self && _renewal == renewal)
        _renewal.reset();
    renewal->done = true;
    Q_EMIT renewal->finished();
    if (renewal->failure)
        std::rethrow_exception(renewal->failure);
}

// Runs in a fixed order: remembered login, then the owner's account binding, then adoptIdentity. A
// failed binding therefore stops the login before adoptIdentity sets or saves the session.
QCoro::Task<> NetworkLink::login(QString username, QString password, QString deviceName)
{
    if (accountChangeBlocked())
        throw UserError(QStringLiteral("Дождитесь завершения текущей операции"));
    QPointer<NetworkLink> self(this);
    _statusDetail.clear();
    QCoro::Task<Json> signing = _rememberedLogin(username, password, deviceName);
    const Json result = co_await std::move(signing);
    if (!self || _disposed)
        throw UserError(kGone);
    QCoro::Task<> finishing = finishPreparedAccount(_localOwnerSigner(), _base.toString(), username, result);
    co_await std::move(finishing);
    if (!self || _disposed)
        throw UserError(kGone);
    co_await adoptIdentity(result);
}

// Creates an account without signing in. With a signer present the owner prepares first, then the
// relay is asked, and the preparation is either finished or aborted according to the answer.
QCoro::Task<> NetworkLink::registerAccount(QString username, QString password)
{
    if (accountChangeBlocked())
        throw UserError(QStringLiteral("Дождитесь завершения текущей операции"));
    QPointer<NetworkLink> self(this);
    std::optional<NativeAccountOwner> owner;
    if (const std::shared_ptr<LocalOwnerPeerSigner> signer = _localOwnerSigner()) {
        owner.emplace(signer, _base.toString());
        co_await owner->prepareRegistration(username);
        if (!self || _disposed)
            throw UserError(kGone);
    }
    Json body = Json::object();
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    // C++ does not allow co_await inside a catch handler, so the refusal is kept here and the
    // abort runs after the handler has ended.
    std::exception_ptr refused;
    Json reply;
    try {
        QCoro::Task<Json> posting = call(QStringLiteral("/api/register"), std::move(body));
        reply = co_await std::move(posting);
    } catch (const RelayFailure &e) {
        const int status = e.status();
        // Only these four statuses count as a definite refusal. After a 500, for example, the
        // account may or may not exist, so the error passes on and the preparation is kept.
        if (!owner || (status != 400 && status != 403 && status != 409 && status != 422))
            throw;
        refused = std::current_exception();
    }
    if (refused) {
        // The relay refused the name: the owner runtime's preparation goes too.
        co_await owner->abortRejectedRegistration(username);
        std::rethrow_exception(refused);
    }
    if (owner)
        co_await owner->finishRegistration(username, reply);
}

// Makes a login result the current session: validate, assign, save, refresh, then connect.
// Validation is complete before the first assignment, so a rejected result changes nothing.
QCoro::Task<> NetworkLink::adoptIdentity(Json result)
{
    QPointer<NetworkLink> self(this);
    if (accountChangeBlocked())
        throw UserError(QStringLiteral("Сначала завершите задачу"));
    const Json device = result.is_object() && result.contains("device") ? result["device"] : Json();
    const std::optional<QString> token = textMember(result, "token");
    const std::optional<QString> id = textMember(device, "id");
    if (_signedIn) {
        // Adopting the session already in force does nothing, so repeating the call is harmless. A
        // different token or device needs a logout first.
        if (token == _token && id == _deviceId)
            co_return;
        throw UserError(QStringLiteral("Сначала выйдите из текущего аккаунта"));
    }
    // Here trusted must be a real boolean, unlike in _setRemembered, where a missing or odd value
    // simply reads as false.
    if (!token || token->size() < kMinTokenChars || !device.is_object() || !id || !device.contains("trusted")
        || !device["trusted"].is_boolean())
        throw UserError(QStringLiteral("Некорректная сессия входа"));
    checkSourceOwner(textMember(result, "network_id"),
                     QStringLiteral("Для другого аккаунта нужен отдельный локальный профиль. Старые чаты и ключи "
                                    "не перенесены."));
    if (_signedIn && (token != _token || id != _deviceId))
        throw UserError(QStringLiteral("Текущий вход изменился. Предыдущий результат сохранён для проверки"));

    // Values absent from the result become nullopt, so no step-up from an earlier session carries
    // over.
    _stepUp = textMember(result, "step_up");
    _stepUpExpires = numberMember(result, "step_up_expires");
    _accessStopped = false;
    _username = textMember(result, "username");
    _token = token;
    _deviceId = id;
    _trusted = device["trusted"].get<bool>();
    _signedIn = true;
    _sessionRemembered = result.contains("remembered") && result["remembered"] == true;
    _accessExpires = numberMember(result, "access_expires");

    // Saved before refresh(), so if the relay call fails the login is already on disk and a later
    // restore can pick it up.
    co_await _saveSession(_sessionRemembered);
    if (!self || _disposed)
        throw UserError(kGone);
    co_await refresh();
    if (!self || _disposed)
        throw UserError(kGone);
    // Only a trusted device has the relay switched on here; an untrusted one remains signed in
    // without a connection started from this method.
    if (!_controlOnly && _trusted) {
        _relayEnabled = true;
        _controller.setWanted(true);
        _saveIntent();
        _startWatchdog();
        runDetached(recoverConnection(true));
    }
    notifyListeners();
}

// Checks everything that could block first, while nothing has changed. Then it tells the relay,
// disables the connection, ends the vault login, clears the stored token and only last drops the
// members and files.
QCoro::Task<> NetworkLink::logout()
{
    if (accountChangeBlocked())
        throw UserError(QStringLiteral("Дождитесь завершения задачи. Неопределённый результат требует проверки."));
    if (QFileInfo::exists(profilePath(QStringLiteral("session-recovery.private.json"))))
        throw UserError(
            QStringLiteral("Восстановление сессии ещё не подтверждено. Сначала проверьте его результат."));
    const QString journal = profilePath(QStringLiteral("node-turn.json"));
    if (QFileInfo::exists(journal)) {
        bool settled = false;
        try {
            const Json value = readJsonFile(journal, 1 << 20);
            // Only an explicit false settles the journal. A missing key, another type or an
            // unreadable file holds the logout back, while having no journal at all lets it
            // proceed.
            settled = value.is_object() && value.contains("pending") && value["pending"] == false;
        } catch (const std::exception &) {
            settled = false;
        }
        if (!settled)
            throw UserError(QStringLiteral("Предыдущая задача требует проверки; выход отложен."));
    }
    QPointer<NetworkLink> self(this);
    // Copied before the first suspension, so the checks and the later vault cleanup follow the
    // same decision.
    const bool remembered = _sessionRemembered;
    if (remembered) {
        QCoro::Task<Json> reading = deviceVault().state();
        const Json state = co_await std::move(reading);
        if (!self || _disposed)
            throw UserError(kGone);
        // A pending record blocks unless its phase is "begin"; one without a phase compares as
        // null and blocks as well.
        if (state.contains("pending") && state["pending"].is_object()
            && state["pending"].value("phase", Json()) != "begin")
            throw UserError(QStringLiteral("Сначала проверьте результат обновления входа"));
    }

    // While set, restore() and the retry timer do nothing, so neither can bring the session back
    // halfway through its removal.
    _signingOut = true;
    _cancelRestoreRetry();
    pairing().pause();
    // The owner runtime stops its memory runtime while the token still holds.
    co_await _pauseMemory(false);
    if (!self || _disposed) {
        if (self)
            _signingOut = false;
        throw UserError(kGone);
    }
    std::exception_ptr failure;
    try {
        try {
            QCoro::Task<Json> posting = call(QStringLiteral("/api/logout"), Json::object());
            co_await std::move(posting);
        } catch (const RelayFailure &e) {
            // A 401 means the relay no longer accepts this token, so there is nothing left to end
            // there. Any other failure, such as a 503, stops the logout before local data is
            // removed.
            if (e.status() != 401)
                throw;
        }
        if (!self || _disposed)
            throw UserError(kGone);
        co_await disable();
        if (remembered) {
            co_await _rememberedCancelBegin();
            if (!self || _disposed)
                throw UserError(kGone);
            QCoro::Task<> ending = deviceVault().endLogin();
            co_await std::move(ending);
            if (!self || _disposed)
                throw UserError(kGone);
        }
        // The stored token goes first: a vault that fails the write leaves
        // the session in memory and on disk as it was.
        co_await _storeToken(std::nullopt);
        if (!self || _disposed)
            throw UserError(kGone);
        // There is no suspension from here to the end of the block, so no other coroutine can see
        // a partly cleared identity.
        _sessionRemembered = false;
        _accessExpires.reset();
        _token.reset();
        _deviceId.reset();
        _networkId.reset();
        _username.reset();
        _stepUp.reset();
        _stepUpExpires.reset();
        _signedIn = false;
        _trusted = false;
        _devices.clear();
        _networkProfile = Json::object();
        _statusDetail.clear();
        // QFile::remove reports failure through its return value and does not throw, so files that
        // do not exist are no obstacle.
        QFile::remove(profilePath(kSessionFile));
        QFile::remove(profilePath(QStringLiteral("phone-selection.json")));
        QFile::remove(profilePath(QStringLiteral("phone-access.json")));
        _connectionStatus = QStringLiteral("Вы вышли из аккаунта PELLICOR");
        notifyListeners();
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike: pairing was paused above and resumes if there is still
    // a context for it, and listeners are told before the stored failure is rethrown.
    if (self) {
        _signingOut = false;
        if (_pairingContext())
            pairing().start();
        notifyListeners();
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quillon

#include "network_session.moc"
