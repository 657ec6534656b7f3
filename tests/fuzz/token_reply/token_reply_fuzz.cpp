// Fuzz target of the providers' token replies: the reply body as the HTTPS
// client reads it, then the sign-in's check of the code exchange's reply. The
// first byte picks the provider, the second the status, the rest is the body.
// A body is taken only as one JSON object (none is an empty one) that reads
// back the same from its own text; a grant holds the reply's own clean token
// and a lifetime within a year, and comes only from a 200 reply whose named
// type is bearer and whose named scope holds every right asked for; any
// refusal is one of the sign-in's sentences.

#include "../asked_rights.h"
#include "quillon/errors.h"
#include "quillon/service_connections/oauth_token.h"

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>

using quillon::Json;
using quillon::ServiceProvider;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

QString sentence() { return quillon::formatTextOr(std::current_exception(), QString()); }

std::optional<quillon::ServiceHttpResult> body(int status, const QByteArray &bytes)
{
    try {
        return quillon::serviceHttpResult(status, bytes);
    } catch (const quillon::FormatError &) {
        require(sentence() == QStringLiteral("Не удалось получить подтверждённый ответ сервиса"));
        return std::nullopt;
    }
}

void requireGrant(ServiceProvider provider, const quillon::ServiceHttpResult &reply, const quillon::ServiceTokenGrant &grant)
{
    require(reply.status == 200);
    const Json &token = reply.body;
    require(token.contains("access_token") && token["access_token"].is_string());
    require(grant.accessToken == QString::fromStdString(token["access_token"].get<std::string>()));
    require(!grant.accessToken.isEmpty() && grant.accessToken.size() <= 16'384);
    for (const QChar c : grant.accessToken)
        require(c.unicode() > 0x20 && c.unicode() != 0x7F);
    require(grant.lifetime >= 1 && grant.lifetime <= 31'622'400);
    if (token.contains("token_type") && !token["token_type"].is_null())
        require(QString::fromStdString(token["token_type"].get<std::string>()).toLower() == QLatin1String("bearer"));
    if (token.contains("scope") && !token["scope"].is_null() && provider != ServiceProvider::microsoft) {
        const QStringList granted =
            QString::fromStdString(token["scope"].get<std::string>()).simplified().split(u' ', Qt::SkipEmptyParts);
        for (const QString &right : askedRights(provider)) {
            if (right != QLatin1String("openid") && right != QLatin1String("email"))
                require(granted.contains(right));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const ServiceProvider providers[] = {ServiceProvider::google, ServiceProvider::yandex,
                                                ServiceProvider::microsoft, ServiceProvider::mailru};
    const ServiceProvider provider = providers[data[0] % 4];
    const int status = data[1] < 128 ? 200 : 100 + data[1] % 128 * 4;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 2, qsizetype(size - 2));
    const std::optional<quillon::ServiceHttpResult> reply = body(status, bytes);
    if (!reply)
        return 0;
    require(reply->status == status && reply->body.is_object());
    if (bytes.isEmpty())
        require(reply->body.empty());
    const std::optional<quillon::ServiceHttpResult> again = body(status, QByteArray::fromStdString(reply->body.dump()));
    require(again && again->body == reply->body);
    try {
        requireGrant(provider, *reply, quillon::readServiceTokenReply(provider, *reply, askedRights(provider)));
    } catch (const quillon::FormatError &) {
        const QString text = sentence();
        require(text == QStringLiteral("Сервис не подтвердил вход") || text == QStringLiteral("Сервис не подтвердил срок и тип доступа")
                || text == QStringLiteral("Сервис не предоставил выбранные права"));
        if (status != 200)
            require(text == QStringLiteral("Сервис не подтвердил вход"));
    }
    return 0;
}
