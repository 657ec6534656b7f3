// The workstation snapshot a host publishes over the bridge, and the duties
// that run before every publish.

#include "workstation_snapshot.h"

#include "network.h"
#include "network_bridge.h"

#include "async.h"
#include "vscode_history_sync.h"
#include "network_power_trust.h"
#include "remote_wake_client.h"
#include "speech_messages.h"
#include "atomic_file.h"
#include "strict_json.h"
#include "workspace.h"

#include <QFileInfo>

namespace quillon {

namespace {


Json textOrNull(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

Json memberOrNull(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return Json(nullptr);
    return object.at(key);
}

} // namespace

Json snapshotModels(const std::vector<Json> &models)
{
    Json list = Json::array();
    for (const Json &model : models) {
        if (list.size() >= kSnapshotModels)
            break;
        if (!model.is_object() || memberOrNull(model, "hidden") == Json(true))
            continue;
        Json entry = Json::object();
        entry["model"] = memberOrNull(model, "model");
        entry["displayName"] = memberOrNull(model, "displayName");
        entry["defaultReasoningEffort"] = memberOrNull(model, "defaultReasoningEffort");
        const Json efforts = memberOrNull(model, "supportedReasoningEfforts");
        entry["supportedReasoningEfforts"] = efforts.is_array() ? efforts : Json::array();
        list.push_back(std::move(entry));
    }
    return list;
}

Json snapshotRequests(std::vector<Json> requests)
{
    // A copy: a request answered meanwhile does not disturb this snapshot.
    Json list = Json::array();
    for (const Json &request : requests) {
        const Json id = memberOrNull(request, "id");
        const Json params = memberOrNull(request, "params");
        Json entry = Json::object();
        entry["id"] = id.is_string() ? id : Json(id.dump());
        entry["method"] = memberOrNull(request, "method");
        const Json reason = memberOrNull(params, "reason");
        const Json command = memberOrNull(params, "command");
        entry["reason"] = reason;
        entry["command"] = command;
        list.push_back(std::move(entry));
    }
    return list;
}

Json NetworkLink::workstationSnapshot() const
{
    const BrennikController &c = _controller;
    const BrennikProject *project = c.project();
    const bool recognizing = _recognizing;
    const bool dictationAvailable = _dictationAvailable;

    Json files = Json::array();
    for (qsizetype i = 0; i < c.files().size() && std::size_t(i) < kSnapshotFiles; ++i)
        files.push_back(c.files()[i].toStdString());
    Json chats = Json::array();
    for (const Json &chat : c.vscodeChats())
        chats.push_back(chat);

    Json snapshot = Json::object();
    snapshot["type"] = "snapshot";
    snapshot["resource_protocol"] = resourceProtocol() ? 1 : 0;
    snapshot["projects"] = c.remoteProjects();
    snapshot["selected_id"] = textOrNull(c.selectedId());
    snapshot["security_core_required"] = true;
    snapshot["security_core_protocol"] = 1;
    snapshot["question_reply_protocol"] = questionCapability() ? 2 : 0;
    snapshot["project_selection"] = true;
    snapshot["full_access"] = true;
    snapshot["model_selection"] = true;
    snapshot["account_controls"] = true;
    snapshot["account_reset_protocol"] = 1;
    snapshot["account_browser"] = true;
    snapshot["account"] = c.publicAccountState();
    snapshot["model"] = textOrNull(c.shownModel());
    snapshot["effort"] = textOrNull(c.shownEffort());
    snapshot["thread_id"] = project ? textOrNull(project->threadId) : Json(nullptr);
    snapshot["thread_title"] = project ? textOrNull(project->title) : Json(nullptr);
    snapshot["app_version"] = kClientVersion;
    snapshot["conversation_routing"] = 1;
    snapshot["connection_status"] = _connectionStatus.toStdString();
    snapshot["models"] = snapshotModels(c.pickerModels());
    snapshot["file_transfer"] = true;
    snapshot["photo_import"] = false;
    Json memory = Json::object();
    memory["phase"] = "unknown";
    memory["messages"] = 0;
    memory["omitted_turns"] = 0;
    snapshot["protected_memory"] = memory;
    snapshot["follow_up_protocol"] = questionCapability() ? 1 : 0;
    snapshot["follow_up"] = followUpSnapshot();
    snapshot["follow_up_images_protocol"] = questionCapability() ? 1 : 0;
    snapshot["chat_attachments"] = true;
    snapshot["dictation"] = dictationAvailable;
    snapshot["quota"] = c.quota().is_object() ? c.quota() : Json::object();
    snapshot["vscode_chats"] = chats;
    snapshot["vscode_error"] = textOrNull(c.vscodeError());
    snapshot["vscode_checked_at"] = textOrNull(c.vscodeCheckedAt());
    snapshot["messages"] = speechMessages(c);
    snapshot["phase"] = recognizing && !c.busy() ? std::string("Распознаём голос на ПК") : c.phase().toStdString();
    snapshot["context_compacting"] = c.contextCompacting();
    snapshot["busy"] = c.busy() || c.switchingProject() || recognizing;
    snapshot["files"] = files;
    // A host whose engine is down still takes tasks through its task chat.
    snapshot["codex_connected"] = (c.connected() && c.authenticated()) || c.nativeChatConfigured();
    snapshot["requests"] = snapshotRequests(c.pendingRequests());
    return snapshot;
}

namespace {

// The link holds one wake client from the first time its power trust is
// ready; the automatic set-up records its own failures where the power
// button shows them.
QCoro::Task<> powerTrustDuty(QPointer<NetworkLink> link)
{
    QCoro::Task<> refreshing = NetworkPowerTrust::forLink(*link).refresh();
    co_await std::move(refreshing);
    if (!link || link->disposed() || !NetworkPowerTrust::forLink(*link).ready())
        co_return;
    RemoteWakeClient &client = RemoteWakeClient::linkHold(*link);
    try {
        QCoro::Task<> configuring = client.configureAvailable();
        co_await std::move(configuring);
    } catch (...) {
    }
}

} // namespace

void NetworkLink::publish()
{
    if (_disposed)
        return;
    if (!_controlOnly)
        _refreshQuestionCapability();
    runDetached(_maybeRotateRuntime());
    // The trust refresh's failures only leave the trust not ready.
    runDetached(powerTrustDuty(this), [](const QString &) {});
    if (_sessionRemembered && _renewalDue()) {
        QPointer<NetworkLink> self(this);
        runDetached(_renewRemembered(), [self](const QString &text) {
            if (!self)
                return;
            self->_statusDetail = QStringLiteral("Не удалось обновить подключение: ") + text;
            self->notifyListeners();
        });
    }
    if (_controlOnly || _disposed)
        return;
    if (!_bridgeReady)
        return;
    runDetached(vscodeArchive().tick());
    if (!_archiveDuty())
        return;
    _send(workstationSnapshot());
}

void NetworkLink::_refreshQuestionCapability()
{
    Bridge &b = bridge();
    const std::optional<QString> scope = memoryScope();
    if (scope != b.questionScope) {
        b.questionCapability = false;
        b.questionScope = scope;
        b.questionCheckedAt.reset();
    }
    if (!scope || b.questionChecking)
        return;
    const qint64 now = clock().monotonicMillis();
    if (b.questionCheckedAt && now - *b.questionCheckedAt < kQuestionCheckMs)
        return;
    if (!ownerSessionCall)
        return;
    b.questionChecking = true;
    b.questionCheckedAt = now;
    runDetached(_checkQuestionCapability(*scope, ownerSessionCall));
}

QCoro::Task<> NetworkLink::_checkQuestionCapability(QString scope, std::function<QCoro::Task<Json>(Json)> call)
{
    QPointer<NetworkLink> self(this);
    const std::shared_ptr<Bridge> held = _bridge;
    bool capable = false;
    try {
        Json status = Json::object();
        status["op"] = "status";
        QCoro::Task<Json> asking = call(status);
        const Json reply = co_await std::move(asking);
        capable = reply.is_object() && reply.contains("question_reply_protocol")
                  && reply["question_reply_protocol"].is_number_integer()
                  && reply["question_reply_protocol"].get<qint64>() == 1;
    } catch (...) {
        capable = false;
    }
    held->questionChecking = false;
    if (!self || _disposed || memoryScope() != scope || capable == held->questionCapability)
        co_return;
    held->questionCapability = capable;
    publish();
}

} // namespace quillon
