#include "service_connections/catalog.h"

#include "errors.h"

namespace quillon {

namespace {

QString cap(const char16_t *text) { return QString::fromUtf16(text); }

const QString kGoogleScopeBase = QStringLiteral("https://www.googleapis.com/auth/");

} // namespace

const std::vector<ServiceProvider> &serviceProviders()
{
    static const std::vector<ServiceProvider> providers{ServiceProvider::google, ServiceProvider::yandex,
                                                        ServiceProvider::microsoft, ServiceProvider::telegram,
                                                        ServiceProvider::mailru};
    return providers;
}

QString providerName(ServiceProvider provider)
{
    switch (provider) {
    case ServiceProvider::google: return QStringLiteral("google");
    case ServiceProvider::yandex: return QStringLiteral("yandex");
    case ServiceProvider::microsoft: return QStringLiteral("microsoft");
    case ServiceProvider::telegram: return QStringLiteral("telegram");
    case ServiceProvider::mailru: return QStringLiteral("mailru");
    }
    return {};
}

QString providerText(ServiceProvider provider) { return QStringLiteral("ServiceProvider.") + providerName(provider); }

std::optional<ServiceProvider> providerNamed(const QString &name)
{
    for (const ServiceProvider provider : serviceProviders()) {
        if (providerName(provider) == name)
            return provider;
    }
    return std::nullopt;
}

const std::vector<ServiceDefinition> &serviceCatalog()
{
    using namespace capability;
    static const std::vector<ServiceDefinition> catalog{
        {ServiceProvider::google, QStringLiteral("Google"), QStringLiteral("Gmail, календарь и Google Диск"),
         {cap(mailRead), cap(mailDraft), cap(mailSend), cap(calendarRead), cap(calendarDraft), cap(calendarCreate),
          cap(filesRead)}},
        {ServiceProvider::yandex, QStringLiteral("Яндекс"), QStringLiteral("Яндекс Почта и Диск"),
         {cap(mailRead), cap(mailDraft), cap(mailSend), cap(filesRead)}},
        {ServiceProvider::microsoft, QStringLiteral("Microsoft"), QStringLiteral("Outlook, календарь и OneDrive"),
         {cap(mailRead), cap(mailDraft), cap(mailSend), cap(calendarRead), cap(calendarDraft), cap(calendarCreate),
          cap(filesRead)}},
        {ServiceProvider::telegram, QStringLiteral("Telegram"), QStringLiteral("Существующее подключение мессенджера"),
         {}},
        {ServiceProvider::mailru, QStringLiteral("Mail.ru"), QStringLiteral("Почта Mail.ru"),
         {cap(mailRead), cap(mailDraft), cap(mailSend)}},
    };
    return catalog;
}

const ServiceDefinition &definition(ServiceProvider provider)
{
    for (const ServiceDefinition &entry : serviceCatalog()) {
        if (entry.provider == provider)
            return entry;
    }
    // Every enumerator has an entry.
    return serviceCatalog().front();
}

QStringList oauthScopes(ServiceProvider provider, const QStringList &capabilities)
{
    using namespace capability;
    const ServiceDefinition &entry = definition(provider);
    for (const QString &chosen : capabilities) {
        if (!entry.capabilities.contains(chosen))
            throw FormatError(QStringLiteral("capability not offered: ") + chosen,
                              QStringLiteral("Сервис не поддерживает выбранные действия"));
    }
    const auto chose = [&](const char16_t *name) { return capabilities.contains(cap(name)); };
    QStringList scopes;
    switch (provider) {
    case ServiceProvider::google:
        scopes << QStringLiteral("openid") << QStringLiteral("email");
        if (chose(mailRead))
            scopes << kGoogleScopeBase + QStringLiteral("gmail.readonly");
        if (chose(mailSend))
            scopes << kGoogleScopeBase + QStringLiteral("gmail.send");
        if (chose(calendarRead))
            scopes << kGoogleScopeBase + QStringLiteral("calendar.events.readonly");
        if (chose(calendarCreate))
            scopes << kGoogleScopeBase + QStringLiteral("calendar.events");
        if (chose(filesRead))
            scopes << kGoogleScopeBase + QStringLiteral("drive.readonly");
        break;
    case ServiceProvider::yandex:
        scopes << QStringLiteral("login:info") << QStringLiteral("login:email");
        if (chose(filesRead))
            scopes << QStringLiteral("cloud_api:disk.read");
        if (chose(mailRead))
            scopes << QStringLiteral("mail:imap_full");
        if (chose(mailSend))
            scopes << QStringLiteral("mail:smtp");
        break;
    case ServiceProvider::microsoft:
        scopes << QStringLiteral("User.Read") << QStringLiteral("offline_access");
        if (chose(mailRead))
            scopes << QStringLiteral("Mail.Read");
        if (chose(mailSend))
            scopes << QStringLiteral("Mail.Send");
        if (chose(calendarRead))
            scopes << QStringLiteral("Calendars.Read");
        if (chose(calendarCreate))
            scopes << QStringLiteral("Calendars.ReadWrite");
        if (chose(filesRead))
            scopes << QStringLiteral("Files.Read");
        break;
    case ServiceProvider::telegram:
        throw FormatError(QStringLiteral("no OAuth sign-in for telegram"),
                          QStringLiteral("Используйте отдельное подключение этого сервиса"));
    case ServiceProvider::mailru:
        scopes << QStringLiteral("userinfo");
        if (chose(mailRead) || chose(mailSend))
            scopes << QStringLiteral("mail.imap");
        break;
    }
    return scopes;
}

} // namespace quillon
