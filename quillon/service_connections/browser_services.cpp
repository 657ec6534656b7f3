#include "service_connections/browser_services.h"

#include "shared_flight.h"

#include <QDir>
#include <QFileInfo>

#include <map>

namespace quillon {

namespace {

const QString kAccountChanged = QStringLiteral("Аккаунт изменился. Откройте подключения заново");

// Entries are replaced, never removed.
std::map<QString, std::shared_ptr<BrowserServiceSession>> &sessions()
{
    static std::map<QString, std::shared_ptr<BrowserServiceSession>> table;
    return table;
}

QString tableKey(const QString &directory)
{
    return QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
}

QCoro::Task<> closeSession() { co_return; }

} // namespace

BrowserServiceSession::BrowserServiceSession(QString directory, QString scope, ScopeFunction currentScope)
    : _directory(std::move(directory)),
      _scope(std::move(scope)),
      _currentScope(std::move(currentScope)),
      _owner(_directory, false),
      _executor(_directory, true)
{
}

bool BrowserServiceSession::_current() const
{
    if (_closed)
        return false;
    const auto now = _currentScope ? _currentScope() : std::nullopt;
    return now && *now == _scope;
}

std::shared_ptr<BrowserServiceSession> BrowserServiceSession::acquire(const QString &directory, const QString &scope,
                                                                      ScopeFunction currentScope)
{
    auto &table = sessions();
    const QString key = tableKey(directory);
    const auto found = table.find(key);
    if (found != table.end() && found->second->_scope == scope && found->second->_current())
        return found->second;
    auto session = std::make_shared<BrowserServiceSession>(directory, scope, std::move(currentScope));
    if (found != table.end())
        session->_predecessorClose = found->second->close();
    table[key] = session;
    return session;
}

std::shared_ptr<BrowserServiceSession> BrowserServiceSession::existing(const QString &directory, const QString &scope)
{
    auto &table = sessions();
    const auto found = table.find(tableKey(directory));
    if (found == table.end() || found->second->_closed || found->second->_scope != scope)
        return nullptr;
    return found->second;
}

void BrowserServiceSession::synchronize(const QString &directory, const QString &scope)
{
    auto &table = sessions();
    const auto found = table.find(tableKey(directory));
    if (found != table.end() && found->second->_scope != scope)
        found->second->close();
}

void BrowserServiceSession::ensureCurrent() const
{
    if (!_current())
        throw FormatError(kAccountChanged);
}

std::shared_ptr<SharedFlight> BrowserServiceSession::close()
{
    if (!_closeFlight) {
        _closed = true;
        // Nothing was bound yet, so there is nothing to undo at the host.
        _closeFlight = SharedFlight::launch(closeSession());
    }
    return _closeFlight;
}

BrowserServiceData::BrowserServiceData(OSDeviceStore &store, std::shared_ptr<BrowserServiceSession> session)
    : _store(store), _session(std::move(session))
{
}

BrowserServices::BrowserServices(std::shared_ptr<BrowserServiceSession> session,
                                 std::shared_ptr<BrowserServiceData> data)
    : _session(std::move(session)), _data(std::move(data))
{
}

} // namespace quillon
