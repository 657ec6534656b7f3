/*
 * Sends the stored usage rows to the relay, notes what it acknowledged and corrects rows from the
 * session logs. A tick checks access first, then uploads a batch; an accepted batch leads to
 * audits, one refused for its content is split until bad rows stand alone, and a 409 is settled by
 * fetching receipts. These steps share _rows, where revision, _ack and _refused decide whether a
 * row goes out again. The object may be destroyed, closed or given another identity during an
 * await, so the coroutines hold a QPointer and test it before touching members again.
 */
#include "usage_accounting.h"

#include "async.h"
#include "clock.h"
#include "codex_history.h"
#include "desktop_version.h"
#include "network.h"
#include "relay_client.h"
#include "workspace.h"

#include <QFile>
#include <QUrl>

#include <algorithm>
#include <deque>

namespace quillon {

namespace {

std::string str(const QString &value) { return value.toStdString(); }
// Anything but a string yields a null QString, so a missing _scope or request_id can be read
// without a type exception.
QString qstr(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// A non-object, a missing key and a value such as 3.0 or "3" all give the fallback, so revisions
// can be compared without checking types first.
qint64 integer(const Json &object, const char *key, qint64 fallback = 0)
{
    if (!object.is_object())
        return fallback;
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<qint64>() : fallback;
}

// _audit compares stored and fresh parts on these fields. usageCounts fills in all six as
// integers, which is what makes the unguarded get<qint64>() there valid.
const char *const kCountFields[] = {"input_tokens", "cached_input_tokens", "cache_write_input_tokens",
                                    "output_tokens", "reasoning_output_tokens", "total_tokens"};

// The last bytes of a session log as lines; a window that starts inside the
// file drops its first, cut line. Throws when the log cannot be read.
std::vector<QByteArray> logTail(const QString &path, qint64 window)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Журнал сессии не читается"));
    const qint64 size = file.size();
    // With a window of 100 bytes, a file of 250 is read from byte 150 and a file of 80 from byte
    // 0.
    const qint64 from = std::max<qint64>(0, size - window);
    if (!file.seek(from))
        throw UserError(QStringLiteral("Журнал сессии не читается"));
    // Decoding and encoding again turns invalid byte sequences into replacement characters, so the
    // JSON parser gets valid UTF-8.
    const QByteArray bytes = QString::fromUtf8(file.readAll()).toUtf8();
    std::vector<QByteArray> lines;
    for (const QByteArray &line : bytes.split('\n'))
        lines.push_back(line);
    // The first piece goes even if the window happens to begin exactly at a line start, as the
    // bytes read do not show which case it is.
    if (from > 0 && !lines.empty())
        lines.erase(lines.begin());
    return lines;
}

} // namespace

// Forcing skips the wait between uploads, but neither the access check nor the guards in _tick:
// while another tick runs, this returns without sending.
QCoro::Task<> UsageAccounting::sync()
{
    co_await _tick(true);
}

QString UsageAccounting::reportPath(const QDateTime &start, const QDateTime &end, const QString &operation,
                                    qint64 offset, const std::optional<QString> &aiAccountId,
                                    const std::optional<qint64> &userId)
{
    const auto iso = [](const QDateTime &at) {
        // The time is converted to UTC and cut to whole seconds: 10:00 at +03:00 goes out as 07:00
        // with a Z, its colons encoded as %3A.
        return QString::fromUtf8(QUrl::toPercentEncoding(at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))));
    };
    // Pages are fixed at 50 entries, so the page after offset 0 starts at offset 50.
    QString path = QStringLiteral("/api/usage/report?start=") + iso(start) + QStringLiteral("&end=") + iso(end)
                   + QStringLiteral("&operation=") + QString::fromUtf8(QUrl::toPercentEncoding(operation))
                   + QStringLiteral("&offset=") + QString::number(offset) + QStringLiteral("&limit=50");
    if (userId)
        path += QStringLiteral("&user_id=") + QString::number(*userId);
    if (aiAccountId)
        path += QStringLiteral("&ai_account_id=") + QString::fromUtf8(QUrl::toPercentEncoding(*aiAccountId));
    return path;
}

QCoro::Task<Json> UsageAccounting::report(QDateTime start, QDateTime end, QString operation, qint64 offset,
                                          std::optional<QString> aiAccountId, std::optional<qint64> userId)
{
    if (!_link)
        throw UserError(QStringLiteral("Соединение закрыто"));
    const QString path = reportPath(start, end, operation, offset, aiAccountId, userId);
    QCoro::Task<Json> asking = _link->call(path);
    co_return co_await std::move(asking);
}

