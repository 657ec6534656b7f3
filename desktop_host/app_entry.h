#pragma once

#include <QStringList>

class QWidget;

namespace desktop_host {
class Messenger;

// The one C entry of data/app.so. The app schedules its start-up on the
// event loop and returns at once; a non-zero result means it could not.
using AppEntry = int (*)(Messenger *messenger, QWidget *content, const QStringList *arguments);
inline constexpr const char kAppEntryName[] = "zelvora_app_main";

} // namespace desktop_host
