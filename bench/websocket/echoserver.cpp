// The echo peer of the WebSocket benchmark: Qt's QWebSocketServer on 127.0.0.1, sending every
// text message back. Prints the port it listens on, then serves until its parent closes stdin.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QWebSocketServer server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server]() {
        while (QWebSocket *client = server.nextPendingConnection()) {
            client->setParent(&server);
            client->setOutgoingFrameSize(1 << 20);
            QObject::connect(client, &QWebSocket::textMessageReceived, client,
                [client](const QString &text) { client->sendTextMessage(text); });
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
