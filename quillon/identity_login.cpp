/*
 * Carries a sign-in, a link or a re-confirmation from the creation of a flow to its acknowledged
 * result. start() has _begin() create the flow, check the reply, write the journal and open the
 * page; _poll() then asks for the result, applies it, acknowledges it and deletes the journal.
 * resume() enters at _poll() and needs nothing from start() but the file. cancel() can run while
 * _poll() pauses, and the missing file then ends the loop. The object may die during an await, so
 * the coroutines hold a QPointer and test it before touching members again.
 */
#include "identity_login.h"

#include "atomic_file.h"
#include "clock.h"
#include "desktop_platform.h"
#include "errors.h"
#include "json_members.h"
#include "network.h"
#include "remembered_session.h"
#include "strict_json.h"
#include "workspace.h"

#include "platform/data_protection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUrlQuery>

namespace quillon {

namespace {

// Thrown when the controller was destroyed while one of its steps awaited.
const QString kGone = QStringLiteral("Связь с сервером закрыта");
const QString kBadFlow = QStringLiteral("Некорректный запрос входа");
const QString kUntrustedUrl = QStringLiteral("Недоверенный адрес входа");
const QString kNotFinished = QStringLiteral("Вход не завершён. Можно начать заново.");
const QString kJournalDescription = QStringLiteral("identity-flow");
// Passed both when protecting and when unprotecting, so the two must agree. The text equals the
// journal's file name but is a constant of its own: renaming the file must not change it.
const QByteArray kJournalEntropy = "identity-flow.private.json";
// 256 KiB, the limit given both to the file read and to the JSON parse.
constexpr qint64 kMaxJournalBytes = 262'144;

// Thirty-two lowercase hex digits. The id becomes a segment of the request paths and of the
// expected page path, so its form is checked before it is used there.
const TextPattern &flowIdPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{32}"));
    return pattern;
}

// A missing key is neither true nor false for this pair of helpers, so a confirmation has to be
// spelled out in the result. contains() goes first because operator[] on a const object must not
// be given an absent key.
bool isTrue(const Json &object, const char *key)
{
    return object.is_object() && object.contains(key) && object[key] == true;
}

bool isFalse(const Json &object, const char *key)
{
    return object.is_object() && object.contains(key) && object[key] == false;
}

int effectivePort(const QUrl &url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

// A journal that is not the form this controller writes is refused whole.
void checkJournal(const Json &journal)
{
    // The checks run left to right: the id is dereferenced only after it was found. "adopted" may
    // be absent, but a value of another type is refused here because _poll() reads it as a
    // boolean.
    const bool ok = journal.is_object() && jsonQString(journal, "flow_id")
                    && flowIdPattern().matches(*jsonQString(journal, "flow_id")) && jsonQString(journal, "secret")
                    && jsonQString(journal, "result_key") && journal.contains("expires") && journal["expires"].is_number()
                    && jsonQString(journal, "base") && jsonQString(journal, "purpose")
                    && (!journal.contains("adopted") || journal["adopted"].is_boolean());
    // May be empty; the test of ok below short-circuits before it is dereferenced.
    const std::optional<QString> purpose = jsonQString(journal, "purpose");
    if (!ok
        || (*purpose != QLatin1String("login") && *purpose != QLatin1String("link")
            && *purpose != QLatin1String("reauth")))
        throw FormatError(QStringLiteral("identity journal of an unknown form"), kBadFlow);
}

// The body of the result, ack and cancel requests: the secret alone. The result key is not sent
// back; it is used here to decrypt the result.
Json secretBody(const Json &journal)
{
    Json body = Json::object();
    body["secret"] = journal["secret"];
    return body;
}

// Takes a journal or reply whose id was already checked; with the step "ack" it gives
// /api/auth/flows/<flow id>/ack.
QString flowPath(const Json &journal, const char *step)
{
    return QStringLiteral("/api/auth/flows/") + QString::fromStdString(journal["flow_id"].get<std::string>())
           + QLatin1Char('/') + QLatin1String(step);
}

} // namespace

const QString IdentityLogin::kJournalFile = QStringLiteral("identity-flow.private.json");

bool isTrustedIdentityBrowserUrl(const QString &address, const QUrl &serverBase, const QString &flowId)
{
    // Strict parsing makes a malformed address invalid instead of repairing it into one that could
    // pass the comparisons below.
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || serverBase.scheme() != url.scheme())
        return false;
    // Two empty hosts would compare as equal, hence the separate test for an empty one.
    if (url.host() != serverBase.host() || url.host().isEmpty() || effectivePort(url) != effectivePort(serverBase))
        return false;
    if (!url.userInfo().isEmpty() || url.hasFragment() || address.contains(u'@') || address.contains(u'#'))
        return false;
    const QUrl page = serverBase.resolved(QUrl(QStringLiteral("api/auth/browser/") + flowId));
    if (url.path(QUrl::FullyEncoded) != page.path(QUrl::FullyEncoded))
        return false;
    if (url.hasQuery()) {
        // Exactly one item: ?state=a passes, while ?state=a&state=b and a bare ? are refused. The
        // value of the state is not looked at.
        const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
        if (items.size() != 1 || items.front().first != QLatin1String("state"))
            return false;
    }
    return true;
}

