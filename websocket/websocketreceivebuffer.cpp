#include "websocket/websocketreceivebuffer.h"

#include <cstring>
#include <utility>

void WebSocketReceiveBuffer::startFrames(qsizetype handshakeLength)
{
    m_bytes.remove(0, handshakeLength);
    m_frames = true;
}

char *WebSocketReceiveBuffer::prepareRead(qsizetype wanted, qsizetype *room)
{
    const qsizetype held = m_bytes.size();
    const qsizetype frameLength = bigFrameLength();
    if (frameLength == 0) {
        m_bytes.resize(held + wanted);
        m_prepared = wanted;
    } else if (held >= frameLength) {
        m_prepared = 0;
    } else {
        if (!m_ownAllocation) {
            QByteArray own(frameLength, Qt::Uninitialized);
            std::memcpy(own.data(), m_bytes.constData(), size_t(held));
            m_bytes = std::move(own);
            m_ownAllocation = true;
        }
        m_bytes.resize(frameLength);
        m_prepared = frameLength - held;
    }
    *room = m_prepared;
    return m_bytes.data() + held;
}

void WebSocketReceiveBuffer::finishRead(qsizetype got)
{
    m_bytes.resize(m_bytes.size() - m_prepared + qBound<qsizetype>(0, got, m_prepared));
    m_prepared = 0;
}

qsizetype WebSocketReceiveBuffer::append(const char *data, qsizetype size)
{
    qsizetype room = 0;
    char *to = prepareRead(size, &room);
    const qsizetype taken = qMin(room, size);
    if (taken > 0)
        std::memcpy(to, data, size_t(taken));
    finishRead(taken);
    return taken;
}

WebSocketFrameReader::Frame WebSocketReceiveBuffer::takeFrame(QByteArray *payload)
{
    const WebSocketFrameReader::Frame frame = WebSocketFrameReader::read(m_bytes);
    if (frame.status != WebSocketFrameReader::Complete)
        return frame;
    if (frame.payloadLength > OwnAllocationPayloadSize && frame.frameLength() == m_bytes.size()) {
        // Dropping the header from the front only moves the start of the data along.
        *payload = std::exchange(m_bytes, QByteArray());
        payload->remove(0, frame.headerLength);
    } else {
        // Bytes behind a big frame come only from a caller that read past its end; it is
        // copied out as a small one.
        *payload = m_bytes.mid(frame.headerLength, frame.payloadLength);
        m_bytes.remove(0, frame.frameLength());
    }
    m_ownAllocation = false;
    return frame;
}

bool WebSocketReceiveBuffer::shrink(qsizetype kept)
{
    // A big frame at the front gets an allocation of its own size anyway.
    if (m_bytes.capacity() <= kept || bigFrameLength() > 0)
        return false;
    m_bytes = QByteArray(m_bytes.constData(), m_bytes.size());
    return true;
}

void WebSocketReceiveBuffer::clear()
{
    m_bytes = QByteArray();
    m_frames = false;
    m_ownAllocation = false;
    m_prepared = 0;
}

qsizetype WebSocketReceiveBuffer::bigFrameLength() const
{
    if (!m_frames)
        return 0;
    // The header is known once the reader has its length, complete or not.
    const WebSocketFrameReader::Frame frame = WebSocketFrameReader::read(m_bytes);
    return frame.headerLength > 0 && frame.payloadLength > OwnAllocationPayloadSize
        ? frame.frameLength()
        : 0;
}
