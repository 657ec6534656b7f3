// The console's writes: assignments (waking a sleeping host first),
// follow-ups of the running job, attachments and the job replies.

#include "phone_controls.h"

#include "async.h"
#include "clock.h"
#include "console_pairing_hint.h"
#include "errors.h"
#include "local_speech.h"
#include "network.h"
#include "relay_client.h"
#include "remote_wake.h"
#include "remote_wake_client.h"

#include <cmath>

namespace quillon {

namespace {

using phone_page::textOf;

// Keeps the order of the files and puts null where a file has no id, so two lists compare equal
// only if the same ids stand in the same places. _followUpPass uses this to tell whether the
// attachments changed while it was sending.
Json idList(const std::vector<Json> &files)
{
    Json ids = Json::array();
    for (const Json &file : files)
        ids.push_back(file.value("id", Json()));
    return ids;
}

// Rethrows the stored exception so that currentFailureText runs inside a handler, with that
// exception as the current one.
QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        return currentFailureText();
    }
}

// The wake client hands the saved request back once the host is ready.
QCoro::Task<> submitSaved(QPointer<NetworkLink> link, QString submitted, Json task)
{
    const Json inner = task.value("body", Json::object());
    // A missing command_id reads as null and fails this comparison too, so nothing is posted
    // unless the saved request carries the id it was submitted under.
    if (inner.value("command_id", Json()) != submitted.toStdString())
        throw UserError(QStringLiteral("Исходное поручение изменилось"));
    // The link may have been destroyed while the host was waking; the QPointer then reads as null.
    if (!link)
        throw UserError(QStringLiteral("Пульт закрыт"));
    const QString to = QString::fromStdString(task.value("route", std::string()));
    QCoro::Task<Json> posting = link->call(to, inner);
    co_await std::move(posting);
}

// Every parameter is taken by value, so the coroutine frame owns its copies and the caller's may
// go away while the post is suspended.
QCoro::Task<> postReply(QPointer<NetworkLink> link, QString jobId, QString requestId, QString decision)
{
    if (jobId.isEmpty())
        throw UserError(QStringLiteral("Исходная задача уже изменилась"));
    if (!link)
        throw UserError(QStringLiteral("Пульт закрыт"));
    Json body = Json::object();
    body["request_id"] = requestId.toStdString();
    body["decision"] = decision.toStdString();
    const QString path = QStringLiteral("/api/jobs/") + phonePathSegment(jobId) + QStringLiteral("/reply");
    QCoro::Task<Json> posting = link->call(path, body);
    co_await std::move(posting);
}

} // namespace

// Holds the sending flag around _sendPass, which turns delivery failures into error text instead
// of throwing, so the flag is cleared after a failed delivery as well.
QCoro::Task<> PhoneControlsState::send()
{
    QPointer<PhoneControlsState> self(this);
    QCoro::Task<> stopping = speech().stop();
    co_await std::move(stopping);
    // The object may be destroyed during any co_await. self has to be tested first, because
    // reading _disposed goes through this.
    if (!self || _disposed)
        co_return;
    if (composer.trimmed().isEmpty() && attached().empty())
        co_return;
    // Tested after the wait for speech to stop, since another operation may have started during
    // that suspension.
    if (sending || controlPending || uploading)
        co_return;
    sending = true;
    _rebuild();
    QCoro::Task<> pass = _sendPass();
    co_await std::move(pass);
    if (!self || _disposed)
        co_return;
    sending = false;
    wakeStatus.reset();
    _rebuild();
}

