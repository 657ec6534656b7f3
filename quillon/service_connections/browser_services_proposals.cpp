#include "service_connections/browser_services.h"

namespace quillon {

BrowserServices::BrowserServices(std::shared_ptr<BrowserServiceSession> session,
                                 std::shared_ptr<BrowserServiceData> data)
    : _session(std::move(session)), _data(std::move(data))
{
}

} // namespace quillon
