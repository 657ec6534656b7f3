// Follow-ups to a running task, stopping it, and the owner's answers to the engine.
#include "workspace.h"

#include "async.h"
#include "errors.h"

namespace quillon {

namespace {
const QString kStopping = QStringLiteral("Останавливаем задачу…");
const QString kTaskGone = QStringLiteral("Исходная задача уже завершилась или изменилась");
const QString kSteerUnconfirmed = QStringLiteral("Продолжение исходной задачи не подтверждено");
} // namespace

QCoro::Task<> BrennikController::followUp(std::vector<ChatAttachment> attachments, QString clientMessageId, QString text,
                                          QString threadId, QString turnId)
{
    const bool allImages = std::all_of(attachments.begin(), attachments.end(),
                                       [](const ChatAttachment &attachment) { return attachment.isImage(); });
    if (!_connected || !_busy || _uncertain || _switchingProject || executionThread() != threadId
        || _activeTurnId != turnId || (text.trimmed().isEmpty() && attachments.empty()) || !allImages)
        throw FormatError(kTaskGone, kTaskGone);
    Json input = Json::array();
    input.push_back(Json{{"type", "text"},
                         {"text", attachmentPrompt(text, attachments).toStdString()},
                         {"text_elements", Json::array()}});
    for (const ChatAttachment &attachment : attachments)
        input.push_back(Json{{"type", "localImage"}, {"path", attachment.path.toStdString()}});
    Json params = Json::object();
    params["threadId"] = threadId.toStdString();
    params["expectedTurnId"] = turnId.toStdString();
    params["clientUserMessageId"] = clientMessageId.toStdString();
    params["input"] = std::move(input);
    const Json reply = co_await _bridge->request(QStringLiteral("turn/steer"), params);
    if (reply.value("turnId", Json()) != Json(turnId.toStdString()))
        throw FormatError(kSteerUnconfirmed, kSteerUnconfirmed);
}

QCoro::Task<> BrennikController::interrupt()
{
    if (_nativeChat) {
        co_await _stopNativeChat(_nativeChat);
        co_return;
    }
    const BrennikProject *selected = project();
    if (!_activeTurnId || !selected || !selected->threadId) {
        disconnect();
        co_return;
    }
    const std::optional<QString> thread = executionThread();
    try {
        Json params = Json::object();
        params["threadId"] = thread ? Json(thread->toStdString()) : Json(nullptr);
        params["turnId"] = _activeTurnId->toStdString();
        co_await _bridge->request(QStringLiteral("turn/interrupt"), params);
        _phase = kStopping;
    } catch (...) {
        _error = currentFailureText();
    }
    notifyListeners();
}

void BrennikController::answer(const Json &request, const Json &result)
{
    const Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
    std::optional<QString> refused;
    try {
        _bridge->respond(id, result);
    } catch (...) {
        refused = currentFailureText();
    }
    // A request whose link is gone can no longer be answered: its card goes,
    // and the owner sees why instead of a confirmation that nothing confirms.
    std::erase_if(_pendingRequests, [&](const Json &pending) { return pending.value("id", Json()) == id; });
    if (refused)
        _error = *refused;
    else
        _phase = QStringLiteral("Ответ отправлен Codex");
    notifyListeners();
}

} // namespace quillon
