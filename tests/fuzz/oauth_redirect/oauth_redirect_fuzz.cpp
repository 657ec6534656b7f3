// Fuzz target of the provider's redirect to the loopback sign-in listener.
// The first byte picks the method and the Host header, the rest is the
// request target. A code or a refusal is taken only from a GET for the
// listener's own address, of the exact callback path with no fragment,
// whose query names this sign-in's state once and no name twice; another
// state or port never gets it; a code is 1 to 4,096 characters.

#include "quillon/service_connections/oauth_redirect.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

using quillon::ServiceRedirect;

namespace {

const QString kState = QStringLiteral("Qm9vbXN0YXRlLXRoYXQtaXMtNDMtY2hhcmFjdGVycy1s");
constexpr quint16 kPort = 41'234;

void require(bool holds)
{
    if (!holds)
        std::abort();
}

// The query read on its own: each name and value decoded, names counted.
void requireQuery(const QUrl &url, const ServiceRedirect &redirect)
{
    std::set<QString> names;
    int states = 0;
    bool error = false;
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    for (const QByteArray &item : query.split('&')) {
        if (item.isEmpty())
            continue;
        const qsizetype equals = item.indexOf('=');
        const QString name = QUrl::fromPercentEncoding(equals < 0 ? item : item.left(equals));
        const QString value = equals < 0 ? QString() : QUrl::fromPercentEncoding(item.mid(equals + 1));
        require(names.insert(name).second);
        if (name == QLatin1String("state")) {
            ++states;
            require(value == kState);
        }
        if (name == QLatin1String("code") && redirect.kind == ServiceRedirect::Kind::code)
            require(value == redirect.code);
        error = error || name == QLatin1String("error");
    }
    require(states == 1);
    require(error == (redirect.kind == ServiceRedirect::Kind::refused));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool get = (data[0] & 1) == 0;
    const QByteArray ownHost = "127.0.0.1:" + QByteArray::number(kPort);
    const QByteArray host = (data[0] & 2) == 0 ? ownHost : QByteArray("localhost:") + QByteArray::number(kPort);
    QUrl url = QUrl::fromEncoded(QByteArray(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1)));
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(kPort);
    const ServiceRedirect redirect = quillon::readServiceRedirect(get, host, url, kState, kPort);
    if (redirect.kind == ServiceRedirect::Kind::invalid)
        return 0;
    require(get && host == ownHost);
    require(url.path(QUrl::FullyEncoded) == quillon::kServiceRedirectPath && !url.hasFragment());
    if (redirect.kind == ServiceRedirect::Kind::code)
        require(!redirect.code.isEmpty() && redirect.code.size() <= quillon::kServiceCodeChars);
    else
        require(redirect.code.isEmpty());
    requireQuery(url, redirect);
    const ServiceRedirect again = quillon::readServiceRedirect(get, host, url, kState, kPort);
    require(again.kind == redirect.kind && again.code == redirect.code);
    require(quillon::readServiceRedirect(get, host, url, kState + u'x', kPort).kind == ServiceRedirect::Kind::invalid);
    require(quillon::readServiceRedirect(get, host, url, kState.chopped(1), kPort).kind
            == ServiceRedirect::Kind::invalid);
    require(quillon::readServiceRedirect(get, host, url, kState, kPort + 1).kind == ServiceRedirect::Kind::invalid);
    return 0;
}
