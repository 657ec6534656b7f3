#pragma once

#include "json_types.h"

#include <QString>

#include <functional>

namespace quillon {

// The device-resource folder of one network and device identity in a
// profile: what the owner's other devices may do here, and the journals of
// the resource actions. A small value, made afresh whenever it is needed.
class LocalResourceStore {
public:
    static constexpr int kMaxRoots = 16;
    static constexpr int kMaxPage = 20;
    static constexpr int kMaxNameChars = 180;
    static constexpr int kMaxPathChars = 1000;
    static constexpr int kMaxFolderEntries = 100'000;

    LocalResourceStore(QString profileFolder, const QString &networkId, const QString &deviceId);

    const QString &profileFolder() const { return _profile; }
    // <profile>/device-resources/<resourceHash of "network/device">
    QString root() const;
    QString config() const;

    // The access settings; the defaults when access.json is missing.
    Json settings() const;
    void save(const Json &settings) const;
    // Reads the file afresh, lets `change` edit only what its caller changed
    // and saves, in one step with no wait in between: a key another screen
    // or the power switch wrote meanwhile keeps its value. Gives what was saved.
    Json update(const std::function<void(Json &)> &change) const;
    void addRoot(const QString &path) const;

    // The read-only folder actions "file.resources" and "file.list".
    Json browse(const QString &action, const Json &value) const;

private:
    QString _profile;
    QString _scope;
};

// An access flag counts only when it is exactly true.
bool accessFlag(const Json &settings, const char *key);

} // namespace quillon
