// Fuzz target of the header blocks an IMAP server sends in its FETCH
// literals. The input is one block. Its map holds only the four kept names,
// a refusal is the transport's own failure for a repeated name, the same
// block always reads the same, and every value goes into an inbox item that
// is written out as JSON, as the list does.

#include "quillon/service_connections/mail_transport.h"

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

using quillon::MailHeaderMap;
using quillon::ServiceMailTransport;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

std::optional<MailHeaderMap> read(const QByteArray &block)
{
    try {
        return ServiceMailTransport::_headers(block);
    } catch (const quillon::MailProtocolFailure &failure) {
        require(failure.text() == QStringLiteral("Повторяющийся заголовок"));
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > std::size_t(quillon::MailLimits::kMaxLiteral))
        return 0;
    const QByteArray block(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<MailHeaderMap> headers = read(block);
    const std::optional<MailHeaderMap> again = read(block);
    require(headers.has_value() == again.has_value());
    if (!headers)
        return 0;
    require(*headers == *again);
    static const std::set<QString> kept{QStringLiteral("subject"), QStringLiteral("from"), QStringLiteral("date"),
                                        QStringLiteral("message-id")};
    nlohmann::json item = nlohmann::json::object();
    for (const auto &[name, value] : *headers) {
        require(kept.count(name) == 1);
        item[name.toStdString()] = value.toStdString();
    }
    (void)item.dump();
    return 0;
}
