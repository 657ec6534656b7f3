#pragma once

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

namespace desktop_host {
class BinaryMessenger;
}

namespace quillon {

// The app's door to the host's "zelvora/desktop" channel. Only what can be
// decided without the host is checked here; the host's own refusals reach
// the caller unchanged as desktop_host::ChannelException.
class DesktopPlatform {
public:
    // The host's messenger, given once by the app's start; without one every
    // call fails as not implemented.
    static void useMessenger(desktop_host::BinaryMessenger *messenger);
    // The messenger given by useMessenger; none before it.
    static desktop_host::BinaryMessenger *messenger();

    // https to any host, or http to a host written exactly "127.0.0.1";
    // anything else fails with "Неподдерживаемый адрес" before the host is asked.
    static QCoro::Task<> openUrl(QString address);
    // The folder with every link resolved; a missing one fails here.
    static QCoro::Task<> openDirectory(QString directory);
    // The chosen path, or no value when the user cancels.
    static QCoro::Task<std::optional<QString>> chooseFile();
    static QCoro::Task<std::optional<QString>> chooseDocumentDestination(QString name);

    // The address rule of openUrl.
    static bool isOpenableAddress(const QString &address);
};

} // namespace quillon
