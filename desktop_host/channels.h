#pragma once

// Method channels between the host program and the app logic: the value
// codec, the call and reply envelopes and the messenger that routes a named
// channel's call to its handler on the UI thread. Compiled into both the host
// and data/app.so, so everything the app reaches through the host's messenger
// object goes through virtual functions and encoded bytes only.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace desktop_host {

struct ChannelMapEntry;

// One value of the codec: null, bool, 64-bit integer, double, text, bytes,
// list, or map with text keys in insertion order.
class ChannelValue {
public:
    enum class Type { Null, Bool, Int, Double, Text, Bytes, List, Map };
    using List = std::vector<ChannelValue>;
    using Map = std::vector<ChannelMapEntry>;

    ChannelValue() = default;
    ChannelValue(std::nullptr_t) {}
    ChannelValue(bool value) : _data(value) {}
    template <std::signed_integral I>
        requires(!std::same_as<I, bool>)
    ChannelValue(I value) : _data(static_cast<qint64>(value)) {}
    ChannelValue(double value) : _data(value) {}
    ChannelValue(const QString &text) : _data(text) {}
    // Text given as UTF-8; without this a literal would turn into a bool.
    ChannelValue(const char *utf8) : _data(QString::fromUtf8(utf8)) {}
    ChannelValue(const QByteArray &bytes) : _data(bytes) {}
    ChannelValue(List list);
    ChannelValue(Map map);

