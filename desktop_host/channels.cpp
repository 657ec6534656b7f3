/*
 * Turns channel values, method calls and their results into a compact tagged byte form, reads that
 * form back strictly, and carries calls to handlers through the event loop. A call is encoded by
 * invoke(), queued by send(), decoded in a later turn and given to the handler registered for its
 * channel. The handler's answer goes back as an envelope, again through the loop, and resumes the
 * waiting coroutine. Each call has one shared reply state that accepts a single answer; if its
 * last owner goes without answering, it answers with an error itself. Malformed bytes raise
 * FormatError, and shutdown answers the calls still open.
 */
#include "channels.h"

#include "quillon/errors.h"
#include "quillon/strict_json.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>

#include <bit>
#include <coroutine>
#include <cstring>
#include <optional>
#include <string_view>

namespace desktop_host {

using quillon::FormatError;

// ---------------------------------------------------------------- values

ChannelValue::ChannelValue(List list) : _data(std::move(list)) {}
ChannelValue::ChannelValue(Map map) : _data(std::move(map)) {}

namespace {

[[noreturn]] void wrongType(const char *expected)
{
    throw FormatError(QStringLiteral("channel value is not %1").arg(QLatin1String(expected)));
}

// Gives the stored alternative only when its type matches exactly. Nothing is converted: asking an
// integer value for a double throws FormatError. The reference points into the value and lives no
// longer than it.
template <typename T, typename Variant>
const T &alternative(const Variant &data, const char *expected)
{
    if (const T *value = std::get_if<T>(&data))
        return *value;
    wrongType(expected);
}

} // namespace

bool ChannelValue::toBool() const { return alternative<bool>(_data, "a bool"); }
qint64 ChannelValue::toInt() const { return alternative<qint64>(_data, "an integer"); }
double ChannelValue::toDouble() const { return alternative<double>(_data, "a double"); }
const QString &ChannelValue::text() const { return alternative<QString>(_data, "a text"); }
const QByteArray &ChannelValue::bytes() const { return alternative<QByteArray>(_data, "bytes"); }
const ChannelValue::List &ChannelValue::list() const { return alternative<List>(_data, "a list"); }
const ChannelValue::Map &ChannelValue::map() const { return alternative<Map>(_data, "a map"); }

// Returns null both for a missing key and for a value that is not a map, so optional fields can be
// looked up without a type check. The pointer leads into this value and must not outlive it.
const ChannelValue *ChannelValue::find(const QString &key) const
{
    const Map *entries = std::get_if<Map>(&_data);
    if (!entries)
        return nullptr;
    for (const ChannelMapEntry &entry : *entries) {
        if (entry.key == key)
            return &entry.value;
    }
    return nullptr;
}

// Doubles are compared by their bits, as the codec carries them: a NaN equals the same NaN, while
// 0.0 and -0.0 differ. Values of different types are never equal, so the integer 1 is not the
// double 1.0.
bool ChannelValue::operator==(const ChannelValue &other) const
{
    if (_data.index() != other._data.index())
        return false;
    if (const double *mine = std::get_if<double>(&_data))
        return std::bit_cast<quint64>(*mine) == std::bit_cast<quint64>(std::get<double>(other._data));
    return _data == other._data;
}

// ---------------------------------------------------------------- results

ChannelResult ChannelResult::success(ChannelValue value)
{
    ChannelResult result;
    result._kind = Kind::Success;
    result._value = std::move(value);
    return result;
}

ChannelResult ChannelResult::failure(ChannelError error)
{
    ChannelResult result;
    result._kind = Kind::Error;
    result._error = std::move(error);
    return result;
}

ChannelResult ChannelResult::notImplemented()
{
    // A default-built result means "not implemented", so the default kind has to stay that one.
    return ChannelResult();
}

// Throws for an error and for "not implemented" alike; the exception carries the whole result, so
// the catcher can still tell them apart.
ChannelValue ChannelResult::valueOrThrow() const
{
    if (_kind != Kind::Success)
        throw ChannelException(*this);
    return _value;
}

namespace {
std::string describeFailure(const ChannelResult &result)
{
    if (result.isNotImplemented())
        return "not implemented";
    return QString(result.error().code + QStringLiteral(": ") + result.error().message).toStdString();
}
} // namespace

// The base class is built before the member, so the text is taken from the result before it is
// moved away.
ChannelException::ChannelException(ChannelResult result)
    : std::runtime_error(describeFailure(result)), _result(std::move(result))
{
}

// ---------------------------------------------------------------- codec

namespace {

// The first byte of every encoded value. Null, false and true are complete with it; the others are
// followed by eight fixed bytes, by a size and bytes, or by a count and items. Both sides must
// agree on these numbers.
enum Tag : quint8 {
    TagNull = 0x00,
    TagFalse = 0x01,
    TagTrue = 0x02,
    TagInt = 0x03,
    TagDouble = 0x04,
    TagText = 0x05,
    TagBytes = 0x06,
    TagList = 0x07,
    TagMap = 0x08,
};

// The first byte of an answer. "Not implemented" has no tag: it is the empty message, which no
// tagged envelope can be mistaken for.
enum EnvelopeTag : quint8 {
    EnvelopeSuccess = 0x00,
    EnvelopeError = 0x01,
};

// Sizes are unsigned LEB128 in their shortest form, at most what a
// QByteArray can hold.
constexpr quint32 kMaxSize = 0x7fffffffu;

void writeSize(QByteArray &out, quint32 size)
{
    // Seven bits a byte, lowest first, with the top bit set while more follow. 300 becomes AC 02:
    // its low seven bits are 2C, plus the mark, and the rest is 2. The loop body runs at least
    // once, so zero still writes one byte.
    do {
        quint8 byte = size & 0x7f;
        size >>= 7;
        if (size)
            byte |= 0x80;
        out.append(static_cast<char>(byte));
    } while (size);
}

// Lowest byte first whatever the machine's own order is, so the integer 1 is written as 01 and
// seven zero bytes.
void writeFixed64(QByteArray &out, quint64 bits)
{
    for (int i = 0; i < 8; ++i)
        out.append(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void writeSizedBytes(QByteArray &out, const QByteArray &bytes)
{
    // The size counts bytes, not characters, so text has to be converted to UTF-8 before it comes
    // here.
    writeSize(out, static_cast<quint32>(bytes.size()));
    out.append(bytes);
}

// Qt would write an unpaired surrogate as "?"; it becomes U+FFFD, the usual
// replacement, and the output stays valid UTF-8.
QByteArray utf8Of(const QString &text)
{
    // Stays null until the first lone surrogate is found, so ordinary text is converted without a
    // second copy.
    QString fixed;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        // Neighbours are looked up in the original text, not in the corrected copy, so one
        // replacement cannot change the verdict on the next character. In high, high, low only the
        // first is alone; the other two remain a pair.
        bool lone = false;
        if (c.isHighSurrogate())
            lone = i + 1 >= size || !text.at(i + 1).isLowSurrogate();
        else if (c.isLowSurrogate())
            lone = i == 0 || !text.at(i - 1).isHighSurrogate();
        if (lone) {
            if (fixed.isNull())
                fixed = text;
            fixed[i] = QChar::ReplacementCharacter;
        }
    }
    return fixed.isNull() ? text.toUtf8() : fixed.toUtf8();
}

// Checked strictly before; the decoder keeps a leading U+FEFF, which
// QString::fromUtf8 would drop.
QString textOf(const char *data, qsizetype size)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    return decoder.decode(QByteArrayView(data, size));
}

// Appends one value, going into lists and maps one level deeper each time. The outermost value has
// depth 0, and a value exactly at the limit is still accepted. On an exception the output is left
// half written, which is harmless because the encoders below drop their buffer with it.
void writeValue(QByteArray &out, const ChannelValue &value, int depth)
{
    if (depth > kMaxChannelDepth)
        throw FormatError(QStringLiteral("channel value nested too deeply"));
    switch (value.type()) {
    case ChannelValue::Type::Null:
        out.append(static_cast<char>(TagNull));
        return;
    case ChannelValue::Type::Bool:
        out.append(static_cast<char>(value.toBool() ? TagTrue : TagFalse));
        return;
    case ChannelValue::Type::Int:
        out.append(static_cast<char>(TagInt));
        writeFixed64(out, static_cast<quint64>(value.toInt()));
        return;
    case ChannelValue::Type::Double:
        out.append(static_cast<char>(TagDouble));
        // The bits are copied unchanged, so NaNs, infinities and the sign of zero survive the
        // trip.
        writeFixed64(out, std::bit_cast<quint64>(value.toDouble()));
        return;
    case ChannelValue::Type::Text:
        out.append(static_cast<char>(TagText));
        writeSizedBytes(out, utf8Of(value.text()));
        return;
    case ChannelValue::Type::Bytes:
        out.append(static_cast<char>(TagBytes));
        writeSizedBytes(out, value.bytes());
        return;
    case ChannelValue::Type::List:
        out.append(static_cast<char>(TagList));
        writeSize(out, static_cast<quint32>(value.list().size()));
        for (const ChannelValue &item : value.list())
            writeValue(out, item, depth + 1);
        return;
    case ChannelValue::Type::Map: {
        // Keys are written as a size and bytes without a tag, since they can only be texts. The
        // map {"a": true} becomes 08 01 01 61 02: map, one entry, key of one byte, "a", true.
        out.append(static_cast<char>(TagMap));
        writeSize(out, static_cast<quint32>(value.map().size()));
        // Keys must be unique within one map only; a nested map has its own set.
        QSet<QString> seen;
        for (const ChannelMapEntry &entry : value.map()) {
            if (seen.contains(entry.key))
                throw FormatError(QStringLiteral("duplicate channel map key"));
            seen.insert(entry.key);
            writeSizedBytes(out, utf8Of(entry.key));
            writeValue(out, entry.value, depth + 1);
        }
        return;
    }
    }
}

// Reads a message from front to back. It borrows the bytes, so they must outlive it. The position
// never passes the end: each read first checks what is left, and throws FormatError when that is
// too little.
class Reader {
public:
    explicit Reader(const QByteArray &bytes) : _data(bytes.constData()), _size(bytes.size()) {}

