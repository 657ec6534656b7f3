#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quillon {

// Stored and compared by name; the order is the catalog's.
enum class ServiceProvider { google, yandex, microsoft, telegram, mailru };

// The rights an account can be granted, compared as exact texts.
namespace capability {
inline constexpr char16_t mailRead[] = u"mail.read";
inline constexpr char16_t mailDraft[] = u"mail.draft";
inline constexpr char16_t mailSend[] = u"mail.send";
inline constexpr char16_t calendarRead[] = u"calendar.read";
inline constexpr char16_t calendarDraft[] = u"calendar.draft";
inline constexpr char16_t calendarCreate[] = u"calendar.create";
inline constexpr char16_t filesRead[] = u"files.read";
} // namespace capability

const std::vector<ServiceProvider> &serviceProviders();
// "google", "yandex", ...: the name records hold.
QString providerName(ServiceProvider provider);
// "ServiceProvider." followed by the name.
QString providerText(ServiceProvider provider);
// None for a name that is not one of the five.
std::optional<ServiceProvider> providerNamed(const QString &name);

struct ServiceDefinition {
    ServiceProvider provider;
    QString title;
    QString subtitle;
    QStringList capabilities;

    QString id() const { return providerName(provider); }
};

// Every provider once, in the catalog's order.
const std::vector<ServiceDefinition> &serviceCatalog();
const ServiceDefinition &definition(ServiceProvider provider);

// The scopes to ask the provider for, in the order they are requested.
// FormatError when a chosen capability is not offered, or for Telegram.
QStringList oauthScopes(ServiceProvider provider, const QStringList &capabilities);

} // namespace quillon
