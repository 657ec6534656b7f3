// Fuzz target of the relay's replies as the network link reads them, and of
// the request paths it resolves against the relay's address. The first two
// bytes are the HTTP status (100 to 599), the rest the body; the body is also
// taken as a path. An accepted reply is an object (a list comes wrapped as
// {"items": list}); a status of 400 or above is always a refusal that keeps
// its status; a resolved path never leaves the relay's server.

#include "quillon/relay_client.h"

#include <QByteArray>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using quillon::Json;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

void reply(int status, const QByteArray &body)
{
    quillon::RelayReply answer;
    answer.status = status;
    answer.body = body;
    try {
        const Json value = quillon::decodeRelayReply(answer);
        require(status < 400);
        require(value.is_object());
        (void)value.dump();
    } catch (const quillon::RelayFailure &failure) {
        require(status >= 400 && failure.status() == status && !failure.detail().isEmpty());
    } catch (const quillon::RelayDecodeError &failure) {
        require(failure.status() == status);
    }
}

void path(const QByteArray &bytes)
{
    const QUrl base(QStringLiteral("https://relay.zelvora.invalid:8443/base/"));
    QUrl resolved;
    try {
        resolved = quillon::relayUrl(base, QString::fromUtf8(bytes));
    } catch (const quillon::UserError &) {
        return;
    }
    require(resolved.scheme() == base.scheme() && resolved.host() == base.host() && resolved.port() == base.port());
    require(resolved.userInfo().isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int status = 100 + (data[0] << 8 | data[1]) % 500;
    const QByteArray body(reinterpret_cast<const char *>(data) + 2, qsizetype(size - 2));
    reply(status, body);
    path(body);
    return 0;
}
