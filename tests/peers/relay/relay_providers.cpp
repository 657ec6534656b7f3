/*
 * Plays the OAuth side of several providers: a code is given out, traded for tokens, and a token
 * is then shown for account data or revoked. The state object carries the flow: authorizing stores
 * a code with its challenge, the token request uses that code up and records the new tokens with
 * an identity, and the userinfo and revoke actions look tokens up in those records. Members that a
 * test puts in the state can script the code, the tokens and the answers.
 */
#include "relay_providers.h"

#include "crypto.h"

#include <QUrl>
#include <QUrlQuery>

namespace relay_providers {

using quillon::Json;

namespace {

std::string text(const QString &value) { return value.toStdString(); }

// In a form body a plus sign means a space, which QUrlQuery does not convert. Replacing it before
// percent-decoding keeps a real plus, sent as %2B: "a+b%2Bc" is read as "a b+c".
QUrlQuery formOf(const QByteArray &body)
{
    QByteArray plain = body;
    plain.replace('+', ' ');
    return QUrlQuery(QString::fromUtf8(plain));
}

QString value(const QUrlQuery &query, const char *key)
{
    return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}

Reply error(int status, const char *code)
{
    Reply reply;
    reply.status = status;
    reply.body = Json::object();
    reply.body["error"] = code;
    return reply;
}

// Returns a reference into the state, so writes through it persist. A missing or non-object member
// is first replaced by an empty object.
Json &bucket(Json &state, const char *name)
{
    if (!state.contains(name) || !state[name].is_object())
        state[name] = Json::object();
    return state[name];
}

// Only top-level members are merged: {"expires_in": 5, "refresh_token": null} changes the first
// and removes the second.
void layOver(Json &body, const Json &extra)
{
    if (!extra.is_object())
        return;
    for (const auto &[key, member] : extra.items()) {
        if (member.is_null())
            body.erase(key);
        else
            body[key] = member;
    }
}

// Called only after a grant passed its checks, so refused requests are not counted. Tokens are
// recorded after the overlay, so a refresh token that "token_extra" removes with a null is not
// recorded.
Reply tokens(Json &state, const std::string &identity)
{
    state["token_grants"] = state.value("token_grants", 0) + 1;
    Reply reply;
    reply.body = Json::object();
    reply.body["access_token"] = "at-" + text(quillon::deviceRandom(12));
    reply.body["token_type"] = "Bearer";
    reply.body["expires_in"] = 3600;
    reply.body["refresh_token"] = "rt-" + text(quillon::deviceRandom(12));
    layOver(reply.body, state.value("token_extra", Json::object()));
    // What the reply hands out is what counts as issued, a scripted token too.
    if (reply.body.contains("access_token") && reply.body["access_token"].is_string())
        bucket(state, "oauth_tokens")[reply.body["access_token"].get<std::string>()] = identity;
    if (reply.body.contains("refresh_token") && reply.body["refresh_token"].is_string())
        bucket(state, "oauth_refresh")[reply.body["refresh_token"].get<std::string>()] = identity;
    return reply;
}

} // namespace

Reply handle(Json &state, const std::string &action, const QString &method, const QString &fullPath,
             const QByteArray &body, const Json &headers)
{
    const std::string host = headers.value("host", "");
    const Json account = state.value("oauth_account", Json::object());
    const std::string identity = account.value("identity", "");

    if (action == "provider_authorize") {
        // Taken still encoded, so that an escaped ampersand inside redirect_uri is not read as a
        // separator; value() decodes each item afterwards.
        const QUrlQuery query(QUrl(fullPath).query(QUrl::FullyEncoded));
        if (method != QLatin1String("GET") || value(query, "code_challenge_method") != QLatin1String("S256")
            || value(query, "redirect_uri").isEmpty())
            return error(400, "invalid_request");
        // A scripted code serves one authorization: it is erased here and the next request gets a
        // random one. A request refused above leaves it in place.
        std::string code = state.value("next_code", "");
        state.erase("next_code");
        if (code.empty())
            code = "code-" + text(quillon::deviceRandom(12));
        Json kept = Json::object();
        kept["client_id"] = text(value(query, "client_id"));
        kept["redirect_uri"] = text(value(query, "redirect_uri"));
        kept["code_challenge"] = text(value(query, "code_challenge"));
        kept["scope"] = text(value(query, "scope"));
        bucket(state, "oauth_codes")[code] = kept;
        QUrl target(value(query, "redirect_uri"));
        QUrlQuery back;
        back.addQueryItem(QStringLiteral("code"), QString::fromStdString(code));
        back.addQueryItem(QStringLiteral("state"), value(query, "state"));
        target.setQuery(back);
        Reply reply;
        reply.status = 302;
        reply.body = Json::object();
        reply.headers.emplace_back("Location", target.toEncoded());
        return reply;
    }
    if (action == "provider_token") {
        const QUrlQuery form = formOf(body);
        const QString grant = value(form, "grant_type");
        if (grant == QLatin1String("authorization_code")) {
            Json &codes = bucket(state, "oauth_codes");
            const std::string code = text(value(form, "code"));
            if (!codes.contains(code))
                return error(400, "invalid_grant");
            // Copied because the erase destroys the stored entry. Erasing before the checks makes
            // the code single-use even when they fail.
            const Json kept = codes[code];
            codes.erase(code);
            // Recomputes the challenge from the verifier, so the code can be traded only by a
            // client that knows the verifier behind the stored challenge.
            const QString challenge =
                quillon::toBase64Url(quillon::sha256(value(form, "code_verifier").toUtf8()));
            if (text(challenge) != kept.value("code_challenge", "")
                || text(value(form, "redirect_uri")) != kept.value("redirect_uri", "")
                || text(value(form, "client_id")) != kept.value("client_id", ""))
                return error(400, "invalid_grant");
            return tokens(state, identity);
        }
        if (grant == QLatin1String("refresh_token")) {
            Json &refresh = bucket(state, "oauth_refresh");
            const std::string given = text(value(form, "refresh_token"));
            if (!refresh.contains(given))
                return error(400, "invalid_grant");
            // The new tokens belong to the identity recorded with the refresh token, not to the
            // current "oauth_account". The given refresh token stays usable beside the new one.
            return tokens(state, refresh[given].get<std::string>());
        }
        return error(400, "unsupported_grant_type");
    }
    if (action == "provider_revoke") {
        const std::string token = text(value(formOf(body), "token"));
        Json &refresh = bucket(state, "oauth_refresh");
        Json &access = bucket(state, "oauth_tokens");
        // The token may be of either kind; erasing it from the bucket that lacks it does nothing.
        if (!refresh.contains(token) && !access.contains(token))
            return error(400, "invalid_token");
        refresh.erase(token);
        access.erase(token);
        Reply reply;
        reply.body = Json::object();
        return reply;
    }
    if (action == "provider_userinfo") {
        const std::string authorization = headers.value("authorization", "");
        // The scheme is cut off at the first space, so "Bearer x" and "OAuth x" both give "x".
        const std::size_t space = authorization.find(' ');
        const std::string token = space == std::string::npos ? std::string() : authorization.substr(space + 1);
        const Json &issued = bucket(state, "oauth_tokens");
        if (!issued.contains(token))
            return error(401, "invalid_token");
        // The id comes from the token's record, while email and name come from the account as it
        // is now.
        const std::string who = issued[token].get<std::string>();
        const std::string email = account.value("email", "");
        const std::string name = account.value("name", "");
        Reply reply;
        reply.body = Json::object();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. A host that matches none of them gets the generic members.
        if (host.rfind("openidconnect.", 0) == 0) {
            reply.body["sub"] = who;
            reply.body["email"] = email;
        } else if (host.rfind("graph.", 0) == 0) {
            reply.body["id"] = who;
            reply.body["mail"] = email;
            reply.body["userPrincipalName"] = email;
            reply.body["displayName"] = name;
        } else if (host.rfind("login.yandex.", 0) == 0) {
            reply.body["id"] = who;
            reply.body["login"] = name;
            reply.body["default_email"] = email;
            reply.body["display_name"] = name;
        } else {
            reply.body["id"] = who;
            reply.body["email"] = email;
            reply.body["name"] = name;
        }
        layOver(reply.body, state.value("userinfo_extra", Json::object()));
        return reply;
    }
    return error(404, "unknown_action");
}

} // namespace relay_providers
