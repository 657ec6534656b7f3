#pragma once

#include "json_types.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quillon {

inline constexpr qint64 kDocumentBindingBytes = 32'000;

// The fixed key set of the document tools binding's "files".
const QStringList &documentToolFiles();

// {"mcp_servers": {"pellicor_documents": entry}}, or nothing without a binding.
std::optional<Json> documentToolsConfig(const QString &profileFolder);

// The verified binding of <dataFolder>/documents/binding.json with "entry"
// and "root" added; nothing when no such file exists (a folder of that name
// counts as none).
std::optional<Json> documentBinding(const QString &dataFolder);

} // namespace quillon
