/*
 * Serves the files of one folder over HTTP on the loopback address, for GET and HEAD, with one
 * answer per connection. LoopbackHttpServer passes each socket and request head to answer, which
 * checks the request, has previewFileFor turn the path into a real file, and leaves the reply to
 * finish. A body is sent by a FileStream that belongs to the socket. The folder is asked for anew
 * on each matching request, so it may change while the server runs.
 */
#include "preview_server.h"

#include "clock.h"
#include "crypto.h"
#include "loopback_http_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace quillon {

namespace {

// One file sent as its connection drains; it lives as long as the socket.
class FileStream : public QObject {
public:
    FileStream(QTcpSocket *socket, std::unique_ptr<QFile> file, qint64 length)
        : QObject(socket), _socket(socket), _file(std::move(file)), _left(length)
    {
        // Each time the socket has passed bytes on, the next pieces are read; finish makes the
        // first call, since nothing has been written for the body yet.
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, &FileStream::pump);
    }

    void pump()
    {
        // Reading stops once enough waits in the socket, so a large file takes about one buffer
        // plus one piece of memory, not its whole size.
        while (_left > 0 && _socket->bytesToWrite() < PreviewServer::kStreamBufferBytes) {
            const QByteArray piece = _file->read(std::min(_left, PreviewServer::kStreamPieceBytes));
            // Shrunk or unreadable: the promised length cannot be kept, so the
            // browser sees a cut, never a short file taken as whole.
            if (piece.isEmpty() || _socket->write(piece) != piece.size()) {
                _left = 0;
                QObject::disconnect(_socket, nullptr, this, nullptr);
                _socket->abort();
                return;
            }
            _left -= piece.size();
        }
        if (_left == 0) {
            // The last bytes are still draining and would call pump again after the file is
            // closed, so the signal is cut first. disconnectFromHost closes only after the pending
            // data is written.
            QObject::disconnect(_socket, nullptr, this, nullptr);
            _file->close();
            _socket->disconnectFromHost();
        }
    }

private:
    QTcpSocket *_socket;
    std::unique_ptr<QFile> _file;
    qint64 _left;
};

bool insideFolder(const QString &path, const QString &folder)
{
    // The closing slash makes the match end at a folder boundary: "/srv/app2/x" begins with
    // "/srv/app" but not with "/srv/app/".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

} // namespace

// Maps "/a%20b/x.js?v=1" to "a b/x.js" below the folder. Only an empty path becomes index.html;
// "/docs/" names a folder and gives nothing.
std::optional<QString> previewFileFor(const QString &folder, const QByteArray &rawPath)
{
    QByteArray path = rawPath;
    if (const qsizetype cut = path.indexOf('?'); cut >= 0)
        path.truncate(cut);
    if (const qsizetype cut = path.indexOf('#'); cut >= 0)
        path.truncate(cut);
    QStringList segments;
    for (const QByteArray &raw : path.split('/')) {
        if (raw.isEmpty())
            continue;
        // Decoded after the split, so an encoded slash turns up inside a segment and is refused
        // below instead of adding a level. The leading dot test covers "..", as well as hidden
        // files.
        const QByteArray decoded = QByteArray::fromPercentEncoding(raw);
        const QString segment = QString::fromUtf8(decoded);
        if (segment.startsWith(QLatin1Char('.')) || segment.contains(QLatin1Char('/'))
            || segment.contains(QLatin1Char('\\')) || decoded.contains('\0'))
            return std::nullopt;
        segments << segment;
    }
    const QString relative = segments.isEmpty() ? QStringLiteral("index.html") : segments.join(QLatin1Char('/'));
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo file(folder + QLatin1Char('/') + relative);
    // Canonical paths have symbolic links resolved, so a link inside the folder that points out of
    // it fails the test below. The path is empty when the file does not exist.
    const QString real = file.canonicalFilePath();
    if (root.isEmpty() || real.isEmpty() || !insideFolder(real, root) || !QFileInfo(real).isFile())
        return std::nullopt;
    return real;
}

