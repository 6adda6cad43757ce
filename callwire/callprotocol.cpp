/*
 * Writes the messages of the call protocol. Each starts with the marker and a kind byte, then,
 * depending on the kind, a call id, a name ended by 0, encoded values and a closing 0. Sink
 * writers bracket their fields with the sink's begin and end through MessageScope, while
 * signalEmissionMessage builds its bytes straight into a QByteArray. For example, CallWithReply
 * "echo" with one Int32 is 4 + 1 + 2 + 5 + 5 + 1 = 18 bytes.
 */
#include "callwire/callprotocol.h"

namespace {

// Counts only the leading valid arguments: everything from the first invalid one on is dropped,
// both from signatures and from messages.
int validCount(const SocketArgument *values, int count)
{
    int valid = 0;
    while (valid < count && values[valid].isValid())
        ++valid;
    return valid;
}

// Cuts the name at its first embedded 0, so the 0 written after it always ends the name on the
// wire.
QByteArray nameOnWire(const QByteArray &name)
{
    return QByteArray(name.constData(), qstrnlen(name.constData(), name.size()));
}

bool writeHeader(MessageSink &sink, MessageKind kind)
{
    return putNumber(sink, MessageMarker) && putNumber(sink, quint8(kind));
}

bool writeName(MessageSink &sink, const QByteArray &name)
{
    const QByteArray bytes = nameOnWire(name);
    return sink.put(bytes.constData(), bytes.size()) && putNumber(sink, quint8(0));
}

// The fields of one message between the sink's begin and end, however the writer returns.
class MessageScope
{
public:
    // The destructor calls endMessage on every return path, including a failed put halfway through
    // a message.
    explicit MessageScope(MessageSink &sink)
        : m_sink(sink)
    {
        m_sink.beginMessage();
    }
    ~MessageScope() { m_sink.endMessage(); }
    Q_DISABLE_COPY(MessageScope)

private:
    MessageSink &m_sink;
};

} // namespace

QByteArray buildSignature(const QByteArray &name, const SocketArgument *values, int count)
{
    QByteArray signature = name;
    signature += '(';
    const int valid = validCount(values, count);
    for (int i = 0; i < valid; ++i) {
        if (i > 0)
            signature += ',';
        signature += values[i].typeName();
    }
    signature += ')';
    return signature;
}

bool writeCallMessage(MessageSink &sink, MessageKind kind, quint16 callId, const QByteArray &name,
    const SocketArgument *values, int count)
{
    const MessageScope scope(sink);
    if (!writeHeader(sink, kind))
        return false;
    // Only CallWithReply carries a call id; other call kinds go straight from kind to name.
    if (kind == CallWithReply && !putNumber(sink, callId))
        return false;
    if (!writeName(sink, name))
        return false;
    const int valid = validCount(values, count);
    for (int i = 0; i < valid; ++i) {
        if (!encodeValue(sink, values[i]))
            return false;
    }
    return putNumber(sink, quint8(0));
}

bool writeReturnValueMessage(
    MessageSink &sink, quint16 callId, bool success, const SocketArgument &value)
{
    const MessageScope scope(sink);
    if (!writeHeader(sink, ReturnValue) || !putNumber(sink, callId)
        || !putNumber(sink, quint8(success ? 1 : 0)))
        return false;
    // A failed call sends no value after its success byte, so the message ends there.
    return !success || encodeValue(sink, value);
}

bool writeSignalSubscriptionMessage(MessageSink &sink, const QByteArray &signature)
{
    const MessageScope scope(sink);
    return writeHeader(sink, SignalSubscription) && encodeValue(sink, SocketArgument(signature));
}

bool writeClientNameMessage(MessageSink &sink, const QByteArray &name)
{
    const MessageScope scope(sink);
    return writeHeader(sink, ClientName) && encodeValue(sink, SocketArgument(name));
}

QByteArray signalEmissionMessage(const QByteArray &name, const SocketArgument *values, int count)
{
    QByteArray message;
    appendUInt32(message, MessageMarker);
    appendUInt8(message, SignalEmission);
    message += nameOnWire(name);
    appendUInt8(message, 0);
    const int valid = validCount(values, count);
    for (int i = 0; i < valid; ++i)
        appendValue(message, values[i]);
    appendUInt8(message, 0);
    return message;
}
