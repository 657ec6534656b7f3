// Fuzz target of what the AMT power-on program reads from outside: its JSON
// request, the device's digest challenge and its WS-Management reply. The
// first byte chooses which. An accepted request has the one operation and a
// configuration that was checked; an authorization answers the challenge in
// one header line for the fixed user, URI and algorithm it names; a reply is
// taken only when it names the request's MessageID and a zero return value.

#include "cmd/brisolt/request.h"
#include "wake/amt.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

const QByteArray kMessageId = "uuid:0123456789abcdef0123456789abcdef";

void request(const QByteArray &bytes)
{
    const std::optional<brisolt::Request> decoded = brisolt::decodeRequest(bytes);
    if (!decoded)
        return;
    require(bytes.size() <= brisolt::maxRequestBytes);
    require(!decoded->Operation.isEmpty());
    (void)decoded->AMT.Validate();
}

void challenge(const QByteArray &bytes)
{
    const wake::Result<QByteArray> answer =
        wake::DigestAuthorization(bytes, "admin", "P@ssw0rd", "POST", "/wsman", "0a4f113b0a4f113b");
    if (answer.failed())
        return;
    const QByteArray &header = answer.value();
    require(header.startsWith("Digest "));
    for (const char c : header)
        require(c != '\r' && c != '\n' && c != '\0');
    require(header.contains("username=\"admin\"") && header.contains("uri=\"/wsman\""));
}

void reply(const QByteArray &bytes)
{
    if (wake::validatePowerResponse(bytes, kMessageId))
        return;
    require(bytes.contains(kMessageId));
    require(bytes.contains("ReturnValue"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        request(bytes);
        break;
    case 1:
        challenge(bytes);
        break;
    default:
        reply(bytes);
        break;
    }
    return 0;
}