// Copies only the listed fields, which keeps the underscore fields such as _scope, _parts and _ack
// out of the request. A missing field is sent as null.
Json UsageAccounting::_wire(const Json &row) const
{
    Json wire = Json::object();
    for (const char *key : {"request_id", "revision", "started_at", "ended_at", "status", "operation", "model",
                            "provider", "quality"})
        wire[key] = row.value(key, Json());
    // Counts that break the rules of usageCounts go out as null as a whole, not in part.
    const std::optional<Json> counts = usageCounts(row.value("counts", Json()));
    wire["counts"] = counts ? *counts : Json();
    for (const char *key : {"max_step_input_tokens", "mixed_models", "segments"})
        wire[key] = row.value(key, Json());
    if (_accountTracking)
        wire["ai_account"] = row.value("ai_account", Json());
    return wire;
}

QCoro::Task<> UsageAccounting::_tick(bool force)
{
    // _ticking stays set across both awaits, so a tick that falls into a slow upload returns at
    // once and does not send the same rows a second time.
    if (_closed || !_loaded || _ticking || !identity())
        co_return;
    _ticking = true;
    QPointer<UsageAccounting> self(this);
    const QString id = *identity();
    // A new identity is checked at once, without waiting for the interval. The check comes before
    // the upload because its reply sets _accountTracking, which shapes the envelope and the rows.
    if (id != _accessIdentity || _clock->wallMillis() > _nextAccess) {
        co_await _accessCheck(id);
        if (!self)
            co_return;
    }
    // Everything is tested again because the await above may have seen the object closed, the
    // identity changed or the link dropped.
    if (!self->_closed && self->identity() == id && self->_link && !self->_link->controlOnly()
        && (force || self->_clock->wallMillis() >= self->_nextUpload)) {
        co_await self->_upload(id);
        if (!self)
            co_return;
    }
    self->_ticking = false;
}

QCoro::Task<> UsageAccounting::_accessCheck(QString id)
{
    QPointer<UsageAccounting> self(this);
    _accessIdentity = id;
    _canView = false;
    try {
        QCoro::Task<Json> asking = _link->call(QStringLiteral("/api/usage/access"));
        const Json reply = co_await std::move(asking);
        // A reply that comes after the identity has changed answers for the previous one and is
        // dropped.
        if (self && !self->_closed && self->identity() == id && reply.is_object()) {
            // Only the boolean true opens the view; 1 or "true" does not.
            self->_canView = reply.value("can_view", Json()) == Json(true);
            const Json tracking = reply.value("ai_account_tracking", Json());
            const bool tracked = tracking.is_number_integer() && tracking.get<qint64>() == 1;
            // When tracking switches on, rows that already carry an account get a higher revision,
            // so that they are sent once more with it. A row at revision 4 with _ack 4 moves to
            // revision 5, and 4 < 5 makes it pending.
            if (tracked && !self->_accountTracking) {
                const std::optional<QString> scope = self->_scope();
                for (auto &[key, row] : self->_rows.items()) {
                    if (scope && qstr(row.value("_scope", Json())) == *scope && row.value("ai_account", Json()).is_object()) {
                        row["revision"] = integer(row, "revision", 0) + 1;
                        self->_scheduleSave();
                    }
                }
            }
            self->_accountTracking = tracked;
        }
    } catch (...) {
        // Access stays closed until the next check.
    }
    if (!self || self->_closed)
        co_return;
    // Set after a failed check too, so a relay that does not answer is asked again only after the
    // full interval, unless the identity changes.
    self->_nextAccess = self->_clock->wallMillis() + kAccessEveryMs;
    self->_changed();
}

