/*
 * Sends the call framework's wire pieces (raw bytes, shared byte arrays, numbers, doubles,
 * internal ids) to one Socket, each returning false on failure. Every piece ends in writeBytes or
 * writeShared, which log failures rate-limited to syslog. writeBytes loops over partial writes and
 * waits for the socket to drain between them. beginMessage and endMessage hold and release the
 * socket's writes around one message, and flushPending waits until nothing is left queued.
 */
#include "ipc/socketwriter.h"

#include "callwire/socketargumentcodec.h"
#include "ipc/socket.h"
#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <QtEndian>

#include <cstring>
#include <syslog.h>

bool SocketWriter::writeBytes(const char *data, qint64 length)
{
    if (length == 0)
        return true;
    if (!m_socket)
        return false;
    qint64 written = 0;
    // For example, with length 100 and a first write that takes 60, written becomes 60 and the
    // next round asks for the remaining 40.
    while (written < length) {
        const qint64 asked = length - written;
        const qint64 taken = m_socket->write(data + written, asked);
        if (taken == asked)
            return true;
        if (taken < 0) {
            const QByteArray text = "socket write error:" + m_socket->errorText().toUtf8();
            SYSLOG_LIMITED(LogKind::FailedWrite, LOG_USER | LOG_ERR, "%s", text.constData());
            return false;
        }
        if (taken > asked) {
            SYSLOG_LIMITED(LogKind::FailedWrite, LOG_USER | LOG_ERR, "this is just messed up");
            return false;
        }
        // After a partial write the wait may fail, yet a write that took something still advances
        // and the loop goes on.
        const bool waited = m_socket->waitForBytesWritten(PartialWriteWaitMsecs);
        // A socket that takes nothing and cannot drain would keep this loop going for ever.
        if (taken == 0 && !waited) {
            const QByteArray text = "socket write error:" + m_socket->errorText().toUtf8();
            SYSLOG_LIMITED(LogKind::FailedWrite, LOG_USER | LOG_ERR, "%s", text.constData());
            return false;
        }
        written += taken;
    }
    return true;
}

bool SocketWriter::writeShared(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return true;
    if (!m_socket)
        return false;
    // Anything short of the whole array counts as a failure.
    if (m_socket->writeShared(bytes) == bytes.size())
        return true;
    const QByteArray text = "socket write error:" + m_socket->errorText().toUtf8();
    SYSLOG_LIMITED(LogKind::FailedWrite, LOG_USER | LOG_ERR, "%s", text.constData());
    return false;
}

bool SocketWriter::writeBytes(const char *text)
{
    return writeBytes(text, qint64(std::strlen(text)));
}

bool SocketWriter::writeDouble(double value)
{
    char bytes[8];
    encodeDouble(value, bytes);
    return writeBytes(bytes, 8);
}

bool SocketWriter::writeInternalId(const InternalId &id)
{
    char bytes[InternalId::WireSize];
    id.toWire(bytes);
    return writeBytes(bytes, InternalId::WireSize);
}

bool SocketWriter::flushPending(int msecs)
{
    if (!m_socket)
        return false;
    // Each round must shrink the queue. A wait of msecs that leaves bytesToWrite unchanged ends
    // the flush with false.
    while (m_socket->bytesToWrite() != 0) {
        const qint64 before = m_socket->bytesToWrite();
        m_socket->waitForBytesWritten(msecs);
        if (m_socket->bytesToWrite() == before)
            return false;
    }
    return true;
}

void SocketWriter::beginMessage()
{
    if (m_socket)
        m_socket->holdWrites();
}

void SocketWriter::endMessage()
{
    if (m_socket)
        m_socket->releaseWrites();
}
