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
const QString kRefreshUnconfirmed = QStringLiteral("Обновление не подтверждено сервисом");
const QString kOwnerUnconfirmed = QStringLiteral("Не удалось подтвердить владельца аккаунта");
const QString kAddressUnconfirmed = QStringLiteral("Адрес аккаунта не подтверждён");
const QString kScopesMissing = QStringLiteral("Сервис не предоставил выбранные права");
const QString kGraphPrefix = QStringLiteral("https://") + QLatin1String(serviceHost::microsoftGraph) + u'/';

[[noreturn]] void refuse(const QString &text, const QString &detail = {})
{
    throw FormatError(detail.isEmpty() ? text : detail, text);
}

bool presentValue(const Json *value) { return value && !value->is_null(); }

// The first of the keys present and not null.
const Json *firstPresent(const Json &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const Json *value = member(object, key);
        if (presentValue(value))
            return value;
    }
    return nullptr;
}

bool hasControl(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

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

ServiceTokenGrant readServiceRefreshReply(ServiceProvider provider, const ServiceHttpResult &reply,
                                          const QStringList &expected)
{
    const Json &body = reply.body;
    const std::optional<QString> token = textOf(member(body, "access_token"));
    const std::optional<qint64> lifetime = serviceOAuth::tokenLifetime(member(body, "expires_in"), 60.0);
    if (reply.status != 200 || !token || !serviceOAuth::accessTokenValid(*token) || !lifetime)
        refuse(kRefreshUnconfirmed);
    if (const Json *type = member(body, "token_type"); type && !type->is_null()) {
        if (!textOf(type) || textOf(type)->toLower() != QLatin1String("bearer"))
            refuse(kRefreshUnconfirmed);
    }
    if (const Json *scope = member(body, "scope"); scope && !scope->is_null()) {
        if (!textOf(scope))
            refuse(QStringLiteral("Не подтверждены права сервиса"));
        if (!serviceOAuth::scopesGranted(provider, *textOf(scope), expected))
            refuse(QStringLiteral("Права сервиса изменились"));
    }
    return {*token, *lifetime};
}

std::optional<QString> serviceRefreshToken(const Json &body, const std::optional<QString> &held)
{
    std::optional<QString> refresh = held;
    if (const Json *given = member(body, "refresh_token"); given && !given->is_null())
        refresh = textOf(given);
    if (!refresh || refresh->size() > 16'384)
        return std::nullopt;
    return refresh;
}

ServiceIdentity readServiceIdentity(ServiceProvider provider, const ServiceHttpResult &reply)
{
    if (reply.status != 200)
        refuse(QStringLiteral("Аккаунт не подтверждён сервисом"));
    const Json &body = reply.body;
    const QString wrong = QStringLiteral("Некорректная идентичность аккаунта");
    const std::optional<QString> identity =
        textOf(member(body, provider == ServiceProvider::google ? "sub" : "id"));
    const Json *emailValue = firstPresent(body, {"email", "mail", "userPrincipalName", "default_email"});
    const std::optional<QString> email = emailValue ? textOf(emailValue) : std::optional<QString>(QString());
    if (!identity || identity->isEmpty() || identity->size() > 512 || !email || email->size() > 512
        || hasControl(*email))
        refuse(wrong);
    std::optional<QString> label = *email;
    if (email->isEmpty()) {
        const Json *name = firstPresent(body, {"display_name", "displayName"});
        label = name ? textOf(name) : identity;
    }
    if (!label || label->size() > 512)
        refuse(wrong);
    return ServiceIdentity{*identity, *email};
}

ServiceAccountInfo readServiceLoginInfo(ServiceProvider provider, const ServiceHttpResult &info, const Json &token)
{
    const Json *identityValue = member(info.body, provider == ServiceProvider::google ? "sub" : "id");
    const std::optional<QString> identity = textOf(identityValue);
    const Json *labelValue =
        firstPresent(info.body, {"email", "mail", "userPrincipalName", "default_email", "display_name", "displayName"});
    const std::optional<QString> label = labelValue ? textOf(labelValue) : identity;
    if (info.status != 200 || !identity || identity->isEmpty() || identity->size() > 512 || !label
        || label->size() > 512)
        refuse(kOwnerUnconfirmed);
    QString refreshToken;
    if (const Json *refresh = member(token, "refresh_token"); presentValue(refresh)) {
        const std::optional<QString> text = textOf(refresh);
        if (!text)
            refuse(kOwnerUnconfirmed);
        refreshToken = *text;
    }
    const Json *emailValue = firstPresent(info.body, {"email", "mail", "userPrincipalName", "default_email"});
    const std::optional<QString> email = emailValue ? textOf(emailValue) : std::optional<QString>(QString());
    if (!email)
        refuse(kAddressUnconfirmed);
    return {*identity, *label, *email, refreshToken};
}

} // namespace quillon
