/*
 * Stands in for the cloud side of a WebSocket connection. A test listens, points the client under
 * test at url(), and then polls the public fields for the connection count, the path the latest
 * client asked for, and the text frames that arrived. Accepted sockets stay open and keep their
 * handlers, so frames from an earlier client are still recorded. sendText and sendBinary reach
 * only the latest client and need a connection first.
 */
#ifndef TESTS_CLOUDCTRL_TESTENDPOINT_H
#define TESTS_CLOUDCTRL_TESTENDPOINT_H

#include "tests/freeport.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

// A cloud connector for tests: Qt's own WebSocket server on a free loopback port. It keeps the
// latest client and every text frame that arrives, with the time it arrived.
class TestEndpoint
{
public:
    struct Frame
    {
        QByteArray text;
        // This is elapsed time since construction, because the constructor starts clock before
        // anything can arrive.
        qint64 at; // milliseconds on clock
    };

    TestEndpoint()
    {
        clock.start();
        QObject::connect(&server, &QWebSocketServer::newConnection, [this]() {
            // Takes every connection queued since the signal; each one replaces client and path,
            // and the server parent frees it with the server.
            while (QWebSocket *socket = server.nextPendingConnection()) {
                socket->setParent(&server);
                client = socket;
                ++connections;
                path = socket->requestUrl().path();
                QObject::connect(
                    socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
                        frames.append({ text.toUtf8(), clock.elapsed() });
                    });
            }
        });
    }

    static quint16 freePort() { return freeLoopbackPort(); }

    // Port 0 lets the system pick a port; url() then reads the port that was actually bound.
    bool listen(quint16 port = 0) { return server.listen(QHostAddress::LocalHost, port); }

    QUrl url() const { return urlFor(server.serverPort()); }
    static QUrl urlFor(quint16 port)
    {
        // The "/sock" path is what cloudStage expects the adaptor's connection to ask for.
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/sock").arg(port));
    }

    void sendText(const QByteArray &bytes)
    {
        client->sendTextMessage(QString::fromUtf8(bytes.constData(), bytes.size()));
    }
    void sendBinary(const QByteArray &bytes) { client->sendBinaryMessage(bytes); }

    QList<QByteArray> texts() const
    {
        QList<QByteArray> result;
        for (const Frame &frame : frames)
            result << frame.text;
        return result;
    }

    QWebSocketServer server { QStringLiteral("cloud connector"), QWebSocketServer::NonSecureMode };
    QWebSocket *client = nullptr;
    int connections = 0;
    QString path;
    QList<Frame> frames;
    QElapsedTimer clock;
};

#endif
