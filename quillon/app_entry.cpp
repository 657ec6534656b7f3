/*
 * Exports one unmangled entry point that returns 1 when a pointer is null and otherwise runs the
 * app on the dereferenced arguments, with its signature checked against the host's type at compile
 * time.
 */
#include "desktop_host/app_entry.h"
#include "main.h"

extern "C" __attribute__((visibility("default"))) int zelvora_app_main(desktop_host::Messenger *messenger,
                                                                      QWidget *content,
                                                                      const QStringList *arguments)
{
    if (!messenger || !content || !arguments)
        return 1;
    return quillon::appMain(*messenger, *content, *arguments);
}

static_assert(std::is_same_v<decltype(&zelvora_app_main), desktop_host::AppEntry>);
