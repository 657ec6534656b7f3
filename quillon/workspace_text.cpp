/*
 * Recovers what the owner typed from a prompt that went out with app text behind it, and reads the
 * efforts of a model entry. A project's receipts map the hash of a sent prompt to the hash of the
 * owner's text, so a candidate is accepted only when its hash equals the receipt.
 * ownerPromptText() starts from that result and then trims it further.
 */
#include "workspace_text.h"

#include "chat_attachments.h"
#include "crypto.h"
#include "workspace.h"

namespace quillon {

namespace {

// Each try hashes all the text before a marker, so this bounds the work per marker.
constexpr int kMarkerOccurrences = 32;

QString hashOf(const QString &text) { return resourceHash(text.toUtf8()); }

} // namespace

QString visibleProviderUserText(const BrennikProject &project, const QString &text, const Json &previous)
{
    const std::string key = hashOf(text).toStdString();
    const Json &receipts = project.promptContextReceipts;
    if (!receipts.is_object() || !receipts.contains(key) || !receipts[key].is_string())
        return text;
    const QString receipt = QString::fromStdString(receipts[key].get<std::string>());
    auto userText = [&](const Json &message) -> std::optional<QString> {
        if (!message.is_object() || message.value("role", Json()) != Json("user") || !message.value("text", Json()).is_string())
            return std::nullopt;
        const QString own = QString::fromStdString(message["text"].get<std::string>());
        return hashOf(own) == receipt ? std::optional<QString>(own) : std::nullopt;
    };
    // The message already matched by identity is tried before the whole chat is searched.
    if (const auto own = userText(previous))
        return *own;
    for (const Json &message : project.messages) {
        if (const auto own = userText(message))
            return *own;
    }
    for (const QString &marker : {QStringLiteral("\nСправка из защищённой истории разговора."),
                                  QStringLiteral("\nСведения из защищённой памяти аккаунта.")}) {
        qsizetype from = 0;
        for (int n = 0; n < kMarkerOccurrences; ++n) {
            const qsizetype at = text.indexOf(marker, from);
            if (at < 0)
                break;
            const QString before = text.left(at);
            // For "Hi" followed by a marker, before is "Hi". If the owner's text contains the
            // marker itself, that cut fails the hash and the next occurrence is tried.
            if (hashOf(before) == receipt)
                return before;
            from = at + 1;
        }
    }
    // No candidate matched, so the prompt is returned whole.
    return text;
}

QString ownerPromptText(const BrennikProject &project, const QString &text, const Json &previous)
{
    static const QString conditions = QStringLiteral("\n\nУсловия выбранного учебного проекта (от приложения):");
    QString visible = visibleProviderUserText(project, text, previous);
    const qsizetype cut = visible.indexOf(conditions);
    if (cut >= 0)
        visible.truncate(cut);
    return visibleAttachmentText(visible);
}

QStringList modelEfforts(const Json &model)
{
    QStringList efforts;
    if (!model.is_object())
        return efforts;
    const Json list = model.value("supportedReasoningEfforts", Json());
    if (!list.is_array())
        return efforts;
    for (const Json &entry : list) {
        if (entry.is_object() && entry.value("reasoningEffort", Json()).is_string())
            efforts << QString::fromStdString(entry["reasoningEffort"].get<std::string>());
    }
    return efforts;
}

} // namespace quillon