QCoro::Task<> UsageAccounting::_upload(QString id)
{
    QPointer<UsageAccounting> self(this);
    // Set before the first await and the first return, so every outcome, a failure included, waits
    // the full interval before the next unforced upload.
    _nextUpload = _clock->wallMillis() + kUploadEveryMs;
    const std::optional<QString> scope = _uploadScope();
    if (!scope)
        co_return;
    // Rows are taken in store order up to kBatch; the rest stay pending for a later upload. With
    // nothing pending the empty batch is posted all the same, and its acceptance still starts the
    // audits.
    std::vector<QString> batch;
    for (const auto &[key, row] : _rows.items()) {
        if (batch.size() >= kBatch)
            break;
        if (qstr(row.value("_scope", Json())) == *scope && usageRowPending(row))
            batch.push_back(QString::fromStdString(key));
    }
    Json account;
    // Read once, so the choice to read the account and the choice to put it into the envelope
    // agree even if the flag changes during the await.
    const bool tracking = _accountTracking;
    if (tracking) {
        const std::optional<Json> read = co_await _readAIAccount(false);
        if (!self)
            co_return;
        account = read ? *read : Json();
    }
    if (self->_closed || self->identity() != id)
        co_return;
    Json envelope = Json::object();
    envelope["protocol"] = 1;
    envelope["app_version"] = str(desktopVersionText());
    if (tracking)
        envelope["ai_account"] = account;
    QCoro::Task<IngestPost> posting = self->_post(id, envelope, batch);
    const IngestPost post = co_await std::move(posting);
    if (!self || post.gone)
        co_return;
    if (post.accepted) {
        self->_acks(post.reply, batch);
        self->_scheduleSave();
        self->_startAudits();
        co_return;
    }
    // A refusal for content is worth splitting and a 409 is worth a look at the receipts. After
    // any other failure the rows stay as they are and remain pending.
    if (usageIngestRefusedForContent(post.status)) {
        QCoro::Task<> sorting = self->_sortRefused(id, envelope, batch, post);
        co_await std::move(sorting);
        if (!self || self->_closed)
            co_return;
    } else if (post.status == 409) {
        QCoro::Task<> receipts = self->_conflict(id, batch);
        co_await std::move(receipts);
        if (!self)
            co_return;
    }
    self->_changed();
}

// Failures of the call come back in the result, not as an exception: a RelayFailure fills in
// status and detail, and accepted stays unset. The arguments are taken by value because id is
// still needed after the await.
QCoro::Task<UsageAccounting::IngestPost> UsageAccounting::_post(QString id, Json envelope, std::vector<QString> keys)
{
    QPointer<UsageAccounting> self(this);
    IngestPost post;
    Json requests = Json::array();
    for (const QString &key : keys) {
        if (_rows.contains(str(key))) {
            const Json &row = _rows[str(key)];
            requests.push_back(_wire(row));
            // This is the revision as sent, not as it stands when the answer comes. If a row sent
            // at 3 grows to 4 meanwhile, a refusal is noted for 3 and the row is still pending at
            // 4.
            post.sent.emplace_back(key, integer(row, "revision", 0));
        }
    }
    Json body = std::move(envelope);
    body["requests"] = std::move(requests);
    try {
        QCoro::Task<Json> posting = _link->call(QStringLiteral("/api/usage/ingest"), body);
        post.reply = co_await std::move(posting);
        post.accepted = true;
    } catch (const RelayFailure &failure) {
        post.status = failure.status();
        post.detail = failure.detail();
    } catch (...) {
    }
    // Tells the caller to stop: the object is gone or closed, or the rows now belong to another
    // identity, so the reply must not be applied.
    post.gone = !self || self->_closed || self->identity() != id;
    co_return post;
}

