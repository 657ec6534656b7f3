#include "background_node.h"

#include "device_resources.h"

#include "atomic_file.h"
#include "clock.h"
#include "json_types.h"
#include "network.h"
#include "node_stop_request.h"
#include "workspace.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

namespace quillon {

BackgroundNode::BackgroundNode(BrennikController &controller, NetworkLink &link,
                               std::function<bool()> recoveryRequired, Clock &clock, QObject *parent)
    : QObject(parent), _controller(controller), _link(link), _recoveryRequired(std::move(recoveryRequired)),
      _clock(clock),
      _instanceId(QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-')
                  + QString::number(clock.wallMillis() * 1000))
{
}

BackgroundNode::~BackgroundNode()
{
    for (const auto &subscription : _subscriptions)
        disconnect(subscription);
}

QString BackgroundNode::runtimePath() const
{
    return _controller.profileDirectory() + QStringLiteral("/node-runtime.json");
}

QCoro::Task<> BackgroundNode::start()
{
    _subscriptions << connect(&_controller, &BrennikController::changed, this, &BackgroundNode::_status);
    _subscriptions << connect(&_link, &NetworkLink::changed, this, &BackgroundNode::_status);
    DeviceResources(_link).wakeHost();
    _status();
    _timer = _clock.createTimer();
    connect(_timer.get(), &Timer::timeout, this, &BackgroundNode::_status);
    _timer->start(kStatusIntervalMs, true);
    co_await _link.restore();
    _status();
}

void BackgroundNode::close()
{
    if (_closed)
        return;
    if (_timer)
        _timer->stop();
    for (const auto &subscription : _subscriptions)
        disconnect(subscription);
    _subscriptions.clear();
    _closed = true;
    _link.dispose();
    _controller.dispose();
}

bool BackgroundNode::workspaceReady() const
{
    const std::optional<QString> folder = _controller.projectDirectory();
    return folder && QFileInfo(*folder).isDir();
}

bool BackgroundNode::canStop() const
{
    return !_controller.busy() && !_controller.uncertain() && !_link.activeJob() && !_recoveryRequired();
}

QString BackgroundNode::readiness() const
{
    if (_recoveryRequired())
        return QStringLiteral("recovery_required");
    if (_stopRequested)
        return QStringLiteral("stopping");
    if (_controller.uncertain())
        return QStringLiteral("uncertain");
    if (!_link.connectionWanted())
        return QStringLiteral("connection_disabled");
    if (!_controller.connected() || !_controller.authenticated())
        return QStringLiteral("backend_unavailable");
    if (!workspaceReady())
        return QStringLiteral("workspace_unavailable");
    if (!_link.bridgeReady())
        return QStringLiteral("network_unavailable");
    if (_controller.busy() || _link.activeJob())
        return QStringLiteral("busy");
    return QStringLiteral("ready");
}

void BackgroundNode::writeRuntime()
{
    const QString state = readiness();
    Json status = Json::object();
    status["schema"] = 1;
    status["pid"] = QCoreApplication::applicationPid();
    status["instance_id"] = _instanceId.toStdString();
    status["mode"] = "background";
    status["updated_at"] = _clock.isoUtcMillis().toStdString();
    status["connected"] = _link.bridgeReady();
    status["backend_ready"] = _controller.connected() && _controller.authenticated();
    status["workspace_ready"] = workspaceReady();
    status["execution_ready"] = state == QLatin1String("ready");
    status["readiness"] = state.toStdString();
    status["busy"] = _controller.busy();
    status["uncertain"] = _controller.uncertain();
    status["connection_wanted"] = _link.connectionWanted();
    status["recovery_required"] = _recoveryRequired();
    status["stop_requested"] = _stopRequested;
    writeFileAtomically(runtimePath(), QByteArray::fromStdString(status.dump()));
}

void BackgroundNode::_status()
{
    if (_closed)
        return;
    if (!_stopRequested && onFinish) {
        if (NodeStopRequest(_controller.profileDirectory(), _instanceId, _clock).consume()) {
            _stopRequested = true;
            _controller.setAcceptingWork(false);
            _armed = onFinish;
        }
    }
    // A link in place of the status file stops the step here: the consumed
    // request is then not carried out.
    if (QFileInfo(runtimePath()).isSymLink())
        return;
    try {
        writeRuntime();
    } catch (...) {
        // Outside tools read this file; it never fails the node.
    }
    if (_stopRequested && canStop() && _armed) {
        std::function<void()> finish = std::exchange(_armed, {});
        QTimer::singleShot(0, this, std::move(finish));
    }
}

} // namespace quillon
