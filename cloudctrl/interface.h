#ifndef CLOUDCTRL_INTERFACE_H
#define CLOUDCTRL_INTERFACE_H

#include "cloudctrl/commandmemory.h"
#include "websocket/websocket.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <utility>

namespace minijson {
class CEntity;
}

namespace cci {

class CloudWebSocket;
struct Command;

// Ages of commands and their order in the queue are taken on this clock, never on the wall
// clock: a controller without a battery-backed clock steps its wall clock when time sync
// arrives after boot, which would reorder waiting commands and reopen the duplicate check.
using MonotonicClock = std::chrono::steady_clock;

// Receives every JSON tree parsed from a text frame of the cloud endpoint.
using EntityHandler = std::function<void(QSharedPointer<minijson::CEntity>)>;
// Handles one command and answers the cloud through the connection. Empty means "no handler".
using CommandHandler = std::function<void(CloudWebSocket &, QSharedPointer<Command>)>;

// One received command, shared by the queue, the dispatcher and the running handler.
struct Command
{
    int id = 0;
    // 0 for a command received from the cloud; the queue and the dispatcher select by it.
    int direction = 0;
    // The whole received command object; the command shares the parsed tree.
    QSharedPointer<minijson::CEntity> payload;
    // Wall-clock time of receipt, only for log lines that an operator sets beside other records.
    QDateTime time;
    // Receipt on the monotonic clock: the command's age and its place in the queue.
    MonotonicClock::time_point received;
    CommandHandler handler;
    CommandHandler replyHandler;
};

// The single connection to the cloud connector: opens it, keeps reopening it after every loss,
// hands every text frame on as a JSON tree and sends the handlers' responses.
class CloudWebSocket : public QObject
{
    Q_OBJECT

public:
    // After this many failed tries in a row the cloud connector is taken to be gone for good
    // (about six days of waiting); the start-up manager restarts the service.
    static constexpr int MaxReconnectTries = 1000;
    // The wait before a new try grows by this much with every failed one.
    static constexpr int ReconnectStepMs = 1000;

    CloudWebSocket(EntityHandler handler, QObject *parent = nullptr);
    ~CloudWebSocket() override;

    void connectToCloud();

    void sendResponse(int id, const QByteArray &payload);
    void sendSuccess(int id);
    void sendError(int id, int errorCode);

    // The cloud connector's endpoint; tests point it at an endpoint of their own.
    static QUrl defaultEndpoint();
    QUrl endpoint() const { return m_endpoint; }
    void setEndpoint(const QUrl &url) { m_endpoint = url; }

    // Failed tries since the last successful opening; tests start it near its end.
    int reconnectTries() const { return m_reconnectTries; }
    void setReconnectTries(int tries) { m_reconnectTries = tries; }

    bool isOpen() const { return m_webSocket.isOpen(); }
    // The connection itself, for its bounds.
    WebSocket &webSocket() { return m_webSocket; }

    // Bounds the trees of the frames it parses, together with those still shared.
    CommandMemory &commandMemory() { return m_commandMemory; }

signals:
    void connected();
    void disconnected();

private slots:
    void onConnected();
    void onDisconnect(WebSocket::Error error, QString message);
    void onFrameReceived(WebSocket::PayloadType pt, QByteArray data);
    void onTriggerTimeOutForReconnectAfterError();

private:
    void send(const QByteArray &text);

    WebSocket m_webSocket;
    EntityHandler m_entityHandler;
    CommandMemory m_commandMemory;
    int m_reconnectTries = 0;
    QUrl m_endpoint;
};

// Commands waiting for the dispatcher, in order of receipt.
class Queue : public QObject
{
    Q_OBJECT

public:
    // The cloud sends one command at a time and waits for its answer; more than this many
    // waiting means it is flooding us, and the surplus is refused.
    static constexpr int MaxCommands = 10;
    // A command older than this has been given up by the cloud.
    static constexpr qint64 CommandTimeoutMs = 10000;
    static constexpr int SweepIntervalMs = 250;

    explicit Queue(QObject *parent = nullptr);
    ~Queue() override;

    bool add(QSharedPointer<Command> command);
    QSharedPointer<Command> take(int direction);
    void remove(int direction, int id);

    void start();
    void stop();
    bool isSweepRunning() const { return m_sweepTimer.isActive(); }

    // Drops and logs every command that has waited longer than the time-out at `now`.
    void sweep(MonotonicClock::time_point now);

    int count() const { return int(m_commands.size()); }
    bool isEmpty() const { return m_commands.isEmpty(); }
    const QList<QSharedPointer<Command>> &commands() const { return m_commands; }

private slots:
    void onTickTimeout();

private:
    QList<QSharedPointer<Command>> m_commands;
    QTimer m_sweepTimer;
};

// Runs the waiting commands one per tick.
class CommandDispatcher : public QObject
{
    Q_OBJECT

public:
    // One command per tick keeps a burst from the cloud from starving the rest of the loop.
    static constexpr int TickIntervalMs = 100;

    CommandDispatcher(CloudWebSocket *connection, Queue *queue, QObject *parent = nullptr);
    ~CommandDispatcher() override;

    void start();
    bool isActive() const { return m_tickTimer.isActive(); }

private slots:
    void onTickTimeout();

private:
    CloudWebSocket *m_connection;
    Queue *m_queue;
    QTimer m_tickTimer;
};

// The cloud command service in one object: the connection, the queue and the dispatcher.
class CloudInterface
{
public:
    CloudInterface();
    ~CloudInterface();

    CloudInterface(const CloudInterface &) = delete;
    CloudInterface &operator=(const CloudInterface &) = delete;

    void onCommand(QSharedPointer<minijson::CEntity> entity);
    bool findHandler(
        QSharedPointer<Command> command, const QByteArray &type, minijson::CEntity *payload);

    CloudWebSocket &connection() { return m_connection; }
    Queue &queue() { return m_queue; }
    CommandDispatcher &dispatcher() { return m_dispatcher; }

    // Where the receive time of a command comes from; tests step it as time sync does.
    using WallClock = std::function<QDateTime()>;
    void setWallClock(WallClock clock) { m_wallClock = std::move(clock); }

private:
    CloudWebSocket m_connection;
    Queue m_queue;
    CommandDispatcher m_dispatcher;
    WallClock m_wallClock = [] { return QDateTime::currentDateTime(); };
};

// What a ping is answered with: the word pong in a JSON array, as the cloud expects it.
extern const char PingPayload[];

void pingHandler(CloudWebSocket &connection, QSharedPointer<Command> command);
void saveAndShutdownHandler(CloudWebSocket &connection, QSharedPointer<Command> command);

} // namespace cci

#endif