QByteArray protectIdentityJournal(const Json &journal)
{
    const std::optional<QByteArray> blob =
        platform::protectData(QByteArray::fromStdString(journal.dump()), kJournalDescription, kJournalEntropy);
    // There is no plain fallback. The throw comes before _writeJournal() reaches the file, so the
    // flow's secret is not written unprotected.
    if (!blob)
        throw UserError(QStringLiteral("Защищённое хранилище недоступно"));
    return *blob;
}

Json readIdentityJournal(const QByteArray &bytes)
{
    // No value means the bytes were not recognised as protected. A damaged protected journal takes
    // the same path and then fails in the JSON parse below.
    std::optional<QByteArray> plain = platform::unprotectData(bytes, kJournalEntropy);
    if (!plain)
        plain = bytes; // written before the protection, or by hand: read as it is
    Json journal;
    try {
        journal = parseStrictJson(std::string_view(plain->constData(), std::size_t(plain->size())), kMaxJournalBytes);
    } catch (const FormatError &) {
        // Replaces the parser's error by one with a text meant for the sign-in. It stays a
        // FormatError, the type cancel() catches to drop a journal it cannot read.
        throw FormatError(QStringLiteral("identity journal unreadable"), kBadFlow);
    }
    checkJournal(journal);
    return journal;
}

IdentityLogin::IdentityLogin(NetworkLink &link, BrowserOpener openIdentityBrowser, qint64 pollIntervalMs, Wait wait,
                             QObject *parent)
    : QObject(parent), _link(link), _openIdentityBrowser(std::move(openIdentityBrowser)),
      _pollIntervalMs(pollIntervalMs), _wait(std::move(wait))
{
    if (!_openIdentityBrowser)
        _openIdentityBrowser = [](QString address) -> QCoro::Task<> { co_await DesktopPlatform::openUrl(address); };
    if (!_wait) {
        // The default wait keeps a bare pointer to the clock, so the link's controller has to
        // outlive the pauses.
        Clock *clock = &_link.controller().clock();
        _wait = [clock](qint64 ms) -> QCoro::Task<> { co_await clock->sleep(ms); };
    }
    // exists() follows links and is false for a dangling one, so the link itself is asked about
    // too. start() makes the same test before it creates a flow.
    _flowPending = QFileInfo::exists(journal()) || QFileInfo(journal()).isSymLink();
}

IdentityLogin::~IdentityLogin() { _disposed = true; }

QString IdentityLogin::journal() const { return _link.controller().profileDirectory() + u'/' + kJournalFile; }

void IdentityLogin::setStatus(const std::optional<QString> &status)
{
    _status = status;
    notify();
}

void IdentityLogin::notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

// Ends the work without ending the flow: _poll() leaves at its next look at _disposed, receivers
// hear nothing more, and the journal stays for a later resume().
void IdentityLogin::dispose()
{
    _disposed = true;
    disconnect(this, &IdentityLogin::changed, nullptr, nullptr);
}

// Wall time in seconds, the unit of the journal's "expires": 1500 ms becomes 1.5. It has to be
// wall time, since the value is compared with a moment that outlasts a restart.
double IdentityLogin::_now() const { return double(_link.controller().clock().wallMillis()) / 1000.0; }

