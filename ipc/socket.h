#ifndef IPC_SOCKET_H
#define IPC_SOCKET_H

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QIODevice>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

#include "ipc/sendqueue.h"

#include <utility>

// The call framework's byte stream, over a local socket or a TCP connection. The transport is
// chosen once, at construction; everything above talks to this interface only.
class Socket : public QObject
{
    Q_OBJECT

public:
    Socket() = default;
    Q_DISABLE_COPY(Socket)

    virtual bool isValid() const = 0;
    virtual bool waitForConnected(int msecs) = 0;
    virtual bool waitForBytesWritten(int msecs) = 0;
    virtual bool waitForReadyRead(int msecs) = 0;
    virtual bool hasBytesAvailable() const = 0;
    virtual qint64 bytesToWrite() const = 0;
    virtual qint64 write(const char *data, qint64 length) = 0;
    // As write(), but the bytes are kept by reference until they have left instead of being
    // copied: for big values, and a signal emission written to many subscribers.
    virtual qint64 writeShared(const QByteArray &bytes)
    {
        return write(bytes.constData(), bytes.size());
    }
    virtual QByteArray readAll() = 0;
    // While paused, bytes the peer sends wait in the kernel (back-pressure): the socket takes
    // at most what it holds already, and readyRead() is not emitted for more.
    virtual void setReadPaused(bool paused) { Q_UNUSED(paused); }
    // Between these two, writes are held back and leave together when the outermost hold ends,
    // so that the pieces of one message cost one system call, not one each. Holds nest.
    virtual void holdWrites() { }
    virtual void releaseWrites() { }

    // The system's descriptor of the connection, -1 while there is none.
    virtual qintptr descriptor() const { return -1; }
    // Ends a connection whose peer is not trusted, before a byte is exchanged; reported as an
    // access error, as a connect that the system refused.
    void refuse();
    // Ends the connection at once and reports it as failed with the given error name.
    void fail(const QString &errorName);
    // Ends the connection at once, dropping whatever was not sent yet.
    virtual void abort() { }

    // What this socket was connected to; empty for an accepted connection.
    const QString &peerName() const { return m_peerName; }
    // Name of the last error the Qt socket reported; empty until the first one.
    const QString &errorText() const { return m_errorText; }

signals:
    void error(const QString &error);
    void readyRead();
    void disconnected();
    // Queued bytes went to the kernel; bytesToWrite() tells what is left.
    void bytesWritten();

protected:
    void setPeerName(const QString &name) { m_peerName = name; }
    void reportError(const QString &text);
    // One non-blocking send of what the kernel takes now; 0 when it takes nothing or fails, as
    // the Qt socket will meet the same failure and report it in its own way.
    static qint64 sendWithoutWaiting(qintptr descriptor, const char *data, qint64 length);
    // Whether the descriptor became readable (or reports an error or its end) before the
    // deadline.
    static bool waitUntilReadable(qintptr descriptor, QDeadlineTimer deadline);
    // One non-blocking read of up to ReadChunkSize bytes, appended to buffer; the count read, 0
    // at the end of the stream, -1 when nothing was there or on failure.
    static qint64 readWithoutWaiting(qintptr descriptor, QByteArray &buffer);
    // What one direct read takes at most; the rest waits for the next read.
    static constexpr int ReadChunkSize = 64 * 1024;

private:
    QString m_peerName;
    QString m_errorText;
};

