/*
 * Checks the service catalog, the mapping from capabilities to OAuth scopes, and the registrations
 * read from environment variables. Table-driven tests pair a _data slot, which fills rows, with a
 * slot of the same name that Qt Test runs once per row. Tests that read registrations first create
 * a ProviderEnvironment, then set variables, and only then call serviceRegistrations(), so
 * settings on the developer's machine cannot change the result. The process environment is the one
 * state these tests share, and the guard's destructor puts it back even when a failed QCOMPARE
 * returns early.
 */
#include "test_support.h"

#include "errors.h"
#include "service_connections/catalog.h"
#include "service_connections/configuration.h"

#include <QProcessEnvironment>

using namespace quillon;

namespace {

// Clears every provider variable for one test and restores them after it.
class ProviderEnvironment {
public:
    ProviderEnvironment()
    {
        // This is a snapshot, so unsetting variables inside the loop does not disturb the
        // iteration or the values still to be saved.
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : environment.keys()) {
            if (name.startsWith(QLatin1String("ZELVORA_"))) {
                // The value has to be saved before the variable is unset. Values are kept as
                // UTF-8, the same encoding set() writes.
                _saved.emplace_back(name.toLatin1(), environment.value(name).toUtf8());
                qunsetenv(name.toLatin1().constData());
            }
        }
    }
    // Restores in two passes. The first removes whatever carries the prefix now, including
    // variables the test added. The second puts the saved ones back. Without the first pass, a
    // variable that was absent before the test would leak into the next one.
    ~ProviderEnvironment()
    {
        for (const QString &name : QProcessEnvironment::systemEnvironment().keys()) {
            if (name.startsWith(QLatin1String("ZELVORA_")))
                qunsetenv(name.toLatin1().constData());
        }
        for (const auto &[name, value] : _saved)
            qputenv(name.constData(), value);
    }
    // The name must start with ZELVORA_, because the destructor only removes variables with that
    // prefix.
    void set(const char *name, const QString &value) { qputenv(name, value.toUtf8()); }

private:
    // Name and value pairs found at construction; empty when no such variable was set.
    std::vector<std::pair<QByteArray, QByteArray>> _saved;
};

// Turns the outcome of oauthScopes into a comparable string: the error text if a FormatError is
// thrown, a null string if the call succeeds. Any other exception passes through and is not
// reported as a failure text.
QString scopeFailure(ServiceProvider provider, const QStringList &capabilities)
{
    try {
        oauthScopes(provider, capabilities);
    } catch (const FormatError &error) {
        return error.text();
    }
    return {};
}

} // namespace

// Qt Test stores table cells by metatype, so the provider column in scopes_data needs this type
// known to Qt. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(quillon::ServiceProvider)

class ServiceCatalogTest : public QObject {
    Q_OBJECT
private slots:
    void catalogInItsOrder()
    {
        QStringList ids, titles, texts;
        for (const ServiceDefinition &entry : serviceCatalog()) {
            ids << entry.id();
            titles << entry.title;
            texts << providerText(entry.provider);
            // Compares addresses, not contents: definition() must return a reference to the
            // catalog's own entry, and an equal copy would fail.
            QCOMPARE(&definition(entry.provider), &entry);
            QCOMPARE(providerNamed(entry.id()), std::optional<ServiceProvider>(entry.provider));
        }
        // The order is part of the expectation, so adding or moving a catalog entry means updating
        // both this list and the titles.
        QCOMPARE(ids, QStringList({"google", "yandex", "microsoft", "telegram", "mailru"}));
        QCOMPARE(titles, QStringList({"Google", "Яндекс", "Microsoft", "Telegram", "Mail.ru"}));
        QCOMPARE(texts.first(), QStringLiteral("ServiceProvider.google"));
        QCOMPARE(texts.last(), QStringLiteral("ServiceProvider.mailru"));
        QCOMPARE(definition(ServiceProvider::yandex).capabilities,
                 QStringList({"mail.read", "mail.draft", "mail.send", "files.read"}));
        QCOMPARE(definition(ServiceProvider::microsoft).capabilities.size(), 7);
        QVERIFY(definition(ServiceProvider::telegram).capabilities.isEmpty());
        QCOMPARE(definition(ServiceProvider::mailru).subtitle, QStringLiteral("Почта Mail.ru"));
        // Lookup takes the exact id only. Neither the capitalised title nor the providerText form
        // is accepted, and an unknown name gives nullopt, not an exception.
        QCOMPARE(providerNamed(QStringLiteral("Google")), std::nullopt);
        QCOMPARE(providerNamed(QStringLiteral("ServiceProvider.google")), std::nullopt);
    }

