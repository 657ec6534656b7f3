#include "service_connections/oauth_redirect.h"

#include <QStringList>
#include <QUrlQuery>

#include <optional>

namespace quillon {

namespace {

const QStringList &acceptedParameters()
{
    static const QStringList names{QStringLiteral("state"),         QStringLiteral("code"),
                                   QStringLiteral("error"),         QStringLiteral("error_description"),
                                   QStringLiteral("scope"),         QStringLiteral("authuser"),
                                   QStringLiteral("prompt"),        QStringLiteral("session_state"),
                                   QStringLiteral("iss")};
    return names;
}

} // namespace

ServiceRedirect readServiceRedirect(bool get, const QByteArray &host, const QUrl &url, const QString &state,
                                    quint16 port)
{
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    QStringList names;
    bool valid = get && host == "127.0.0.1:" + QByteArray::number(port)
                 && url.path(QUrl::FullyEncoded) == kServiceRedirectPath && !url.hasFragment();
    std::optional<QString> code;
    bool error = false;
    for (const auto &[name, value] : items) {
        if (names.contains(name) || !acceptedParameters().contains(name))
            valid = false;
        names << name;
        if (name == QLatin1String("state") && value != state)
            valid = false;
        if (name == QLatin1String("code"))
            code = value;
        if (name == QLatin1String("error"))
            error = true;
    }
    if (!valid || !names.contains(QStringLiteral("state")))
        return {};
    if (error)
        return {ServiceRedirect::Kind::refused, {}};
    if (code && !code->isEmpty() && code->size() <= kServiceCodeChars)
        return {ServiceRedirect::Kind::code, *code};
    return {};
}

} // namespace quillon
