#ifndef WEBSOCKET_WEBSOCKETFRAME_H
#define WEBSOCKET_WEBSOCKETFRAME_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The frame layer of RFC 6455 section 5 as this client speaks it, on bytes alone: no socket, no
// timer, so every rule can be checked from a QByteArray.
namespace WebSocketOpcode {
enum : quint8 { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
}

// The largest payload accepted in a received frame. The cloud connector's frames are small JSON
// texts; 20 MiB bounds what one frame can make the client buffer.
constexpr quint32 MaxReceivedPayloadSize = 20971520;

// Reads the frame at the front of a buffer. Stateless: an incomplete frame is read again from
// its first byte once more bytes have arrived, which costs a few bytes of header per read.
class WebSocketFrameReader
{
public:
    enum Status { NeedMoreData, Complete, Broken };

    struct Frame
    {
        Status status = NeedMoreData;
        quint8 opcode = 0;
        int headerLength = 0;
        int payloadLength = 0;
        // Set when Broken: the rule the frame broke, as the peer's disconnect message.
        QString error;

        int frameLength() const { return headerLength + payloadLength; }
    };

    // The rules are checked in this order, and each only once its bytes are there: FIN, MASK,
    // the extended length and its limits, then whether the whole payload has arrived. So a
    // masked fragment is reported as a fragment, and a frame is rejected as soon as its header
    // shows it is bad, before its payload arrives.
    static Frame read(const char *data, qsizetype size);
    static Frame read(const QByteArray &buffer) { return read(buffer.constData(), buffer.size()); }
};

// Builds the frames a client sends: one final frame, RSV bits 0, MASK 1, the shortest length
// form, then the 4-byte masking key and the masked payload. Header and payload are built in one
// buffer so the frame goes out in a single write.
class WebSocketFrameWriter
{
public:
    // Writes the frame into *frame, replacing what it held; a caller that keeps the array
    // between frames keeps its allocation too.
    static void clientFrame(QByteArray *frame, quint8 opcode, const char *payload, qsizetype size,
        const quint8 maskingKey[4]);
    static QByteArray clientFrame(
        quint8 opcode, const QByteArray &payload, const quint8 maskingKey[4])
    {
        QByteArray frame;
        clientFrame(&frame, opcode, payload.constData(), payload.size(), maskingKey);
        return frame;
    }

    // XORs byte i of data with key byte (offset + i) mod 4 (RFC 6455 section 5.3); applying it
    // twice gives back the data.
    static void mask(char *data, qsizetype size, const quint8 maskingKey[4], qsizetype offset = 0);
};

#endif
