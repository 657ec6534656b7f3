// Fuzz target of the usage store file as its reader takes it. The first byte
// is a row cap (0 to 15), the rest the file. A readable store keeps only sound
// rows (a 64-hex request id, a revision of 1 or more, "_parts" an object);
// what it keeps, written back as the store writes it, reads again as the very
// same rows in the same order; and cutting the rows to the cap drops only
// settled rows, oldest first, never one still waiting for the relay.

#include "quillon/errors.h"
#include "quillon/strict_json.h"
#include "quillon/usage_accounting.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using quillon::Json;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

std::optional<Json> readStore(std::string_view text)
{
    try {
        return quillon::parseStrictJson(text, std::size_t(quillon::UsageAccounting::kMaxStoreBytes));
    } catch (const quillon::FormatError &) {
        return std::nullopt;
    }
}

bool lowercaseHex64(const std::string &text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The rows the reader keeps, in their order.
Json keptRows(const Json &store)
{
    Json kept = Json::object();
    for (const auto &[key, value] : store["rows"].items()) {
        const std::optional<Json> row = quillon::usageStoredRow(value);
        if (!row)
            continue;
        require(row->is_object() && (*row)["_parts"].is_object());
        require(lowercaseHex64((*row)["request_id"].get<std::string>()));
        require((*row)["revision"].is_number_integer() && (*row)["revision"].get<qint64>() >= 1);
        require((*row)["status"].is_string());
        require(!row->contains("_ack") || (*row)["_ack"].is_number_integer());
        Json expected = value;
        expected["_parts"] = (*row)["_parts"];
        require(*row == expected);
        kept[key] = *row;
    }
    return kept;
}

void requirePruned(const Json &rows, std::size_t cap)
{
    Json pruned = rows;
    quillon::usagePruneRows(pruned, cap);
    std::size_t settled = 0;
    for (const auto &[key, row] : rows.items())
        settled += quillon::usageRowSettled(row) ? 1 : 0;
    const std::size_t excess = rows.size() > cap ? rows.size() - cap : 0;
    require(pruned.size() == rows.size() - std::min(excess, settled));
    // What stays keeps its order; every row that leaves was settled and older
    // than every settled row that stays.
    auto kept = pruned.begin();
    bool settledKept = false;
    for (const auto &[key, row] : rows.items()) {
        if (kept != pruned.end() && kept.key() == key) {
            require(kept.value() == row);
            settledKept = settledKept || quillon::usageRowSettled(row);
            ++kept;
        } else {
            require(quillon::usageRowSettled(row) && !settledKept);
        }
    }
    require(kept == pruned.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t cap = data[0] % 16;
    const std::optional<Json> store =
        readStore(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1));
    if (!store || !quillon::usageStoreReadable(*store))
        return 0;
    const Json rows = keptRows(*store);
    const Json scope = store->value("scope", Json());
    const Json device = store->value("device", Json());
    Json written = Json::object();
    written["schema"] = 1;
    written["scope"] = scope.is_string() ? scope : Json();
    written["device"] = device.is_string() ? device : Json();
    written["rows"] = rows;
    const std::string text = quillon::usageStoreText(written["scope"], written["device"], rows);
    // The store's own writer says exactly what a whole copy of the store would.
    require(text == written.dump());
    const std::optional<Json> again = readStore(text);
    require(again && quillon::usageStoreReadable(*again));
    require(keptRows(*again) == rows);
    requirePruned(rows, cap);
    return 0;
}