    bool atEnd() const { return _pos == _size; }
    qsizetype remaining() const { return _size - _pos; }

    void expectEnd() const
    {
        if (!atEnd())
            throw FormatError(QStringLiteral("trailing bytes after channel message"));
    }

    quint8 byte()
    {
        if (_pos >= _size)
            throw FormatError(QStringLiteral("channel message is truncated"));
        return static_cast<quint8>(_data[_pos++]);
    }

    quint64 fixed64()
    {
        if (remaining() < 8)
            throw FormatError(QStringLiteral("channel message is truncated"));
        quint64 bits = 0;
        // Each char becomes unsigned before it is widened. Where char is signed, a byte such as FF
        // would otherwise fill all higher bits with ones.
        for (int i = 0; i < 8; ++i)
            bits |= static_cast<quint64>(static_cast<quint8>(_data[_pos + i])) << (8 * i);
        _pos += 8;
        return bits;
    }

    quint32 size()
    {
        // Five bytes carry up to 35 bits, more than a quint32 holds, so the sum is kept in 64 bits
        // and the limit is checked before narrowing. The largest size accepted is FF FF FF FF 07.
        quint64 result = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            const quint8 b = byte();
            result |= static_cast<quint64>(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                // A last byte of zero adds nothing, so the size had a shorter form: 80 00 is
                // refused, while a single 00 is a plain zero. Each size thus has exactly one
                // spelling.
                if (b == 0 && shift > 0)
                    throw FormatError(QStringLiteral("channel size not in shortest form"));
                if (result > kMaxSize)
                    throw FormatError(QStringLiteral("channel size too large"));
                return static_cast<quint32>(result);
            }
        }
        // Reached when the fifth byte still says that more follow.
        throw FormatError(QStringLiteral("channel size too long"));
    }

