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

} // namespace

void DesktopPlatform::useMessenger(desktop_host::BinaryMessenger *messenger) { messengerSlot() = messenger; }

bool DesktopPlatform::isOpenableAddress(const QUrl &uri)
{
    const QString scheme = uri.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && uri.host(QUrl::FullyEncoded) == QLatin1String("127.0.0.1");
}

QCoro::Task<> DesktopPlatform::openUrl(QUrl uri)
{
    if (!uri.isValid() || !isOpenableAddress(uri))
        throw FormatError(QStringLiteral("Неподдерживаемый адрес"), QStringLiteral("Неподдерживаемый адрес"));
    const QString text = QString::fromUtf8(uri.toEncoded());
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