    Type type() const { return static_cast<Type>(_data.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isDouble() const { return type() == Type::Double; }
    bool isText() const { return type() == Type::Text; }
    bool isBytes() const { return type() == Type::Bytes; }
    bool isList() const { return type() == Type::List; }
    bool isMap() const { return type() == Type::Map; }

    // Each throws quillon::FormatError when the value is of another type.
    bool toBool() const;
    qint64 toInt() const;
    double toDouble() const;
    const QString &text() const;
    const QByteArray &bytes() const;
    const List &list() const;
    const Map &map() const;

    // The value under a key of a map; null pointer when this is no map or the
    // key is absent.
    const ChannelValue *find(const QString &key) const;

    // Same type and same content; doubles compare bit for bit, so a NaN
    // equals itself and 0.0 differs from -0.0.
    bool operator==(const ChannelValue &other) const;

private:
    std::variant<std::monostate, bool, qint64, double, QString, QByteArray, List, Map> _data;
};

struct ChannelMapEntry {
    QString key;
    ChannelValue value;
    bool operator==(const ChannelMapEntry &other) const = default;
};

struct MethodCall {
    QString method;
    ChannelValue arguments;
};

struct ChannelError {
    QString code;
    QString message;
    ChannelValue details;
};

// What a call comes back with: a value, an error, or "not implemented" (no
// handler for the channel, or the handler does not know the method).
class ChannelResult {
public:
    enum class Kind { Success, Error, NotImplemented };

    ChannelResult() = default; // not implemented
    static ChannelResult success(ChannelValue value = {});
    static ChannelResult failure(ChannelError error);
    static ChannelResult notImplemented();

    Kind kind() const { return _kind; }
    bool isSuccess() const { return _kind == Kind::Success; }
    bool isError() const { return _kind == Kind::Error; }
    bool isNotImplemented() const { return _kind == Kind::NotImplemented; }
    const ChannelValue &value() const { return _value; }   // null unless a success
    const ChannelError &error() const { return _error; }   // empty unless an error

    // The success value; an error or "not implemented" is thrown as ChannelException.
    ChannelValue valueOrThrow() const;

private:
    Kind _kind = Kind::NotImplemented;
    ChannelValue _value;
    ChannelError _error;
};

// A failed channel call raised to the caller.
class ChannelException : public std::runtime_error {
public:
    explicit ChannelException(ChannelResult result);
    bool isNotImplemented() const { return _result.isNotImplemented(); }
    const QString &code() const { return _result.error().code; }
    const QString &message() const { return _result.error().message; }
    const ChannelValue &details() const { return _result.error().details; }

private:
    ChannelResult _result;
};

// The binary codec. Decoding is strict: truncated input, an unknown type
// byte, trailing bytes, invalid UTF-8, a size that is not in its shortest
// form, a duplicate map key or nesting deeper than kMaxChannelDepth throw
// quillon::FormatError. Texts are written as UTF-8, a leading U+FEFF kept;
// an unpaired surrogate in a QString is written as U+FFFD.
inline constexpr int kMaxChannelDepth = 128;

QByteArray encodeValue(const ChannelValue &value);
ChannelValue decodeValue(const QByteArray &bytes);

QByteArray encodeMethodCall(const MethodCall &call);
MethodCall decodeMethodCall(const QByteArray &bytes);

// Reply envelopes: a success carries its value, an error its code, message
// and details; "not implemented" is the empty envelope.
QByteArray encodeSuccessEnvelope(const ChannelValue &value);
QByteArray encodeErrorEnvelope(const ChannelError &error);
QByteArray encodeEnvelope(const ChannelResult &result);
ChannelResult decodeEnvelope(const QByteArray &bytes);

// Error codes of the messenger itself (a handler's own codes are its own).
inline constexpr char kNoReplyCode[] = "no_reply";
inline constexpr char kChannelClosedCode[] = "channel_closed";
inline constexpr char kInvalidMessageCode[] = "invalid_message";
inline constexpr char kHandlerFailedCode[] = "handler_failed";

// The transport: an encoded call goes in, an encoded reply envelope comes
// back once, later, on the event loop.
class BinaryMessenger {
public:
    using BinaryReply = std::function<void(const QByteArray &envelope)>;

    virtual ~BinaryMessenger();

    // `reply` is never called from inside send(); it is called exactly once.
    virtual void send(const QString &channel, const QByteArray &message, BinaryReply reply) = 0;

    // Encodes the call, sends it and decodes the reply. A reply that does not
    // decode throws quillon::FormatError.
    QCoro::Task<ChannelResult> invoke(QString channel, MethodCall call);
};

namespace detail {
struct ReplyState;
}

// Handed to a handler with each call. Copies share one answer: the first of
// success / error / notImplemented is sent and later ones are ignored. When
// the last copy goes without an answer, the caller gets the error "no_reply".
class Reply {
public:
    void success(const ChannelValue &value = {}) const;
    void error(const QString &code, const QString &message, const ChannelValue &details = {}) const;
    void notImplemented() const;
    bool answered() const;

private:
    friend class Messenger;
    explicit Reply(std::shared_ptr<detail::ReplyState> state) : _state(std::move(state)) {}
    void send(const QByteArray &envelope) const;
    std::shared_ptr<detail::ReplyState> _state;
};

using MethodHandler = std::function<void(const MethodCall &call, Reply reply)>;

// The host's messenger. Calls are delivered to the handler from the event
// loop, never from inside send(); a channel without a handler answers
// "not implemented". After shutdown() every handler is released, unanswered
// calls get "channel_closed" and so does every later call.
class Messenger : public QObject, public BinaryMessenger {
    Q_OBJECT
public:
    explicit Messenger(QObject *parent = nullptr);
    ~Messenger() override;

    // Replaces (and releases) a handler kept from before; an empty handler
    // removes the channel's handler.
    void setMethodHandler(const QString &channel, MethodHandler handler);
    void removeMethodHandler(const QString &channel);
    bool hasMethodHandler(const QString &channel) const;

    void shutdown();
    bool isShutDown() const { return _shutDown; }

    void send(const QString &channel, const QByteArray &message, BinaryReply reply) override;

private:
    void forget(quint64 id);

    friend struct detail::ReplyState;
    QHash<QString, MethodHandler> _handlers;
    std::map<quint64, std::weak_ptr<detail::ReplyState>> _inFlight;
    quint64 _nextId = 1;
    bool _shutDown = false;
};

} // namespace desktop_host