// Builds the command, posts it directly or through the wake client, then settles the result. While
// the outcome is unknown, commandId, commandBody and commandConversation stay set, so a repeated
// send of the same content reuses the same id.
QCoro::Task<> PhoneControlsState::_sendPass()
{
    QPointer<PhoneControlsState> self(this);
    Json fields = phoneCommandFields(chosenHost, projectId, composer, attached(), fullAccess, view);
    const QString text = QString::fromStdString(fields.dump());
    // The serialized fields identify the assignment. If sending "abc" fails with an unknown
    // outcome, sending "abc" again with the same selection and files keeps the old id; changing it
    // to "abd" makes a new one. The comparison precedes the erasures below, so it covers host_id
    // and project_id too.
    if (text != commandBody) {
        commandBody = text;
        commandConversation = textOf(view, "conversation_id");
        commandId = phoneCommandId();
        commandText = composer;
    }
    // Uses the conversation remembered when the id was made, not the one in view now, so a retry
    // goes to the same route.
    const QString route = phoneCommandRoute(commandConversation);
    if (commandConversation) {
        fields.erase("host_id");
        fields.erase("project_id");
    }
    Json body = Json::object();
    body["command_id"] = commandId->toStdString();
    for (const auto &[key, value] : fields.items())
        body[key] = value;
    // submitSaved unpacks this same route and body pair when the wake client hands the request
    // back.
    Json request = Json::object();
    request["route"] = route.toStdString();
    request["body"] = body;

    // The user can edit the text or change the selection during the waits below. These copies
    // describe what was actually sent and are compared with the live fields afterwards.
    const std::optional<QString> host = chosenHost;
    const std::optional<QString> project = projectId;
    const QString noted = composer;
    const QString id = *commandId;
    const std::vector<Json> files = attached();
    const QString key = _conversationKey();
    try {
        // Only an explicit true counts as online. With a host chosen, a missing or null "online"
        // takes the wake branch; without a host there is nothing to wake, so the post is direct.
        if (view.value("online", Json()) == true || !host) {
            if (host && _remoteWake) {
                // Awaited before the post: if it throws, control goes to the catch below and
                // nothing is posted on this branch.
                QCoro::Task<> guarding = _remoteWake->guardNormal(*host);
                co_await std::move(guarding);
                if (!self || _disposed)
                    co_return;
            }
            QCoro::Task<Json> posting = _link.call(route, body);
            co_await std::move(posting);
        } else {
            if (!_remoteWake)
                throw UserError(QStringLiteral("Пульт закрыт"));
            QPointer<NetworkLink> link(&_link);
            // Captures only the guarded link, not this, so submitting does not depend on the page
            // object still existing.
            RemoteWakeClient::Submit submit = [link](QString submitted, Json task) {
                return submitSaved(link, std::move(submitted), std::move(task));
            };
            RemoteWakeClient::Progress progress = [self](QString line) {
                if (!self || self->_disposed)
                    return;
                // A set wakeStatus also tells the catch below that waking had begun, which selects
                // the wording of the error.
                self->wakeStatus = line;
                self->_rebuild();
            };
            QCoro::Task<> executing = _remoteWake->execute(*host, id, request, submit, progress);
            co_await std::move(executing);
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!self || _disposed)
            co_return;
        // Stays 0 for failures that are not a RelayFailure, so none of the status checks below
        // match them.
        int status = 0;
        try {
            std::rethrow_exception(failure);
        } catch (const RelayFailure &relay) {
            status = relay.status();
        } catch (...) {
        }
        const QString text = wakeStatus ? wakeUserMessage(failure) : failureText(failure);
        // Refused while signing, before anything was posted: nothing is left unsettled.
        if (status == 401 || status == 403 || status == 404 || status == 422 || isConsoleNotPaired(text)) {
            // A definite refusal ends the command. After other failures, such as status 500, the
            // id is kept: unsettledSend then reports it, and checkDelivery can look for it.
            commandId.reset();
            commandConversation.reset();
            commandBody.reset();
        }
        error = text;
        co_return;
    }
    if (!self || _disposed)
        co_return;
    // A sent id never serves another assignment, even when the composer
    // was edited meanwhile: a later identical text is a new command.
    commandId.reset();
    commandConversation.reset();
    commandBody.reset();
    // Filled from the copies, and before the comparison below, so it is recorded even if the user
    // has already moved on.
    awaitingHost = SentAssignment{id, noted, files, host, project, key};
    // Clears the composer only if it still holds what was sent. If "run tests" was sent and the
    // user has since typed "run tests again", the new text and the attachments stay.
    if (chosenHost == host && projectId == project && composer == noted) {
        composer.clear();
        attached().clear();
        error.reset();
        _rebuild();
        QCoro::Task<> refreshing = refresh();
        co_await std::move(refreshing);
    }
}

