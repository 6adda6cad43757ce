#ifndef IPC_SOCKET_H
#define IPC_SOCKET_H

#include <QHostAddress>
#include <QIODevice>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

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
    virtual QByteArray readAll() = 0;

    // What this socket was connected to; empty for an accepted connection.
    const QString &peerName() const { return m_peerName; }
    // Name of the last error the Qt socket reported; empty until the first one.
    const QString &errorText() const { return m_errorText; }

signals:
    void error(const QString &error);
    void readyRead();
    void disconnected();

protected:
    void setPeerName(const QString &name) { m_peerName = name; }
    void reportError(const QString &text);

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
        return m_socket && m_socket->waitForBytesWritten(msecs);
    }
    bool waitForReadyRead(int msecs) override
    {
        return m_socket && m_socket->waitForReadyRead(msecs);
    }
    bool hasBytesAvailable() const override { return m_socket && m_socket->bytesAvailable() != 0; }
    qint64 bytesToWrite() const override { return m_socket ? m_socket->bytesToWrite() : 0; }
    qint64 write(const char *data, qint64 length) override
    {
        return m_socket ? m_socket->write(data, length) : -1;
    }
    QByteArray readAll() override { return m_socket ? m_socket->readAll() : QByteArray(); }

protected:
    WrappedSocket(QtSocket *socket, bool owns)
        : m_socket(socket)
        , m_ownsSocket(owns)
    {
        QObject::connect(m_socket, &QtSocket::readyRead, this, &Socket::readyRead);
        QObject::connect(m_socket, &QtSocket::disconnected, this, &Socket::disconnected);
    }

    QPointer<QtSocket> m_socket;

private:
    bool m_ownsSocket;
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
