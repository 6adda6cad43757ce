// One process holding one idle open WebSocket connection, for the benchmark's memory
// figures: built once with our client and once with QWebSocket. Prints the resident set size and
// its peak in KiB once the connection has been open for a while.
//   bench_websocket_idle_{ours,qt} URL [BYTES...]
// With sizes, it then asks the burst server for one text frame of each size in turn, and prints
// for each "BYTES PEAK RSS": the peak so far, and the resident size a second after the frame.
#ifdef IDLE_CLIENT_QT
#include <QWebSocket>
using Socket = QWebSocket;
#else
#include "websocket/websocket.h"
using Socket = WebSocket;
#endif

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <functional>

namespace {

// How long the connection stays open and idle before the figure is read.
constexpr int IdleMilliseconds = 500;
// How long after a big frame the resident size is read: what a client gives back lazily
// counts too.
constexpr int SettleMilliseconds = 1000;
constexpr int ConnectTimeout = 10000;
constexpr int BurstTimeout = 30000;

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
    QList<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.append(QByteArray(argv[i]).toInt());

#ifdef IDLE_CLIENT_QT
    Socket socket;
    const auto send = [&socket](int size) { socket.sendTextMessage(QString::number(size)); };
    const auto onFrame = [&socket](const std::function<void(qsizetype)> &received) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
            [received](const QString &text) { received(text.size()); });
    };
    const auto open = [&socket, &url]() { socket.open(url); };
#else
    Socket socket;
    const auto send = [&socket](int size) { socket.sendText(QByteArray::number(size)); };
    const auto onFrame = [&socket](const std::function<void(qsizetype)> &received) {
        QObject::connect(&socket, &WebSocket::frameReceived, &socket,
            [received](WebSocket::PayloadType, const QByteArray &data) { received(data.size()); });
    };
    const auto open = [&socket, &url]() { socket.open(WebSocketRequest(url)); };
#endif

    // Asks for the frames one after the other; each figure is read once its frame has settled.
    int next = 0;
    const auto askNext = [&]() {
        if (next == sizes.size()) {
            app.exit(0);
            return;
        }
        send(sizes.at(next));
    };
    onFrame([&](qsizetype size) {
        if (next >= sizes.size() || size != sizes.at(next)) {
            app.exit(1);
            return;
        }
        QTimer::singleShot(SettleMilliseconds, &app, [&]() {
            const QList<QByteArray> figures = residentKib().split(' ');
            std::printf("%d %s %s\n", sizes.at(next), figures.value(1).constData(),
                figures.value(0).constData());
            ++next;
            askNext();
        });
    });
    QObject::connect(&socket, &Socket::connected, &app, [&]() {
        QTimer::singleShot(IdleMilliseconds, &app, [&]() {
            std::printf("%s\n", residentKib().constData());
            askNext();
        });
    });
    open();
    QTimer::singleShot(
        sizes.isEmpty() ? ConnectTimeout : BurstTimeout, &app, [&app]() { app.exit(1); });
    return app.exec();
}
