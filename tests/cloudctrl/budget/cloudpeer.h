#ifndef TESTS_CLOUDCTRL_BUDGET_CLOUDPEER_H
#define TESTS_CLOUDCTRL_BUDGET_CLOUDPEER_H

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace budget {

// The cloud connector's end of cloudctrl's WebSocket connection, on a free loopback port:
// sends each command as one text frame, however big, and notes which command ids the
// responses carry.
class CloudPeer : public QObject
{
public:
    CloudPeer();

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    bool isConnected() const;
    // Clients that connected so far; cloudctrl connects again after it lost the connection.
    int connections() const { return m_connections; }

    // False when no client is connected.
    bool send(const QByteArray &frame);
    qint64 bytesToWrite() const;
    bool isAnswered(int id) const { return m_responses.contains(id); }
    // The response to a command, or an empty text.
    QString response(int id) const { return m_responses.value(id); }

private:
    void onNewConnection();

    QWebSocketServer m_server;
    QPointer<QWebSocket> m_client;
    QHash<int, QString> m_responses;
    int m_connections = 0;
};

} // namespace budget

#endif
