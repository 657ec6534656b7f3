#pragma once

// What a signed release manifest of the update service must be before the
// desktop accepts its release.

#include "json_types.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace quillon {

// The verified payload object, unchanged, with the members the client reads.
struct DesktopRelease {
    Json payload;
    QString version;
    qint64 build = 0;
    QUrl url;
    QString sha;
    qint64 size = 0;
};

// Where the update service is and the key its manifests must be signed with.
// Both are part of the client, never read from a file or the environment.
struct DesktopUpdateSource {
    QUrl base;
    QByteArray signingKey; // SubjectPublicKeyInfo, PEM or DER
};

DesktopUpdateSource builtInDesktopUpdateSource();

constexpr qint64 kMaxManifestBytes = 2'097'152;

// The folder of the window toolkit's assets under the installation's "data".
QString appAssetsFolderName();

QUrl desktopUpdateManifestUri(const QUrl &base, const QString &role);
bool safeUpdatePath(const QString &path);
// Refusals are FormatErrors carrying the owner's sentence.
DesktopRelease verifyDesktopRelease(const QString &manifest, const QUrl &base, qint64 nowSeconds,
                                    const QString &role, const QByteArray &signingKey);
void validateDesktopDependency(const Json &payload, const QString &platform, const QString &role);

} // namespace quillon
