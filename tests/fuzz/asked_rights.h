#pragma once

// The rights a sign-in of each provider asks for in the token fuzz targets.

#include "quillon/service_connections/catalog.h"

#include <QStringList>

inline QStringList askedRights(quillon::ServiceProvider provider)
{
    using quillon::ServiceProvider;
    switch (provider) {
    case ServiceProvider::google:
        return {QStringLiteral("openid"), QStringLiteral("email"),
                QStringLiteral("https://www.googleapis.com/auth/gmail.readonly")};
    case ServiceProvider::yandex:
        return {QStringLiteral("login:info"), QStringLiteral("login:email"), QStringLiteral("mail:imap_full")};
    case ServiceProvider::microsoft:
        return {QStringLiteral("User.Read"), QStringLiteral("offline_access"), QStringLiteral("Mail.Read")};
    default: return {QStringLiteral("userinfo"), QStringLiteral("mail.imap")};
    }
}
