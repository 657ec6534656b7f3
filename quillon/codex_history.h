#pragma once

#include "codex_bridge.h"
#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quillon {

constexpr int kHistoryPageLimit = 32;
constexpr int kHistoryMaxPageRequests = 10'000;
constexpr std::int64_t kHistoryMaxBytes = 33'554'432;
constexpr int kCatalogPageLimit = 100;
constexpr int kCatalogMaxCursors = 1'000;

using CurrentCheck = std::function<bool()>;

// Reads one engine thread whole, page by page, keeping only the items that can
// become visible messages: {"id", "cwd", "path", "status", "turns": [{"id",
// "status", "items"}]}. Strict: any ambiguity fails the whole read with a
// UserError; failures of `request` pass through unchanged.
QCoro::Task<Json> readPagedProviderHistory(CurrentCheck current, EngineRequest request, QString threadId);

// A request whose reply's result may be read where its line was parsed (as
// CodexBridge::request with a reader does).
using EngineReadingRequest = std::function<QCoro::Task<Json>(const QString &method, const Json &params, EngineResultReader reader)>;
// The same read with the item pages taken straight from the engine's lines:
// the same requests, the same record and the same refusals.
QCoro::Task<Json> readPagedProviderHistory(CurrentCheck current, EngineReadingRequest request, QString threadId);

// The engine's own profile folder: CODEX_HOME, else HOME (or USERPROFILE) + "/.codex".
QString codexHomeFolder();

// Reads one editor thread with its visible items in a background worker over a
// throw-away engine link started in `profileFolder`. Gives the visible thread
// record (with "history_revision" when the log did not change during the read),
// or {"id", "cwd", "unchanged": true} when `previousRevision` still holds.
QCoro::Task<Json> readNativeVisibleThread(QString enginePath, QString profileFolder, QString threadId,
                                          std::optional<QString> previousRevision);

// Lists the editor's threads, active then archived, in a background worker:
// [{"id", "cwd", "name", "preview", "updatedAt", "_archived"}]. Threads whose
// folder is `excludedFolder` or lies inside it are left out.
QCoro::Task<Json> readNativeHistoryCatalog(QString enginePath, QString profileFolder, QString excludedFolder);

} // namespace quillon
