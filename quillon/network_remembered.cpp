/*
 * Connects the link to its remembered sign-in session. The session is made on first use and then
 * shared by restore, login, migration and cancelling, while the HTTP access is built anew for each
 * exchange from the link's current base address and clock. Two helpers sort a caught failure, so
 * that callers can tell a status or a passing fault without knowing the error types.
 */
#include "network.h"

#include "clock.h"
#include "device_vault.h"
#include "errors.h"
#include "remembered_session.h"

#include <QPointer>

namespace quillon {

namespace {

RememberedHttp httpFor(const QUrl &base, Clock &clock)
{
    RememberedHttpOptions options;
    options.clock = &clock;
    return rememberedHttp(base.toString(), std::move(options));
}

} // namespace

RememberedSession &NetworkLink::remembered()
{
    deviceVault();
    if (!_remembered) {
        QPointer<NetworkLink> self(this);
        // The session's gate holds a guarded pointer instead of the link itself, so once the link
        // is gone the gate answers false.
        _remembered = std::make_shared<RememberedSession>(
            _vault, [self] { return self && !self->_executionChangeBlocked(); }, clock());
    }
    return *_remembered;
}

bool NetworkLink::_renewalDue() const { return shouldRefreshAuthAccess(_accessExpires, clock()); }

QCoro::Task<std::optional<Json>> NetworkLink::_rememberedRestore()
{
    RememberedSession &session = remembered();
    QCoro::Task<std::optional<Json>> restoring = session.restore(httpFor(_base, clock()));
    co_return co_await std::move(restoring);
}

QCoro::Task<Json> NetworkLink::_rememberedLogin(QString username, QString password, QString deviceName)
{
    RememberedSession &session = remembered();
    const QString kind = _controlOnly ? QStringLiteral("phone") : QStringLiteral("host");
    QCoro::Task<Json> signing = session.login(username, password, deviceName, kind, httpFor(_base, clock()));
    co_return co_await std::move(signing);
}

QCoro::Task<Json> NetworkLink::_rememberedMigrate(Json plain)
{
    RememberedSession &session = remembered();
    QCoro::Task<Json> binding = session.migrate(std::move(plain), httpFor(_base, clock()));
    co_return co_await std::move(binding);
}

QCoro::Task<> NetworkLink::_rememberedCancelBegin()
{
    RememberedSession &session = remembered();
    co_await session.cancelBegin();
}

// Gives the status of a remembered-session error only; a failure of another type has none.
std::optional<int> NetworkLink::_rememberedStatus(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RememberedError &e) {
        return e.status();
    } catch (...) {
        return std::nullopt;
    }
}

bool NetworkLink::_rememberedTransient(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RememberedTransportError &) {
        return true;
    } catch (const RememberedError &e) {
        // Too many requests and server faults may pass by themselves: 429 and 503 count as
        // transient, 401 does not.
        return e.status() == 429 || e.status() >= 500;
    } catch (...) {
        return false;
    }
}

} // namespace quillon
