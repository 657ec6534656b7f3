#include "network.h"

#include "workspace.h"

namespace quillon {

namespace {
const char kBuiltInRelay[] = "https://relay.zelvora.network/brennik/";
}

QUrl relayBaseAddress()
{
    if (qEnvironmentVariableIsSet("BRENNIK_RELAY_URL"))
        return QUrl(qEnvironmentVariable("BRENNIK_RELAY_URL"));
    return QUrl(QString::fromLatin1(kBuiltInRelay));
}

NetworkLink::NetworkLink(BrennikController &controller, const QUrl &relayBase, bool controlOnly, QObject *parent)
    : QObject(parent), _controller(controller), _relayBase(relayBase), _controlOnly(controlOnly),
      _connectionStatus(QStringLiteral("Пульт выключен"))
{
}

NetworkLink::~NetworkLink() { dispose(); }

QCoro::Task<> NetworkLink::restore()
{
    // The saved session joins here; without one the link stays signed out.
    co_return;
}

void NetworkLink::setStatusDetail(const QString &detail)
{
    _statusDetail = detail;
    if (!_disposed)
        Q_EMIT changed();
}

void NetworkLink::dispose() { _disposed = true; }

} // namespace quillon