    // An empty failure column marks a row that must succeed. In the other rows the scopes column
    // is a placeholder that is never compared.
    void scopes_data()
    {
        QTest::addColumn<ServiceProvider>("provider");
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QStringList>("scopes");
        QTest::addColumn<QString>("failure");
        const QString g = QStringLiteral("https://www.googleapis.com/auth/");
        // Scopes come out in a fixed order, whatever the order of the request. Six capabilities
        // give seven scopes here: openid and email first, then five more, so one capability adds
        // no scope of its own.
        QTest::newRow("google everything, chosen out of order")
            << ServiceProvider::google
            << QStringList({"files.read", "calendar.create", "calendar.read", "mail.send", "mail.read", "mail.draft"})
            << QStringList({"openid", "email", g + "gmail.readonly", g + "gmail.send", g + "calendar.events.readonly",
                            g + "calendar.events", g + "drive.readonly"})
            << QString();
        // The file scope is expected before the mail scopes, although files.read was requested
        // last.
        QTest::newRow("yandex mail and files")
            << ServiceProvider::yandex << QStringList({"mail.read", "mail.send", "files.read"})
            << QStringList({"login:info", "login:email", "cloud_api:disk.read", "mail:imap_full", "mail:smtp"})
            << QString();
        // Two capabilities share one scope, which must appear once: userinfo plus mail.imap, not
        // mail.imap twice.
        QTest::newRow("mailru both mail rights") << ServiceProvider::mailru << QStringList({"mail.read", "mail.send"})
                                                 << QStringList({"userinfo", "mail.imap"}) << QString();
        // A draft right is supported but needs no extra scope, so only the base scope remains and
        // the call does not fail.
        QTest::newRow("mailru draft only") << ServiceProvider::mailru << QStringList({"mail.draft"})
                                           << QStringList({"userinfo"}) << QString();
        QTest::newRow("microsoft draft only") << ServiceProvider::microsoft << QStringList({"mail.draft"})
                                              << QStringList({"User.Read", "offline_access"}) << QString();
        QTest::newRow("microsoft calendar")
            << ServiceProvider::microsoft << QStringList({"calendar.create", "calendar.read", "calendar.draft"})
            << QStringList({"User.Read", "offline_access", "Calendars.Read", "Calendars.ReadWrite"}) << QString();
        // The capability exists for other providers but is missing from Yandex's catalog entry,
        // which is enough to refuse it.
        QTest::newRow("yandex calendar") << ServiceProvider::yandex << QStringList({"calendar.read"}) << QStringList()
                                         << QStringLiteral("Сервис не поддерживает выбранные действия");
        QTest::newRow("unknown capability") << ServiceProvider::google << QStringList({"mail.delete"})
                                            << QStringList() << QStringLiteral("Сервис не поддерживает выбранные действия");
        // With no capabilities requested, Telegram gets its own message about a separate
        // connection. The next row shows that an unsupported capability is reported in preference
        // to it.
        QTest::newRow("telegram nothing") << ServiceProvider::telegram << QStringList() << QStringList()
                                          << QStringLiteral("Используйте отдельное подключение этого сервиса");
        QTest::newRow("telegram mail") << ServiceProvider::telegram << QStringList({"mail.read"}) << QStringList()
                                       << QStringLiteral("Сервис не поддерживает выбранные действия");
    }
    void scopes()
    {
        QFETCH(ServiceProvider, provider);
        QFETCH(QStringList, capabilities);
        QFETCH(QStringList, scopes);
        QFETCH(QString, failure);
        // Runs first so that an unexpected FormatError shows up as a text mismatch and ends the
        // row before the unguarded call below. The null string from scopeFailure compares equal to
        // an empty one.
        QCOMPARE(scopeFailure(provider, capabilities), failure);
        if (failure.isEmpty())
            QCOMPARE(oauthScopes(provider, capabilities), scopes);
    }

