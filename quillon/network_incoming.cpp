// Files that the owner's other devices sent to this host.

#include "network.h"

#include "async.h"
#include "errors.h"
#include "file_exchange.h"
#include "photo_archive.h"
#include "workspace.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace quillon {

QCoro::Task<> NetworkLink::receiveFiles()
{
    // One pass at a time: the flag is set before the first await, so a second call during a pass
    // leaves at once.
    if (_controlOnly || _filesRunning || !_bridgeReady || !_trusted || !_deviceId)
        co_return;
    QPointer<NetworkLink> self(this);
    _filesRunning = true;
    const QString device = *_deviceId;
    std::optional<QString> failure;
    try {
        const QString query = QString::fromLatin1(QUrl::toPercentEncoding(device));
        QCoro::Task<Json> listing = call(QStringLiteral("/api/transfers?host_id=") + query);
        const Json reply = co_await std::move(listing);
        if (!self)
            co_return;
        const Json items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                                     : Json::array();
        for (const Json &item : items) {
            // A missing field reads as null, which equals neither text, so an incomplete item is
            // skipped rather than treated as an error.
            if (!item.is_object() || item.value("direction", Json()) != "to_host" || item.value("state", Json()) != "ready")
                continue;
            const QString profile = _controller.profileDirectory();
            const QString received = profile + QStringLiteral("/received_files");
            if (QFileInfo(received).isSymLink())
                throw UserError(QStringLiteral("Папка получения не должна быть ссылкой"));
            QDir().mkpath(received);
            // Canonical paths resolve links higher up as well, and are empty for a path that does
            // not exist. The added slash matters: for the profile /a/p, the folder
            // /a/p-old/received_files would pass a plain prefix test but fails this one.
            const QString realProfile = QFileInfo(profile).canonicalFilePath();
            const QString realReceived = QFileInfo(received).canonicalFilePath();
            if (realProfile.isEmpty() || !realReceived.startsWith(realProfile + u'/'))
                throw UserError(QStringLiteral("Папка получения вне профиля"));
            const QString id = item.value("id", Json()).is_string()
                                   ? QString::fromStdString(item["id"].get<std::string>())
                                   : QString();
            FileExchange exchange(*this);
            QCoro::Task<QString> fetching = exchange.fetch(item, realReceived + u'/' + id);
            const QString file = co_await std::move(fetching);
            if (!self)
                co_return;
            // Photos are filed before the receipt goes out, so if filing throws, the transfer is
            // not confirmed to the relay.
            if (item.value("kind", Json()) == "photo")
                PhotoArchive(realProfile).ingest(file, item);
            Json receipt = Json::object();
            // The receipt repeats the checksum listed in the item, or null when it has none.
            receipt["sha256"] = item.value("sha256", Json());
            QCoro::Task<Json> confirming = call(QStringLiteral("/api/transfers/") + id + QStringLiteral("/receipt"), receipt);
            co_await std::move(confirming);
            if (!self)
                co_return;
        }
    } catch (...) {
        // The first failure ends the whole pass; the items after it are not tried in this one.
        failure = QStringLiteral("Не удалось принять файл: ") + currentFailureText();
    }
    if (!self)
        co_return;
    // After a clean pass failure is empty, so an earlier error is dropped. The same error twice in
    // a row causes no second notification.
    const bool changed = _fileReceiveError != failure;
    _fileReceiveError = failure;
    _filesRunning = false;
    // The files page shows the error, or drops it, at once.
    if (changed)
        notifyListeners();
}

} // namespace quillon
