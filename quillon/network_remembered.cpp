#include "network.h"

#include "device_vault.h"
#include "errors.h"

#if __has_include("remembered_session.h")
#include "remembered_session.h"
#define ZELVORA_HAVE_REMEMBERED 1
#endif

namespace quillon {

#ifdef ZELVORA_HAVE_REMEMBERED

RememberedSession &NetworkLink::remembered()
{
    if (!_remembered) {
        QPointer<NetworkLink> self(this);
        _remembered = std::make_shared<RememberedSession>(deviceVault(), [self] {
            return self && !self->_executionChangeBlocked();
        });
    }
    return *_remembered;
}

QCoro::Task<std::optional<Json>> NetworkLink::_rememberedRestore()
{
    RememberedSession &session = remembered();
    QCoro::Task<std::optional<Json>> restoring = session.restore(rememberedHttp(_base.toString()));
    co_return co_await std::move(restoring);
}

QCoro::Task<Json> NetworkLink::_rememberedLogin(QString username, QString password, QString deviceName)
{
    RememberedSession &session = remembered();
    const QString kind = _controlOnly ? QStringLiteral("phone") : QStringLiteral("host");
    QCoro::Task<Json> signing = session.login(username, password, deviceName, kind, rememberedHttp(_base.toString()));
    co_return co_await std::move(signing);
}

QCoro::Task<Json> NetworkLink::_rememberedMigrate(Json plain)
{
    RememberedSession &session = remembered();
    QCoro::Task<Json> binding = session.migrate(std::move(plain), rememberedHttp(_base.toString()));
    co_return co_await std::move(binding);
}

QCoro::Task<> NetworkLink::_rememberedCancelBegin()
{
    RememberedSession &session = remembered();
    co_await session.cancelBegin();
}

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
    const std::optional<int> status = _rememberedStatus(error);
    return status && (*status == 429 || *status >= 500);
}

#else

namespace {
[[noreturn]] void unavailable() { throw UserError(QStringLiteral("Защищённый вход недоступен")); }
} // namespace

RememberedSession &NetworkLink::remembered() { unavailable(); }

QCoro::Task<std::optional<Json>> NetworkLink::_rememberedRestore()
{
    unavailable();
    co_return std::nullopt;
}

QCoro::Task<Json> NetworkLink::_rememberedLogin(QString, QString, QString)
{
    unavailable();
    co_return Json();
}

QCoro::Task<Json> NetworkLink::_rememberedMigrate(Json)
{
    unavailable();
    co_return Json();
}

QCoro::Task<> NetworkLink::_rememberedCancelBegin()
{
    unavailable();
    co_return;
}

std::optional<int> NetworkLink::_rememberedStatus(const std::exception_ptr &) { return std::nullopt; }
bool NetworkLink::_rememberedTransient(const std::exception_ptr &) { return false; }

#endif

} // namespace quillon
