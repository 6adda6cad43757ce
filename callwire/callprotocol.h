#ifndef CALLWIRE_CALLPROTOCOL_H
#define CALLWIRE_CALLPROTOCOL_H

#include "callwire/socketargument.h"
#include "callwire/socketargumentcodec.h"

#include <QByteArray>
#include <QtGlobal>

// The messages between a client and a service of the call framework. Every message starts
// with the marker (45 BF D7 A3 on the wire) and a kind byte; integers are little-endian.

constexpr quint32 MessageMarker = 0xA3D7BF45;
constexpr int MarkerSize = 4;

enum MessageKind : quint8 {
    CallWithReply = 0,
    CallWithoutReply = 1,
    SignalEmission = 2,
    ReturnValue = 3,
    SignalSubscription = 4,
    ClientName = 5
};

// A call carries at most this many values; the service drops a call with more.
constexpr int MaxCallValues = 10;
// A connection parses a message into this many value slots; a message with more is broken.
constexpr int MaxMessageValues = 32;
// A call with reply must be complete this long after its name was parsed.
constexpr int InvokeTimeoutMsecs = 5000;
// A name is an identifier such as "getConfigValue"; a peer that sends this many bytes without
// the closing 0x00 is not sending a name, and we stop buffering it.
constexpr int MaxNameLength = 64 * 1024;
// Everything a message may take from its marker on.
constexpr int MaxMessageBytes = MaxValueBytes;

// The name, "(", the type names of the values joined by ",", ")": how a receiver finds the slot
// or signal binding, since the wire carries no parameter list. Values end at the first invalid
// one.
QByteArray buildSignature(const QByteArray &name, const SocketArgument *values, int count);

// Where the writers below put a message: a connection's socket writer, or a buffer. The fields
// of one message come between beginMessage() and endMessage(), so that a socket can send them
// together.
class MessageSink : public ByteSink
{
public:
    virtual void beginMessage() { }
    virtual void endMessage() { }
};

// A message written into a byte array, for one that is assembled before it is sent.
class MessageBuffer : public MessageSink
{
public:
    QByteArray bytes;
    bool put(const char *data, qint64 length) override
    {
        bytes.append(data, qsizetype(length));
        return true;
    }
};

// The writers emit the fields one by one and stop at the first failed write; the caller
// flushes, with the time limit and failure handling of its operation. Names end at their first
// NUL, which is their end on the wire.

// kind is CallWithReply or CallWithoutReply; the call id is written only for a call with reply.
// Values end at the first invalid one (an unset argument).
bool writeCallMessage(MessageSink &sink, MessageKind kind, quint16 callId, const QByteArray &name,
    const SocketArgument *values, int count);
// A failure reply is 8 bytes; a success reply carries the value, or the tag 0 alone for none.
bool writeReturnValueMessage(MessageSink &sink, quint16 callId, bool success,
    const SocketArgument &value = SocketArgument());
bool writeSignalSubscriptionMessage(MessageSink &sink, const QByteArray &signature);
bool writeClientNameMessage(MessageSink &sink, const QByteArray &name);

// A signal emission is assembled once and written whole to every subscriber. Values end at the
// first invalid one.
QByteArray signalEmissionMessage(const QByteArray &name, const SocketArgument *values, int count);

#endif
