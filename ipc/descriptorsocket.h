#ifndef IPC_DESCRIPTORSOCKET_H
#define IPC_DESCRIPTORSOCKET_H

#include "ipc/sendqueue.h"
#include "ipc/socket.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <utility>

class QSocketNotifier;

// An accepted local connection served straight from its descriptor: a socket notifier wakes it
// for reading and, while bytes wait to leave, for writing; a read and a send are one system
// call each. A Qt local socket asks the kernel how much there is before every read and moves
// the bytes through buffers and signals of its own, which on a service's path of a call cost
// more than the framework's own work. Users see what a wrapped Qt local socket shows them:
// readyRead(), bytesWritten() for queued bytes that left, the error names of a local socket
// followed by disconnected() when the peer goes or a send fails, from the event loop or from
// inside a wait, and disconnected() alone on abort().
class DescriptorSocket : public Socket
{
    Q_OBJECT

public:
    // Takes over a connected, non-blocking stream descriptor; closes it in the end.
    explicit DescriptorSocket(int descriptor);
    ~DescriptorSocket() override;

    bool isValid() const override { return m_descriptor >= 0; }
    bool waitForConnected(int) override { return isValid(); }
    bool waitForBytesWritten(int msecs) override;
    bool waitForReadyRead(int msecs) override;
    bool hasBytesAvailable() const override { return !m_received.isEmpty() || m_readFailed; }
    qint64 bytesToWrite() const override { return m_held.size() + m_queue.size(); }
    qint64 write(const char *data, qint64 length) override;
    qint64 writeShared(const QByteArray &bytes) override;
    // Throws std::bad_alloc once a read found no memory for its bytes.
    QByteArray readAll() override;
    void setReadPaused(bool paused) override;
    void holdWrites() override { ++m_holdDepth; }
    void releaseWrites() override;
    qintptr descriptor() const override { return m_descriptor; }
    void abort() override;

private:
    void onReadable();
    void onWritable();
    // Sends what the kernel takes now without waiting; 0 when it takes nothing, also on a
    // failure, which the next send from the queue meets again and reports.
    qint64 sendNow(const char *data, qint64 length);
    void sendHeld();
    // Sends from the queue what the kernel takes now and watches for room while bytes are
    // left.
    void sendQueued();
    // Polls the descriptor for events until the deadline; the events that came, 0 on time-out.
    short waitFor(short events, QDeadlineTimer deadline) const;
    // The peer went or the connection failed (errno, or 0 for the end of the stream): the error
    // as the Qt socket names it, then the end of the connection.
    void endWithError(int error);
    void closeDescriptor();

    int m_descriptor;
    QSocketNotifier *m_readable;
    QSocketNotifier *m_writable;
    QByteArray m_received;
    // A read found no memory: readAll() reports it, and the connection reads no more.
    bool m_readFailed = false;
    int m_holdDepth = 0;
    HeldBytes m_held;
    SendQueue m_queue;
    // Bytes went to the kernel directly since the last waitForBytesWritten().
    bool m_sentDirectly = false;
};

#endif
