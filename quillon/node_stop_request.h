#pragma once

#include <QString>

namespace quillon {

class Clock;

// A one-shot stop request for one background-node run, left in
// "<profile>/node-stop.json" by an outside tool.
class NodeStopRequest {
public:
    NodeStopRequest(const QString &profileFolder, const QString &instanceId, const Clock &clock);

    // True when a valid, fresh request for this instance was found and
    // deleted. Anything else leaves the file untouched.
    bool consume() const;

    static constexpr qint64 kMaxBytes = 2048;
    static constexpr qint64 kMaxAgeMillis = 60'000;

private:
    QString _path;
    QString _instanceId;
    const Clock &_clock;
};

} // namespace quillon
