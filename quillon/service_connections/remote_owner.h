#pragma once

// The computer's side of a console's signed services commands: the owner
// process re-verifies each command, the console must hold a remote service
// grant, the request travels in parts, runs once on the browser accounts,
// and every step is answered with a result the owner process signs.

#include "json_types.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace quillon {

class BrowserServices;
class DeviceResources;
class NetworkLink;

// One open transfer of a console's request and, once run, its result.
struct _OwnerBuffer {
    QString sender;
    QString context;
    QString key;
    QString sha;
    qint64 revision = 0;
    int count = 0;
    std::map<int, QByteArray> parts;
    qint64 expires = 0; // monotonic milliseconds
    bool ran = false;
    std::optional<QByteArray> result;
};

// A console's admission: its device key and the grants record's revision.
struct OwnerGrant {
    QString key;
    qint64 revision = 0;
};

class ServiceOwnerBridge : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxCommandChars = 12'000;
    static constexpr std::size_t kMaxTransfers = 8;
    static constexpr qint64 kTransferMs = 180'000;
    static constexpr int kMaxParts = 32;
    static constexpr qsizetype kPartBytes = 3'072;
    static constexpr qsizetype kMaxDataChars = 4'096;
    static constexpr qsizetype kMaxBodyBytes = 98'304;
    static constexpr qsizetype kMaxGrantsChars = 32'000;
    static constexpr std::size_t kMaxGrantPeers = 64;
    static constexpr int kViewProtocol = 39;

    ServiceOwnerBridge(NetworkLink &link, DeviceResources &resources, QObject *parent = nullptr);

    // Whether the frame is a remote services command at all.
    static bool isFrame(const Json &frame);
    // Handles one command; job states go out through `send`.
    QCoro::Task<> receive(Json frame, std::function<void(const Json &)> send);
    QCoro::Task<Json> grants();
    bool hostSupported() const;
    // Fails with "Требуется доверенный вход в Зельвору" without a trusted sign-in.
    QString context() const;
    const QString &epoch() const { return _epoch; }
    std::size_t openTransfers() const { return _transfers.size(); }

    QCoro::Task<OwnerGrant> _authorize(QString sender);
    QCoro::Task<Json> _frame(QString sender, QString key, qint64 revision, Json frame);
    QCoro::Task<Json> _native(Json request);
    void _current(const QString &context) const;
    QString _slot() const;
    void _scopeChanged();
    QCoro::Task<Json> _dispatch(QString sender, QString key, qint64 revision, QString transfer, QString operation,
                                Json args);
    std::shared_ptr<BrowserServices> _services() const;

private:
    struct OwnerView {
        QString peer;
        QString task;
    };
    // What one dispatch leased, for the admission's clean-up.
    struct Leased {
        std::optional<QString> connection;
        QString task;
    };
    struct Admission;
    struct Call;

    std::optional<QString> _contextNow() const;
    void _dropExpired();
    QCoro::Task<Json> _put(QString sender, QString key, qint64 revision, Json frame);
    QCoro::Task<Json> _run(std::shared_ptr<_OwnerBuffer> buffer, QString sender, QString key, qint64 revision,
                           QString transfer);
    static QCoro::Task<> _admit(QPointer<ServiceOwnerBridge> self, std::shared_ptr<Admission> admission);
    QCoro::Task<Json> _overview(std::shared_ptr<BrowserServices> services);
    bool _holds(const std::shared_ptr<BrowserServices> &services, const QString &connection,
                const QString &peer) const;

    // The dispatch's steps, in the order a request meets them.
    static QCoro::Task<> _admitAgain(std::shared_ptr<Call> call);
    static const std::set<std::string> &_checkShape(Call &call);
    static QCoro::Task<> _resolveConnection(std::shared_ptr<Call> call);
    static QCoro::Task<> _resolveProposal(std::shared_ptr<Call> call);
    static QCoro::Task<> _lease(std::shared_ptr<Call> call, QString task);
    QCoro::Task<Json> _openView(std::shared_ptr<Call> call, QString task, QString resource);
    QCoro::Task<Json> _extended(std::shared_ptr<Call> call);
    QCoro::Task<Json> _draft(std::shared_ptr<Call> call);
    QCoro::Task<Json> _read(std::shared_ptr<Call> call);
    QCoro::Task<Json> _list(std::shared_ptr<Call> call);
    static QCoro::Task<Json> _settle(std::shared_ptr<Call> call);
    QCoro::Task<Json> _underProposal(std::shared_ptr<Call> call);

    QPointer<NetworkLink> _link;
    QPointer<DeviceResources> _resources;
    QString _epoch;
    std::map<QString, std::shared_ptr<_OwnerBuffer>> _transfers;
    std::map<QString, OwnerView> _views;
    std::set<QString> _inProgress;
    std::optional<QString> _lastContext;
};

} // namespace quillon