QString unsettledSendNote(const QString &text, bool inDetails)
{
    QString shown = text.simplified();
    // Keeps the quoted text within 60 characters: 60 are shown whole, while 61 become the first 59
    // plus an ellipsis. simplified() has already collapsed line breaks and repeated spaces.
    if (shown.size() > 60)
        shown = shown.left(59) + QChar(0x2026);
    return QStringLiteral("Доставка поручения «") + shown
           + (inDetails ? QStringLiteral("» не подтверждена. До проверки выход, смена аккаунта и сопряжение недоступны.")
                        : QStringLiteral("» не подтверждена. Выход, смена аккаунта и сопряжение ждут её проверки: "
                                         "откройте подробности разговора и нажмите «Проверить доставку»."));
}

// An id that outlives its send means the outcome is unknown. During a send the id is set as well,
// but that is normal progress and is not reported.
std::optional<QString> PhoneControlsState::unsettledSend() const
{
    if (!commandId || sending)
        return std::nullopt;
    return commandText;
}

// Drops only the local record and contacts nobody. The composer keeps its text, and because
// commandBody is empty, the next send gets a new id even for identical text.
void PhoneControlsState::forgetUnsettledSend()
{
    if (!commandId || sending)
        return;
    commandId.reset();
    commandConversation.reset();
    commandBody.reset();
    error = QStringLiteral("Ожидание отменено. Само поручение не повторялось");
    _rebuild();
    // The account's guard follows: the page redraws its sign-out.
    _link.notifyListeners();
}

// Looks for the pending command_id in the job list and settles the command if it is there. It does
// not post the assignment again.
QCoro::Task<> PhoneControlsState::checkDelivery()
{
    if (!commandId || sending)
        co_return;
    QPointer<PhoneControlsState> self(this);
    const QString id = *commandId;
    try {
        QCoro::Task<Json> listing = _link.call(QStringLiteral("/api/jobs"));
        const Json reply = co_await std::move(listing);
        // If the command was settled, forgotten or replaced during the wait, this reply concerns
        // an old id and must not touch the new state.
        if (!self || _disposed || commandId != id)
            co_return;
        const Json items = reply.value("items", Json::array());
        std::optional<QString> state;
        for (const Json &job : items.is_array() ? items : Json::array()) {
            if (job.is_object() && textOf(job, "command_id") == id) {
                // Finding the id is proof enough of delivery; a job without a state gets a default
                // word for the message.
                state = textOf(job, "state").value_or(QStringLiteral("принято"));
                break;
            }
        }
        if (!state) {
            // The id is kept here, so sending the unchanged assignment again reuses it.
            error = QStringLiteral("Поручение не найдено среди заданий: доставка не подтверждена. Отправьте его ещё раз "
                                   "или отмените ожидание");
        } else {
            commandId.reset();
            commandConversation.reset();
            commandBody.reset();
            // Text edited since the send is a new draft, so it stays together with the
            // attachments.
            if (composer == commandText) {
                composer.clear();
                attached().clear();
            }
            error = QStringLiteral("Поручение доставлено (состояние: ") + *state
                    + QStringLiteral("). Повторно оно не отправлялось");
        }
    } catch (...) {
        if (!self || _disposed)
            co_return;
        error = QStringLiteral("Не удалось проверить доставку: ") + currentFailureText();
    }
    _rebuild();
    _link.notifyListeners();
}

QCoro::Task<> PhoneControlsState::sendCurrentFollowUp()
{
    if (sending || controlPending || uploading)
        co_return;
    if (attached().empty() && composer.trimmed().isEmpty())
        co_return;
    QPointer<PhoneControlsState> self(this);
    QCoro::Task<> pass = _followUpPass();
    co_await std::move(pass);
}

