#pragma once

#include <QString>

namespace platform {

enum class MessageIcon { Information, Error };

// A message box without owner window. The text is also written as one line
// to standard error, and with ZELVORA_MESSAGE_BOXES=stderr in the
// environment that line is all: the box is not shown and the call returns at
// once (for tests and runs that no person watches).
void showMessageBox(const QString &caption, const QString &text, MessageIcon icon);

// An error box for a program without a window of its own: it makes its
// application when there is none, and where no display can be had (the
// offscreen or minimal platform) writes the line on standard error only.
void showStandaloneErrorBox(const QString &caption, const QString &text);

inline constexpr char kMessageBoxesVariable[] = "ZELVORA_MESSAGE_BOXES";

} // namespace platform
