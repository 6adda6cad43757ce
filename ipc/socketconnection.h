#ifndef IPC_SOCKETCONNECTION_H
#define IPC_SOCKETCONNECTION_H

#include "callwire/messageparser.h"
#include "callwire/socketargument.h"
#include "ipc/socketwriter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class Socket;

// What the connect step of a client found. Started: the connect is under way; for a TCP
// service towards the port its ".port" file holds, which is 0 for anything but a number, and
// then the connect fails. UnsafeFolder: the socket folder could be swapped by another user.
struct ConnectStart
{
    enum Status { Started, NoPortFile, UnsupportedType, UnsafeFolder };
    Status status = UnsupportedType;
    // TCP only: the ".port" file, and why it could not be read.
    QString portFileName;
    QString portFileError;
    // Why the socket folder is not safe.
    QString folderError;
    quint16 port = 0;
};

// One end of a framework connection: the stream, the receive state of the message parser and
// the writers of the wire format. The service keeps one per accepted client; a client's
// SocketInterface is one.
class SocketConnection : public QObject
{
    Q_OBJECT

public:
    // 0 an unconnected local socket, 1 an unconnected TCP socket; anything else none at all.
    explicit SocketConnection(int socketType, QObject *parent = nullptr);
    // Takes over a socket that a server accepted.
    explicit SocketConnection(Socket *socket, QObject *parent = nullptr);
    ~SocketConnection() override;

    bool isConnected() const;
    Socket *socket() const { return m_socket; }
    // Starts connecting this end to the service: to its socket file in socketDir or, over TCP,
    // to the loopback port its ".port" file there holds. Neither waits nor logs: each caller
    // reports what went wrong in its own words.
    ConnectStart startConnect(const QString &socketDir, const QString &serviceName);
    QString peerName() const;
    // After the connect: whether the service is served by a trusted user. If not, the
    // connection is closed with an access error and one log line.
    bool checkService(const QString &serviceName);

    ReceiveState &receiveState() { return m_receive; }
    const ReceiveState &receiveState() const { return m_receive; }
    // The invoke time-out of a call with reply runs from the parse of its name until the call
    // is complete. Nearly every call arrives whole within one read, so the timer itself is only
    // armed for a call that is still incomplete when the read ends.
    void callNameParsed();
    void callCompleted();
    void armInvokeTimer();
    bool isInvokeTimerActive() const { return m_invokeTimer.isActive(); }

    // What this client makes a service hold: calls queued and not yet invoked, and whether a
    // reply waits to leave (since when, and the first such reply's call, for the log line).
    int queuedCalls() const { return m_queuedCalls; }
    void callQueued() { ++m_queuedCalls; }
    void callDequeued() { --m_queuedCalls; }
    bool hasUnsentReply() const { return m_sendTimer.isActive(); }
    // After a reply was written: if bytes are left over, starts the send time-out unless it
    // runs already. True if something waits.
    bool noteUnsentReply(int msecs, const QByteArray &name, bool failure);
    void unsentReplyLeft() { m_sendTimer.stop(); }
    const QByteArray &unsentName() const { return m_unsentName; }
    bool unsentIsFailure() const { return m_unsentIsFailure; }
    // Reading stops while a client has to take its replies or its calls wait in numbers.
    bool isReadPaused() const { return m_readPaused; }
    void setReadPaused(bool paused);

    SocketWriter &writer() { return m_writer; }
    bool writeBytes(const char *data, qint64 length) { return m_writer.writeBytes(data, length); }
    bool writeValue(const SocketArgument &value) { return m_writer.writeValue(value); }
    bool flushPending(int msecs) { return m_writer.flushPending(msecs); }

Q_SIGNALS:
    void invokeTimeout();
    void sendTimeout();

protected:
    ReceiveState m_receive;
    Socket *m_socket = nullptr;
    SocketWriter m_writer;

private:
    void init();

    QTimer m_invokeTimer;
    QTimer m_sendTimer;
    QByteArray m_unsentName;
    bool m_unsentIsFailure = false;
    int m_queuedCalls = 0;
    bool m_readPaused = false;
    QElapsedTimer m_callClock;
    bool m_callIncomplete = false;
    bool m_peerGone = false;
};

#endif
