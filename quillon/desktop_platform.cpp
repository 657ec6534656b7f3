#include "desktop_platform.h"

#include "desktop_host/channels.h"
#include "errors.h"

#include <QFileInfo>
#include <QPointer>

namespace quillon {

namespace {

using desktop_host::ChannelResult;
using desktop_host::ChannelValue;
using desktop_host::MethodCall;

const QString kChannel = QStringLiteral("zelvora/desktop");

desktop_host::BinaryMessenger *&messengerSlot()
{
    static desktop_host::BinaryMessenger *messenger = nullptr;
    return messenger;
}

QCoro::Task<ChannelValue> call(QString method, ChannelValue argument)
{
    desktop_host::BinaryMessenger *messenger = messengerSlot();
    if (!messenger)
        throw desktop_host::ChannelException(ChannelResult::notImplemented());
    // Named values: GCC 12 destroys temporaries of a co_await operand twice.
    MethodCall request{std::move(method), std::move(argument)};
    QCoro::Task<ChannelResult> pending = messenger->invoke(kChannel, std::move(request));
    const ChannelResult result = co_await std::move(pending);
    co_return result.valueOrThrow();
}

std::optional<QString> optionalText(const ChannelValue &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.text();
}

// The host part of an address's authority exactly as the text gives it:
// after "scheme://", before the path, query or fragment, without the user
// part and the port. Empty when the address has no authority.
QString writtenHost(const QString &address)
{
    const qsizetype colon = address.indexOf(QLatin1Char(':'));
    if (colon < 0 || address.mid(colon + 1, 2) != QLatin1String("//"))
        return QString();
    const qsizetype start = colon + 3;
    qsizetype end = start;
    while (end < address.size() && address[end] != u'/' && address[end] != u'?' && address[end] != u'#')
        ++end;
    QString host = address.mid(start, end - start);
    host = host.mid(host.lastIndexOf(QLatin1Char('@')) + 1);
    if (host.startsWith(QLatin1Char('[')))
        return host.left(host.indexOf(QLatin1Char(']')) + 1);
    return host.left(host.indexOf(QLatin1Char(':')));
}

} // namespace

void DesktopPlatform::useMessenger(desktop_host::BinaryMessenger *messenger) { messengerSlot() = messenger; }

desktop_host::BinaryMessenger *DesktopPlatform::messenger() { return messengerSlot(); }

bool DesktopPlatform::isOpenableAddress(const QString &address)
{
    const QUrl uri(address);
    if (!uri.isValid())
        return false;
    // QUrl holds the scheme in lower case.
    const QString scheme = uri.scheme();
    if (scheme == QLatin1String("https"))
        return true;
    // The host as written: a parsed address has already turned "127.1" or
    // "0x7f.0.0.1" into 127.0.0.1.
    return scheme == QLatin1String("http") && writtenHost(address) == QLatin1String("127.0.0.1");
}

QCoro::Task<> DesktopPlatform::openUrl(QString address)
{
    if (!isOpenableAddress(address))
        throw FormatError(QStringLiteral("Неподдерживаемый адрес"), QStringLiteral("Неподдерживаемый адрес"));
    const QString text = QString::fromUtf8(QUrl(address).toEncoded());
    co_await call(QStringLiteral("openUrl"), text);
}

QCoro::Task<> DesktopPlatform::openDirectory(QString directory)
{
    const QString resolved = QFileInfo(directory).canonicalFilePath();
    if (resolved.isEmpty())
        throw UserError(QStringLiteral("Папка не найдена: ") + directory);
    co_await call(QStringLiteral("openDirectory"), resolved);
}

QCoro::Task<std::optional<QString>> DesktopPlatform::chooseFile()
{
    const ChannelValue value = co_await call(QStringLiteral("chooseFile"), {});
    co_return optionalText(value);
}

QCoro::Task<std::optional<QString>> DesktopPlatform::chooseDocumentDestination(QString name)
{
    const ChannelValue value = co_await call(QStringLiteral("chooseDocumentDestination"), name);
    co_return optionalText(value);
}

} // namespace quillon
