/*
 * Wakes a remote computer over a tested route and, if asked, hands it a stored order once it is
 * ready. A power test compares observations from before and after the wake signal and yields a
 * time-limited proof, which is also written to the journal. Both wake operations demand that proof
 * together with its journal record, claim a request id, signal and then poll until the target
 * answers or the limit runs out. Journal phases are written ahead of the risky steps, so a later
 * call can tell what may already have happened. One busy flag lets a controller run a single
 * operation at a time, and the scope callback is asked again after waits.
 */
#include "remote_wake.h"

#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "remote_wake_transport.h"
#include "strict_json.h"

#include <QDateTime>
#include <QRegularExpression>

namespace quillon {

namespace {

// The code serves as both detail and text, which is how wakeUserMessage can later recognise its
// prefix and choose a sentence for it.
[[noreturn]] void refuse(const char *code)
{
    const QString text = QString::fromLatin1(code);
    throw FormatError(text, text);
}

std::string utf8(const QString &text) { return text.toStdString(); }

// Strict reader for stored proofs: a value that is not an object, a missing member and a member of
// another type all throw.
QString textAt(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        throw FormatError(QStringLiteral("%1 is not a text").arg(QLatin1String(key)));
    return QString::fromStdString(object[key].get<std::string>());
}

// Lenient, unlike textAt: an unreadable phase becomes an empty text. That equals none of the
// phases tested by the callers, so a damaged record is never taken for a finished one.
QString phaseOf(const Json &record)
{
    const Json phase = record.is_object() ? record.value("phase", Json()) : Json();
    return phase.is_string() ? QString::fromStdString(phase.get<std::string>()) : QString();
}

// A list keeps the boundary between the texts when it is hashed: "ab", "c" and "a", "bc" would be
// the same if simply joined.
Json twoTexts(const QString &first, const QString &second)
{
    Json list = Json::array();
    list.push_back(utf8(first));
    list.push_back(utf8(second));
    return list;
}

// The binding ties the record to what it was written for. A later call with the same id compares
// it before relying on the phase.
Json phaseRecord(const char *phase, const QString &binding)
{
    Json record = Json::object();
    record["phase"] = phase;
    record["binding"] = utf8(binding);
    return record;
}

Json testRecord(const char *phase, const QString &binding, WakeMode mode, const QString &nonce)
{
    Json record = phaseRecord(phase, binding);
    record["mode"] = utf8(wakeModeName(mode));
    record["nonce"] = utf8(nonce);
    return record;
}

} // namespace

std::string wakeJsonText(const Json &value)
{
    try {
        // Compact output with non-ASCII characters left unescaped. The strict handler throws on
        // invalid UTF-8 instead of replacing bytes, so two different broken texts cannot end up
        // with one digest.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error &) {
        throw FormatError(QStringLiteral("text is not UTF-8"), QStringLiteral("Некорректный текст"));
    }
}

QString wakeDigest(const Json &value) { return resourceHash(QByteArray::fromStdString(wakeJsonText(value))); }

// 24 random bytes, written as 48 hexadecimal digits.
QString wakeNonce() { return toHex(secureRandom(24)); }

// Only lower-case digits are in the pattern, so a digest written in upper case does not qualify.
bool isWakeHex64(const QString &text)
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{64}"));
    return pattern.matches(text);
}

QString wakeModeName(WakeMode mode)
{
    // There is no default branch; a value outside the list ends up as "shutdown". A new mode needs
    // a case here and an entry in the list of wakeModeNamed, or its name could not be read back.
    switch (mode) {
    case WakeMode::sleep:
        return QStringLiteral("sleep");
    case WakeMode::hibernate:
        return QStringLiteral("hibernate");
    case WakeMode::shutdown:
        break;
    }
    return QStringLiteral("shutdown");
}

std::optional<WakeMode> wakeModeNamed(const QString &name)
{
    // Searches through wakeModeName, so each spelling is kept in one place. The match is exact,
    // including case.
    for (WakeMode mode : {WakeMode::sleep, WakeMode::hibernate, WakeMode::shutdown})
        if (wakeModeName(mode) == name)
            return mode;
    return std::nullopt;
}

