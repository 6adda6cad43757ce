#ifndef ZCTL_SERVICECLIENT_H
#define ZCTL_SERVICECLIENT_H

#include "callwire/socketargument.h"
#include "ipc/socketinterface.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QEventLoop;

// Where a service listens: the settings every service reads, with the command line's
// overrides applied.
struct ServiceAddress
{
    int socketType = 0; // 0 a local socket, 1 loopback TCP
    QString socketDir;
    QString serviceName;
};

// The outcome of one call with reply. A person at the shell must tell a slot that returns
// nothing from a failure reply, so this client keeps the path the reply took.
struct CallOutcome
{
    enum Kind {
        Value, // a reply with a value
        NoValue, // a reply without one: the slot returns nothing
        Failure, // a failure reply: no such slot, or it could not be invoked
        TimedOut, // no reply within the time allowed
        ConnectionLost, // the service closed the connection first
        NotSent // the call did not leave
    };
    Kind kind = NotSent;
    SocketArgument value;
    // From the call's last byte leaving until its reply was parsed.
    qint64 roundTripNsecs = 0;
};

// A client connection of the framework for one command of zctl, driven from the event loop:
// its calls wait with a time-out of their own, and none touches the busy table: zctl is not a
// module of the backend, so no cycle can run through it.
class ServiceClient : public QObject
{
    Q_OBJECT

public:
    using SignalHandler = SocketInterface::SignalHandler;

    explicit ServiceClient(const ServiceAddress &address);
    ~ServiceClient() override;

    // false with a one-line reason when the service cannot be reached.
    bool open(QString *error);
    QString peerName() const { return m_interface ? m_interface->peerName() : QString(); }

    CallOutcome call(const QByteArray &method, const QList<SocketArgument> &values, int timeoutMs);
    // A call without reply; true once its bytes have left.
    bool send(const QByteArray &method, const QList<SocketArgument> &values, QString *error);
    // signature as the service spells it: "configValueChanged(QString,QString,bool)".
    bool subscribe(const QByteArray &signature, QString *error);

    void setSignalHandler(SignalHandler handler) { m_signalHandler = std::move(handler); }
    bool isConnected() const { return m_interface && m_interface->isConnected(); }

Q_SIGNALS:
    void disconnected();

private Q_SLOTS:
    void onDisconnected();

private:
    void replyReceived(quint16 serial, const SocketArgument &value, ReturnPath path);

    ServiceAddress m_address;
    std::unique_ptr<SocketInterface> m_interface;

    // The call being waited for, by this client's own count: a reply to a call that timed out
    // must not count for a later one.
    quint16 m_serial = 0;
    bool m_waiting = false;
    bool m_replied = false;
    CallOutcome m_reply;
    QElapsedTimer m_callClock;
    QEventLoop *m_loop = nullptr;

    SignalHandler m_signalHandler;
};

#endif
