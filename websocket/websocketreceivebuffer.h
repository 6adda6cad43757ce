#ifndef WEBSOCKET_WEBSOCKETRECEIVEBUFFER_H
#define WEBSOCKET_WEBSOCKETRECEIVEBUFFER_H

#include "websocket/websocketframe.h"

#include <QByteArray>

// The bytes received on one connection: the handshake response, then frames. Reads go straight
// into it, and complete frames are taken from its front, on bytes alone: no socket, so that a
// test drives it from a QByteArray.
//
// A frame exists once. A big one is read into an allocation of exactly its size, which leaves
// as its payload; a small one is copied out, and the buffer keeps its allocation for the next
// read, which costs less than an allocation per frame.
class WebSocketReceiveBuffer
{
public:
    // Payloads above this size get an allocation of their own: one read's worth, so that only
    // the bytes of the read that brought a big frame's header are ever copied.
    static constexpr qsizetype OwnAllocationPayloadSize = 64 * 1024;

    // Drops the handshake response of the given length from the front; what follows are frames.
    // Before that, no header is looked for: a response that starts like a big frame's header
    // must not make the buffer allocate for it.
    void startFrames(qsizetype handshakeLength);

    // Where the next read puts its bytes, with the room it has there (*room): `wanted` bytes at
    // the end, or, once a big frame's header is at the front, the rest of that frame in its own
    // allocation, so that nothing of the next frame lands in it. No room while a complete big
    // frame waits to be taken. May throw std::bad_alloc and then leaves the buffer as it was.
    char *prepareRead(qsizetype wanted, qsizetype *room);
    // Ends the read prepared last, which brought `got` bytes.
    void finishRead(qsizetype got);
    // A read from memory: copies in as many of the bytes as prepareRead(size) has room for, and
    // returns how many.
    qsizetype append(const char *data, qsizetype size);

    // The frame at the front. When it is complete, its payload goes to *payload and the frame is
    // removed; a Broken frame stays, for the caller's message.
    WebSocketFrameReader::Frame takeFrame(QByteArray *payload);

    // Gives back an allocation above `kept` bytes once what it was for is handled; a big frame
    // still arriving keeps its own. Returns whether it gave one back.
    bool shrink(qsizetype kept);
    void clear();

    const QByteArray &bytes() const { return m_bytes; }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    qsizetype capacity() const { return m_bytes.capacity(); }

private:
    // The length of the big frame whose header is at the front, else 0.
    qsizetype bigFrameLength() const;

    QByteArray m_bytes;
    bool m_frames = false;
    // m_bytes is the allocation of the big frame at the front, made for it.
    bool m_ownAllocation = false;
    // The room of the read prepared last, until it is finished.
    qsizetype m_prepared = 0;
};

#endif