// Fails with a FormatError when there are no bytes or when they are not a journal; does not return
// a partly checked value.
Json IdentityLogin::_readJournal() const
{
    const std::optional<QByteArray> bytes = readFileNoLinks(journal(), kMaxJournalBytes);
    if (!bytes)
        throw FormatError(QStringLiteral("identity journal gone"), kBadFlow);
    return readIdentityJournal(*bytes);
}

// Protects first, then replaces the file, and sets _flowPending only after the write succeeded. An
// exception on the way leaves the flag as it was.
void IdentityLogin::_writeJournal(const Json &value)
{
    AtomicWriteOptions options;
    // Octal: read and write for the owner, nothing for others. The same rights are set once more
    // on the finished file.
    options.permissions = 0600;
    writeFileAtomically(journal(), protectIdentityJournal(value), options);
    _flowPending = true;
    QFile::setPermissions(journal(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (journalWritten)
        journalWritten();
}

void IdentityLogin::_deleteJournal()
{
    QFile::remove(journal());
    // Asked from the disk instead of assumed: if the removal failed, the flow still counts as
    // pending and can still be checked or cancelled.
    _flowPending = QFileInfo::exists(journal()) || QFileInfo(journal()).isSymLink();
}

// Loads the offered methods and, when signed in, the account. Errors are not passed on: a failure
// of either call empties the methods, while the account keeps its last value.
QCoro::Task<> IdentityLogin::refresh()
{
    QPointer<IdentityLogin> self(this);
    try {
        QCoro::Task<Json> loading = _link.call(QStringLiteral("/api/auth/methods"));
        // Kept in a local until the object is known to be alive; assigning straight to the member
        // could write into a destroyed controller.
        const Json methods = co_await std::move(loading);
        if (!self)
            co_return;
        _methods = methods;
        if (_link.signedIn()) {
            QCoro::Task<Json> reading = _link.call(QStringLiteral("/api/auth/account"));
            const Json account = co_await std::move(reading);
            if (!self)
                co_return;
            _account = account;
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        _methods = Json::object();
    }
    notify();
}

// Returns silently when busy or when the link blocks account changes, but throws when a journal
// exists: a new flow would overwrite the only copy of the earlier one's secret and result key.
QCoro::Task<> IdentityLogin::start(QString method, bool link, std::optional<QString> password, bool reauthenticate)
{
    if (_busy || _link.accountChangeBlocked())
        co_return;
    if (QFileInfo::exists(journal()) || QFileInfo(journal()).isSymLink())
        throw UserError(QStringLiteral(
            "Предыдущий вход ещё ожидает проверки. Сначала проверьте его результат или отмените."));
    // Set before the first await, so that a second call finds the flow busy and returns.
    _busy = true;
    _waiting = false;
    _status.reset();
    notify();
    co_await _idleAfter(_begin(std::move(method), link, std::move(password), reauthenticate));
}

QCoro::Task<> IdentityLogin::_begin(QString method, bool link, std::optional<QString> password, bool reauthenticate)
{
    QPointer<IdentityLogin> self(this);
    // Re-confirmation wins over linking when both flags are set.
    const char *purpose = reauthenticate ? "reauth" : link ? "link" : "login";
    Json body = Json::object();
    body["method"] = method.toStdString();
    body["purpose"] = purpose;
    body["device_name"] = "Мой компьютер";
    body["kind"] = _link.controlOnly() ? "phone" : "host";
    if (password)
        body["password"] = password->toStdString();
    // An expired step-up is left out of the request; a password, if given, goes independently of
    // it.
    if (link && _link.stepUp() && _link.stepUpExpires() && *_link.stepUpExpires() > _now())
        body["step_up"] = _link.stepUp()->toStdString();
    // Read before the await, so that the flow is checked against and bound to the server it was
    // requested from, even if the link changes meanwhile.
    const QString base = _link.serverBase();
    const QUrl baseUrl = _link.base();
    QCoro::Task<Json> creating = _link.call(QStringLiteral("/api/auth/flows"), std::move(body));
    const Json reply = co_await std::move(creating);
    if (!self)
        throw UserError(kGone);

    // Nothing has been written or opened yet, so a reply refused here or by the address check
    // leaves no journal to block the next start().
    const std::optional<QString> flowId = jsonQString(reply, "flow_id");
    if (!flowId || !flowIdPattern().matches(*flowId) || !jsonQString(reply, "secret") || !jsonQString(reply, "result_key")
        || !reply.contains("expires") || !reply["expires"].is_number())
        throw FormatError(QStringLiteral("flow reply of an unknown form"), kBadFlow);
    const std::optional<QString> browserUrl = jsonQString(reply, "browser_url");
    if (!browserUrl || !isTrustedIdentityBrowserUrl(*browserUrl, baseUrl, *flowId))
        throw UserError(kUntrustedUrl);

    // The reply is stored whole, with the server and the purpose added. A reply's own "adopted" is
    // dropped, for it would make _poll() skip taking the result over.
    Json journal = reply;
    journal["base"] = base.toStdString();
    journal["purpose"] = purpose;
    journal.erase("adopted");
    QDir().mkpath(_link.controller().profileDirectory());
    // Must come before the browser opens: if the program ends while the user is on the page, the
    // flow can still be resumed. A failing opener leaves the journal too.
    _writeJournal(journal);

    _waiting = true;
    _status = QStringLiteral("Завершите вход в системном браузере, затем вернитесь в приложение.");
    notify();
    QCoro::Task<> opening = _openIdentityBrowser(*browserUrl);
    co_await std::move(opening);
    if (!self)
        throw UserError(kGone);
    co_await _poll();
}

// Also serves a flow left by an earlier run. Without a journal _poll() returns at once and the
// controller is idle again.
QCoro::Task<> IdentityLogin::resume()
{
    if (_busy)
        co_return;
    _busy = true;
    notify();
    co_await _idleAfter(_poll());
}

// The failure is held in a pointer until _busy is cleared and announced, then rethrown. If the
// controller is gone the members are skipped, but the caller still gets the failure.
QCoro::Task<> IdentityLogin::_idleAfter(QCoro::Task<> steps)
{
    QPointer<IdentityLogin> self(this);
    std::exception_ptr failure;
    try {
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        _busy = false;
        notify();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> IdentityLogin::_poll()
{
    if (!QFileInfo::exists(journal()))
        co_return;
    QPointer<IdentityLogin> self(this);
    // A working copy for the whole loop; the name hides the method journal(), hence
    // this->journal() further down.
    Json journal = _readJournal();
    // The secret is about to be sent, so the journal must belong to the server now in use. On a
    // mismatch the journal is kept.
    if (journal["base"].get<std::string>() != _link.serverBase().toStdString())
        throw UserError(QStringLiteral("Запрос входа принадлежит другой сети"));
    const QString flowId = QString::fromStdString(journal["flow_id"].get<std::string>());
    const double expires = journal["expires"].get<double>();
    const std::string purpose = journal["purpose"].get<std::string>();

    // A flow already past its expiry makes no request and goes straight to the ending below the
    // loop.
    while (!_disposed && _now() < expires) {
        QCoro::Task<Json> asking = _link.call(flowPath(journal, "result"), secretBody(journal));
        const Json reply = co_await std::move(asking);
        if (!self || _disposed)
            co_return;
        if (jsonQString(reply, "flow_id") != std::optional<QString>(flowId))
            throw UserError(QStringLiteral("Изменилась привязка входа"));
        const std::optional<QString> phase = jsonQString(reply, "phase");
        const bool adopted = journal.value("adopted", false);

        if (phase == QLatin1String("complete")) {
            const std::optional<QString> sealed = jsonQString(reply, "encrypted_result");
            if (!sealed)
                throw FormatError(QStringLiteral("complete flow without a result"),
                                  QStringLiteral("Некорректный результат входа"));
            const Json result = decryptIdentityResult(
                *sealed, QString::fromStdString(journal["result_key"].get<std::string>()), flowId);
            // Skipped when an earlier pass applied the result but did not get through the
            // acknowledgement; only that step is then repeated.
            if (!adopted) {
                if (purpose == "link") {
                    if (!isTrue(result, "linked") || !isFalse(result, "device_authority_changed"))
                        throw UserError(QStringLiteral("Привязка входа не подтверждена"));
                } else if (purpose == "reauth") {
                    // Both step-up fields may be absent or null, but a value of a wrong type
                    // refuses the whole confirmation before setStepUp() is reached.
                    const bool stepUpOk = !result.contains("step_up") || result["step_up"].is_null()
                                          || result["step_up"].is_string();
                    const bool expiresOk = !result.contains("step_up_expires") || result["step_up_expires"].is_null()
                                           || result["step_up_expires"].is_number();
                    if (!isTrue(result, "reauthenticated") || !isFalse(result, "device_authority_changed")
                        || !stepUpOk || !expiresOk)
                        throw UserError(QStringLiteral("Повторный вход не подтверждён"));
                    std::optional<double> stepUpExpires;
                    if (result.contains("step_up_expires") && result["step_up_expires"].is_number())
                        stepUpExpires = result["step_up_expires"].get<double>();
                    _link.setStepUp(jsonQString(result, "step_up"), stepUpExpires);
                } else {
                    QCoro::Task<> adopting = _link.adoptIdentity(result);
                    co_await std::move(adopting);
                    if (!self)
                        throw UserError(kGone);
                }
                // Recorded on disk before the acknowledgement. If the program stops between the
                // two, the next _poll() finds the mark and does not apply the result again.
                journal["adopted"] = true;
                _writeJournal(journal);
            }
            QCoro::Task<Json> acknowledging = _link.call(flowPath(journal, "ack"), secretBody(journal));
            co_await std::move(acknowledging);
            if (!self)
                throw UserError(kGone);
            // Only after the acknowledgement succeeded; if that call throws, the journal stays and
            // resume() can repeat it.
            _deleteJournal();
            _waiting = false;
            _status = purpose == "reauth"  ? QStringLiteral("Вход подтверждён. Можно добавить способ входа.")
                      : purpose == "link" ? QStringLiteral("Способ входа привязан. Устройства и права не изменены.")
                                          : QStringLiteral(
                                              "Вход выполнен. Подтвердите новое устройство на доверенном устройстве.");
            notify();
            co_return;
        }
        // The server has the acknowledgement but this side did not get as far as deleting the
        // journal, for example because the reply was lost. The result is already applied, so this
        // is a success.
        if (phase == QLatin1String("acknowledged") && adopted) {
            _deleteJournal();
            _waiting = false;
            _status = QStringLiteral("Вход завершён.");
            notify();
            co_return;
        }
        // "acknowledged" gets here only without the adopted mark: the result was never recorded as
        // taken over by this journal, so it counts as a failure.
        if (phase == QLatin1String("failed") || phase == QLatin1String("cancelled")
            || phase == QLatin1String("acknowledged")) {
            _deleteJournal();
            _waiting = false;
            throw UserError(kNotFinished);
        }
        // Other phases, and a reply without one, mean the flow is still open.
        _waiting = true;
        QCoro::Task<> pausing = _wait(_pollIntervalMs);
        co_await std::move(pausing);
        if (!self)
            co_return;
        // A cancel during the pause ended the flow.
        if (!QFileInfo::exists(this->journal()))
            co_return;
    }
    // Reached by expiry or disposal. After disposal the journal must survive, so the clean-up is
    // for expiry alone.
    if (!_disposed) {
        _waiting = false;
        _status = QStringLiteral("Время входа истекло. Начните заново.");
        _deleteJournal();
        notify();
    }
}

// Does not ask for _busy, because it is meant to work while _poll() waits. It leaves _busy alone
// too: the loop clears it on waking, by default up to 3000 ms later.
QCoro::Task<> IdentityLogin::cancel()
{
    if (!QFileInfo::exists(journal()))
        co_return;
    QPointer<IdentityLogin> self(this);
    Json journal;
    try {
        journal = _readJournal();
    } catch (const FormatError &) {
        // Without its secret the flow cannot be followed or cancelled; it
        // ends on the server by its expiry. Kept, it would block every start.
        _deleteJournal();
        _waiting = false;
        _status = QStringLiteral("Вход отменён.");
        notify();
        co_return;
    }
    // The secret is not sent to another server, and the journal is kept for its own.
    if (journal["base"].get<std::string>() != _link.serverBase().toStdString())
        throw UserError(QStringLiteral("Изменилась сеть входа"));
    QCoro::Task<Json> cancelling = _link.call(flowPath(journal, "cancel"), secretBody(journal));
    // A failed request throws past the deletion, so the flow remains pending and the cancel can be
    // tried again.
    co_await std::move(cancelling);
    if (!self)
        co_return;
    _deleteJournal();
    _waiting = false;
    _status = QStringLiteral("Вход отменён.");
    notify();
}

} // namespace quillon
