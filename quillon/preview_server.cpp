#include "preview_server.h"

#include "crypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace quillon {

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 421: return "Misdirected Request";
    default: return "Bad Request";
    }
}

bool insideFolder(const QString &path, const QString &folder)
{
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

} // namespace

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

PreviewServer::PreviewServer(FolderSource folder, QObject *parent)
    : QObject(parent), _folder(std::move(folder)),
      _prefix(QLatin1Char('/') + toHex(secureRandom(16)) + QLatin1Char('/')), _server(new QTcpServer(this))
{
    QObject::connect(_server, &QTcpServer::newConnection, this, &PreviewServer::accept);
}

PreviewServer::~PreviewServer() { close(); }

bool PreviewServer::listen(quint16 port) { return _server->listen(QHostAddress::LocalHost, port); }

quint16 PreviewServer::port() const { return _server->serverPort(); }

void PreviewServer::close()
{
    _server->close();
    const QList<QTcpSocket *> open = _open.values();
    _pending.clear();
    _open.clear();
    for (QTcpSocket *socket : open) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void PreviewServer::accept()
{
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        _pending.insert(socket, QByteArray());
        _open.insert(socket);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _pending.remove(socket);
            _open.remove(socket);
            socket->deleteLater();
        });
    }
}

void PreviewServer::read(QTcpSocket *socket)
{
    auto found = _pending.find(socket);
    if (found == _pending.end())
        return;
    found->append(socket->readAll());
    const qsizetype end = found->indexOf("\r\n\r\n");
    if (end < 0) {
        if (found->size() > kMaxRequestHeadBytes)
            finish(socket, 400);
        return;
    }
    const QByteArray head = found->left(end);
    answer(socket, head);
}

void PreviewServer::answer(QTcpSocket *socket, const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3) {
        finish(socket, 400);
        return;
    }
    // Only a page that asked for this very address may read the project: a
    // name of another site that resolves to the loopback address does not.
    const QByteArray expectedHost = "127.0.0.1:" + QByteArray::number(port());
    int hosts = 0;
    bool hostMatches = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "host")
            continue;
        ++hosts;
        hostMatches = line.mid(colon + 1).trimmed().toLower() == expectedHost;
    }
    if (hosts != 1 || !hostMatches) {
        finish(socket, 421);
        return;
    }
    const QByteArray method = request[0];
    if (method != "GET" && method != "HEAD") {
        finish(socket, 405);
        return;
    }
    // Another local program does not know the prefix, so it reads nothing.
    const QByteArray prefix = _prefix.toLatin1();
    const QByteArray &target = request[1];
    const std::optional<QString> folder = _folder && target.startsWith(prefix) ? _folder() : std::nullopt;
    const std::optional<QString> file = folder ? previewFileFor(*folder, target.mid(prefix.size() - 1)) : std::nullopt;
    if (!file) {
        finish(socket, 404);
        return;
    }
    finish(socket, 200, previewContentType(*file), *file, method == "GET");
}

void PreviewServer::finish(QTcpSocket *socket, int status, const QByteArray &type, const QString &file, bool body)
{
    _pending.remove(socket);
    QByteArray content;
    qint64 length = 0;
    QFile source(file);
    if (status == 200) {
        if (!source.open(QIODevice::ReadOnly)) {
            finish(socket, 404);
            return;
        }
        length = source.size();
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    if (!type.isEmpty())
        response += "Content-Type: " + type + "\r\n";
    if (status == 200)
        response += "Cache-Control: no-store\r\n";
    response += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    socket->write(response);
    if (body) {
        while (!source.atEnd()) {
            const QByteArray chunk = source.read(64 * 1024);
            if (chunk.isEmpty())
                break;
            socket->write(chunk);
        }
    }
    socket->disconnectFromHost();
}

} // namespace quillon