QByteArray previewContentType(const QString &path)
{
    if (path.endsWith(QLatin1String(".html")))
        return "text/html; charset=utf-8";
    if (path.endsWith(QLatin1String(".js")))
        return "application/javascript; charset=utf-8";
    if (path.endsWith(QLatin1String(".css")))
        return "text/css; charset=utf-8";
    if (path.endsWith(QLatin1String(".json")))
        return "application/json; charset=utf-8";
    return "application/octet-stream";
}

PreviewServer::PreviewServer(FolderSource folder, Clock &clock, QObject *parent)
    : QObject(parent), _folder(std::move(folder)),
      _prefix(QLatin1Char('/') + toHex(secureRandom(16)) + QLatin1Char('/')), _server(new LoopbackHttpServer(clock, this))
{
    _server->setHandler([this](QTcpSocket *socket, const QByteArray &head) { answer(socket, head); });
}

PreviewServer::PreviewServer(FolderSource folder, QObject *parent)
    : PreviewServer(std::move(folder), systemClock(), parent)
{
}

PreviewServer::~PreviewServer() { close(); }

bool PreviewServer::listen(quint16 port) { return _server->listen(port); }

quint16 PreviewServer::port() const { return _server->port(); }

void PreviewServer::close() { _server->close(); }

int PreviewServer::openConnections() const { return _server->openConnections(); }

void PreviewServer::answer(QTcpSocket *socket, const QByteArray &head)
{
    // The checks run from the head to the path, and the first failure sets the status. A wrong
    // prefix and a missing file both give 404, so the answer does not tell them apart.
    const LoopbackRequestHead request = readLoopbackRequestHead(head);
    if (!request.valid) {
        finish(socket, 400);
        return;
    }
    // Only a page that asked for this very address may read the project: a
    // name of another site that resolves to the loopback address does not.
    const QByteArray expectedHost = "127.0.0.1:" + QByteArray::number(port());
    if (!request.host || request.host->toLower() != expectedHost) {
        finish(socket, 421);
        return;
    }
    const QByteArray &method = request.method;
    if (method != "GET" && method != "HEAD") {
        finish(socket, 405);
        return;
    }
    // Another local program does not know the prefix, so it reads nothing.
    const QByteArray prefix = _prefix.toLatin1();
    const QByteArray &target = request.target;
    const std::optional<QString> folder = _folder && target.startsWith(prefix) ? _folder() : std::nullopt;
    // One less than the prefix length keeps its closing slash: with the prefix "/ab12/", the
    // target "/ab12/js/a.js" becomes "/js/a.js".
    const std::optional<QString> file = folder ? previewFileFor(*folder, target.mid(prefix.size() - 1)) : std::nullopt;
    if (!file) {
        finish(socket, 404);
        return;
    }
    finish(socket, 200, previewContentType(*file), *file, method == "GET");
}

void PreviewServer::finish(QTcpSocket *socket, int status, const QByteArray &type, const QString &file, bool body)
{
    auto source = std::make_unique<QFile>(file);
    qint64 length = 0;
    if (status == 200) {
        // Opened before any header is written, while the status can still change to 404. The
        // nested call opens nothing, so it goes no deeper.
        if (!source->open(QIODevice::ReadOnly)) {
            finish(socket, 404);
            return;
        }
        // This size is both the promised Content-Length and the amount FileStream sends, so bytes
        // added to the file later are left out.
        length = source->size();
    }
    QByteArray response = loopbackStatusLine(status);
    if (!type.isEmpty())
        response += "Content-Type: " + type + "\r\n";
    if (status == 200)
        response += "Cache-Control: no-store\r\n";
    response += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    socket->write(response);
    // HEAD gets the headers with the file's real length but no body; an empty file has nothing to
    // stream either.
    if (!body || length == 0) {
        socket->disconnectFromHost();
        return;
    }
    (new FileStream(socket, std::move(source), length))->pump();
}

} // namespace quillon
