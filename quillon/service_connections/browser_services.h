#pragma once

// The one conversation of this process with the browser host for one
// browser folder and one owner scope, the record of the owner's
// browser-signed connections, and the facade the pages and the assistant
// reach them through.

#include "marlevet_client.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class OSDeviceStore;
class SharedFlight;

class BrowserServiceSession : public std::enable_shared_from_this<BrowserServiceSession> {
public:
    // The owner scope in force now, or none.
    using ScopeFunction = std::function<std::optional<QString>()>;

    // The one shared session of the folder: the stored one while it is open
    // and both scopes still agree, else a new one that replaces it while the
    // old one closes. Contacts nothing.
    static std::shared_ptr<BrowserServiceSession> acquire(const QString &directory, const QString &scope,
                                                          ScopeFunction currentScope);
    static std::shared_ptr<BrowserServiceSession> existing(const QString &directory, const QString &scope);
    // Starts the close of a stored session of another scope.
    static void synchronize(const QString &directory, const QString &scope);

    BrowserServiceSession(QString directory, QString scope, ScopeFunction currentScope);
    BrowserServiceSession(const BrowserServiceSession &) = delete;
    BrowserServiceSession &operator=(const BrowserServiceSession &) = delete;

    const QString &directory() const { return _directory; }
    const QString &scope() const { return _scope; }
    bool closed() const { return _closed; }
    BrowserLocalApi &owner() { return _owner; }
    BrowserLocalApi &executor() { return _executor; }

    // Throws when the session closed or the owner's account changed under it.
    void ensureCurrent() const;
    // One close for the session's life; every later call returns it.
    std::shared_ptr<SharedFlight> close();

private:
    bool _current() const;

    QString _directory;
    QString _scope;
    ScopeFunction _currentScope;
    BrowserLocalApi _owner;
    BrowserLocalApi _executor;
    bool _closed = false;
    std::shared_ptr<SharedFlight> _predecessorClose;
    std::shared_ptr<SharedFlight> _closeFlight;
};

// The protected record of the browser connections of one owner scope.
// Reads nothing when made.
class BrowserServiceData {
public:
    BrowserServiceData(OSDeviceStore &store, std::shared_ptr<BrowserServiceSession> session);

    OSDeviceStore &store() const { return _store; }
    const std::shared_ptr<BrowserServiceSession> &session() const { return _session; }

private:
    OSDeviceStore &_store;
    std::shared_ptr<BrowserServiceSession> _session;
};

// The browser-connection facade. Contacts nothing when made.
class BrowserServices {
public:
    BrowserServices(std::shared_ptr<BrowserServiceSession> session, std::shared_ptr<BrowserServiceData> data);

    const std::shared_ptr<BrowserServiceSession> &session() const { return _session; }
    const std::shared_ptr<BrowserServiceData> &data() const { return _data; }

private:
    std::shared_ptr<BrowserServiceSession> _session;
    std::shared_ptr<BrowserServiceData> _data;
};

} // namespace quillon
