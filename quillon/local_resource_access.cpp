/*
 * Carries out the owner's choices on one settings card and keeps a copy of the stored settings for
 * it to draw. Each setter wraps its work in an action for change(), which lets one run at a time
 * and starts changeRun(); that awaits the action, re-reads the store through refresh() and signals
 * changed(). The actions hold weak pointers, because the link's resources or this object may go
 * while a folder is being chosen. After close(), results are dropped and new changes are ignored.
 */
#include "local_resource_access.h"

#include "async.h"
#include "device_resources.h"
#include "desktop_platform.h"
#include "desktop_host/channels.h"
#include "network.h"
#include "local_resource_store.h"
#include "resource_message.h"

namespace quillon {

namespace {

QCoro::Task<std::optional<QString>> chooseOnHost()
{
    using desktop_host::ChannelResult;
    desktop_host::BinaryMessenger *messenger = DesktopPlatform::messenger();
    // A missing messenger fails the same way as a method without a handler, so callers meet one
    // kind of error.
    if (!messenger)
        throw desktop_host::ChannelException(ChannelResult::notImplemented());
    desktop_host::MethodCall request{QStringLiteral("chooseFolder"), desktop_host::ChannelValue()};
    QCoro::Task<ChannelResult> asking =
        messenger->invoke(QString::fromLatin1(LocalResourceAccess::kResourcesChannel), std::move(request));
    const ChannelResult result = co_await std::move(asking);
    const desktop_host::ChannelValue chosen = result.valueOrThrow();
    // An error reply has thrown by now; a value other than text, such as null, counts as a
    // cancelled choice.
    if (!chosen.isText())
        co_return std::nullopt;
    co_return chosen.text();
}

Json defaultSettings()
{
    // What the card shows until the first refresh() succeeds: reception off, no folders.
    Json settings = Json::object();
    settings["roots"] = Json::array();
    settings["voice_messages"] = false;
    return settings;
}

LocalResourceStore storeOf(const QPointer<DeviceResources> &resources)
{
    // Tested at each use: the pointer turns null when the resources are destroyed, which can
    // happen during an await.
    if (!resources)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    return resources->local();
}

} // namespace

LocalResourceAccess::ChooseFolder LocalResourceAccess::hostChooseFolder() { return chooseOnHost; }

LocalResourceAccess::LocalResourceAccess(DeviceResources &resources, ChooseFolder choose, QObject *parent)
    : QObject(parent), _resources(&resources), _choose(std::move(choose)), _settings(defaultSettings())
{
}

LocalResourceAccess::~LocalResourceAccess() { close(); }

bool LocalResourceAccess::voiceMessages() const { return accessFlag(_settings, "voice_messages"); }

Json LocalResourceAccess::roots() const
{
    Json roots = Json::array();
    if (_settings.contains("roots") && _settings["roots"].is_array())
        for (const Json &entry : _settings["roots"])
            if (entry.is_object())
                roots.push_back(entry);
    return roots;
}

void LocalResourceAccess::refresh()
{
    // A failed read keeps the last good settings on view and adds the message; a good read clears
    // it.
    try {
        Json read = storeOf(_resources).settings();
        if (_closed)
            return;
        _settings = std::move(read);
        _error.reset();
    } catch (...) {
        if (_closed)
            return;
        _error = currentResourceMessage();
    }
    Q_EMIT changed();
}

void LocalResourceAccess::change(Action action)
{
    if (_busy || _closed)
        return;
    _busy = true;
    _error.reset();
    Q_EMIT changed();
    runDetached(changeRun(QPointer<LocalResourceAccess>(this), std::move(action)));
}

QCoro::Task<> LocalResourceAccess::changeRun(QPointer<LocalResourceAccess> self, Action action)
{
    try {
        QCoro::Task<> running = action();
        co_await std::move(running);
        if (self)
            self->refresh();
    } catch (...) {
        if (self && !self->_closed)
            self->_error = currentResourceMessage();
    }
    // self is tested again because the object may have been destroyed during the await. Busy ends
    // only here, after refresh() has signalled once: a successful change redraws first with the
    // new values and locked controls, then unlocked.
    if (self && !self->_closed) {
        self->_busy = false;
        Q_EMIT self->changed();
    }
}

namespace {

QCoro::Task<> saveVoiceMessages(QPointer<DeviceResources> resources, bool enabled)
{
    storeOf(resources).update([enabled](Json &settings) { settings["voice_messages"] = enabled; });
    co_return;
}

QCoro::Task<> removeRoot(QPointer<DeviceResources> resources, Json entry)
{
    // Entries are compared as whole values, so one whose name was rewritten since the card's last
    // reading stays, while equal duplicates all go.
    storeOf(resources).update([&entry](Json &settings) {
        if (!settings.contains("roots") || !settings["roots"].is_array())
            return;
        Json kept = Json::array();
        for (const Json &root : settings["roots"])
            if (root != entry)
                kept.push_back(root);
        settings["roots"] = std::move(kept);
    });
    co_return;
}

QCoro::Task<> addChosenRoot(QPointer<DeviceResources> resources, LocalResourceAccess::ChooseFolder choose)
{
    QCoro::Task<std::optional<QString>> choosing = choose();
    const std::optional<QString> chosen = co_await std::move(choosing);
    if (chosen && !chosen->isEmpty())
        storeOf(resources).addRoot(*chosen);
}

} // namespace

void LocalResourceAccess::setVoiceMessages(bool enabled)
{
    QPointer<DeviceResources> resources = _resources;
    change([resources, enabled] { return saveVoiceMessages(resources, enabled); });
}

void LocalResourceAccess::closeRoot(const Json &entry)
{
    QPointer<DeviceResources> resources = _resources;
    // The entry is copied, since the caller's reference need not outlive a suspended action.
    change([resources, entry] { return removeRoot(resources, entry); });
}

void LocalResourceAccess::allowFolder()
{
    QPointer<DeviceResources> resources = _resources;
    ChooseFolder choose = _choose;
    change([resources, choose] { return addChosenRoot(resources, choose); });
}

} // namespace quillon
