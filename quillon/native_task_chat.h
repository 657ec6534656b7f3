#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class NativeOwnerChannel;

// The desktop's handle on one owner-admitted task chat: it binds the chat's
// memory source, submits, reads and stops its task, and accepts a reply
// only for this network, device, chat and request, while isCurrent holds.
class NativeTaskChat : public std::enable_shared_from_this<NativeTaskChat> {
public:
    static constexpr qsizetype kMaxInputBytes = 32'768;

    NativeTaskChat(std::shared_ptr<NativeOwnerChannel> signer, QString network, QString device, QString project,
                   QString thread, std::function<bool()> isCurrent);

    const QString &network() const { return _network; }
    const QString &device() const { return _device; }
    QString provider() const { return QStringLiteral("codex"); }
    const QString &project() const { return _project; }
    const QString &thread() const { return _thread; }
    bool isCurrent() const { return _isCurrent && _isCurrent(); }

    // Throws "Изменился аккаунт или выбранный чат" unless still current.
    void guard() const;
    // {"provider", "project", "thread"}.
    Json source() const;

    QCoro::Task<Json> submit(QString requestId, QString input);
    // None when the owner runtime offers no task chat for it.
    QCoro::Task<std::optional<Json>> state();
    QCoro::Task<Json> stop(QString key);

    Json _validate(const Json &record) const;
    bool _sameSource(const Json &value) const;

private:
    QCoro::Task<Json> send(Json request);

    std::shared_ptr<NativeOwnerChannel> _signer;
    QString _network;
    QString _device;
    QString _project;
    QString _thread;
    std::function<bool()> _isCurrent;
};

} // namespace quillon
