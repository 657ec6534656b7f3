#pragma once

// What the provider's redirect to the loopback listener says: only a GET of
// the exact callback path, for this listener's address, carrying this
// sign-in's state once and no parameter outside the known few.

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace quillon {

inline const QString kServiceRedirectPath = QStringLiteral("/oauth2/callback");
inline constexpr qsizetype kServiceCodeChars = 4'096;

struct ServiceRedirect {
    enum class Kind {
        invalid,  // answered 400, the sign-in goes on waiting
        refused,  // the provider's "error": the sign-in fails
        code,     // the authorization code
    };
    Kind kind = Kind::invalid;
    QString code;
};

ServiceRedirect readServiceRedirect(bool get, const QByteArray &host, const QUrl &url, const QString &state,
                                    quint16 port);

} // namespace quillon