// Sends the text and images to the running job. The sending flag is raised only after the target
// is verified, and it is lowered on success and failure alike.
QCoro::Task<> PhoneControlsState::_followUpPass()
{
    QPointer<PhoneControlsState> self(this);
    const Json followUp = view.value("follow_up", Json());
    const std::optional<Json> job = stoppablePhoneJob(jobs, chosenHost, projectId);
    const bool images = view.value("follow_up_images_protocol", Json()) == 1;
    // The follow-up target must be the single active job of the selected host and project.
    // stoppablePhoneJob returns only jobs with a non-empty string id, so two missing ids cannot
    // match as null. The images protocol matters only with attachments: without it, plain text
    // still passes but one attached file is refused.
    if (!queueConfirmed || view.value("follow_up_protocol", Json()) != 1 || (!attached().empty() && !images)
        || !followUp.is_object() || !job || followUp.value("job_id", Json()) != job->value("id", Json())
        || textOf(followUp, "project_id") != projectId) {
        error = QStringLiteral("Исходная задача уже изменилась. Текст сохранён.");
        _rebuild();
        co_return;
    }
    const std::optional<QString> scope = _link.memoryScope();
    const std::optional<QString> host = chosenHost;
    const std::optional<QString> project = projectId;
    const std::optional<QString> conversation = chosenConversation;
    const QString noted = composer;
    Json imageList = Json::array();
    for (const Json &file : attached()) {
        Json image = Json::object();
        image["id"] = file.value("id", Json());
        image["name"] = file.value("name", Json());
        image["size"] = file.value("size", Json());
        image["sha256"] = file.value("sha256", Json());
        imageList.push_back(image);
    }
    const Json sentIds = idList(attached());
    sending = true;
    error.reset();
    _rebuild();
    try {
        Json target = followUp;
        // host has a value here, since stoppablePhoneJob finds no job without a chosen host.
        target["host_id"] = host->toStdString();
        QCoro::Task<> delivering = _link.sendFollowUp(target, noted.trimmed(), imageList);
        co_await std::move(delivering);
        // The follow-up has been delivered by now, but the composer is touched only if the account
        // scope and selection are unchanged; otherwise it may belong to another conversation.
        if (self && !_disposed && _link.memoryScope() == scope && chosenHost == host && projectId == project
            && chosenConversation == conversation) {
            if (composer == noted)
                composer.clear();
            // Judged separately from the text: a file added during the send keeps the whole
            // attachment list, while unchanged text is still cleared.
            if (idList(attached()) == sentIds)
                attached().clear();
            notice = QStringLiteral("Дополнение передано в текущую задачу.");
            _noticeTimer = clock().createTimer();
            connect(_noticeTimer.get(), &Timer::timeout, this, [self] {
                if (!self)
                    return;
                self->notice.reset();
                self->_rebuild();
            });
            _noticeTimer->start(kNoticeMs, false);
            _rebuild();
            QCoro::Task<> refreshing = refresh();
            co_await std::move(refreshing);
        }
    } catch (...) {
        // Text and attachments are left as they were, so the user can try again.
        if (self && !_disposed)
            error = currentFailureText();
    }
    if (!self || _disposed)
        co_return;
    sending = false;
    _rebuild();
}

QCoro::Task<> PhoneControlsState::chooseAttachment() { return attachFile(); }

QCoro::Task<> PhoneControlsState::attachFile()
{
    // _attachPass dereferences both chosenHost and projectId, so they must be set before it
    // starts.
    if (!chosenHost || !projectId || uploading || sending || controlPending)
        co_return;
    if (attached().size() >= std::size_t(kMaxAttachments)) {
        error = QStringLiteral("Можно прикрепить до 5 файлов к сообщению");
        _rebuild();
        co_return;
    }
    QPointer<PhoneControlsState> self(this);
    QCoro::Task<> pass = _attachPass();
    co_await std::move(pass);
    if (!self || _disposed)
        co_return;
    // Reset here rather than in _attachPass, so its early returns, such as a cancelled file
    // choice, also end the upload state.
    uploading = false;
    uploadStatus.reset();
    _rebuild();
}

QCoro::Task<> PhoneControlsState::_attachPass()
{
    QPointer<PhoneControlsState> self(this);
    // Fixes the destination before the file dialog opens, so the descriptor joins the conversation
    // where attaching began even if another one is open when the upload ends.
    const QString key = _conversationKey();
    const QString host = *chosenHost;
    const QString project = *projectId;
    uploading = true;
    error.reset();
    uploadStatus = QStringLiteral("Выберите файл");
    _rebuild();
    try {
        QCoro::Task<std::optional<FileChoice>> choosing = chooseFile();
        const std::optional<FileChoice> file = co_await std::move(choosing);
        // A change of host or project while the dialog was open abandons the attachment before any
        // transfer starts.
        if (!file || !self || _disposed || chosenHost != host || projectId != project)
            co_return;
        FileExchange exchange(_link);
        TransferProgress progress = [self](qint64 done, qint64 total) {
            // An unknown or zero total would make the division below meaningless, so such reports
            // are skipped.
            if (!self || self->_disposed || total <= 0)
                return;
            // Rounds to the nearest whole percent, halves upward: 3 of 8 bytes is 37.5 and shows
            // as 38.
            const qint64 share = qint64(std::llround(double(done) * 100.0 / double(total)));
            self->uploadStatus = QStringLiteral("Загрузка ") + QString::number(share) + u'%';
            self->_rebuild();
        };
        QCoro::Task<Json> sendingFile =
            exchange.send(file->path, file->name, host, progress, QStringLiteral("to_host"));
        const Json descriptor = co_await std::move(sendingFile);
        if (!self || _disposed)
            co_return;
        attachments[key].push_back(descriptor);
    } catch (...) {
        if (self && !_disposed)
            error = QStringLiteral("Не удалось прикрепить файл: ") + currentFailureText();
    }
}

