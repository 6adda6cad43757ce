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

class LocalSocket : public Socket
{
    Q_OBJECT

public:
    LocalSocket();
    // Wraps an existing socket; an accepted one stays with its server (owns false).
    LocalSocket(QLocalSocket *socket, bool owns);
    ~LocalSocket() override;

    void connectToServer(const QString &name, QIODevice::OpenMode mode);

    bool isValid() const override;
    bool waitForConnected(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    bool waitForReadyRead(int msecs) override;
    bool hasBytesAvailable() const override;
    qint64 bytesToWrite() const override;
    qint64 write(const char *data, qint64 length) override;
    QByteArray readAll() override;

    static QString errorName(int error);

private slots:
    void onError(QLocalSocket::LocalSocketError err);

private:
    // A wrapped socket may be deleted by its server first; then this one is simply dead.
    QPointer<QLocalSocket> m_socket;
    bool m_ownsSocket;
};

class TcpSocket : public Socket
{
    Q_OBJECT

public:
    TcpSocket();
    TcpSocket(QTcpSocket *socket, bool owns);
    ~TcpSocket() override;

    void connectToHost(const QHostAddress &address, quint16 port, QIODevice::OpenMode mode);

    bool isValid() const override;
    bool waitForConnected(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    bool waitForReadyRead(int msecs) override;
    bool hasBytesAvailable() const override;
    qint64 bytesToWrite() const override;
    qint64 write(const char *data, qint64 length) override;
    QByteArray readAll() override;

    static QString errorName(int error);

private slots:
    void onError(QAbstractSocket::SocketError err);

private:
    QPointer<QTcpSocket> m_socket;
    bool m_ownsSocket;
};

#endif