QCoro::Task<> UsageAccounting::_sortRefused(QString id, Json envelope, std::vector<QString> batch, IngestPost refused)
{
    // Without rows the refusal can only concern the envelope, and there is nothing to split.
    if (batch.empty())
        co_return;
    QPointer<UsageAccounting> self(this);
    // The same request without rows: refused too, the relay refuses the
    // batch (its envelope, or anything at all just now), not a row, and
    // every row goes again at the next upload.
    QCoro::Task<IngestPost> probing = _post(id, envelope, {});
    const IngestPost probe = co_await std::move(probing);
    if (!self || probe.gone || !probe.accepted)
        co_return;
    // The probe passed without this row, so the row itself is the cause and need not be sent again
    // to prove it.
    if (batch.size() == 1) {
        self->_setAside(refused.sent, refused.detail);
        co_return;
    }
    // Halves, and halves of refused halves, in store order, until each
    // refused row stands alone: a batch too large for the relay, or one row
    // it cannot take, holds back no row it can.
    const auto halves = [](const std::vector<QString> &piece) {
        // Five keys split into two and three. Only pieces of two or more are split again, so no
        // half is empty and the splitting ends.
        const auto middle = piece.begin() + std::ptrdiff_t(piece.size() / 2);
        return std::pair{std::vector<QString>(piece.begin(), middle), std::vector<QString>(middle, piece.end())};
    };
    std::deque<std::vector<QString>> pieces;
    auto [first, second] = halves(batch);
    pieces.push_back(std::move(first));
    pieces.push_back(std::move(second));
    bool acknowledged = false;
    while (!pieces.empty()) {
        const std::vector<QString> piece = std::move(pieces.front());
        pieces.pop_front();
        QCoro::Task<IngestPost> posting = self->_post(id, envelope, piece);
        const IngestPost post = co_await std::move(posting);
        if (!self || post.gone)
            co_return;
        if (post.accepted) {
            self->_acks(post.reply, piece);
            acknowledged = true;
        } else if (usageIngestRefusedForContent(post.status) && piece.size() == 1) {
            self->_setAside(post.sent, post.detail);
        } else if (usageIngestRefusedForContent(post.status)) {
            auto [front, back] = halves(piece);
            // The back half is pushed first so that the front half is next in line, which keeps
            // store order. With rows a, b, c, d and only c refused, the posts are ab, cd, c, d.
            pieces.push_front(std::move(back));
            pieces.push_front(std::move(front));
        } else if (post.status == 409) {
            // The receipts settle this piece as far as they can; it is not posted again here, and
            // the loop goes on with the other pieces.
            QCoro::Task<> receipts = self->_conflict(id, piece);
            co_await std::move(receipts);
            if (!self || self->_closed || self->identity() != id)
                co_return;
        } else {
            // The relay fails otherwise: the rest goes at the next upload.
            break;
        }
    }
    // Reached after a break as well, so acknowledgements gained before a failure are still saved.
    // _setAside and _receipt schedule their own saves.
    if (acknowledged) {
        self->_scheduleSave();
        self->_startAudits();
    }
}

void UsageAccounting::_setAside(const std::vector<std::pair<QString, qint64>> &sent, const QString &reason)
{
    // Sent again as it is, the batch would be refused again and hold back
    // every row behind it; a later change of a row (also one made while the
    // batch was on its way) sends it once more.
    for (const auto &[key, revision] : sent) {
        if (!_rows.contains(str(key)))
            continue;
        Json &row = _rows[str(key)];
        Json refused = Json::object();
        refused["revision"] = revision;
        refused["reason"] = str(reason.left(kRefusalReasonChars));
        refused["at"] = _now();
        // _ack is left alone, so usageRowSettled can still tell a row the relay once acknowledged
        // from one it never did.
        row["_refused"] = std::move(refused);
    }
    if (!sent.empty())
        _scheduleSave();
}

// Acks are matched to the batch by request_id; one that fits no row of the batch, or has no
// integer revision, is ignored.
void UsageAccounting::_acks(const Json &reply, const std::vector<QString> &batch)
{
    const Json acks = reply.is_object() ? reply.value("acks", Json::array()) : Json::array();
    if (!acks.is_array())
        return;
    for (const Json &ack : acks) {
        if (!ack.is_object() || !ack.value("revision", Json()).is_number_integer())
            continue;
        const qint64 revision = ack["revision"].get<qint64>();
        for (const QString &key : batch) {
            if (!_rows.contains(str(key)))
                continue;
            if (_rows[str(key)].value("request_id", Json()) != ack.value("request_id", Json()))
                continue;
            const Json record = ack.value("record", Json());
            // The relay holds a newer revision than the store, so its record is merged before the
            // acknowledgement is worked out from the row.
            if (record.is_object() && integer(_rows[str(key)], "revision", 0) < revision)
                _receipt(key, record);
            Json &row = _rows[str(key)];
            // The smaller number wins: a row now at 5 with an ack for 3 gets _ack 3 and stays
            // pending, while a row at 3 never claims an ack for 5.
            row["_ack"] = std::min(integer(row, "revision", 0), revision);
            if (integer(row, "_ack", 0) >= integer(row, "revision", 0))
                row.erase("_refused");
        }
    }
}

// Takes over the relay's version of a row. Each check comes before the first write, so a rejected
// record leaves the row untouched.
void UsageAccounting::_receipt(const QString &key, const Json &record)
{
    if (!_rows.contains(str(key)) || !record.is_object())
        return;
    Json &row = _rows[str(key)];
    if (record.value("request_id", Json()) != row.value("request_id", Json()))
        return;
    const Json revision = record.value("revision", Json());
    // An equal revision is accepted, so after a 409 the relay's version replaces the local one:
    // for a row at 4, a record at 4 is taken and one at 3 is ignored.
    if (!revision.is_number_integer() || revision.get<qint64>() < integer(row, "revision", 0))
        return;
    const Json counts = record.value("counts", Json());
    const std::optional<Json> valid = usageCounts(counts);
    if (!counts.is_null() && !valid)
        return;
    for (const char *field : {"revision", "started_at", "ended_at", "status", "operation", "model", "provider", "quality",
                              "max_step_input_tokens", "mixed_models", "segments", "ai_account"}) {
        if (record.contains(field))
            row[field] = record[field];
    }
    row["counts"] = valid ? *valid : Json();
    // The row now equals what the relay holds, so it is no longer pending; _reconcile makes
    // _startAudits pick it for another reading of the log.
    row["_ack"] = row["revision"];
    row["_reconcile"] = true;
    _scheduleSave();
}

