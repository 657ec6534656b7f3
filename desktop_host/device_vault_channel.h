#pragma once

#include "channels.h"

#include <QString>

#include <optional>

namespace desktop_host {

inline constexpr char kDeviceVaultChannel[] = "pellicor_pult/device_vault";

inline constexpr qsizetype kMaxVaultValueBytes = 1048576;
inline constexpr qsizetype kMaxVaultFileBytes = 1100000;

// "pellicor_pult/device_vault": one protected file "<key>.dpapi" per key in
// "ZelvoraNetwork/DeviceVault" of the local application data folder.
class DeviceVaultChannel {
public:
    // An empty folder means the local application data folder of the user.
    explicit DeviceVaultChannel(QString localAppDataFolder = {});

    void handle(const MethodCall &call, const Reply &reply);

    static bool isVaultKey(const QString &key);
    // The vault file of a key with its folders prepared; empty when the key
    // or a folder is unusable.
    std::optional<QString> vaultPath(const QString &key) const;

private:
    QString _localAppData;
};

} // namespace desktop_host
