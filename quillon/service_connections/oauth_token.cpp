#include "service_connections/oauth_token.h"

#include "errors.h"
#include "service_connections/oauth.h"
#include "service_connections/store_rules.h"

#include <QRegularExpression>

#include <cmath>

namespace quillon {

namespace {

using store_rules::member;
using store_rules::textOf;

const QString kTermsUnconfirmed = QStringLiteral("Сервис не подтвердил срок и тип доступа");
const QString kScopesMissing = QStringLiteral("Сервис не предоставил выбранные права");
const QString kGraphPrefix = QStringLiteral("https://") + QLatin1String(serviceHost::microsoftGraph) + u'/';

[[noreturn]] void refuse(const QString &text, const QString &detail = {})
{
    throw FormatError(detail.isEmpty() ? text : detail, text);
}

bool presentValue(const Json *value) { return value && !value->is_null(); }

bool tokenCharactersClean(const QString &token)
{
    for (const QChar c : token) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

} // namespace

namespace serviceOAuth {

QString normalizedScope(ServiceProvider provider, QString name)
{
    if (provider == ServiceProvider::microsoft) {
        const qsizetype at = name.indexOf(kGraphPrefix);
        if (at >= 0)
            name.remove(at, kGraphPrefix.size());
    }
    return name;
}

bool scopesGranted(ServiceProvider provider, const QString &granted, const QStringList &expected)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QStringList names;
    for (const QString &name : granted.split(space, Qt::SkipEmptyParts))
        names << normalizedScope(provider, name);
    for (const QString &scope : expected) {
        if (scope == QLatin1String("openid") || scope == QLatin1String("email")
            || scope == QLatin1String("offline_access"))
            continue;
        if (!names.contains(normalizedScope(provider, scope)))
            return false;
    }
    return true;
}

std::optional<qint64> tokenLifetime(const Json *value, double above)
{
    if (!value || !value->is_number())
        return std::nullopt;
    const double seconds = value->get<double>();
    if (!std::isfinite(seconds) || !(seconds > above) || seconds > 31'622'400.0)
        return std::nullopt;
    if (value->is_number_integer())
        return value->is_number_unsigned() ? qint64(value->get<Json::number_unsigned_t>())
                                           : qint64(value->get<Json::number_integer_t>());
    return qint64(std::floor(seconds));
}

bool accessTokenValid(const QString &token)
{
    return !token.isEmpty() && token.size() <= 16'384 && tokenCharactersClean(token);
}

} // namespace serviceOAuth

ServiceTokenGrant readServiceTokenReply(ServiceProvider provider, const ServiceHttpResult &reply,
                                        const QStringList &expected)
{
    if (reply.status != 200)
        refuse(kServiceSignInRefused, QStringLiteral("token reply status %1").arg(reply.status));
    const Json &token = reply.body;
    const std::optional<QString> accessToken = textOf(member(token, "access_token"));
    const std::optional<qint64> lifetime = serviceOAuth::tokenLifetime(member(token, "expires_in"), 0.0);
    if (!accessToken || !serviceOAuth::accessTokenValid(*accessToken) || !lifetime)
        refuse(kTermsUnconfirmed);
    if (const Json *type = member(token, "token_type"); presentValue(type)) {
        const std::optional<QString> text = textOf(type);
        if (!text || text->toLower() != QLatin1String("bearer"))
            refuse(kTermsUnconfirmed);
    }
    if (const Json *scope = member(token, "scope"); presentValue(scope)) {
        const std::optional<QString> text = textOf(scope);
        if (!text || !serviceOAuth::scopesGranted(provider, *text, expected))
            refuse(kScopesMissing);
    }
    return {*accessToken, *lifetime};
}

} // namespace quillon
