#pragma once

// The engine's tool servers that come as kits installed into the data folder
// from outside: each binding pins the interpreter and every kit file by
// SHA-256, and is verified anew at each thread start.

#include "json_types.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

inline constexpr qint64 kBrowserBindingBytes = 8192;

// The fixed key set of the browser tools binding's "files".
const QStringList &browserToolFiles();

// Lowercase hex SHA-256 of the compact text of `files` with its keys sorted.
QString bindingDigest(const Json &files);

// Whether `files` has exactly the keys of `expected`.
bool hasExactFiles(const Json &files, const QStringList &expected);

// A kit's failure as the owner reads it: the sentence and the kit's folder,
// so the owner knows what to remove or install again.
QString toolKitFailure(const QString &sentence, const QString &kitFolder);

// The file rule: every entry of `files` under `copyFolder`, then the
// interpreter `python` against `pythonSha256`, each a regular file reached
// without links whose digest is the value. False at the first that fails.
// `streamed` hashes in chunks rather than reading each file whole.
bool filesMatch(const QString &copyFolder, const Json &files, const QString &python, const Json &pythonSha256,
                bool streamed);

// {"mcp_servers": {"pellicor_browser": ..., "pellicor_documents": ...}} with
// one entry per installed, verified kit; nothing when neither is installed.
// Any failing kit fails the call (FormatError with the kit's sentence).
std::optional<Json> browserToolsConfig(const QString &profileFolder);
std::optional<Json> _browserToolsConfig(const QString &profileFolder);

// browserToolsConfig run off the event loop: the kits are hashed whole.
QCoro::Task<std::optional<Json>> loadBrowserToolsConfig(QString profileFolder);

} // namespace quillon
