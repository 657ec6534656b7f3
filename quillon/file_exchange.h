#pragma once

#include "json_types.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

class NetworkLink;

// Names of files that come from or go to another device. They are checked the
// same on every system, so a file stays safe on the owner's Windows computers.
bool safeTransferName(const QString &name);

// The size label of the screens: "1023 Б", "1.0 КиБ", "25.0 МиБ".
QString fileSize(qint64 bytes);

using TransferProgress = std::function<void(qint64 done, qint64 total)>;

// A file the owner picked: its path and the name it travels under.
struct FileChoice {
    QString path;
    QString name;
};

// Files between the owner's devices through the relay: direct transfers and
// the network's shared list. Holds only the link; callers make one when
// they need it, and every call reads the link's current address and token.
class FileExchange {
public:
    static constexpr qint64 kMaxFileBytes = 26'214'400;
    static constexpr qint64 kConnectMs = 15'000;
    static constexpr qint64 kUploadMs = 300'000;
    static constexpr qint64 kUploadReplyMs = 90'000;
    static constexpr qint64 kIdleMs = 30'000;

    explicit FileExchange(NetworkLink &link) : _link(link) {}

    // The server base resolved with a relative path; https or loopback http only.
    QUrl uri(const QString &path) const;

    // Asks the host program's file chooser; none when the owner cancels.
    static QCoro::Task<std::optional<FileChoice>> choose();
    // The last component of a chosen path.
    static QString chosenName(const QString &path);

    // Announces and uploads one file; the announce reply with this upload's
    // name, size and digest.
    QCoro::Task<Json> send(QString file, QString name, QString hostId, TransferProgress progress,
                           std::optional<QString> direction = std::nullopt, bool shared = false);
    // Downloads an announced file into the folder; an identical file already
    // there is returned as it is.
    QCoro::Task<QString> fetch(Json record, QString folder, TransferProgress progress = {});
    // Saves a transfer into the profile's received files, files a photo in
    // the photo archive, then confirms the copy to the relay.
    QCoro::Task<bool> saveOnPhone(Json record, TransferProgress progress = {});

    // The network's shared list: its transfer records in the relay's order.
    QCoro::Task<Json> sharedFiles();
    // Deletes a transfer or shared entry from the relay; saved copies stay.
    QCoro::Task<> deleteTransfer(QString id);

private:
    NetworkLink &_link;
};

} // namespace quillon
