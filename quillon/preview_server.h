#pragma once

// The loopback HTTP server that shows a web project in the owner's browser:
// the project folder, read-only, on a port that stays the project's own,
// under a random path that only the studio's own link carries.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QTcpSocket;

namespace quillon {

class Clock;
class LoopbackHttpServer;

class PreviewServer : public QObject {
    Q_OBJECT
public:
    // The folder to serve, asked at every request: the project selected then.
    using FolderSource = std::function<std::optional<QString>()>;

    // A file is read in pieces of this size as its connection drains, and no
    // more than this much waits in the connection's buffer: a large file
    // for a slow reader costs a few pieces, not the file.
    static constexpr qint64 kStreamPieceBytes = 64 * 1024;
    static constexpr qint64 kStreamBufferBytes = 256 * 1024;

    explicit PreviewServer(FolderSource folder, Clock &clock, QObject *parent = nullptr);
    explicit PreviewServer(FolderSource folder, QObject *parent = nullptr);
    ~PreviewServer() override;

    // 127.0.0.1 on the port (0: any free one). False when it cannot be bound.
    bool listen(quint16 port);
    quint16 port() const;
    // "/" + 32 random hex digits + "/": every served path starts with it.
    const QString &prefix() const { return _prefix; }
    // Stops listening and drops every open connection.
    void close();
    int openConnections() const;

private:
    void answer(QTcpSocket *socket, const QByteArray &head);
    void finish(QTcpSocket *socket, int status, const QByteArray &type = {}, const QString &file = {},
                bool body = false);

    FolderSource _folder;
    QString _prefix;
    LoopbackHttpServer *_server;
};

// The project file a request path names, or none when it must be refused;
// exposed for the path rule's own tests.
std::optional<QString> previewFileFor(const QString &folder, const QByteArray &rawPath);
QByteArray previewContentType(const QString &path);

} // namespace quillon
