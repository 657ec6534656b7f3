#include "network.h"

#include "archive_owner.h"
#include "async.h"
#include "atomic_file.h"
#include "codex_bridge.h"
#include "codex_history.h"
#include "conversation_archive_sync.h"
#include "errors.h"
#include "strict_json.h"
#include "workspace.h"

#include <QFileInfo>
#include <QPointer>

namespace quillon {

namespace {

const QString kOwnerChanged = QStringLiteral("Изменился владелец истории");

QCoro::Task<Json> engineCall(QPointer<BrennikController> controller, QString method, Json params, EngineResultReader reader)
{
    if (!controller || !controller->bridge())
        throw UserError(kOwnerChanged);
    QCoro::Task<Json> pending = controller->bridge()->request(std::move(method), std::move(params), std::move(reader));
    co_return co_await std::move(pending);
}

QCoro::Task<Json> linkCall(QPointer<NetworkLink> link, QString path, Json body)
{
    if (!link || link->disposed())
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    QCoro::Task<Json> pending = link->call(std::move(path), std::move(body));
    co_return co_await std::move(pending);
}

QCoro::Task<Json> ownedHistory(QPointer<NetworkLink> link, QString scope, QString projectId, QString threadId)
{
    if (!link)
        throw UserError(kOwnerChanged);
    QCoro::Task<Json> reading = link->_readOwnedHistory(std::move(scope), std::move(projectId), std::move(threadId));
    co_return co_await std::move(reading);
}

// The chat's engine thread when the selected project is that one.
bool onProject(const BrennikController &controller, const QString &projectId, const QString &threadId)
{
    const BrennikProject *project = controller.project();
    return project && project->id == projectId && project->threadId == threadId;
}

} // namespace

ConversationArchiveSync &NetworkLink::conversationArchive()
{
    if (!_conversationArchive) {
        QPointer<NetworkLink> self(this);
        auto call = [self](QString path, Json body) { return linkCall(self, std::move(path), std::move(body)); };
        auto read = [self](QString scope, QString projectId, QString threadId) {
            return ownedHistory(self, std::move(scope), std::move(projectId), std::move(threadId));
        };
        auto notify = [self] {
            if (self)
                self->notifyListeners();
        };
        auto current = [self](const QString &scope, const QString &projectId, const QString &threadId) {
            return self && !self->_disposed && !self->_controlOnly && self->_networkId
                   && scope == self->_base.toString() + u'|' + *self->_networkId
                   && onProject(self->_controller, projectId, threadId);
        };
        _conversationArchive = new ConversationArchiveSync(call, read, notify, current, clock(), this);
    }
    return *_conversationArchive;
}

QCoro::Task<Json> NetworkLink::_readOwnedHistory(QString scope, QString projectId, QString threadId)
{
    QPointer<NetworkLink> self(this);
    QPointer<BrennikController> controller(&_controller);
    const std::optional<QString> deviceId = _deviceId;
    auto current = [self, controller, deviceId, scope, projectId, threadId] {
        return self && controller && !self->_disposed && !self->_controlOnly && self->_signedIn && self->_trusted
               && self->_deviceId == deviceId && self->_networkId
               && scope == self->_base.toString() + u'|' + *self->_networkId
               && onProject(*controller, projectId, threadId);
    };
    if (!current())
        throw UserError(kOwnerChanged);
    QCoro::Task<> claiming = ensureArchiveOwner(_controller.profileDirectory(), scope);
    co_await std::move(claiming);
    if (!current())
        throw UserError(kOwnerChanged);
    EngineReadingRequest request = [controller](const QString &method, const Json &params, EngineResultReader reader) {
        return engineCall(controller, method, params, std::move(reader));
    };
    QCoro::Task<Json> reading = readPagedProviderHistory(current, request, threadId);
    Json history = co_await std::move(reading);
    if (!current())
        throw UserError(kOwnerChanged);
    controller->observeRuntimeHistory(projectId, history);
    co_return history;
}

bool NetworkLink::_archiveDuty()
{
    if (_disposed || _controlOnly || !_networkId)
        return true;
    const QString scope = _base.toString() + u'|' + *_networkId;
    const QString ownerPath = profilePath(QLatin1String(kArchiveOwnerFile));
    if (QFileInfo::exists(ownerPath) || QFileInfo(ownerPath).isSymLink()) {
        std::optional<QString> refusal;
        const ArchiveOwnerRecord record = readArchiveOwner(ownerPath);
        if (record.state != ArchiveOwnerRecord::State::Scoped)
            refusal = QStringLiteral("Не удалось проверить владельца локальной истории");
        else if (record.scope != scope)
            refusal = QStringLiteral(
                "Этот локальный профиль принадлежит другой сети. Используйте отдельный профиль для другого аккаунта.");
        if (refusal) {
            if (_statusDetail != *refusal) {
                _statusDetail = *refusal;
                notifyListeners();
            }
            return false;
        }
    }

    const BrennikProject *project = _controller.project();
    const bool accountReady = _controller.authenticated() && !_controller.confirmationRequired();
    if (_controller.busy() || _controller.switchingProject() || !_controller.connected() || !accountReady || !project
        || !project->threadId)
        return true;
    const QString title = project->title && !project->title->isEmpty() ? *project->title : project->name;
    const QString revision = _controller.lastCompletedTurnId().value_or(QString()) + u'|'
                             + QString::number(project->messages.size());
    runDetached(conversationArchive().tick(scope, project->id, *project->threadId, title,
                                           _controller.shownModel().value_or(QString()),
                                           _controller.shownEffort().value_or(QString()), revision));
    return true;
}

} // namespace quillon