    void nothingSetNothingOffered()
    {
        ProviderEnvironment environment;
        QVERIFY(serviceRegistrations().empty());
        // A redirect address alone creates no registration, and neither does the empty client id
        // set next.
        environment.set("ZELVORA_YANDEX_REDIRECT_URI", QStringLiteral("http://127.0.0.1:8765/oauth2/callback"));
        environment.set("ZELVORA_MICROSOFT_CLIENT_ID", QString());
        QVERIFY(serviceRegistrations().empty());
        // Read anew on every call.
        environment.set("ZELVORA_YANDEX_CLIENT_ID", QStringLiteral("yandex-client"));
        const auto registrations = serviceRegistrations();
        // QCOMPARE wants both sides to have the same type, hence the explicit size_t.
        QCOMPARE(registrations.size(), std::size_t(1));
        const ServiceRegistration &yandex = registrations.at(ServiceProvider::yandex);
        QCOMPARE(yandex.clientId(), QStringLiteral("yandex-client"));
        QCOMPARE(yandex.clientSecret(), std::nullopt);
        // Ready because the redirect set earlier is still in the environment; redirectRule expects
        // Yandex not to be ready without one.
        QVERIFY(yandex.readyFor(ServiceProvider::yandex));
    }

    // The length limit is inclusive: 512 characters pass and 513 fail. Spaces and control
    // characters are refused, while letters outside ASCII are allowed.
    void clientIdRule_data()
    {
        QTest::addColumn<QString>("clientId");
        QTest::addColumn<bool>("ready");
        QTest::newRow("512 printable") << QString(512, u'a') << true;
        QTest::newRow("513") << QString(513, u'a') << false;
        QTest::newRow("space") << QStringLiteral("client id") << false;
        QTest::newRow("tab") << QStringLiteral("client\tid") << false;
        // The hex escape ends after 7f because the following i is not a hex digit, so the string
        // holds the delete character between client and id.
        QTest::newRow("delete") << QStringLiteral("client\x7fid") << false;
        QTest::newRow("cyrillic") << QStringLiteral("клиент") << true;
    }
    void clientIdRule()
    {
        QFETCH(QString, clientId);
        QFETCH(bool, ready);
        ProviderEnvironment environment;
        environment.set("ZELVORA_GOOGLE_CLIENT_ID", clientId);
        const auto registrations = serviceRegistrations();
        // A malformed client id still yields a registration, merely one that is not ready; at()
        // would throw if the entry were absent. Google suits this test because it needs no
        // redirect, leaving the id as the only deciding value.
        QCOMPARE(registrations.at(ServiceProvider::google).ready(), ready);
        QCOMPARE(registrations.at(ServiceProvider::google).readyFor(ServiceProvider::google), ready);
    }

    void redirectRule_data()
    {
        QTest::addColumn<QString>("redirect"); // "<unset>" leaves the variable out
        QTest::addColumn<bool>("google");
        QTest::addColumn<bool>("yandex");
        QTest::addColumn<bool>("microsoft");
        const QString unset = QStringLiteral("<unset>");
        // Google can do without a redirect, while Yandex and Microsoft require one. An empty value
        // is treated like an unset one.
        QTest::newRow("unset") << unset << true << false << false;
        QTest::newRow("empty") << QString() << true << false << false;
        QTest::newRow("loopback callback") << QStringLiteral("http://127.0.0.1:8765/oauth2/callback") << true << true
                                           << true;
        QTest::newRow("localhost") << QStringLiteral("http://localhost:8765/oauth2/callback") << false << false << false;
        QTest::newRow("https") << QStringLiteral("https://127.0.0.1:8765/oauth2/callback") << false << false << false;
        QTest::newRow("no port") << QStringLiteral("http://127.0.0.1/oauth2/callback") << false << false << false;
        QTest::newRow("port 80") << QStringLiteral("http://127.0.0.1:80/oauth2/callback") << false << false << false;
        QTest::newRow("port 0") << QStringLiteral("http://127.0.0.1:0/oauth2/callback") << false << false << false;
        QTest::newRow("trailing slash") << QStringLiteral("http://127.0.0.1:8765/oauth2/callback/") << false << false
                                        << false;
        QTest::newRow("query") << QStringLiteral("http://127.0.0.1:8765/oauth2/callback?a=1") << false << false << false;
        // The query text is empty here, yet the question mark alone must cause refusal, so testing
        // the query for emptiness would not be enough. The empty user row makes the same point for
        // a bare @.
        QTest::newRow("empty query") << QStringLiteral("http://127.0.0.1:8765/oauth2/callback?") << false << false
                                     << false;
        QTest::newRow("fragment") << QStringLiteral("http://127.0.0.1:8765/oauth2/callback#x") << false << false
                                  << false;
        QTest::newRow("user") << QStringLiteral("http://me@127.0.0.1:8765/oauth2/callback") << false << false << false;
        QTest::newRow("empty user") << QStringLiteral("http://@127.0.0.1:8765/oauth2/callback") << false << false
                                    << false;
        // The port is far above the maximum of 65535, so the address cannot be parsed as a URL.
        QTest::newRow("unparsable") << QStringLiteral("http://127.0.0.1:99999999/oauth2/callback") << false << false
                                    << false;
        QTest::newRow("unparsable text") << QStringLiteral("http://[::1/oauth2/callback") << false << false << false;
    }
    void redirectRule()
    {
        QFETCH(QString, redirect);
        QFETCH(bool, google);
        QFETCH(bool, yandex);
        QFETCH(bool, microsoft);
        ProviderEnvironment environment;
        // All three providers get the same client id and redirect, so differing results in a row
        // come from each provider's own rule.
        for (const char *provider : {"GOOGLE", "YANDEX", "MICROSOFT"}) {
            const QByteArray prefix = QByteArray("ZELVORA_") + provider;
            environment.set(QByteArray(prefix + "_CLIENT_ID").constData(), QStringLiteral("client"));
            if (redirect != QLatin1String("<unset>"))
                environment.set(QByteArray(prefix + "_REDIRECT_URI").constData(), redirect);
        }
        const auto registrations = serviceRegistrations();
        QCOMPARE(registrations.at(ServiceProvider::google).readyFor(ServiceProvider::google), google);
        QCOMPARE(registrations.at(ServiceProvider::yandex).readyFor(ServiceProvider::yandex), yandex);
        QCOMPARE(registrations.at(ServiceProvider::microsoft).readyFor(ServiceProvider::microsoft), microsoft);
    }