    QByteArray sizedBytes()
    {
        const quint32 length = size();
        if (remaining() < static_cast<qsizetype>(length))
            throw FormatError(QStringLiteral("channel message is truncated"));
        // The bytes are copied out, so the result does not depend on the message staying alive.
        QByteArray result(_data + _pos, length);
        _pos += length;
        return result;
    }

    QString text()
    {
        const quint32 length = size();
        if (remaining() < static_cast<qsizetype>(length))
            throw FormatError(QStringLiteral("channel message is truncated"));
        // Checked before decoding, because the decoder would quietly replace bad sequences instead
        // of reporting them.
        if (!quillon::isValidUtf8(std::string_view(_data + _pos, length)))
            throw FormatError(QStringLiteral("channel text is not valid UTF-8"));
        QString result = textOf(_data + _pos, length);
        _pos += length;
        return result;
    }

    // A count of items, each at least one byte long, so a count larger than
    // what is left is refused before anything is reserved.
    quint32 count()
    {
        const quint32 n = size();
        // A short message that claims a million items fails here. Map entries need at least two
        // bytes, a key size and a value tag, so the bound is looser for them but still holds.
        if (static_cast<qsizetype>(n) > remaining())
            throw FormatError(QStringLiteral("channel message is truncated"));
        return n;
    }

