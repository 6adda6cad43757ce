// The echo peer of the WebSocket benchmark: Qt's QWebSocketServer on 127.0.0.1, sending every
// text message back. Prints the port it listens on, then serves until its parent closes stdin.
// With --burst it answers a text message that is a number N with one text frame of N bytes
// instead, for the memory figure of big frames.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool burst = app.arguments().contains(QStringLiteral("--burst"));
    QWebSocketServer server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server, burst]() {
        while (QWebSocket *client = server.nextPendingConnection()) {
            client->setParent(&server);
            // Our client takes only whole frames: a burst goes out as one.
            client->setOutgoingFrameSize(burst ? 32 << 20 : 1 << 20);
            QObject::connect(client, &QWebSocket::textMessageReceived, client,
                [client, burst](const QString &text) {
                    client->sendTextMessage(burst ? QString(text.toInt(), QLatin1Char('x')) : text);
                });
            QObject::connect(client, &QWebSocket::disconnected, client, &QObject::deleteLater);
        }
    });

    // The benchmark holds our stdin open for as long as it needs the server.
    QSocketNotifier stdinClosed(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinClosed, &QSocketNotifier::activated, &app, [&]() {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });

    std::printf("%u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}
