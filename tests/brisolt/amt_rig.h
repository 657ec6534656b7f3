#pragma once

#include "json_types.h"
#include "wake/amt.h"

#include <QProcess>
#include <QString>

#include <chrono>

namespace amt_test {

// A leaf certificate for the device with its key and its pin.
struct Leaf {
    QString certificate;
    QString key;
    QByteArray sha256; // lowercase hex of the DER encoding
};

// Leaves signed by a test CA with `openssl ca`: one valid now, one expired,
// one not valid yet.
struct AmtCertificates {
    Leaf valid;
    Leaf expired;
    Leaf future;

    static AmtCertificates make(const QString &folder);
};

// The AMT stand-in of tests/peers/amt, driven over its control lines.
class AmtStandIn {
public:
    explicit AmtStandIn(const Leaf &leaf);
    ~AmtStandIn();
    AmtStandIn(const AmtStandIn &) = delete;
    AmtStandIn &operator=(const AmtStandIn &) = delete;

    quint16 port() const { return _port; }
    void setScenario(const quillon::Json &scenario);
    quillon::Json log();
    void clear();

private:
    quillon::Json command(const quillon::Json &command);

    QProcess _process;
    quint16 _port = 0;
};

inline constexpr char kEndpoint[] = "https://10.0.0.5:16993/wsman";

wake::AMTConfig config(const QByteArray &pin, const QByteArray &endpoint = kEndpoint);

// What PowerOn does, with the connection sent to 127.0.0.1:port.
wake::Status powerOnAt(const wake::AMTConfig &amt, quint16 port, const wake::Context &context,
                       wake::Limits limits = {});

// A log entry's member as text (a non-text as its JSON).
QString member(const quillon::Json &entry, const char *key);

wake::Context within(std::chrono::milliseconds time);

// The built program; runs it with the arguments and input, returns the exit
// code and fills the two streams.
int runBrisolt(const QStringList &arguments, const QByteArray &input, QByteArray *out, QByteArray *err);
QString brisoltPath();

} // namespace amt_test