    ChannelValue value(int depth)
    {
        // Checked before the tag is read, so hostile nesting ends in an exception and not in an
        // exhausted stack. The limit and the counting of levels are the same as in writeValue().
        if (depth > kMaxChannelDepth)
            throw FormatError(QStringLiteral("channel value nested too deeply"));
        switch (byte()) {
        case TagNull:
            return ChannelValue();
        case TagFalse:
            return ChannelValue(false);
        case TagTrue:
            return ChannelValue(true);
        case TagInt:
            return ChannelValue(static_cast<qint64>(fixed64()));
        case TagDouble:
            return ChannelValue(std::bit_cast<double>(fixed64()));
        case TagText:
            return ChannelValue(text());
        case TagBytes:
            return ChannelValue(sizedBytes());
        case TagList: {
            const quint32 n = count();
            ChannelValue::List items;
            items.reserve(n);
            for (quint32 i = 0; i < n; ++i)
                items.push_back(value(depth + 1));
            return ChannelValue(std::move(items));
        }
        case TagMap: {
            const quint32 n = count();
            ChannelValue::Map entries;
            entries.reserve(n);
            QSet<QString> seen;
            for (quint32 i = 0; i < n; ++i) {
                // The key comes before its value, as writeValue() lays them out, and entries keep
                // the order they arrived in.
                QString key = text();
                if (seen.contains(key))
                    throw FormatError(QStringLiteral("duplicate channel map key"));
                seen.insert(key);
                ChannelValue item = value(depth + 1);
                entries.push_back(ChannelMapEntry{std::move(key), std::move(item)});
            }
            return ChannelValue(std::move(entries));
        }
        default:
            throw FormatError(QStringLiteral("unknown channel value type"));
        }
    }

    // Reads a whole value and then insists on a text. The name passed in only serves the error
    // message.
    QString textValue(const char *what)
    {
        ChannelValue v = value(0);
        if (!v.isText())
            throw FormatError(QStringLiteral("channel %1 is not a text").arg(QLatin1String(what)));
        return v.text();
    }

private:
    const char *_data;
    qsizetype _size;
    qsizetype _pos = 0;
};

} // namespace