// Asks for one receipt at a time. A row whose receipt fails or is older than the row stays
// pending, and a change of identity ends the loop.
QCoro::Task<> UsageAccounting::_conflict(QString id, std::vector<QString> batch)
{
    QPointer<UsageAccounting> self(this);
    for (const QString &key : batch) {
        if (!self || self->_closed || self->identity() != id)
            break;
        if (!self->_rows.contains(str(key)))
            continue;
        const QString requestId = qstr(self->_rows[str(key)].value("request_id", Json()));
        try {
            QCoro::Task<Json> asking = self->_link->call(QStringLiteral("/api/usage/receipt/") + requestId);
            const Json reply = co_await std::move(asking);
            if (!self || self->_closed || self->identity() != id)
                break;
            if (reply.is_object() && reply.value("record", Json()).is_object())
                self->_receipt(key, reply["record"]);
        } catch (...) {
            // A receipt that cannot be read is skipped.
        }
    }
    if (self)
        self->_changed();
}

void UsageAccounting::_startAudits()
{
    const std::optional<QString> scope = _uploadScope();
    if (!scope)
        return;
    // Keys are gathered first because a call to _audit runs up to its first await at once and may
    // write to the rows being walked.
    std::vector<QString> picked;
    for (const auto &[key, row] : _rows.items()) {
        if (int(picked.size()) >= kAuditsPerTick)
            break;
        if (qstr(row.value("_scope", Json())) != *scope)
            continue;
        const Json status = row.value("status", Json());
        if (status == "running" || status == "unknown" || row.value("_reconcile", Json()) == Json(true)
            || row.value("_reclassify", Json()) == Json(true))
            picked.push_back(QString::fromStdString(key));
    }
    for (const QString &key : picked)
        _detached(_audit(key));
}

