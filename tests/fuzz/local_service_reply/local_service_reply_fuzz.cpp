// Fuzz target of the replies of the browser host's and the messaging
// service's loopback APIs as their clients read them. The first two bytes are
// the HTTP status (100 to 599), the rest the body. Only a 200 of a JSON
// object is accepted; any other status is a refusal with the owner's sentence,
// and the browser's refusal keeps the host's error code as it came.

#include "quillon/marlevet_client.h"
#include "quillon/messaging_client.h"
#include "quillon/strict_json.h"

#include <QByteArray>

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

bool isObjectText(const QByteArray &body)
{
    try {
        return quillon::parseStrictJson(std::string_view(body.constData(), std::size_t(body.size())),
                                        std::size_t(body.size()))
            .is_object();
    } catch (const quillon::FormatError &) {
        return false;
    }
}

void browser(int status, const QByteArray &body, bool object)
{
    try {
        const Json reply = quillon::decodeBrowserReply(status, body, 262'144);
        require(status == 200 && reply.is_object());
    } catch (const quillon::BrowserLocalFailure &failure) {
        require(status != 200 && object);
        // The host's own code, even an empty one; "unknown" only without a text.
        const Json reply = quillon::parseStrictJson(std::string_view(body.constData(), std::size_t(body.size())),
                                                    std::size_t(body.size()));
        const auto error = reply.find("error");
        const bool text = error != reply.end() && error->is_string();
        require(failure.code()
                == (text ? QString::fromStdString(error->get<std::string>()) : QStringLiteral("unknown")));
        require(failure.text() == quillon::BrowserLocalFailure::textFor(failure.code()));
        require(!failure.text().isEmpty());
    } catch (const quillon::FormatError &failure) {
        require(!object && failure.text().startsWith(QStringLiteral("Ответ службы браузера")));
    }
}

void messaging(int status, const QByteArray &body, bool object)
{
    try {
        const Json reply = quillon::MessagingLocalApi::decodeReply(status, body, 2'097'152);
        require(status == 200 && reply.is_object());
    } catch (const quillon::FormatError &failure) {
        require(status != 200 || !object);
        require(!failure.text().isEmpty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int status = 100 + (data[0] << 8 | data[1]) % 500;
    const QByteArray body(reinterpret_cast<const char *>(data) + 2, qsizetype(size - 2));
    const bool object = isObjectText(body);
    browser(status, body, object);
    messaging(status, body, object);
    return 0;
}