QByteArray encodeValue(const ChannelValue &value)
{
    QByteArray out;
    writeValue(out, value, 0);
    return out;
}

ChannelValue decodeValue(const QByteArray &bytes)
{
    Reader reader(bytes);
    ChannelValue value = reader.value(0);
    // One message holds exactly one value; anything left over makes the whole message invalid.
    reader.expectEnd();
    return value;
}

QByteArray encodeMethodCall(const MethodCall &call)
{
    QByteArray out;
    // Two values back to back, the name first, with no count or separator. decodeMethodCall() has
    // to read them in this order.
    writeValue(out, ChannelValue(call.method), 0);
    writeValue(out, call.arguments, 0);
    return out;
}

MethodCall decodeMethodCall(const QByteArray &bytes)
{
    Reader reader(bytes);
    MethodCall call;
    call.method = reader.textValue("method name");
    call.arguments = reader.value(0);
    reader.expectEnd();
    return call;
}

QByteArray encodeSuccessEnvelope(const ChannelValue &value)
{
    QByteArray out;
    out.append(static_cast<char>(EnvelopeSuccess));
    writeValue(out, value, 0);
    return out;
}

QByteArray encodeErrorEnvelope(const ChannelError &error)
{
    QByteArray out;
    out.append(static_cast<char>(EnvelopeError));
    writeValue(out, ChannelValue(error.code), 0);
    writeValue(out, ChannelValue(error.message), 0);
    // The details are written even when they are null, so an error envelope always has three
    // values and the decoder need not guess.
    writeValue(out, error.details, 0);
    return out;
}

QByteArray encodeEnvelope(const ChannelResult &result)
{
    switch (result.kind()) {
    case ChannelResult::Kind::Success:
        return encodeSuccessEnvelope(result.value());
    case ChannelResult::Kind::Error:
        return encodeErrorEnvelope(result.error());
    case ChannelResult::Kind::NotImplemented:
        break;
    }
    return QByteArray();
}

// The reverse of encodeEnvelope(). Empty bytes are a valid answer here, but an unknown first byte,
// a wrong field type or trailing bytes raise FormatError, which invoke() passes on to whoever
// awaits it.
ChannelResult decodeEnvelope(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return ChannelResult::notImplemented();
    Reader reader(bytes);
    switch (reader.byte()) {
    case EnvelopeSuccess: {
        ChannelValue value = reader.value(0);
        reader.expectEnd();
        return ChannelResult::success(std::move(value));
    }
    case EnvelopeError: {
        ChannelError error;
        error.code = reader.textValue("error code");
        error.message = reader.textValue("error message");
        error.details = reader.value(0);
        reader.expectEnd();
        return ChannelResult::failure(std::move(error));
    }
    default:
        throw FormatError(QStringLiteral("unknown channel envelope type"));
    }
}

// ---------------------------------------------------------------- transport

