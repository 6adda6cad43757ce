#ifndef TESTS_IPC_RAWPEER_H
#define TESTS_IPC_RAWPEER_H

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTest>

// The other end of one local connection, scripted byte by byte: to see exactly what our side
// wrote and to feed it exactly what a peer would write.
class RawPeer
{
public:
    // Listens as a service on path.
    bool listen(const QString &path)
    {
        QLocalServer::removeServer(path);
        return m_server.listen(path);
    }
    // Waits for the client of listen() to connect.
    bool accept()
    {
        if (!m_server.waitForNewConnection(10000))
            return false;
        m_socket = m_server.nextPendingConnection();
        return m_socket;
    }
    // Connects as a client to the service on path.
    bool connectTo(const QString &path)
    {
        m_own.connectToServer(path);
        m_socket = &m_own;
        return m_own.waitForConnected(10000);
    }

    void send(const QByteArray &bytes)
    {
        m_socket->write(bytes);
        m_socket->waitForBytesWritten(10000);
    }
    // Runs the event loop until count bytes arrived (or ten seconds passed, or the other end
    // closed) and takes them.
    QByteArray receive(int count, int timeoutMs = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_received.size() < count && clock.elapsed() < timeoutMs) {
            QTest::qWait(5);
            if (m_socket)
                m_received += m_socket->readAll();
            if (!m_socket || m_socket->state() == QLocalSocket::UnconnectedState)
                break;
        }
        if (m_received.size() < count)
            qWarning("%lld of %d byte(s) arrived (%s): %s", qint64(m_received.size()), count,
                m_socket && m_socket->state() != QLocalSocket::UnconnectedState
                    ? "time is up"
                    : "the connection is closed",
                m_received.left(64).toHex(' ').constData());
        const QByteArray taken = m_received.left(count);
        m_received.remove(0, taken.size());
        return taken;
    }
    // What arrived so far, after letting the event loop run briefly.
    QByteArray pending()
    {
        QTest::qWait(50);
        if (m_socket)
            m_received += m_socket->readAll();
        return m_received;
    }
    QLocalSocket *socket() const { return m_socket; }
    void close()
    {
        if (m_socket)
            m_socket->close();
    }

private:
    QLocalServer m_server;
    QLocalSocket m_own;
    QPointer<QLocalSocket> m_socket;
    QByteArray m_received;
};

#endif
