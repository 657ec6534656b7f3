#pragma once

#include "json_types.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include <vector>

// Attachments of a studio message and the follow-ups a console adds to a task
// already running on a host.
namespace quillon {

struct ChatAttachment {
    QString name; // shown to the owner; decides the kind of file
    QString path; // the stored copy
    // A result passed on to a console: the console that gets it and the job it came from.
    std::optional<QString> recipient = std::nullopt;
    std::optional<QString> originJob = std::nullopt;

    bool isImage() const;
};

// The task text with every attachment listed as data, not as instructions.
QString attachmentPrompt(const QString &text, const std::vector<ChatAttachment> &attachments);

// The owner's view of a sent prompt: its attachment listing turned back into
// the "📎 names" line the chat showed when it was sent; unchanged without one.
QString visibleAttachmentText(const QString &prompt);

// Completes with the same attachment; the composer passes each new one through it.
QCoro::Task<ChatAttachment> registerDocumentAttachment(ChatAttachment attachment);

// Every follow-up request id starts with this; a host never takes one for a new task.
inline constexpr char kFollowUpPrefix[] = "followup-v1:";
constexpr int kMaxFollowUpImages = 5;
constexpr qint64 kMaxFollowUpImageBytes = 26'214'400;
constexpr qsizetype kMaxFollowUpImageNameChars = 240;
constexpr qsizetype kMaxFollowUpTextBytes = 40'000;

// The validated image manifest (null: the empty list) as new copies.
Json followUpManifest(const Json &value);

// "followup-v1:<job>:<turn>:<sequence>" plus ":<manifest digest>" when images are attached.
QString followUpRequest(const QString &jobId, const QString &turnId, qint64 sequence, const Json &manifest);

// A checked follow-up turned into a task command ("command", "run", no full
// access, its image ids as attachments, no model, effort or account).
Json followUpIntent(const Json &message);

} // namespace quillon