namespace {

// Replies travel through the event loop like the calls do, so neither side
// runs inside the other's stack. The application object outlives every
// messenger, so a reply still arrives when its messenger is gone.
void post(std::function<void()> job)
{
    QObject *context = QCoreApplication::instance();
    // Without an application object there is no loop to queue on, so the job runs at once, inside
    // the caller's stack.
    if (!context) {
        job();
        return;
    }
    QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
}

QByteArray messengerError(const char *code, const QString &message)
{
    return encodeErrorEnvelope(ChannelError{QString::fromLatin1(code), message, ChannelValue()});
}

QByteArray channelClosedEnvelope()
{
    return messengerError(kChannelClosedCode, QStringLiteral("Канал закрыт"));
}

// Shared by the waiting coroutine and the reply callback, which may come in either order. If the
// envelope is there first, the coroutine does not suspend at all; otherwise the callback finds the
// handle and resumes it.
struct ReplyWait {
    std::optional<QByteArray> envelope;
    std::coroutine_handle<> waiter;
};

struct ReplyAwaiter {
    std::shared_ptr<ReplyWait> wait;
    bool await_ready() const noexcept { return wait->envelope.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { wait->waiter = handle; }
    QByteArray await_resume() const { return *wait->envelope; }
};

} // namespace

BinaryMessenger::~BinaryMessenger() = default;

// Channel and call are taken by value, so they live in the coroutine itself while it is suspended.
// Arguments that cannot be encoded throw before anything is sent.
QCoro::Task<ChannelResult> BinaryMessenger::invoke(QString channel, MethodCall call)
{
    const QByteArray message = encodeMethodCall(call);
    auto wait = std::make_shared<ReplyWait>();
    send(channel, message, [wait](const QByteArray &envelope) {
        // Only the first envelope counts; a second one must not overwrite what the coroutine may
        // already be reading.
        if (wait->envelope)
            return;
        // Stored before resuming, because the coroutine reads it as soon as it wakes. The handle
        // is cleared in the same step that takes it, so it cannot be resumed twice.
        wait->envelope = envelope;
        if (auto waiter = std::exchange(wait->waiter, {}))
            waiter.resume();
    });
    // Nothing of this object is touched past this point: it may be gone
    // by the time the reply comes.
    // A named awaiter: GCC 12 destroys a braced temporary in co_await twice.
    ReplyAwaiter awaiter{wait};
    const QByteArray envelope = co_await awaiter;
    co_return decodeEnvelope(envelope);
}

namespace detail {

// The state of one call, owned by the queued job and later by the copies of its Reply. The
// messenger keeps only a weak reference, so the state really ends when the last of those goes.
struct ReplyState {
    ReplyState(Messenger *owner, quint64 callId, BinaryMessenger::BinaryReply replyTo)
        : messenger(owner), id(callId), deliver(std::move(replyTo))
    {
    }

    // A handler that neither answers nor keeps its Reply ends up here, so the caller gets an error
    // instead of waiting forever.
    ~ReplyState()
    {
        if (!answered)
            answer(messengerError(kNoReplyCode, QStringLiteral("Обработчик канала не ответил")));
    }

    void answer(const QByteArray &envelope)
    {
        if (answered) {
            // A handler finishing after shutdown is normal; answering twice is not.
            if (!closed)
                qWarning("channel call answered more than once; the later answer is dropped");
            return;
        }
        // Marked before anything else runs, so a call that comes back in here finds the state
        // already answered.
        answered = true;
        if (messenger)
            messenger->forget(id);
        // The job takes the callback and the envelope with it and keeps no pointer to this state,
        // which may be in the middle of its destruction.
        post([deliver = std::move(deliver), envelope] { deliver(envelope); });
    }

