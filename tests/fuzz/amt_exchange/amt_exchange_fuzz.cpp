// Fuzz target of what the AMT power-on program reads from outside: its JSON
// request, the device's digest challenge and its WS-Management reply. The
// first byte chooses which. An accepted request has the one operation and a
// configuration that was checked; an authorization answers the challenge in
// one header line for the fixed user, URI and algorithm it names; a reply is
// taken only when a walk of its own finds in it the one envelope, body and
// output, the request's MessageID and a zero return value.

#include "message_id.h"

#include "cmd/brisolt/request.h"
#include "wake/amt.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

const QString kSoap = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
const QString kAddressing = QStringLiteral("http://schemas.xmlsoap.org/ws/2004/08/addressing");
const QString kService = QStringLiteral("http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService");

struct Element {
    QString ns;
    QString name;
    QString text; // the character data directly inside
    bool hasChild = false;

    bool is(const QString &space, QLatin1StringView local) const { return ns == space && name == local; }
};

void request(const QByteArray &bytes)
{
    const std::optional<brisolt::Request> decoded = brisolt::decodeRequest(bytes);
    if (!decoded)
        return;
    require(bytes.size() <= brisolt::maxRequestBytes);
    require(!decoded->Operation.isEmpty());
    (void)decoded->AMT.Validate();
}

void challenge(const QByteArray &bytes)
{
    const wake::Result<QByteArray> answer =
        wake::DigestAuthorization(bytes, "admin", "P@ssw0rd", "POST", "/wsman", "0a4f113b0a4f113b");
    if (answer.failed())
        return;
    const QByteArray &header = answer.value();
    require(header.startsWith("Digest "));
    for (const char c : header)
        require(c != '\r' && c != '\n' && c != '\0');
    require(header.contains("username=\"admin\"") && header.contains("uri=\"/wsman\""));
}

// An accepted reply, walked again apart from the program's own counters:
// the power-on is confirmed by this document and nothing less.
void accepted(const QByteArray &bytes)
{
    QXmlStreamReader reader(bytes);
    std::vector<Element> open;
    int roots = 0, bodies = 0, outputs = 0;
    QStringList relations;
    QStringList returnValues;
    const auto insideOutput = [&open] {
        return open.size() >= 3 && open[1].is(kSoap, QLatin1StringView("Body"))
               && open[2].is(kService, QLatin1StringView("RequestPowerStateChange_OUTPUT"));
    };
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (!open.empty())
                open.back().hasChild = true;
            open.push_back({reader.namespaceUri().toString(), reader.name().toString(), {}, false});
            if (open.size() == 1) {
                ++roots;
                require(open.back().is(kSoap, QLatin1StringView("Envelope")));
            }
            if (open.back().is(kSoap, QLatin1StringView("Body"))) {
                ++bodies;
                require(open.size() == 2);
            }
            if (open.size() == 3 && open[1].is(kSoap, QLatin1StringView("Body"))) {
                require(open.back().is(kService, QLatin1StringView("RequestPowerStateChange_OUTPUT")));
                ++outputs;
            }
            break;
        case QXmlStreamReader::Characters:
            if (!open.empty())
                open.back().text += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            require(!open.empty());
            const Element closed = open.back();
            open.pop_back();
            if (closed.is(kAddressing, QLatin1StringView("RelatesTo"))) {
                require(!closed.hasChild);
                relations << closed.text;
            }
            if (closed.name == QLatin1StringView("ReturnValue") && insideOutput()) {
                require(closed.ns == kService && open.size() == 3 && !closed.hasChild);
                returnValues << closed.text.trimmed();
            }
            break;
        }
        default:
            break;
        }
    }
    require(!reader.hasError() && open.empty());
    require(roots == 1 && bodies == 1 && outputs == 1);
    require(relations == QStringList{QStringLiteral("uuid:") + QLatin1StringView(kFuzzMessageId)});
    require(returnValues == QStringList{QStringLiteral("0")});
}

void reply(const QByteArray &bytes)
{
    if (wake::validatePowerResponse(bytes, kFuzzMessageId))
        return;
    accepted(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        request(bytes);
        break;
    case 1:
        challenge(bytes);
        break;
    default:
        reply(bytes);
        break;
    }
    return 0;
}
