// Arbitrary bytes as a server's answer to the WebSocket client: the handshake response and the
// frames after it, through the byte-level parts the client runs them through.
#include "websocket/httpresponseheader.h"
#include "websocket/websocketframe.h"
#include "websocket/websockethandshake.h"
#include "websocket/websocketreceivebuffer.h"

#include <QByteArray>
#include <QList>

#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Parse, write, parse again: the two parses and the two writes agree.
void headerRoundTrip(const QByteArray &block)
{
    HttpResponseHeader first;
    if (!first.parse(block))
        return;
    const QByteArray written = first.toByteArray();
    HttpResponseHeader second;
    check(second.parse(written));
    check(second.statusCode() == first.statusCode());
    check(second.reasonPhrase() == first.reasonPhrase());
    check(second.fields() == first.fields());
    check(second.toByteArray() == written);
}

void handshakeVerdict(const QByteArray &received)
{
    const auto verdict = WebSocketHandshake::evaluate(received, "the sample nonce");
    const qsizetype end = received.indexOf("\r\n\r\n");
    switch (verdict.outcome) {
    case WebSocketHandshake::Verdict::NeedMoreData:
        check(end < 0 && received.size() <= WebSocketHandshake::MaxResponseHeaderSize);
        break;
    case WebSocketHandshake::Verdict::Accepted:
        check(verdict.headerLength == end + 4);
        check(verdict.headerLength <= WebSocketHandshake::MaxResponseHeaderSize);
        break;
    case WebSocketHandshake::Verdict::Rejected:
    case WebSocketHandshake::Verdict::ServiceUnavailable:
        check(!verdict.message.isEmpty());
        break;
    }
}

struct Frame
{
    int opcode;
    QByteArray payload;
    bool operator==(const Frame &other) const
    {
        return opcode == other.opcode && payload == other.payload;
    }
};

// Reads frames as the client does, the bytes arriving in the given pieces; false if the stream
// broke a rule.
bool readFrames(const QList<QByteArray> &pieces, QList<Frame> *frames)
{
    WebSocketReceiveBuffer buffer;
    buffer.startFrames(0);
    for (const QByteArray &piece : pieces) {
        qsizetype at = 0;
        while (at < piece.size()) {
            // The buffer refuses bytes only while a complete frame waits at its front.
            const qsizetype taken = buffer.append(piece.constData() + at, piece.size() - at);
            check(taken > 0
                || WebSocketFrameReader::read(buffer.bytes()).status
                    == WebSocketFrameReader::Complete);
            at += taken;
            for (;;) {
                const qsizetype held = buffer.bytes().size();
                QByteArray payload;
                const auto frame = buffer.takeFrame(&payload);
                if (frame.status == WebSocketFrameReader::Broken) {
                    check(!frame.error.isEmpty());
                    return false;
                }
                if (frame.status == WebSocketFrameReader::NeedMoreData)
                    break;
                check(
                    frame.headerLength == 2 || frame.headerLength == 4 || frame.headerLength == 10);
                check(frame.payloadLength >= 0
                    && quint32(frame.payloadLength) <= MaxReceivedPayloadSize);
                check(frame.frameLength() <= held);
                check(buffer.bytes().size() == held - frame.frameLength());
                // Nothing of the payload stays shared with the buffer, which reads on.
                check(payload.size() == frame.payloadLength
                    && (payload.isEmpty() || payload.isDetached()));
                frames->append({ frame.opcode, payload });
            }
        }
    }
    return true;
}

void frames(const QByteArray &stream)
{
    QList<Frame> whole;
    const bool ok = readFrames({ stream }, &whole);

    // The same bytes in two reads, split where the first byte says, give the same frames.
    if (!stream.isEmpty()) {
        const qsizetype at = quint8(stream.at(0)) % stream.size();
        QList<Frame> split;
        check(readFrames({ stream.left(at), stream.mid(at) }, &split) == ok);
        check(split == whole);
    }

    // Every frame read, written by the client's writer and unmasked to a server frame, reads
    // back the same.
    const quint8 noMask[4] = { 0, 0, 0, 0 };
    for (const Frame &frame : whole) {
        QByteArray bytes
            = WebSocketFrameWriter::clientFrame(quint8(frame.opcode), frame.payload, noMask);
        const int keyAt = int(bytes.size() - frame.payload.size() - 4);
        bytes.remove(keyAt, 4);
        bytes[1] = char(bytes.at(1) & 0x7f);
        QList<Frame> again;
        check(readFrames({ bytes }, &again));
        check(again.size() == 1 && again.first() == frame);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    handshakeVerdict(input);

    // Past the end of the header block the client reads frames; without one, the whole input
    // is tried both as a header and as frames.
    const qsizetype end = input.indexOf("\r\n\r\n");
    const qsizetype headerLength = end < 0 ? input.size() : end + 4;
    QByteArray block = input.left(headerLength);
    const qsizetype nul = block.indexOf('\0');
    if (nul >= 0)
        block.truncate(nul);
    headerRoundTrip(block);
    frames(end < 0 ? input : input.mid(headerLength));
    return 0;
}
