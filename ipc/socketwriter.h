#ifndef IPC_SOCKETWRITER_H
#define IPC_SOCKETWRITER_H

#include "ipc/internalid.h"
#include "ipc/socketargument.h"

#include <QtGlobal>

class Socket;

// Writes the call framework's wire forms straight to one connection's socket, piece by piece,
// and waits out partial writes. Every operation returns false on failure and logs why.
class SocketWriter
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
    bool writeInt8(qint8 value);
    bool writeInt16(qint16 value);
    bool writeInt32(qint32 value);
    bool writeInt64(qint64 value);
    bool writeUInt8(quint8 value);
    bool writeUInt16(quint16 value);
    bool writeUInt32(quint32 value);
    bool writeUInt64(quint64 value);
    bool writeDouble(double value);
    bool writeInternalId(const InternalId &id);
    bool writeValue(const SocketArgument &value);
    // Waits until the socket has nothing left to write; fails when a wait of msecs brings no
    // progress.
    bool flushPending(int msecs);

    // Holds the socket's writes back for the lifetime of the scope, so that the fields of one
    // message leave together.
    class MessageScope
    {
    public:
        explicit MessageScope(SocketWriter &writer);
        ~MessageScope();
        Q_DISABLE_COPY(MessageScope)

    private:
        Socket *m_socket;
    };

private:
    Socket *m_socket;
};

#endif
