#ifndef IPC_SOCKETWRITER_H
#define IPC_SOCKETWRITER_H

#include "callwire/callprotocol.h"
#include "callwire/internalid.h"
#include "callwire/socketargument.h"
#include "callwire/socketargumentcodec.h"

#include <QtGlobal>

class Socket;

// Writes the call framework's wire forms straight to one connection's socket, piece by piece,
// and waits out partial writes. Every operation returns false on failure and logs why.
class SocketWriter : public MessageSink
{
public:
    // After a partial write, how long to wait for the socket to take more.
    static constexpr int PartialWriteWaitMsecs = 30000;

    explicit SocketWriter(Socket *socket = nullptr)
        : m_socket(socket)
    { }

    Socket *socket() const { return m_socket; }
    void setSocket(Socket *socket) { m_socket = socket; }

    bool writeBytes(const char *data, qint64 length);
    // Keeps the bytes by reference until they have left (see Socket::writeShared).
    bool writeShared(const QByteArray &bytes);
    // A NUL-terminated text, without the NUL.
    bool writeBytes(const char *text);
    bool writeInt8(qint8 value) { return putNumber(*this, value); }
    bool writeInt16(qint16 value) { return putNumber(*this, value); }
    bool writeInt32(qint32 value) { return putNumber(*this, value); }
    bool writeInt64(qint64 value) { return putNumber(*this, value); }
    bool writeUInt8(quint8 value) { return putNumber(*this, value); }
    bool writeUInt16(quint16 value) { return putNumber(*this, value); }
    bool writeUInt32(quint32 value) { return putNumber(*this, value); }
    bool writeUInt64(quint64 value) { return putNumber(*this, value); }
    bool writeDouble(double value);
    bool writeInternalId(const InternalId &id);
    bool writeValue(const SocketArgument &value) { return encodeValue(*this, value); }
    // Waits until the socket has nothing left to write; fails when a wait of msecs brings no
    // progress.
    bool flushPending(int msecs);

    // As a message sink: the pieces of one message are held back and leave together, so that
    // they cost one system call, not one each.
    bool put(const char *data, qint64 length) override { return writeBytes(data, length); }
    bool putShared(const QByteArray &bytes) override { return writeShared(bytes); }
    void beginMessage() override;
    void endMessage() override;

private:
    Socket *m_socket;
};

#endif
