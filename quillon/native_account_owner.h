#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quillon {

class NativeOwnerChannel;

// Ties the owner runtime's profile to the owner's relay account during
// registration and sign-in. One per registration or sign-in.
class NativeAccountOwner {
public:
    NativeAccountOwner(std::shared_ptr<NativeOwnerChannel> signer, QString audience);

    QCoro::Task<> prepareRegistration(QString name);
    QCoro::Task<> abortRejectedRegistration(QString name);
    QCoro::Task<> finishRegistration(QString name, Json reply);
    QCoro::Task<> finishPrepared(QString name, Json network);

    bool accountMemory() const { return _accountMemory; }
    // Lowercase hex SHA-256 of the trimmed, lower-cased name.
    static QString _hash(const QString &name);

private:
    QCoro::Task<std::optional<Json>> _status();
    QCoro::Task<Json> _call(Json request);

    std::shared_ptr<NativeOwnerChannel> _signer;
    QString _audience;
    bool _accountMemory = false;
};

} // namespace quillon
