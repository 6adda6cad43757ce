#include "cloudpeer.h"

#include <QRegularExpression>

namespace budget {

namespace {

// The biggest frame cloudctrl takes; the whole command goes in one frame, as the cloud
// connector sends it.
constexpr qint64 MaxFrameBytes = 20 * 1024 * 1024;
// Responses are a few dozen bytes; what a broken one says beyond this tells nothing more.
constexpr int MaxKeptResponse = 200;

} // namespace

CloudPeer::CloudPeer()
    : m_server(QStringLiteral("budget"), QWebSocketServer::NonSecureMode)
{
    connect(&m_server, &QWebSocketServer::newConnection, this, &CloudPeer::onNewConnection);
}

bool CloudPeer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

bool CloudPeer::isConnected() const
{
    return m_client && m_client->state() == QAbstractSocket::ConnectedState;
}

bool CloudPeer::send(const QByteArray &frame)
{
    if (!isConnected())
        return false;
    m_client->sendTextMessage(QString::fromLatin1(frame));
    return true;
}

qint64 CloudPeer::bytesToWrite() const
{
    return m_client ? m_client->bytesToWrite() : 0;
}

void CloudPeer::onNewConnection()
{
    while (QWebSocket *socket = m_server.nextPendingConnection()) {
        if (m_client)
            m_client->deleteLater();
        m_client = socket;
        ++m_connections;
        socket->setOutgoingFrameSize(MaxFrameBytes);
        connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
            static const QRegularExpression id(QStringLiteral("\"id\":\\s*(\\d+)"));
            const QRegularExpressionMatch match = id.match(text);
            if (match.hasMatch())
                m_responses.insert(match.captured(1).toInt(), text.left(MaxKeptResponse));
        });
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    }
}

} // namespace budget