// Runs an operation and then refreshes, turning a failure of either into error text. After a
// failed operation the refresh is skipped.
QCoro::Task<> PhoneControlsState::action(std::function<QCoro::Task<>()> operation)
{
    QPointer<PhoneControlsState> self(this);
    try {
        QCoro::Task<> running = operation();
        co_await std::move(running);
        if (!self || _disposed)
            co_return;
        QCoro::Task<> refreshing = refresh();
        co_await std::move(refreshing);
    } catch (...) {
        if (self && !_disposed) {
            error = currentFailureText();
            _rebuild();
        }
    }
}

// Does not catch failures; they reach the awaiting caller, and action() can turn them into error
// text.
QCoro::Task<> PhoneControlsState::stopJob(QString jobId)
{
    const QString path = QStringLiteral("/api/jobs/") + phonePathSegment(jobId) + QStringLiteral("/stop");
    const Json empty = Json::object();
    QCoro::Task<Json> posting = _link.call(path, empty);
    co_await std::move(posting);
}

// True only while this job is the single active one for the selection. With two active jobs
// stoppablePhoneJob returns nothing, so neither is open.
bool PhoneControlsState::approvalOpen(const QString &jobId) const
{
    const std::optional<Json> job = stoppablePhoneJob(jobs, chosenHost, projectId);
    return job && !jobId.isEmpty() && textOf(*job, "id") == jobId;
}

QCoro::Task<> PhoneControlsState::approve(QString jobId, QString requestId, QString decision)
{
    // The request's own job, never whichever job is stoppable by now.
    if (!approvalOpen(jobId)) {
        error = QStringLiteral("Исходная задача уже изменилась");
        _rebuild();
        co_return;
    }
    QPointer<NetworkLink> link(&_link);
    // A plain function, not a coroutine: postReply copies the arguments into its own frame, so the
    // task does not rely on these captures.
    std::function<QCoro::Task<>()> reply = [link, jobId, requestId, decision] {
        return postReply(link, jobId, requestId, decision);
    };
    QCoro::Task<> running = action(reply);
    co_await std::move(running);
}

namespace {

// A non-object, a missing key or a non-string value gives false rather than an exception. contains
// must come before map[key], because a const Json must not be indexed with an absent key.
bool textIs(const Json &map, const char *key, const QString &wanted)
{
    return map.is_object() && map.contains(key) && map[key].is_string()
           && QString::fromStdString(map[key].get<std::string>()) == wanted;
}

} // namespace

// Returns a job only when exactly one active job matches the host and project, so callers never
// act on an ambiguous choice. One queued and one running job give nullopt; a running job beside
// one in some other state gives the running one.
std::optional<Json> stoppablePhoneJob(const std::vector<Json> &jobs, const std::optional<QString> &chosenHost,
                                      const std::optional<QString> &projectId)
{
    if (!chosenHost || !projectId)
        return std::nullopt;
    std::optional<Json> found;
    int count = 0;
    for (const Json &job : jobs) {
        if (!textIs(job, "host_id", *chosenHost) || !textIs(job, "project_id", *projectId))
            continue;
        const Json id = job.value("id", Json());
        if (!id.is_string() || id.get<std::string>().empty())
            continue;
        const Json state = job.value("state", Json());
        // A missing state reads as null, matches none of the three and is skipped.
        if (state != "queued" && state != "accepted" && state != "running")
            continue;
        ++count;
        // Overwritten by each match, which is harmless because the value is returned only when the
        // count is 1.
        found = job;
    }
    if (count != 1)
        return std::nullopt;
    return found;
}

} // namespace quillon