    // Approval must be exactly the text true: other capitalisation or a trailing blank does not
    // count.
    void mailruNeedsApprovedPublicClient_data()
    {
        QTest::addColumn<QString>("approved"); // "<unset>" leaves it out
        QTest::addColumn<QString>("secret");   // likewise
        QTest::addColumn<bool>("ready");
        const QString unset = QStringLiteral("<unset>");
        QTest::newRow("true, no secret") << QStringLiteral("true") << unset << true;
        QTest::newRow("True") << QStringLiteral("True") << unset << false;
        QTest::newRow("true with blank") << QStringLiteral("true ") << unset << false;
        QTest::newRow("unset") << unset << unset << false;
        // An empty secret still counts as a secret and blocks readiness, unlike an empty client id
        // or redirect, which count as unset.
        QTest::newRow("true, empty secret") << QStringLiteral("true") << QString() << false;
        QTest::newRow("true, secret") << QStringLiteral("true") << QStringLiteral("s3cr3t") << false;
    }
    void mailruNeedsApprovedPublicClient()
    {
        QFETCH(QString, approved);
        QFETCH(QString, secret);
        QFETCH(bool, ready);
        ProviderEnvironment environment;
        const QString unset = QStringLiteral("<unset>");
        environment.set("ZELVORA_MAILRU_CLIENT_ID", QStringLiteral("mailru-client"));
        environment.set("ZELVORA_MAILRU_REDIRECT_URI", QStringLiteral("http://127.0.0.1:8765/oauth2/callback"));
        if (approved != unset)
            environment.set("ZELVORA_MAILRU_PUBLIC_PKCE_APPROVED", approved);
        if (secret != unset)
            environment.set("ZELVORA_MAILRU_CLIENT_SECRET", secret);
        // Copied into a local value, because the map returned by the call is gone at the end of
        // this statement and a reference into it would dangle.
        const ServiceRegistration registration = serviceRegistrations().at(ServiceProvider::mailru);
        QCOMPARE(registration.readyFor(ServiceProvider::mailru), ready);
        QCOMPARE(registration.clientSecret().has_value(), secret != unset);
    }

    // The printed form is a fixed text without the client id or the secret, so printing a
    // registration does not expose them. The last check shows the secret is still held and
    // available through its accessor.
    void registrationPrintsNoValue()
    {
        ProviderEnvironment environment;
        environment.set("ZELVORA_GOOGLE_CLIENT_ID", QStringLiteral("visible-client"));
        environment.set("ZELVORA_GOOGLE_CLIENT_SECRET", QStringLiteral("hidden-secret"));
        const ServiceRegistration registration = serviceRegistrations().at(ServiceProvider::google);
        QCOMPARE(registration.toString(), QStringLiteral("<настройка регистрации сервиса>"));
        QCOMPARE(registration.clientSecret(), std::optional<QString>(QStringLiteral("hidden-secret")));
    }
};

// The moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file,
// and it has to come after that class.
ZELVORA_TEST(ServiceCatalogTest)
#include "catalog_test.moc"
