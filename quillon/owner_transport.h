#pragma once

#include "errors.h"
#include "json_types.h"
#include "native_credential_vault.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace desktop_host {
class BinaryMessenger;
}

namespace quillon {

class Clock;
class DeviceVault;
class EngineLineReader;

inline constexpr qsizetype kOwnerRequestMaxBytes = 262'143;
inline constexpr qsizetype kOwnerReplyMaxBytes = 524'288;
inline constexpr qsizetype kOwnerReceiptMaxBytes = 4'096;
inline constexpr qsizetype kOwnerDescribeMaxBytes = 262'144;
inline constexpr qint64 kOwnerReplyTimeoutMs = 95'000;

// The owner program did not answer within its limit.
class OwnerTimeout : public UserError {
public:
    OwnerTimeout();
};

// Throws unless the program is the pinned one: a well-formed digest, a
// regular file reached without any link, and the SHA-256 of all its bytes.
void verifyOwnerProgram(const QString &program, const QString &digest);

// One run of the owner program to its end: exit code and standard output
// (at most maxOutput bytes are kept; oversize says more came).
struct OwnerRun {
    int exitCode = -1;
    QByteArray output;
    bool oversize = false;
};
QCoro::Task<OwnerRun> runOwnerProgram(QString program, QStringList arguments, std::optional<QByteArray> input,
                                      qsizetype maxOutput, Clock &clock);

// A connection to the owner process that takes one request at a time.
class LocalOwnerTransport {
public:
    virtual ~LocalOwnerTransport();
    virtual QCoro::Task<Json> call(Json request) = 0;
    virtual QCoro::Task<> close() = 0;
};

// The owner program in session mode: one JSON line in, one JSON line out, in
// order. Any failed request closes it for good.
class ProcessOwnerTransport final : public QObject,
                                    public LocalOwnerTransport,
                                    public std::enable_shared_from_this<ProcessOwnerTransport> {
    Q_OBJECT
public:
    ~ProcessOwnerTransport() override;

    static QCoro::Task<std::shared_ptr<ProcessOwnerTransport>>
    open(QString program, QString digest, QString profile, std::optional<QString> protectedCredentials, Clock &clock);
    static QCoro::Task<std::shared_ptr<ProcessOwnerTransport>>
    openProtected(QString program, QString digest, QString profile, NativeCredentialVault &credentials, Clock &clock);
    // The first run on a device: the owner profile is made from a joining
    // setup of the credential vault; answers the new profile's reference.
    static QCoro::Task<NativeCredentialReference>
    initializeAccountJoining(QString program, QString digest, QString profile, NativeCredentialVault &credentials,
                             QString device, std::function<bool()> guard, QString network, Clock &clock);

    QCoro::Task<Json> call(Json request) override;
    QCoro::Task<> close() override;
    bool closed() const { return _closed; }

Q_SIGNALS:
    void progressed();

private:
    struct Turn {
        bool done = false;
    };
    class TurnEnd;
    explicit ProcessOwnerTransport(Clock &clock);
    void onOutput();
    void onFinished();
    void fail();
    QCoro::Task<QByteArray> nextLine();
    QCoro::Task<> waitForTail(std::shared_ptr<Turn> previous);

    Clock &_clock;
    std::unique_ptr<QProcess> _process;
    std::unique_ptr<EngineLineReader> _reader;
    std::deque<std::pair<QByteArray, bool>> _lines; // bytes, oversize
    bool _ended = false;
    bool _closed = false;
    std::shared_ptr<Turn> _tail;
};

// The host's answer to "paths" as an object (protocol, platform, artifact,
// profile), or none when it gave none. Host failures pass on as thrown.
using OwnerRuntimePaths = std::function<QCoro::Task<std::optional<Json>>()>;
OwnerRuntimePaths hostOwnerRuntimePaths(desktop_host::BinaryMessenger &messenger);

// The shipped manifest: <program folder>/data/assets/owner_runtime/manifest.json.
QString ownerManifestPath(const QString &programFolder);

// Finds, checks and starts the owner program for one device and network.
class PlatformOwnerTransport {
public:
    PlatformOwnerTransport(OwnerRuntimePaths paths, QString manifestPath, Clock &clock);

    // Keeps what it needs of this object, which may go once it was called;
    // the vault and the clock must outlive the call.
    QCoro::Task<std::shared_ptr<ProcessOwnerTransport>> open(QString device, DeviceVault &vault,
                                                             std::function<bool()> guard, QString network);
    static QCoro::Task<> close(std::shared_ptr<LocalOwnerTransport> transport);

private:
    OwnerRuntimePaths _paths;
    QString _manifestPath;
    Clock &_clock;
};

} // namespace quillon
