#pragma once

#include "channels.h"

#include <QString>

namespace desktop_host {

inline constexpr char kOwnerRuntimeChannel[] = "pellicor_pult/owner_runtime";

// "pellicor_pult/owner_runtime": where the owner runtime program lies in the
// installation and which folder it keeps its profile in. Nothing is checked
// or created.
class OwnerRuntimeChannel {
public:
    // The program folder and the local application data folder as this
    // process has them; tests give their own.
    OwnerRuntimeChannel();
    OwnerRuntimeChannel(QString programFolder, QString localAppDataFolder);

    void handle(const MethodCall &call, const Reply &reply) const;

private:
    QString _programFolder;
    QString _localAppData;
};

} // namespace desktop_host