// What both transports do alike, on the Qt socket they wrap. An accepted socket stays with its
// server (owns false), which may delete it first; then this wrapper is simply dead.
template <typename QtSocket> class WrappedSocket : public Socket
{
public:
    ~WrappedSocket() override
    {
        // Held and queued bytes go where unsent bytes always went: into the Qt socket's buffer.
        if (!m_held.isEmpty())
            m_queue.append(m_held.take());
        if (m_socket && !m_queue.isEmpty())
            m_socket->write(m_queue.takeAll());
        // Closing the Qt socket emits its signals, which must not reach this half-destroyed
        // wrapper; whatever others connected to the Qt socket stays.
        if (m_socket)
            QObject::disconnect(m_socket, nullptr, this, nullptr);
        if (m_ownsSocket)
            delete m_socket;
    }

    bool waitForConnected(int msecs) override
    {
        return m_socket && m_socket->waitForConnected(msecs);
    }
    bool waitForBytesWritten(int msecs) override
    {
        if (!m_socket)
            return false;
        if (!m_held.isEmpty())
            sendHeld();
        pump();
        // Bytes that went out at once were written as much as those Qt would have sent here.
        const bool sent = std::exchange(m_sentDirectly, false);
        if (sent && bytesToWrite() == 0)
            return true;
        const bool written = m_socket->waitForBytesWritten(msecs) || sent;
        pump();
        return written;
    }
    // Qt's wait asks the kernel how much is there before it reads; a blocking call waits here
    // for every reply, so it polls and reads itself while Qt has nothing buffered either way.
    // A time-out, the end of the stream and every failure are left to Qt's own wait, which
    // meets them again at once and reports them as it always did.
    bool waitForReadyRead(int msecs) override
    {
        if (!m_socket)
            return false;
        if (!canReadDirectly())
            return m_socket->waitForReadyRead(msecs);
        const QDeadlineTimer deadline(msecs);
        if (!waitUntilReadable(m_socket->socketDescriptor(), deadline))
            return m_socket->waitForReadyRead(0);
        if (readWithoutWaiting(m_socket->socketDescriptor(), m_received) > 0) {
            emit readyRead();
            return true;
        }
        return m_socket->waitForReadyRead(int(deadline.remainingTime()));
    }
    bool hasBytesAvailable() const override
    {
        return m_socket && (!m_received.isEmpty() || m_socket->bytesAvailable() != 0);
    }
    qintptr descriptor() const override { return m_socket ? m_socket->socketDescriptor() : -1; }
    qint64 bytesToWrite() const override
    {
        return m_socket ? m_held.size() + m_queue.size() + m_socket->bytesToWrite() : 0;
    }
    // Qt's own write would only buffer the bytes and have its event loop or a readiness wait
    // send them, at the cost of a poll and of two wake-ups of the loop to switch its write
    // notifier on and off. Whenever nothing is queued, the bytes go to the kernel at once;
    // what it does not take waits in the queue or in Qt's buffer, in order, and every write on
    // a socket that is not connected goes through Qt as before, so that its error reports stay
    // Qt's.
    qint64 write(const char *data, qint64 length) override
    {
        if (!m_socket)
            return -1;
        if (length <= 0 || !isConnected()) {
            moveQueuedToQt();
            return m_socket->write(data, length);
        }
        if (m_holdDepth > 0) {
            m_held.append(data, qsizetype(length));
            if (m_held.isFull()) {
                m_queue.append(m_held.take());
                pump();
            }
            return length;
        }
        if (!m_queue.isEmpty() || !canSendDirectly()) {
            m_queue.append(QByteArray(data, length));
            pump();
            return length;
        }
        return sendNow(data, length);
    }
    qint64 writeShared(const QByteArray &bytes) override
    {
        if (!m_socket)
            return -1;
        if (bytes.isEmpty() || !isConnected())
            return write(bytes.constData(), bytes.size());
        // The piece leaves with what was held before it, in one gathering send.
        if (!m_held.isEmpty())
            m_queue.append(m_held.take());
        m_queue.append(bytes);
        pump();
        return bytes.size();
    }
    void setReadPaused(bool paused) override
    {
        // One byte is the least Qt lets a read buffer hold; 0 is no bound.
        if (m_socket)
            m_socket->setReadBufferSize(paused ? 1 : 0);
    }
    void holdWrites() override { ++m_holdDepth; }
    void releaseWrites() override
    {
        if (m_holdDepth > 0 && --m_holdDepth == 0 && !m_held.isEmpty())
            sendHeld();
    }
    void abort() override
    {
        m_held.clear();
        m_queue.clear();
        if (m_socket)
            m_socket->abort();
    }
    QByteArray readAll() override
    {
        if (!m_socket)
            return QByteArray();
        // What this wrapper read came before anything Qt read since.
        if (m_received.isEmpty())
            return m_socket->readAll();
        if (m_socket->bytesAvailable() == 0)
            return std::exchange(m_received, QByteArray());
        return std::exchange(m_received, QByteArray()) + m_socket->readAll();
    }

protected:
    WrappedSocket(QtSocket *socket, bool owns)
        : m_socket(socket)
        , m_ownsSocket(owns)
    {
        QObject::connect(m_socket, &QtSocket::readyRead, this, &Socket::readyRead);
        QObject::connect(m_socket, &QtSocket::disconnected, this, &Socket::disconnected);
        // Qt's buffer ran lower: it takes the next slice of the queue before anyone looks.
        QObject::connect(m_socket, &QtSocket::bytesWritten, this, [this] {
            pump();
            emit bytesWritten();
        });
    }

    QPointer<QtSocket> m_socket;

private:
    // Qt's buffer gets at most this much of the queue at a time, copied; the rest stays where
    // it was handed over.
    static constexpr qint64 QtSliceBytes = 256 * 1024;

    bool isConnected() const
    {
        return m_socket->state() == QtSocket::ConnectedState && m_socket->isWritable();
    }
    bool canSendDirectly() const
    {
        return isConnected() && m_socket->bytesToWrite() == 0 && m_socket->socketDescriptor() != -1;
    }
    bool canReadDirectly() const
    {
        return m_socket->state() == QtSocket::ConnectedState && m_socket->isReadable()
            && m_socket->bytesAvailable() == 0 && m_socket->bytesToWrite() == 0 && m_held.isEmpty()
            && m_queue.isEmpty() && m_socket->socketDescriptor() != -1;
    }
    // Sends what the kernel takes now and leaves the rest to Qt; the count of bytes taken by
    // either, or -1 when neither took any.
    qint64 sendNow(const char *data, qint64 length)
    {
        const qint64 sent = sendWithoutWaiting(m_socket->socketDescriptor(), data, length);
        m_sentDirectly = m_sentDirectly || sent > 0;
        if (sent == length)
            return length;
        const qint64 queued = m_socket->write(data + sent, length - sent);
        if (queued < 0)
            return sent > 0 ? sent : -1;
        return sent + queued;
    }
    void sendHeld()
    {
        if (m_queue.isEmpty() && canSendDirectly()) {
            // What the kernel does not take goes to Qt's buffer, which copies it.
            sendNow(m_held.data(), m_held.size());
            m_held.sent();
            return;
        }
        m_queue.append(m_held.take());
        pump();
    }
    // Moves the queue on: straight to the kernel while Qt holds nothing, then a slice into
    // Qt's buffer, which its event loop or a wait sends and which calls for the next.
    void pump()
    {
        if (!m_socket || m_queue.isEmpty())
            return;
        if (canSendDirectly())
            m_sentDirectly = m_queue.sendTo(m_socket->socketDescriptor()) > 0 || m_sentDirectly;
        while (!m_queue.isEmpty() && m_socket->bytesToWrite() < QtSliceBytes) {
            qint64 length = 0;
            const char *slice = m_queue.front(QtSliceBytes - m_socket->bytesToWrite(), &length);
            const qint64 taken = m_socket->write(slice, length);
            if (taken <= 0)
                return;
            m_queue.drop(taken);
        }
    }
    // A socket that is no longer connected reports what becomes of its bytes in Qt's way.
    void moveQueuedToQt()
    {
        if (!m_held.isEmpty())
            m_queue.append(m_held.take());
        if (!m_queue.isEmpty())
            m_socket->write(m_queue.takeAll());
    }

    bool m_ownsSocket;
    int m_holdDepth = 0;
    HeldBytes m_held;
    SendQueue m_queue;
    // Bytes went to the kernel directly since the last waitForBytesWritten().
    bool m_sentDirectly = false;
    // Read by waitForReadyRead() and not yet taken by readAll().
    QByteArray m_received;
};

class LocalSocket : public WrappedSocket<QLocalSocket>
{
    Q_OBJECT

public:
    LocalSocket();
    LocalSocket(QLocalSocket *socket, bool owns);

    void connectToServer(const QString &name, QIODevice::OpenMode mode);
    bool isValid() const override;

    static QString errorName(int error);

private slots:
    void onError(QLocalSocket::LocalSocketError err);
};

class TcpSocket : public WrappedSocket<QTcpSocket>
{
    Q_OBJECT

public:
    TcpSocket();
    TcpSocket(QTcpSocket *socket, bool owns);

    void connectToHost(const QHostAddress &address, quint16 port, QIODevice::OpenMode mode);
    bool isValid() const override;

    static QString errorName(int error);

private slots:
    void onError(QAbstractSocket::SocketError err);
};

#endif
