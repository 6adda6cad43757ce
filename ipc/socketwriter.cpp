#include "ipc/socketwriter.h"

#include "ipc/socket.h"
#include "ipc/socketargumentcodec.h"
#include "logging/logging.h"

#include <QtEndian>

#include <cstring>
#include <syslog.h>

namespace {

class WriterSink : public ByteSink
{
public:
    explicit WriterSink(SocketWriter &writer)
        : m_writer(writer)
    { }
    bool put(const char *data, qint64 length) override { return m_writer.writeBytes(data, length); }
    bool putShared(const QByteArray &bytes) override { return m_writer.writeShared(bytes); }

private:
    SocketWriter &m_writer;
};

template <typename T> bool writeNumber(SocketWriter &writer, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    return writer.writeBytes(bytes, qint64(sizeof(T)));
}

} // namespace

bool SocketWriter::writeBytes(const char *data, qint64 length)
{
    if (length == 0)
        return true;
    if (!m_socket)
        return false;
    qint64 written = 0;
    while (written < length) {
        const qint64 asked = length - written;
        const qint64 taken = m_socket->write(data + written, asked);
        if (taken == asked)
            return true;
        if (taken < 0) {
            const QByteArray text = "socket write error:" + m_socket->errorText().toUtf8();
            logSyslog(LOG_USER | LOG_ERR, "%s", text.constData());
            return false;
        }
        if (taken > asked) {
            logSyslog(LOG_USER | LOG_ERR, "this is just messed up");
            return false;
        }
        const bool waited = m_socket->waitForBytesWritten(PartialWriteWaitMsecs);
        // A socket that takes nothing and cannot drain would keep this loop going for ever.
        if (taken == 0 && !waited) {
            const QByteArray text = "socket write error:" + m_socket->errorText().toUtf8();
            logSyslog(LOG_USER | LOG_ERR, "%s", text.constData());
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
    if (m_socket->writeShared(bytes) == bytes.size())
        return true;
    const QByteArray text = "socket write error:" + m_socket->errorText().toUtf8();
    logSyslog(LOG_USER | LOG_ERR, "%s", text.constData());
    return false;
}

bool SocketWriter::writeBytes(const char *text)
{
    return writeBytes(text, qint64(std::strlen(text)));
}

bool SocketWriter::writeInt8(qint8 value)
{
    return writeNumber(*this, value);
}

bool SocketWriter::writeInt16(qint16 value)
{
    return writeNumber(*this, value);
}

bool SocketWriter::writeInt32(qint32 value)
{
    return writeNumber(*this, value);
}

bool SocketWriter::writeInt64(qint64 value)
{
    return writeNumber(*this, value);
}

bool SocketWriter::writeUInt8(quint8 value)
{
    return writeNumber(*this, value);
}

bool SocketWriter::writeUInt16(quint16 value)
{
    return writeNumber(*this, value);
}

bool SocketWriter::writeUInt32(quint32 value)
{
    return writeNumber(*this, value);
}

bool SocketWriter::writeUInt64(quint64 value)
{
    return writeNumber(*this, value);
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

bool SocketWriter::writeValue(const SocketArgument &value)
{
    WriterSink sink(*this);
    return encodeValue(sink, value);
}

bool SocketWriter::flushPending(int msecs)
{
    if (!m_socket)
        return false;
    while (m_socket->bytesToWrite() != 0) {
        const qint64 before = m_socket->bytesToWrite();
        m_socket->waitForBytesWritten(msecs);
        if (m_socket->bytesToWrite() == before)
            return false;
    }
    return true;
}

SocketWriter::MessageScope::MessageScope(SocketWriter &writer)
    : m_socket(writer.socket())
{
    if (m_socket)
        m_socket->holdWrites();
}

SocketWriter::MessageScope::~MessageScope()
{
    if (m_socket)
        m_socket->releaseWrites();
}