QString wakeMethodName(WakeMethod method) { return method == WakeMethod::amt ? QStringLiteral("amt") : QStringLiteral("wol"); }

std::optional<WakeMethod> wakeMethodNamed(const QString &name)
{
    if (name == QLatin1String("wol"))
        return WakeMethod::wol;
    if (name == QLatin1String("amt"))
        return WakeMethod::amt;
    return std::nullopt;
}

QString WakeRoute::binding() const
{
    // The order and number of the parts belong to the digest. Changing either, or any one field of
    // the route, gives a new binding, and proofs made for the old one stop being valid.
    Json parts = Json::array();
    for (const QString *part : {&id, &network, &target, &targetKey, &mediator, &mediatorKey, &configuration, &revision})
        parts.push_back(utf8(*part));
    parts.push_back(utf8(wakeMethodName(method)));
    return wakeDigest(parts);
}

QString wakeTimeText(qint64 unixMicros)
{
    // Rounds down for negative times too, so the remainder stays within 0 to 999. For -1 the
    // result is -1 ms with 999 microseconds left over; plain division would give 0 ms and a
    // remainder of -1.
    const qint64 millis = unixMicros >= 0 ? unixMicros / 1000 : (unixMicros - 999) / 1000;
    const qint64 micros = unixMicros - millis * 1000;
    QString text = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The three extra digits follow the milliseconds directly: 1500007 gives a fraction of
    // .500007, while 1500000 stays at .500.
    if (micros != 0)
        text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return text + u'Z';
}

