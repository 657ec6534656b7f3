#pragma once

// The update service's surroundings for a test: the HTTPS relay stand-in
// with a signing key made at test time, an installation folder holding the
// updater stand-in, and a data folder with a profile.

#include "clock.h"
#include "desktop_updates.h"
#include "json_types.h"
#include "relay_stand_in.h"
#include "test_support.h"

#include <QString>
#include <QUrl>

#include <memory>

namespace zelvora::test {

// One key and one test CA for the whole test program: RSA 3072 is slow to make.
struct UpdateKeys {
    UpdateSigningKey key;
    TestCertificates certificates;
    static const UpdateKeys &shared();
};

class UpdateRig {
public:
    UpdateRig();
    ~UpdateRig();

    quillon::TestClock clock;
    TempHome home;
    std::unique_ptr<RelayStandIn> relay;

    QUrl base() const;        // "https://127.0.0.1:<port>/brennik/"
    QString profile() const;  // "<data>/studio"
    QString cache() const;    // "<data>/desktop-updates"
    QString installation() const;
    QString scripts() const;  // the assets' updater folder

    // A payload that passes every rule, for an archive of these bytes.
    quillon::Json payload(const QByteArray &archive, const QString &role = QStringLiteral("host"),
                          qint64 build = 321) const;
    QString manifestText(const quillon::Json &payload) const;
    // Serves the manifest of the payload and the archive bytes.
    void publish(const quillon::Json &payload, const QByteArray &servedArchive);
    QString manifestPath(const QString &role = QStringLiteral("host")) const;
    QString artifactPath(const QString &sha) const;
    // The updater stand-in acts as this scenario says.
    void scenario(const quillon::Json &plan);

private:
    QByteArray _savedScenario;
    bool _hadScenario = false;
};

// The attempt folders made so far, oldest first.
QStringList attemptFolders(const QString &cache);
QList<quillon::Json> readJsonLines(const QString &path);
quillon::Json readJson(const QString &path);

} // namespace zelvora::test
