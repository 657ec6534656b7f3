#pragma once

class QString;
class QWidget;

namespace quillon {

// What the window shows while the start-up reads the profile: a busy bar
// and one line of text.
QWidget *makeOpeningScreen(const QString &text);

} // namespace quillon