    // Becomes null when the messenger is destroyed, so a Reply that outlives it can still answer.
    QPointer<Messenger> messenger;
    quint64 id;
    BinaryMessenger::BinaryReply deliver;
    bool answered = false;
    bool closed = false; // answered "channel_closed" by the messenger
};

} // namespace detail

// Copies of a Reply share one state: an answer through any of them settles the call for all.
void Reply::send(const QByteArray &envelope) const
{
    _state->answer(envelope);
}

void Reply::success(const ChannelValue &value) const
{
    send(encodeSuccessEnvelope(value));
}

void Reply::error(const QString &code, const QString &message, const ChannelValue &details) const
{
    send(encodeErrorEnvelope(ChannelError{code, message, details}));
}

void Reply::notImplemented() const
{
    send(QByteArray());
}

bool Reply::answered() const
{
    return _state->answered;
}

Messenger::Messenger(QObject *parent) : QObject(parent) {}

Messenger::~Messenger()
{
    // Done while the object is still whole, as answering reaches back into it through forget().
    shutdown();
}

void Messenger::setMethodHandler(const QString &channel, MethodHandler handler)
{
    // Once shut down, the messenger takes no new handlers. An empty handler means removal, so the
    // table never holds one that cannot be called.
    if (_shutDown)
        return;
    if (!handler) {
        removeMethodHandler(channel);
        return;
    }
    // The old handler is released only after the new one is in place.
    MethodHandler old = std::exchange(_handlers[channel], std::move(handler));
}

void Messenger::removeMethodHandler(const QString &channel)
{
    // Moved out of the table first and destroyed on return, so code run by the handler's
    // destruction already sees the table without it.
    MethodHandler old = _handlers.take(channel);
}

bool Messenger::hasMethodHandler(const QString &channel) const
{
    return _handlers.contains(channel);
}

void Messenger::shutdown()
{
    // Set before anything is released: destroying handlers can run foreign code, and from here on
    // that code can add neither handlers nor open calls.
    _shutDown = true;
    QHash<QString, MethodHandler> released = std::exchange(_handlers, {});
    released.clear();
    // The table is moved aside because answer() calls forget(), which erases from the member;
    // doing that to the table being walked would break the loop.
    const auto inFlight = std::exchange(_inFlight, {});
    for (const auto &[id, weak] : inFlight) {
        if (auto state = weak.lock()) {
            if (!state->answered) {
                state->answer(channelClosedEnvelope());
                // Tells answer() that a handler still at work may finish later; its answer is then
                // dropped without the warning.
                state->closed = true;
            }
        }
    }
}

void Messenger::send(const QString &channel, const QByteArray &message, BinaryReply reply)
{
    if (_shutDown) {
        // The caller still gets its answer in a later turn, never from inside send().
        post([reply = std::move(reply)] { reply(channelClosedEnvelope()); });
        return;
    }
    const quint64 id = _nextId++;
    auto state = std::make_shared<detail::ReplyState>(this, id, std::move(reply));
    // Recorded before the state is moved into the job below. The entry lets shutdown() find calls
    // that are still queued or whose handler has not answered yet.
    _inFlight.emplace(id, state);
    // Posted with this object as context: when it goes first, the call is
    // dropped here and shutdown() has already answered it.
    QMetaObject::invokeMethod(
        this,
        [this, state = std::move(state), channel, message]() mutable {
            // From here this Reply holds the state. Each return below either has answered or
            // leaves the state to the copies a handler kept, and if there are none its destructor
            // answers.
            Reply reply(std::move(state));
            if (reply.answered())
                return; // closed by shutdown() before its turn came
            if (_shutDown) {
                reply.send(channelClosedEnvelope());
                return;
            }
            MethodCall call;
            try {
                call = decodeMethodCall(message);
            } catch (const FormatError &) {
                reply.send(messengerError(kInvalidMessageCode, QStringLiteral("Некорректное сообщение канала")));
                return;
            }
            // Looked up when the call runs, not when it was sent, so a handler registered in
            // between still receives it.
            const auto found = _handlers.constFind(channel);
            if (found == _handlers.constEnd()) {
                reply.notImplemented();
                return;
            }
            // A copy: the handler may replace or remove itself while it runs.
            const MethodHandler handler = found.value();
            try {
                // The handler may answer now, or keep a copy of the Reply and answer later. An
                // exception must not leave this function, since Qt does not support exceptions
                // passing through its event loop.
                handler(call, reply);
            } catch (...) {
                // An answer given before the exception stands; the failure is then only logged.
                if (!reply.answered())
                    reply.error(QString::fromLatin1(kHandlerFailedCode),
                                QStringLiteral("Обработчик канала завершился с ошибкой"));
                qWarning().noquote() << "channel handler failed:" << channel << call.method;
            }
        },
        Qt::QueuedConnection);
}

void Messenger::forget(quint64 id)
{
    // Erasing an id that is no longer there does nothing, which is the case while shutdown()
    // answers the calls it has moved aside.
    _inFlight.erase(id);
}

} // namespace desktop_host
