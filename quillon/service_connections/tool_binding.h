#pragma once

// The verified service-tools kit that the coding engine starts for each
// thread: found under one of four roots, every file it runs pinned by SHA-256.
// The kit itself is only read, hashed and refused; the engine runs a copy of
// its program made read-only in a folder that only this user can write, so
// a file put in the kit after the check never reaches the engine.

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

inline constexpr qint64 kServiceBindingBytes = 8192;

// The folders a kit may lie in, in the order they are looked at, and whether
// the run is elevated: an elevated run leaves out the user-writable data
// folder, whose manifest would otherwise name what it starts.
struct ServiceToolRoots {
    QString data;    // the profile folder's parent
    QString assets;  // <program>/data/app_assets/assets/local-tools
    QString lib;     // <program>/lib/local-tools
    QString program; // <program>/data/local-tools
    bool elevated = false;
    // The private folder of the copies the engine runs: by default one in
    // this user's runtime folder.
    QString copies = standardCopies();

    static ServiceToolRoots standard(const QString &profileFolder);
    static QString standardCopies();
};

class ServiceToolBinding {
public:
    // Nothing when no root holds a kit; FormatError when a kit is not sound.
    static QCoro::Task<std::optional<ServiceToolBinding>> load(QString profileFolder);
    static QCoro::Task<std::optional<ServiceToolBinding>> load(ServiceToolRoots roots);
    // The same on the calling thread.
    static std::optional<ServiceToolBinding> _load(const ServiceToolRoots &roots);
    // One root: nothing without a manifest there.
    static std::optional<ServiceToolBinding> _check(const QString &root, const QString &copies);

    bool programForm() const { return _programForm; }
    const QString &entryPath() const { return _entryPath; }
    // The verified copy of the entry that the engine is given.
    const QString &runPath() const { return _runPath; }
    const QString &interpreterPath() const { return _interpreterPath; }

    // The engine's server entry for this endpoint address and lease.
    Json config(const QString &endpointAddress, const QString &lease) const;

private:
    ServiceToolBinding(bool programForm, QString entryPath, QString runPath, QString interpreterPath);

    bool _programForm = false;
    QString _entryPath;
    QString _runPath;
    QString _interpreterPath;
};

} // namespace quillon
