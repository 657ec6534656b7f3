/*
 * Answers the method "paths" with two paths built from folders fixed at construction, and any
 * other method with not implemented. Both folders are tested at each call, before either path is
 * built, so a caller gets the full map or an error, never half an answer.
 */
#include "owner_runtime_channel.h"

#include "platform/folders.h"
#include "platform/platform_words.h"

namespace desktop_host {

namespace {

// A path that did not decode cleanly is refused rather than reported damaged.
bool usable(const QString &path)
{
    // An unpaired surrogate fails isValidUtf16(); the replacement character is what decoding
    // leaves where bytes could not be read.
    return !path.isEmpty() && path.isValidUtf16() && !path.contains(QChar::ReplacementCharacter);
}

} // namespace

OwnerRuntimeChannel::OwnerRuntimeChannel()
    : OwnerRuntimeChannel(platform::programFolder(), platform::localAppDataFolder())
{
}

OwnerRuntimeChannel::OwnerRuntimeChannel(QString programFolder, QString localAppDataFolder)
    : _programFolder(std::move(programFolder)), _localAppData(std::move(localAppDataFolder))
{
}

void OwnerRuntimeChannel::handle(const MethodCall &call, const Reply &reply) const
{
    if (call.method != QLatin1String("paths")) {
        reply.notImplemented();
        return;
    }
    if (!usable(_programFolder) || !usable(_localAppData)) {
        reply.error(QStringLiteral("owner_runtime_unavailable"), QStringLiteral("Локальный модуль недоступен"));
        return;
    }
    // With a program folder of /opt/z this begins /opt/z/data/owner-runtime/sorrelind, followed by
    // the platform's suffix.
    const QString artifact = _programFolder + QStringLiteral("/data/owner-runtime/sorrelind") + platform::kProgramSuffix;
    const QString profile = _localAppData + QStringLiteral("/ZelvoraNetwork/NativeOwnerV1");
    reply.success(ChannelValue::Map{{QStringLiteral("protocol"), 1},
                                    {QStringLiteral("platform"), QString(platform::kPlatformArchitecture)},
                                    {QStringLiteral("artifact"), artifact},
                                    {QStringLiteral("profile"), profile}});
}

} // namespace desktop_host