// Reads the session log of each part of a row and merges what it finds. The key stays in _auditing
// meanwhile, so audits started by a later upload do not work on the same row; failures break out
// of the loop, so the key is removed at the end.
QCoro::Task<> UsageAccounting::_audit(QString key)
{
    const std::string id = str(key);
    if (_closed || _auditing.count(key) || !_controller || !_controller->connected() || !_controller->bridge()
        || !_rows.contains(id))
        co_return;
    _auditing.insert(key);
    QPointer<UsageAccounting> self(this);
    QPointer<CodexBridge> bridge = _controller->bridge();

    // A copy, since the loop below suspends and the row may change or disappear in between.
    const Json parts = _rows[id].value("_parts", Json::object()).is_object() ? _rows[id]["_parts"] : Json::object();
    std::vector<std::string> order;
    const Json active = _rows[id].value("_active_part", Json());
    // The active part goes first so that the kPartsPerAudit limit cannot leave it out.
    if (active.is_string() && parts.contains(active.get<std::string>()))
        order.push_back(active.get<std::string>());
    for (const auto &[partKey, part] : parts.items()) {
        if (int(order.size()) >= kPartsPerAudit)
            break;
        if (std::find(order.begin(), order.end(), partKey) == order.end())
            order.push_back(partKey);
    }

    // New parts wait here and are merged only if no part failed. Operation, provider, model and
    // status are written to the row as each log is read.
    Json copies = Json::object();
    bool failed = false;
    for (const std::string &partKey : order) {
        const Json part = parts[partKey];
        if (!part.is_object() || !part.value("thread", Json()).is_string() || !part.value("turn", Json()).is_string())
            continue;
        const QString thread = qstr(part["thread"]);
        const QString turn = qstr(part["turn"]);
        Json reply;
        try {
            if (!bridge)
                throw UserError(QStringLiteral("Соединение закрыто"));
            Json params = Json::object();
            params["threadId"] = str(thread);
            params["includeTurns"] = false;
            QCoro::Task<Json> reading = bridge->request(QStringLiteral("thread/read"), params);
            reply = co_await std::move(reading);
        } catch (...) {
            failed = true;
        }
        if (!self || self->_closed)
            co_return;
        if (failed)
            break;
        const Json threadInfo = reply.is_object() ? reply.value("thread", Json()) : Json();
        // The reply must name the thread that was asked for; otherwise its path could lead to the
        // log of another one.
        if (!threadInfo.is_object() || threadInfo.value("id", Json()) != Json(str(thread))
            || !threadInfo.value("path", Json()).is_string())
            continue;
        const QString path = qstr(threadInfo["path"]);
        if (!usageLogInsideEngineHome(path, codexHomeFolder()))
            continue;
        // The job holds its own path and turn and shares the result, so it touches no member from
        // another thread and its target stays valid if this coroutine is gone.
        auto result = std::make_shared<std::optional<UsageAudit>>();
        try {
            std::function<void()> job = [path, turn, result] { *result = parseUsageAudit(logTail(path, kLogTailBytes), turn); };
            co_await runOffLoop(std::move(job));
        } catch (...) {
            failed = true;
        }
        if (!self || self->_closed)
            co_return;
        if (failed)
            break;
        if (!*result || !self->_rows.contains(id))
            continue;
        const UsageAudit &audit = **result;
        Json copy = part;
        copy["counts"] = audit.counts;
        copy["quality"] = str(audit.quality);
        copy["base"] = audit.baseline;
        copy["base_known"] = audit.quality == QStringLiteral("reported");
        copy["max_input"] = audit.maxStepInputTokens;
        copies[partKey] = copy;

        // Looked up again after the await, because pruning moves the rows and would leave an older
        // reference dangling.
        Json &row = self->_rows[id];
        // A part may belong to another thread; only the row's own thread decides its operation,
        // provider, model and final status.
        const bool onRoot = row.value("_thread", Json()) == Json(str(thread));
        if (onRoot) {
            if (row.value("_turn", Json()) == Json(str(turn)) && audit.operation
                && (*audit.operation == QStringLiteral("coding") || *audit.operation == QStringLiteral("household"))) {
                row["operation"] = str(*audit.operation);
                row["_category_version"] = 2;
            }
            const Json provider = threadInfo.value("modelProvider", Json());
            row["provider"] = provider.is_string() ? str(_safeModel(qstr(provider))) : std::string();
            if (audit.model) {
                const QString model = _safeModel(*audit.model);
                const Json previous = row.value("_actual_model", Json());
                // The first audit finds no _actual_model and cannot flag a mix here; a later one
                // that sees another name does.
                if (previous.is_string() && qstr(previous) != model)
                    row["mixed_models"] = true;
                row["model"] = str(model);
                row["_actual_model"] = str(model);
            }
        }
        if (audit.mixedModels)
            row["mixed_models"] = true;
        if (audit.children)
            row["_has_children"] = true;
        // An unknown status is settled only by the active part on the row's own thread, once the
        // log shows the end of the turn. A missing ended_at then gets the time of this audit.
        if (row.value("status", Json()) == "unknown" && onRoot && row.value("_active_part", Json()) == Json(partKey)
            && audit.finished && audit.status) {
            row["status"] = str(*audit.status);
            if (row.value("ended_at", Json()).is_null())
                row["ended_at"] = self->_now();
        }
    }
    if (self->_rows.contains(id)) {
        Json &row = self->_rows[id];
        if (!failed && !copies.empty()) {
            if (!row["_parts"].is_object())
                row["_parts"] = Json::object();
            for (const auto &[partKey, copy] : copies.items()) {
                const Json stored = row["_parts"].value(partKey, Json());
                const std::optional<Json> storedCounts =
                    stored.is_object() ? usageCounts(stored.value("counts", Json())) : std::nullopt;
                const std::optional<Json> copyCounts = usageCounts(copy.value("counts", Json()));
                // The stored part stays if the fresh counts are invalid or any one of them is
                // lower: stored input 900 and output 50 outlast a copy with input 1000 and output
                // 40. Stored counts that are invalid are replaced.
                bool keep = false;
                if (storedCounts) {
                    keep = !copyCounts;
                    for (const char *field : kCountFields)
                        keep = keep || (copyCounts && (*copyCounts)[field].get<qint64>() < (*storedCounts)[field].get<qint64>());
                }
                if (!keep)
                    row["_parts"][partKey] = copy;
            }
            self->_recount(row);
            self->_touch(key);
        }
        row["_reconcile"] = false;
        row["_reclassify"] = false;
    }
    self->_auditing.erase(key);
}

} // namespace quillon
