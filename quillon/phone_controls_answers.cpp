// The console's answers to a message's questions, the model change and the
// saved task of a sleeping host.

#include "phone_controls.h"

#include "async.h"
#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "network.h"
#include "question_sets.h"
#include "remote_wake.h"
#include "remote_wake_client.h"

namespace quillon {

namespace {

using phone_page::textOf;

// Call this from inside a catch block: the bare throw raises the exception being handled once
// more, and with none active it would end the program. A FormatError gives its own text; anything
// else stops here and gives the fallback, so the caller has a string to show in either case.
QString formatOr(const QString &fallback)
{
    try {
        throw;
    } catch (const FormatError &format) {
        return format.text();
    } catch (...) {
    }
    return fallback;
}

struct QuestionContext {
    std::optional<QString> scope, host, project, conversation;
    bool operator==(const QuestionContext &) const = default;
};

// Runs when the reply form is submitted, which can be long after it was opened. Arguments come by
// value so that the coroutine's frame keeps them across the await. With answerMode the answers go
// into the running job; otherwise they become composer text, and jobId and request go unused.
QCoro::Task<> deliverAnswer(QPointer<PhoneControlsState> state, QuestionContext noted, bool answerMode, QString jobId,
                            Json request, Json questions, Json answers)
{
    const auto current = [&] {
        return QuestionContext{state->link().memoryScope(), state->chosenHost, state->projectId,
                               state->chosenConversation};
    };
    // The state is tested first because current() reads through it. Account scope, host, project
    // and conversation must all equal those noted before the form opened, or an answer meant for
    // one conversation could land in another chosen meanwhile.
    if (!state || state->disposed() || !(current() == noted))
        throw UserError(QStringLiteral("Разговор изменился"));
    if (answerMode) {
        QCoro::Task<> answering = state->link().answerQuestion(jobId, request, answers);
        co_await std::move(answering);
        co_return;
    }
    Json inner = Json::object();
    // Each plain answer is wrapped in a list of one, the shape given to clarificationText: {"q1":
    // "да"} ends up as {"answers": {"q1": {"answers": ["да"]}}}.
    for (const auto &[id, text] : answers.items())
        inner[id]["answers"] = Json::array({text});
    Json payload = Json::object();
    payload["answers"] = inner;
    const QString text = clarificationText(questions, payload);
    // A draft is kept, with the answer below it after a blank line; a composer holding nothing but
    // spaces is replaced.
    const QString present = state->composer;
    state->setComposer(present.trimmed().isEmpty() ? text : present + QStringLiteral("\n\n") + text);
}

} // namespace

QCoro::Task<> PhoneControlsState::answerMessageQuestions(Json message)
{
    const QuestionContext noted{_link.memoryScope(), chosenHost, projectId, chosenConversation};
    const std::optional<Json> job = stoppablePhoneJob(jobs, chosenHost, projectId);
    Json questions;
    try {
        questions = normalizedAsyncQuestions(message.value("questions", Json()));
    } catch (...) {
        error = currentFailureText();
        _rebuild();
        co_return;
    }
    std::optional<QString> item = textOf(message, "question_item_id");
    if (!item)
        item = textOf(message, "itemId");
    // An item q7 is looked up as async:q7. When the message has neither id, the key is just async:
    // with nothing after it.
    const std::string wanted = "async:" + item.value_or(QString()).toStdString();
    std::optional<Json> request;
    const Json requests = view.value("requests", Json::array());
    if (requests.is_array())
        for (const Json &entry : requests)
            if (entry.is_object() && entry.value("id", Json()) == wanted
                && entry.value("method", Json()) == "brennik/asyncQuestion") {
                request = entry;
                break;
            }
    bool answerMode = false;
    // An idle host takes the composer path. A busy one gets a direct answer if the request is
    // still listed, belongs to the stoppable job and the host reports reply protocol 2. If one of
    // these fails, no form opens and the error asks for a message after the job ends.
    if (view.value("busy", Json()) == true) {
        if (request && job && request->value("job_id", Json()) == job->value("id", Json())
            && view.value("question_reply_protocol", Json()) == 2) {
            answerMode = true;
        } else {
            error = QStringLiteral(
                "Исходная задача вопроса уже изменилась. Дождитесь её завершения и ответьте сообщением.");
            _rebuild();
            co_return;
        }
    }
    QPointer<PhoneControlsState> self(this);
    const QString jobId = answerMode ? textOf(*job, "id").value_or(QString()) : QString();
    const Json requestCopy = request.value_or(Json::object());
    // This lambda is not a coroutine itself: it hands copies of its captures to deliverAnswer, so
    // an answer under way does not depend on the form keeping the closure alive.
    QuestionSubmit submit = [self, noted, answerMode, jobId, requestCopy, questions](Json answers) {
        return deliverAnswer(self, noted, answerMode, jobId, requestCopy, questions, std::move(answers));
    };
    const QString done = answerMode ? QStringLiteral("Ответ передан в текущую задачу.")
                                    : QStringLiteral("Ответ подготовлен в поле ввода. Нажмите «Отправить».");
    const QString label = answerMode ? QStringLiteral("Ответить") : QStringLiteral("Подготовить ответ");
    if (showQuestions)
        showQuestions(questions, submit, done, label);
}

QCoro::Task<> PhoneControlsState::configureModel(QString model, std::optional<QString> effort)
{
    if (!chosenHost || !projectId || controlPending || sending)
        co_return;
    QCoro::Task<> pass = _modelPass(std::move(model), std::move(effort));
    co_await std::move(pass);
}

QCoro::Task<> PhoneControlsState::_modelPass(QString model, std::optional<QString> effort)
{
    QPointer<PhoneControlsState> self(this);
    // Folds the decoded bytes into one number, first byte highest, and keeps the low 30 bits: 01
    // 02 03 04 gives 16909060, and four FF bytes give 1073741823. It tells apart commands made
    // within the same millisecond.
    const quint32 random = [] {
        const QByteArray bytes = QByteArray::fromBase64(deviceRandom(4).toLatin1(), QByteArray::Base64UrlEncoding);
        quint32 value = 0;
        for (char byte : bytes)
            value = (value << 8) | quint8(byte);
        return value & ((1u << 30) - 1);
    }();
    const QString id = QStringLiteral("model-") + QString::number(clock().wallMillis() * 1000) + u'-'
                       + QString::number(random);
    // Set before the post is awaited, so a second configureModel meanwhile stops at its guard. The
    // id also serves as this pass's ticket: the loop below ends once controlCommandId holds
    // something else.
    controlPending = true;
    controlCommandId = id;
    _rebuild();
    try {
        Json body = Json::object();
        body["command_id"] = id.toStdString();
        body["host_id"] = chosenHost->toStdString();
        body["project_id"] = projectId->toStdString();
        body["action"] = "set_model";
        body["model"] = model.toStdString();
        body["effort"] = effort ? Json(effort->toStdString()) : Json(nullptr);
        const QString path = QStringLiteral("/api/commands");
        QCoro::Task<Json> posting = _link.call(path, body);
        co_await std::move(posting);
        for (int pass = 0; pass < kModelPasses && self && !_disposed; ++pass) {
            if (controlCommandId != id)
                break;
            QCoro::Task<> refreshing = refresh();
            co_await std::move(refreshing);
            // The await may have outlived this object, so self is tested before a member is read;
            // the same order holds after the other awaits.
            if (!self || _disposed || controlCommandId != id)
                break;
            QCoro::Task<> pause = clock().sleep(kModelPollMs);
            co_await std::move(pause);
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!self || _disposed)
            co_return;
        controlPending = false;
        controlCommandId.reset();
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            error = wakeStatus ? wakeUserMessage(failure) : currentFailureText();
        }
        _rebuild();
    }
}

