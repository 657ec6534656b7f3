#pragma once

// The relay stand-in as the providers' OAuth hosts: the actions of routes
// whose "action" begins with "provider_". The host of a request (its "host"
// header) tells the providers apart.
//
//   "provider_authorize"  GET the authorization page: keeps a new code under
//                         state "oauth_codes" {<code>: {"client_id",
//                         "redirect_uri", "code_challenge", "scope"}} and
//                         answers 302 to the redirect address with "code"
//                         and "state" (400 without code_challenge_method S256);
//                         state "next_code" names the code once
//   "provider_token"      POST form: "authorization_code" needs a kept code
//                         whose challenge is the unpadded base64url SHA-256
//                         of "code_verifier" and the same redirect address
//                         and client; "refresh_token" needs an issued refresh
//                         token. Answers {"access_token", "token_type"
//                         "Bearer", "expires_in" 3600, "refresh_token"} with
//                         the members of state "token_extra" laid over it (a
//                         null member removes it); else 400 {"error":
//                         "invalid_grant"}. Issued tokens go under state
//                         "oauth_tokens" {<access>: identity} and
//                         "oauth_refresh" {<refresh>: identity}, and every
//                         grant is counted in state "token_grants"
//   "provider_revoke"     POST form "token": 200 {} for an issued token
//                         (forgotten then), else 400 {"error": "invalid_token"}
//   "provider_userinfo"   GET with "Bearer " (or Yandex's "OAuth ") and an
//                         issued access token: the account of state
//                         "oauth_account" {"identity", "email", "name"} as
//                         the host's provider writes it; 401 otherwise
//   State "userinfo_extra" is laid over every userinfo answer.

#include "json_types.h"

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace relay_providers {

struct Reply {
    int status = 200;
    quillon::Json body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
};

Reply handle(quillon::Json &state, const std::string &action, const QString &method, const QString &fullPath,
             const QByteArray &body, const quillon::Json &headers);

} // namespace relay_providers
