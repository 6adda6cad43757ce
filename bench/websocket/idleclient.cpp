// One process holding one idle open WebSocket connection, for the benchmark's memory
// figures: built once with our client and once with QWebSocket. Prints the resident set size and
// its peak in KiB once the connection has been open for a while.
#ifdef IDLE_CLIENT_QT
#include <QWebSocket>
#else
#include "websocket/websocket.h"
#endif

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

// How long the connection stays open and idle before the figure is read.
constexpr int IdleMilliseconds = 500;
constexpr int ConnectTimeout = 10000;

// The resident set size and its peak so far, in KiB, as "VmRSS VmHWM".
QByteArray residentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray rss;
    QByteArray peak;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            rss = line.mid(6).trimmed().split(' ').first();
        else if (line.startsWith("VmHWM:"))
            peak = line.mid(6).trimmed().split(' ').first();
    }
    return rss + ' ' + peak;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QUrl url(QString::fromLocal8Bit(argv[1]));

    const auto report = [&app]() {
        std::printf("%s\n", residentKib().constData());
        app.exit(0);
    };
#ifdef IDLE_CLIENT_QT
    QWebSocket socket;
    QObject::connect(&socket, &QWebSocket::connected, &app,
        [&]() { QTimer::singleShot(IdleMilliseconds, &app, report); });
    socket.open(url);
#else
    WebSocket socket;
    QObject::connect(&socket, &WebSocket::connected, &app,
        [&]() { QTimer::singleShot(IdleMilliseconds, &app, report); });
    socket.open(WebSocketRequest(url));
#endif
    QTimer::singleShot(ConnectTimeout, &app, [&app]() { app.exit(1); });
    return app.exec();
}