QCoro::Task<> PhoneControlsState::viewSavedTask(QString taskId)
{
    QPointer<PhoneControlsState> self(this);
    try {
        if (!_remoteWake)
            throw UserError(QStringLiteral("Пульт закрыт"));
        QCoro::Task<QString> reading = _remoteWake->savedText(taskId);
        const QString text = co_await std::move(reading);
        if (self && !_disposed && showSavedText)
            showSavedText(text);
    } catch (...) {
        if (self && !_disposed) {
            error = QStringLiteral("Не удалось прочитать сохранённое поручение");
            _rebuild();
        }
    }
}

QCoro::Task<> PhoneControlsState::reconcileSavedTask(QString taskId)
{
    QPointer<PhoneControlsState> self(this);
    try {
        if (!_remoteWake)
            throw UserError(QStringLiteral("Пульт закрыт"));
        QCoro::Task<QString> reconciling = _remoteWake->reconcile(taskId);
        const QString text = co_await std::move(reconciling);
        if (!self || _disposed)
            co_return;
        // The outcome, good or bad, is shown through the error line.
        error = text;
    } catch (...) {
        if (!self || _disposed)
            co_return;
        error = formatOr(QStringLiteral("Доставка пока не подтверждена. Повторного выполнения нет"));
    }
    _rebuild();
}

QCoro::Task<> PhoneControlsState::cancelSavedTask(QString taskId)
{
    QPointer<PhoneControlsState> self(this);
    try {
        if (!_remoteWake)
            throw UserError(QStringLiteral("Пульт закрыт"));
        QCoro::Task<> cancelling = _remoteWake->cancelWaiting(taskId);
        co_await std::move(cancelling);
        if (!self || _disposed)
            co_return;
        // Reached when cancelWaiting did not throw. After a failure the remembered command stays
        // as it was.
        commandId.reset();
        commandBody.reset();
        commandConversation.reset();
        error = QStringLiteral("Ожидание отменено. Само поручение не повторялось");
    } catch (...) {
        if (!self || _disposed)
            co_return;
        error = formatOr(QStringLiteral("Не удалось отменить ожидание"));
    }
    _rebuild();
}

} // namespace quillon