std::optional<qint64> wakeTimeFromText(const QString &text)
{
    static const QRegularExpression form(QStringLiteral(
        "\\A(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{1,6}))?(Z|[+-]\\d{2}:\\d{2})\\z"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern checks digits only. A 30 February or an hour of 24 matches it and is turned away
    // by the validity test below.
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    qint64 micros = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() * 1000;
    const QString fraction = match.captured(7);
    // Pads on the right to six digits, so that ".5" reads as 500000 microseconds and ".000007" as
    // 7.
    if (!fraction.isEmpty())
        micros += QString(fraction + QString(6 - fraction.size(), u'0')).toLongLong();
    const QString zone = match.captured(8);
    if (zone != QLatin1String("Z")) {
        // The offset in microseconds: "+03:00" is 180 minutes, or 10800000000. A positive offset
        // is subtracted to reach UTC, so 12:00+03:00 becomes 09:00.
        const qint64 offset = (zone.mid(1, 2).toLongLong() * 60 + zone.mid(4, 2).toLongLong()) * 60'000'000;
        micros += zone.startsWith(u'+') ? -offset : offset;
    }
    return micros;
}

Json WakeProof::toJson() const
{
    Json json = Json::object();
    json["binding"] = utf8(binding);
    json["test_id"] = utf8(testId);
    json["mode"] = utf8(wakeModeName(mode));
    json["checked"] = utf8(wakeTimeText(checked));
    json["expires"] = utf8(wakeTimeText(expires));
    return json;
}

// Reads what toJson wrote and throws on any unreadable member. It does not compare the two times;
// with an expiry not later than the check, valid() is false at every moment.
WakeProof WakeProof::fromJson(const Json &value)
{
    WakeProof proof;
    proof.binding = textAt(value, "binding");
    proof.testId = textAt(value, "test_id");
    const std::optional<WakeMode> mode = wakeModeNamed(textAt(value, "mode"));
    const std::optional<qint64> checked = wakeTimeFromText(textAt(value, "checked"));
    const std::optional<qint64> expires = wakeTimeFromText(textAt(value, "expires"));
    if (!mode || !checked || !expires)
        throw FormatError(QStringLiteral("wake proof unreadable"));
    proof.mode = *mode;
    proof.checked = *checked;
    proof.expires = *expires;
    return proof;
}

// Puts the proof's members flat beside the phase. The digest of this record is compared with the
// stored one, so a change to its members or their format makes earlier journal entries fail
// verification.
Json WakeProof::verifiedRecord() const
{
    Json record = Json::object();
    record["phase"] = "verified";
    const Json proof = toJson();
    for (const auto &[key, value] : proof.items())
        record[key] = value;
    return record;
}

bool WakeProof::valid(const WakeRoute &route, qint64 atMicros) const
{
    // The lifetime is half open: the moment of the check is inside, the moment of expiry is not.
    // The binding is computed afresh, so an edited route fails even within the lifetime.
    return route.binding() == binding && atMicros >= checked && atMicros < expires;
}

QString wakeUserMessage(const std::exception &error)
{
    // Time-outs come first and get a fixed sentence in place of their own text.
    if (dynamic_cast<const TimeoutFailure *>(&error))
        return QStringLiteral("Проверка не завершилась вовремя. Если компьютер не проснулся, включите его обычной "
                              "кнопкой. Поручение автоматически повторяться не будет.");
    const auto *format = dynamic_cast<const FormatError *>(&error);
    const QString code = format ? format->text() : QString();
    // A FormatError without either prefix already carries a readable text, which is shown as it
    // is. Other exceptions leave the code empty and get the general sentence.
    if (!code.startsWith(QLatin1String("wake_")) && !code.startsWith(QLatin1String("runtime_")))
        return code.isEmpty() ? QStringLiteral("Не удалось завершить удалённый запуск. Проверьте связь устройств.") : code;
    // The first matching part wins, so the order of the tests matters.
    // "wake_request_unknown_no_replay" stops at the second test, while "wake_scope_changed"
    // matches none and gets the closing sentence.
    const auto has = [&code](const char *part) { return code.contains(QLatin1String(part)); };
    if (has("permission") || has("denied"))
        return QStringLiteral("Удалённый запуск не разрешён или разрешение изменилось. Проверьте настройку на самом компьютере.");
    if (has("unknown") || has("replay"))
        return QStringLiteral("Результат прежней попытки неизвестен. Автоматического повтора нет. Проверьте доставку "
                              "сохранённого поручения.");
    if (has("busy") || has("cooldown"))
        return QStringLiteral("Устройство занято другой проверкой. Дождитесь её завершения.");
    if (has("target_not_ready"))
        return QStringLiteral("Компьютер пока не готов. Проверьте вход в приложение и завершение текущей работы.");
    return QStringLiteral("Настройки, подключение или проверенный маршрут изменились. Повторите проверку удалённого запуска.");
}

QString wakeUserMessage(const std::exception_ptr &error)
{
    try {
        // A null pointer skips the rethrow, and an exception not derived from std::exception is
        // swallowed below; both end in the general sentence.
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return wakeUserMessage(e);
    } catch (...) {
    }
    return QStringLiteral("Не удалось завершить удалённый запуск. Проверьте связь устройств.");
}

// --- the controller -------------------------------------------------------

RemoteWakeController::RemoteWakeController(VaultWakeJournal journal, std::shared_ptr<SignedResourceWakePort> port,
                                           std::function<bool()> inScope, std::function<void(QString)> progress)
    : clock(&systemClock()),
      delay([](qint64 ms) { return systemClock().sleep(ms); }),
      _journal(std::move(journal)),
      _port(std::move(port)),
      _inScope(std::move(inScope)),
      _progress(std::move(progress))
{
}

// Wall time with millisecond steps, so the last three digits are zero. It is used for proof
// lifetimes; polling deadlines use the monotonic clock.
qint64 RemoteWakeController::_nowMicros() const { return clock->wallMillis() * 1000; }

void RemoteWakeController::_tell(const QString &text) const
{
    if (_progress)
        _progress(text);
}

void RemoteWakeController::_scope(const WakeRoute &) const
{
    // A missing callback counts as out of scope. The operations repeat this check after waits
    // because the answer may change while they are suspended.
    if (!_inScope || !_inScope())
        refuse("wake_scope_changed");
}

// Accepts an observation only if it repeats this operation's nonce and describes the route's
// target. A mismatch throws and ends the operation instead of leading to another poll. The boot
// value must not be empty because the power test compares it.
void RemoteWakeController::_match(const WakeRoute &route, const WakeObservation &seen, const QString &nonce) const
{
    _scope(route);
    if (seen.network != route.network || seen.target != route.target || seen.targetKey != route.targetKey
        || seen.configuration != route.configuration || seen.nonce != nonce || seen.boot.isEmpty())
        refuse("wake_observation_untrusted");
}

// Holding a proof is not enough: the journal must contain the same verified record under its test
// id. Comparing digests covers all members, so a proof with a later expiry than the recorded one
// is refused.
QCoro::Task<> RemoteWakeController::_requireVerified(WakeRoute route, WakeProof proof)
{
    QCoro::Task<std::optional<Json>> reading = _journal.read(proof.testId);
    const std::optional<Json> stored = co_await std::move(reading);
    _scope(route);
    if (!stored || phaseOf(*stored) != QLatin1String("verified")
        || wakeDigest(*stored) != wakeDigest(proof.verifiedRecord()))
        refuse("wake_verification_not_recorded");
}

QCoro::Task<std::optional<WakeObservation>> RemoteWakeController::_probe(WakeRoute route, QString nonce)
{
    try {
        QCoro::Task<WakeObservation> observing = _port->observe(route, nonce);
        // The await has to stay inside the try block, as the time-out surfaces there. An offline
        // target becomes "nothing seen yet" for the polling loops; other failures pass through and
        // end the operation.
        co_return co_await std::move(observing);
    } catch (const TimeoutFailure &) {
        co_return std::nullopt;
    }
}

namespace {

// Clears `busy` on every way out of an operation.
struct BusyHold {
    // Refers to the controller's own flag, so the controller must outlive this guard.
    bool &flag;
    explicit BusyHold(bool &f) : flag(f) { flag = true; }
    ~BusyHold() { flag = false; }
};

} // namespace

QCoro::Task<> RemoteWakeController::execute(WakeRoute route, WakeProof proof, QString originalDigest, QString requestId)
{
    // Keeps the controller alive while the coroutine is suspended. It is declared before the busy
    // guard and so released after it, which leaves the flag valid when the guard clears it.
    const std::shared_ptr<RemoteWakeController> keep = shared_from_this();
    // Refuses before the guard exists. Otherwise a rejected second call would clear the flag of
    // the operation still running.
    if (_busy || !VaultWakeJournal::validId(requestId) || !isWakeHex64(originalDigest))
        refuse("wake_request_invalid");
    const BusyHold hold(_busy);

    _scope(route);
    if (!proof.valid(route, _nowMicros()))
        refuse("wake_verification_stale");
    QCoro::Task<> verifying = _requireVerified(route, proof);
    co_await std::move(verifying);

    // Covers the route and the port's digest of the original order, so a request id reused with
    // another route or order is noticed below.
    const QString binding = wakeDigest(twoTexts(route.binding(), _port->originalDigest()));
    const Json attempted = phaseRecord("wake_attempted", binding);
    // The claim comes before any signal, so an interrupted run leaves a trace. An earlier record
    // under the same id is handed back here.
    QCoro::Task<std::optional<Json>> claiming = _journal.claim(requestId, attempted);
    const std::optional<Json> existing = co_await std::move(claiming);
    _scope(route);
    if (existing) {
        if (existing->value("binding", Json()) != utf8(binding))
            refuse("wake_request_changed");
        // Only "submitted" proves the order went through, and then the repeat returns quietly
        // without sending. With any other phase the earlier outcome is unknown, and trying again
        // could deliver the order twice.
        if (phaseOf(*existing) != QLatin1String("submitted"))
            refuse("wake_request_unknown_no_replay");
        co_return;
    }

    const QString nonce = wakeNonce();
    _scope(route);
    // Derived from the route and the request id, so the same pair always gives the same signal id:
    // the prefix and at most 48 digits of the digest.
    const QString signalId = QStringLiteral("wake-") + wakeDigest(twoTexts(route.binding(), requestId)).left(48);
    QCoro::Task<> signalling = _port->signal(route, signalId);
    co_await std::move(signalling);
    _scope(route);
    _tell(QStringLiteral("Ждём готовности компьютера"));

    // The monotonic clock keeps the limit steady if the wall clock is set during the wait. The
    // pass count bounds the loop as well.
    const qint64 deadline = clock->monotonicMillis() + waitLimitMs;
    for (int pass = 0; pass < kMaxPasses && clock->monotonicMillis() < deadline; ++pass) {
        QCoro::Task<std::optional<WakeObservation>> probing = _probe(route, nonce);
        const std::optional<WakeObservation> seen = co_await std::move(probing);
        // Asked even when the probe saw nothing, so leaving the scope stops the polling without
        // waiting for the target to answer.
        if (!_inScope || !_inScope())
            refuse("wake_scope_changed");
        if (seen) {
            _match(route, *seen, nonce);
            if (seen->ready && seen->probeCompleted) {
                // Waking can take long enough for the proof to run out, so its lifetime is tested
                // again right before the order is handed over.
                if (!proof.valid(route, _nowMicros()))
                    refuse("wake_verification_stale");
                // Written before the submission. If that step fails midway, the next call with
                // this id finds "submit_attempted" and refuses instead of sending again.
                QCoro::Task<> marking = _journal.write(requestId, phaseRecord("submit_attempted", binding));
                co_await std::move(marking);
                _scope(route);
                QCoro::Task<> submitting = _port->submitOriginal(route, requestId, originalDigest);
                co_await std::move(submitting);
                _scope(route);
                QCoro::Task<> settling = _journal.write(requestId, phaseRecord("submitted", binding));
                co_await std::move(settling);
                _tell(QStringLiteral("Компьютер готов. Поручение передано"));
                co_return;
            }
        }
        QCoro::Task<> pausing = delay(pollIntervalMs);
        co_await std::move(pausing);
    }
    // The order was not submitted on this path. The record stays at "wake_attempted", so a further
    // attempt needs a new request id.
    throw TimeoutFailure(QStringLiteral("Компьютер не подтвердил готовность. Поручение не отправлено."));
}

// Wakes without handing over an order. Unlike execute, it may be repeated with the same id: the
// repeat skips the signal and only checks for the connection.
QCoro::Task<WakeObservation> RemoteWakeController::wakeOnly(WakeRoute route, WakeProof proof, QString requestId)
{
    const std::shared_ptr<RemoteWakeController> keep = shared_from_this();
    if (_busy || !VaultWakeJournal::validId(requestId))
        refuse("wake_request_invalid");
    const BusyHold hold(_busy);
    Json manual = Json::array();
    // The leading word sets this digest apart from the one execute makes, so an id claimed by one
    // operation is refused by the other.
    manual.push_back("manual-wake");
    manual.push_back(utf8(route.binding()));
    const QString binding = wakeDigest(manual);

    _scope(route);
    if (!proof.valid(route, _nowMicros()))
        refuse("wake_verification_stale");
    QCoro::Task<> verifying = _requireVerified(route, proof);
    co_await std::move(verifying);

    const Json attempted = phaseRecord("manual_wake_attempted", binding);
    QCoro::Task<std::optional<Json>> claiming = _journal.claim(requestId, attempted);
    const std::optional<Json> existing = co_await std::move(claiming);
    _scope(route);
    // Both manual phases may be resumed, provided that the binding is unchanged. A record from any
    // other kind of operation is refused.
    if (existing
        && (existing->value("binding", Json()) != utf8(binding)
            || (phaseOf(*existing) != QLatin1String("manual_wake_attempted")
                && phaseOf(*existing) != QLatin1String("manual_wake_connected"))))
        refuse("wake_request_changed");

    const auto connected = [&binding](bool ready) {
        Json record = phaseRecord("manual_wake_connected", binding);
        record["ready"] = ready;
        return record;
    };

    const QString nonce = wakeNonce();
    // Looks before signalling, since a computer that already answers needs no signal. The same
    // nonce serves the later polls.
    QCoro::Task<std::optional<WakeObservation>> first = _probe(route, nonce);
    const std::optional<WakeObservation> already = co_await std::move(first);
    _scope(route);
    if (already) {
        _match(route, *already, nonce);
        const Json record = connected(already->ready);
        QCoro::Task<> noting = _journal.write(requestId, record);
        co_await std::move(noting);
        _scope(route);
        _tell(QStringLiteral("Компьютер уже подключён"));
        co_return *already;
    }

    // Only the call that made the claim sends a signal. With an earlier record the signal may
    // already have gone out, so this run just polls.
    if (!existing) {
        _scope(route);
        // The first probe may have waited out its time limit, so the proof is tested again before
        // the signal leaves.
        if (!proof.valid(route, _nowMicros()))
            refuse("wake_verification_stale");
        _tell(QStringLiteral("Передаём сигнал включения"));
        QCoro::Task<> signalling = _port->signal(route, requestId);
        co_await std::move(signalling);
        _scope(route);
        _tell(QStringLiteral("Сигнал передан. Ожидаем подключения компьютера"));
    } else {
        _tell(QStringLiteral("Проверяем подключение без повторного сигнала"));
    }

    const qint64 deadline = clock->monotonicMillis() + waitLimitMs;
    // The loop has no condition of its own; it ends by returning an observation or by throwing.
    // Scope and proof are tested on each pass, so a proof that expires midway ends the wait as
    // stale.
    for (int pass = 0;; ++pass) {
        if (pass >= kMaxPasses || clock->monotonicMillis() >= deadline)
            throw TimeoutFailure(QStringLiteral("Компьютер пока не подтвердил подключение"));
        if (!_inScope || !_inScope())
            refuse("wake_scope_changed");
        if (!proof.valid(route, _nowMicros()))
            refuse("wake_verification_stale");
        QCoro::Task<std::optional<WakeObservation>> probing = _probe(route, nonce);
        const std::optional<WakeObservation> seen = co_await std::move(probing);
        if (!_inScope || !_inScope())
            refuse("wake_scope_changed");
        // Being connected is enough here. A target that is not ready is recorded and returned with
        // its flag, where execute would go on polling.
        if (seen) {
            _match(route, *seen, nonce);
            const Json record = connected(seen->ready);
            QCoro::Task<> noting = _journal.write(requestId, record);
            co_await std::move(noting);
            _scope(route);
            _tell(seen->ready ? QStringLiteral("Компьютер подключился и готов к работе")
                              : QStringLiteral("Компьютер подключился. Исполнитель пока не готов"));
            co_return *seen;
        }
        QCoro::Task<> pausing = delay(pollIntervalMs);
        co_await std::move(pausing);
    }
}

// Takes a baseline, has the target prepare for the chosen power mode, signals it and looks for
// evidence that it really went through that mode. A proof is returned only after it has been
// journalled.
QCoro::Task<WakeProof> RemoteWakeController::test(WakeRoute route, WakeMode mode)
{
    const std::shared_ptr<RemoteWakeController> keep = shared_from_this();
    if (_busy)
        refuse("wake_test_not_admitted");
    const BusyHold hold(_busy);
    // The test id names the journal record and the later proof; the separate nonce ties the
    // observations to this run.
    const QString testId = QStringLiteral("wake-") + wakeNonce();
    const QString nonce = wakeNonce();
    const QString binding = route.binding();

    _scope(route);
    _tell(QStringLiteral("Проверяем готовность компьютера"));
    // Offline here ends the test: its time-out is not caught.
    QCoro::Task<WakeObservation> observing = _port->observe(route, nonce);
    const WakeObservation baseline = co_await std::move(observing);
    _match(route, baseline, nonce);
    if (!baseline.ready || !baseline.probeCompleted)
        refuse("wake_target_not_ready");
    // Sleep and hibernation are proved by a counter that grows, so without a starting value the
    // test could never succeed. It stops here, before the target is asked to change its power
    // state. Shutdown relies on the boot value instead.
    if ((mode == WakeMode::sleep && !baseline.sleepCounter)
        || (mode == WakeMode::hibernate && !baseline.hibernateCounter))
        refuse("wake_power_evidence_unavailable");

    // Journalled before the target is asked to prepare, so an interrupted test leaves its mode and
    // nonce behind.
    QCoro::Task<> preparing = _journal.write(testId, testRecord("preparing", binding, mode, nonce));
    co_await std::move(preparing);
    _scope(route);
    _tell(QStringLiteral("Компьютер готовится к проверке питания"));

    QCoro::Task<> arming = _port->prepareTest(route, testId, mode, nonce);
    co_await std::move(arming);
    _scope(route);
    // A fixed pause separates the preparation from the wake signal. The scope is asked again
    // afterwards because it can change meanwhile.
    QCoro::Task<> settling = delay(kPrepareSettleMs);
    co_await std::move(settling);
    _scope(route);

    // Moves the record on before the signal, so that a failure during sending still shows that a
    // signal may have left.
    QCoro::Task<> marking = _journal.write(testId, testRecord("signal_attempted", binding, mode, nonce));
    co_await std::move(marking);
    _scope(route);
    QCoro::Task<> signalling = _port->signal(route, testId);
    co_await std::move(signalling);
    _scope(route);
    _tell(QStringLiteral("Сигнал отправлен. Ждём подтверждения пробуждения"));

    // Both values must be present and the new one strictly larger: 5 to 6 counts, while 5 to 5 or
    // a missing counter does not.
    const auto grew = [](const std::optional<qint64> &now, const std::optional<qint64> &before) {
        return now && before && *now > *before;
    };
    const qint64 deadline = clock->monotonicMillis() + waitLimitMs;
    for (int pass = 0; pass < kMaxPasses && clock->monotonicMillis() < deadline; ++pass) {
        if (!_inScope || !_inScope())
            refuse("wake_scope_changed");
        QCoro::Task<std::optional<WakeObservation>> probing = _probe(route, nonce);
        const std::optional<WakeObservation> seen = co_await std::move(probing);
        if (!_inScope || !_inScope())
            refuse("wake_scope_changed");
        if (seen) {
            _match(route, *seen, nonce);
            const bool sameBoot = seen->boot == baseline.boot;
            // After a shutdown the boot value must differ. For the other two modes it must be the
            // same and that mode's counter must have grown: a sleep counter going from 5 to 6
            // passes within one boot, but not after a restart.
            const bool evidence = mode == WakeMode::shutdown ? !sameBoot
                                  : mode == WakeMode::hibernate
                                      ? sameBoot && grew(seen->hibernateCounter, baseline.hibernateCounter)
                                      : sameBoot && grew(seen->sleepCounter, baseline.sleepCounter);
            // The evidence alone is not enough: the target must also name this test and mode and
            // be ready with its probe completed. Until all of this holds, polling continues.
            if (evidence && seen->preparedTest == testId && seen->confirmedMode == mode && seen->ready
                && seen->probeCompleted) {
                WakeProof proof;
                proof.binding = binding;
                proof.testId = testId;
                proof.mode = mode;
                proof.checked = _nowMicros();
                // The lifetime constant is in seconds and the times are in microseconds, hence the
                // factor of a million.
                proof.expires = proof.checked + WakeProof::kLifetimeSeconds * 1'000'000;
                // Replaces the "signal_attempted" record under the same id. This is the entry
                // _requireVerified looks for, so the proof must not be handed out before the write
                // has finished.
                QCoro::Task<> recording = _journal.write(testId, proof.verifiedRecord());
                co_await std::move(recording);
                _scope(route);
                _tell(mode == WakeMode::shutdown   ? QStringLiteral("Проверено включение после выключения")
                      : mode == WakeMode::sleep    ? QStringLiteral("Проверено пробуждение из сна")
                                                   : QStringLiteral("Проверено пробуждение из гибернации"));
                co_return proof;
            }
        }
        QCoro::Task<> pausing = delay(pollIntervalMs);
        co_await std::move(pausing);
    }
    // Without confirmation no proof is produced, and the journal keeps the phase
    // "signal_attempted", which does not pass for a verified test.
    throw TimeoutFailure(QStringLiteral("Пробуждение не подтверждено. Возможно, потребуется включить компьютер вручную."));
}

} // namespace quillon
