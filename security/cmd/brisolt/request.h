#pragma once

// The program's one request and its one reply line.

#include "wake/amt.h"

#include <QDateTime>

#include <functional>
#include <optional>

class QIODevice;

namespace brisolt {

struct Request {
    QByteArray Operation;
    qint64 Deadline = 0;
    wake::AMTConfig AMT;
};

// Runs the power-on of the request's configuration; the parameter lets the
// exchange be replaced without touching the request handling.
using PowerOnOperation = std::function<wake::Status(const wake::AMTConfig &, const wake::Context &)>;

inline constexpr qsizetype maxRequestBytes = 16'384;
inline constexpr qint64 maxDeadlineAheadSeconds = 45;

// The exact request shape: unknown or repeated keys, other types, a
// "deadline" that is not a JSON integer or anything but white space after
// the object are refused.
std::optional<Request> decodeRequest(const QByteArray &bytes);

// Writes {"protocol":1,"state":<state>} and a line feed; returns code, or 1
// when the line cannot be written.
int reply(QIODevice &output, const char *state, int code);

// Reads one request from input, answers on output; returns the exit code.
int execute(QIODevice &input, QIODevice &output, const QDateTime &now, const PowerOnOperation &powerOn);

} // namespace brisolt
