// Fuzz target of the request line the service-tools endpoint reads from each
// connection. What it accepts is one line of at most the request bound that
// ends in its only newline and holds a JSON object; that object's own compact
// line is accepted again as the same call; two calls on one connection, or
// anything after the line, are never admitted; a refusal has its sentence.

#include "quillon/errors.h"
#include "quillon/service_connections/tool_endpoint.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>

using quillon::Json;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

std::optional<Json> read(const QByteArray &bytes)
{
    try {
        return quillon::serviceToolCallLine(bytes);
    } catch (const quillon::FormatError &) {
        require(!quillon::formatTextOr(std::current_exception(), QString()).isEmpty());
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<Json> call = read(bytes);
    if (!call)
        return 0;
    require(call->is_object());
    require(bytes.size() <= quillon::kServiceRequestBytes);
    require(bytes.endsWith('\n') && bytes.count('\n') == 1);
    require(!bytes.contains('\0'));
    const QByteArray again = QByteArray::fromStdString(call->dump()) + '\n';
    if (again.size() <= quillon::kServiceRequestBytes) {
        const std::optional<Json> reread = read(again);
        require(reread && *reread == *call);
    }
    require(!read(bytes + bytes));
    require(!read(bytes + "{}"));
    require(!read(bytes.chopped(1)));
    return 0;
}
