#pragma once

#include "json_types.h"

#include <QString>

#include <vector>

// One-line chat titles and the merged chat list shown beside a conversation.
namespace quillon {

constexpr qsizetype kMaxChatTitleCodePoints = 160;

// "" for anything but text; else trimmed, white-space runs made one blank,
// cut to its first 160 code points.
QString cleanChatTitle(const Json &value);
// The first non-empty of the thread's name, the stored title, the thread's
// preview and the first owner message's text, each cleaned.
QString storedChatTitle(const Json &thread, const std::vector<Json> &messages, const Json &storedTitle);
// How a console names the host's chat.
QString remoteChatTitle(const Json &hostState, bool sameChat);

// Project rows first, then editor chats merged into the row they belong to
// or appended as rows of their own.
std::vector<Json> sidebarConversations(const std::vector<Json> &projects, const std::vector<Json> &editorChats);
std::vector<Json> sidebarConversations(std::vector<Json> &&projects, const std::vector<Json> &editorChats);

} // namespace quillon
