/*
 * Builds the wire form of the call protocol's messages: each starts with MessageMarker and a kind
 * byte, then the fields of its kind. Call and emission messages carry a name closed by a 0 byte,
 * then the values up to the first invalid one, then a closing 0 byte. The write functions stream
 * into a SocketWriter under a MessageScope and return false at the first failed write.
 * signalEmissionMessage builds the same layout into a returned byte array instead.
 */
#include "ipc/callprotocol.h"

#include "ipc/socketwriter.h"

namespace {

// Counts only the leading valid arguments. An invalid one ends the list even if valid ones follow:
// valid, invalid, valid with count 3 gives 1.
int validCount(const SocketArgument *values, int count)
{
    int valid = 0;
    while (valid < count && values[valid].isValid())
        ++valid;
    return valid;
}

QByteArray nameOnWire(const QByteArray &name)
{
    // Cuts the name at its first NUL, so the name holds none before the terminator that writeName
    // adds: "ab\0c" goes out as "ab".
    return QByteArray(name.constData(), qstrnlen(name.constData(), name.size()));
}

bool writeHeader(SocketWriter &writer, MessageKind kind)
{
    return writer.writeUInt32(MessageMarker) && writer.writeUInt8(kind);
}

bool writeName(SocketWriter &writer, const QByteArray &name)
{
    const QByteArray bytes = nameOnWire(name);
    return writer.writeBytes(bytes.constData(), bytes.size()) && writer.writeUInt8(0);
}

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

bool writeCallMessage(SocketWriter &writer, MessageKind kind, quint16 callId,
    const QByteArray &name, const SocketArgument *values, int count)
{
    const SocketWriter::MessageScope scope(writer);
    if (!writeHeader(writer, kind))
        return false;
    // Only CallWithReply carries a call id; other kinds go from the header straight to the name.
    if (kind == CallWithReply && !writer.writeUInt16(callId))
        return false;
    if (!writeName(writer, name))
        return false;
    const int valid = validCount(values, count);
    for (int i = 0; i < valid; ++i) {
        if (!writer.writeValue(values[i]))
            return false;
    }
    // The closing 0 byte ends the argument list.
    return writer.writeUInt8(0);
}

bool writeReturnValueMessage(
    SocketWriter &writer, quint16 callId, bool success, const SocketArgument &value)
{
    const SocketWriter::MessageScope scope(writer);
    if (!writeHeader(writer, ReturnValue) || !writer.writeUInt16(callId)
        || !writer.writeUInt8(success ? 1 : 0))
        return false;
    // A failed call carries no value: its message ends after the success byte.
    return !success || writer.writeValue(value);
}

bool writeSignalSubscriptionMessage(SocketWriter &writer, const QByteArray &signature)
{
    const SocketWriter::MessageScope scope(writer);
    return writeHeader(writer, SignalSubscription) && writer.writeValue(SocketArgument(signature));
}

bool writeClientNameMessage(SocketWriter &writer, const QByteArray &name)
{
    const SocketWriter::MessageScope scope(writer);
    return writeHeader(writer, ClientName) && writer.writeValue(SocketArgument(name));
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
