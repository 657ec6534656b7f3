#include "remote_wake_host.h"

#include "errors.h"
#include "network.h"

namespace quillon {

namespace {

[[noreturn]] void notSetUp()
{
    const QString text = QStringLiteral("Удалённый запуск на этом устройстве не настроен");
    throw FormatError(text, text);
}

} // namespace

RemoteWakeHost::RemoteWakeHost(NetworkLink &link) : QObject(&link), _link(&link) {}

RemoteWakeHost &RemoteWakeHost::forLink(Broker, const NativeWakeInspector &, NetworkLink &link, PeerKeySource,
                                        SettingsReader)
{
    // A child of the link: it goes with it. The hooks serve a host that runs
    // power work, which this one never starts.
    if (RemoteWakeHost *host = link.findChild<RemoteWakeHost *>(QString(), Qt::FindDirectChildrenOnly))
        return *host;
    return *new RemoteWakeHost(link);
}

QCoro::Task<Json> RemoteWakeHost::prepareShutdown(Json, Json)
{
    notSetUp();
    co_return Json::object();
}

QCoro::Task<Json> RemoteWakeHost::signal(Json, Json, Json)
{
    notSetUp();
    co_return Json::object();
}

QCoro::Task<Json> RemoteWakeHost::reserve(Json, Json, Json)
{
    notSetUp();
    co_return Json::object();
}

QCoro::Task<Json> RemoteWakeHost::offer(Json)
{
    notSetUp();
    co_return Json::object();
}

QCoro::Task<Json> RemoteWakeHost::configure(Json, Json, Json)
{
    notSetUp();
    co_return Json::object();
}

QCoro::Task<Json> RemoteWakeHost::routes(Json, Json)
{
    notSetUp();
    co_return Json::object();
}

QCoro::Task<Json> RemoteWakeHost::prepare(Json, Json)
{
    notSetUp();
    co_return Json::object();
}

QCoro::Task<Json> RemoteWakeHost::augment(Json)
{
    notSetUp();
    co_return Json::object();
}

QCoro::Task<bool> RemoteWakeHost::readyProof()
{
    notSetUp();
    co_return false;
}

// No power test is ever prepared here, so there is nothing to schedule or cancel.
void RemoteWakeHost::afterReply(QString) {}

void RemoteWakeHost::cancelBeforeReply() {}

} // namespace quillon
