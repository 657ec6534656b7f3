// The owner's next task in a chat that is being moved: it becomes the first
// request of the new engine thread, staged through the rotation.
#include "workspace.h"

#include "crypto.h"
#include "json_at.h"
#include "provider_session_rotation.h"

#include <QPointer>

namespace quillon {

// Throws RotationUncertain unless the saved rotation state fits this very send, and returns
// quietly when it does. send() calls it before the owner's message is appended, so a refusal here
// leaves nothing in the chat.
void BrennikController::rotationAdmitsSend(ProviderSessionRotation &rotation, bool specialSend) const
{
    rotation.guard();
    const std::optional<Json> state = rotation.read();
    const BrennikProject *selected = project();
    if (!state || !selected || !selected->threadId)
        throw RotationUncertain();
    const Json &source = jsonAt(jsonAt(*state, "plan"), "source");
    const Json &next = jsonAt(*state, "next_source");
    const Json projectId(selected->id.toStdString());
    const Json threadId(selected->threadId->toStdString());
    // The new thread must be a string other than the current one: with the selected chat on "A", a
    // next thread "B" passes, while "A" or null throws.
    if (jsonAt(*state, "phase") != Json("prepared") || jsonAt(source, "project") != projectId
        || jsonAt(source, "thread") != threadId || !jsonAt(next, "thread").is_string() || jsonAt(next, "thread") == threadId
        || jsonAt(next, "project") != projectId || jsonAt(next, "provider") != Json("codex") || specialSend
        || nativeChatConfigured())
        throw RotationUncertain();
}

QCoro::Task<Json> BrennikController::_stageRuntimeFirstRequest(std::shared_ptr<ProviderSessionRotation> rotation,
                                                               Json params, QString requestId)
{
    const std::optional<Json> state = rotation->read();
    const BrennikProject *selected = project();
    if (!state || !selected || !jsonAt(jsonAt(*state, "next_source"), "thread").is_string())
        throw RotationUncertain();
    const QString projectId = selected->id;
    const QString nextThread = QString::fromStdString((*state)["next_source"]["thread"].get<std::string>());
    // Set before the first wait: from here executionThread() answers with the new thread for this
    // project, and sendBlocker() refuses a further send.
    _pendingRuntimeProject = projectId;
    _pendingRuntimeThread = nextThread;
    _pendingRotation = rotation;
    const Json &input = jsonAt(params, "input");
    // Exactly one text item is allowed because the hash below covers only that text.
    if (!input.is_array() || input.size() != 1 || jsonAt(input[0], "type") != Json("text")
        || !jsonAt(input[0], "text").is_string())
        throw RotationUncertain();
    const QString inputHash = resourceHash(QByteArray::fromStdString(input[0]["text"].get<std::string>()));
    _pendingInputHash = inputHash;
    if (BrennikProject *target = findProject(projectId)) {
        // Walks from the end and stops at the first user message, the one send() has just
        // appended; older messages keep their thread.
        for (auto it = target->messages.rbegin(); it != target->messages.rend(); ++it) {
            if (jsonAt(*it, "role") == Json("user")) {
                (*it)["provider_thread_id"] = nextThread.toStdString();
                break;
            }
        }
    }
    QPointer<BrennikController> self(this);
    co_await save();
    if (!self)
        throw RotationUncertain();

    // The start step keeps the engine's reply: it is the send's own reply.
    auto kept = std::make_shared<std::optional<Json>>();
    // The captures live in the lambda object, not in the coroutine it starts, so this object must
    // outlive each suspended call.
    ProviderSessionRotation::StartStep start = [self, params, kept](Json source) -> QCoro::Task<Json> {
        if (!self)
            throw RotationUncertain();
        Json copy = params;
        copy["threadId"] = jsonAt(source, "thread");
        const Json reply = co_await self->_turnStart(copy, true);
        *kept = reply;
        Json answer = Json::object();
        answer["thread_id"] = jsonAt(source, "thread");
        answer["turn_id"] = jsonAt(jsonAt(reply, "turn"), "id");
        co_return answer;
    };
    // When the controller is gone it answers "unknown" and not durable instead of throwing, so a
    // missing answer is never taken for proof.
    ProviderSessionRotation::InspectStep inspect = [self, projectId, inputHash](Json source) -> QCoro::Task<Json> {
        if (!self)
            co_return Json{{"state", "unknown"}, {"durable", false}};
        co_return co_await self->inspectRuntimeFirstRequest(projectId, source, inputHash, true);
    };
    // The exception is held back because the reply may already have arrived: if the turn started
    // and a later stage threw, the kept reply wins and send() reports a started task.
    std::exception_ptr failure;
    try {
        // Its own yes or no is not used here: the link's passes settle the request.
        co_await rotation->stageFirstRequest(requestId, inputHash, start, inspect);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!kept->has_value()) {
        if (failure)
            std::rethrow_exception(failure);
        throw RotationUncertain();
    }
    co_return **kept;
}

} // namespace quillon
