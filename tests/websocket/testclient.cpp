// The WebSocket client in a process of its own, for faults that would take the test along:
//   websocket_testclient URL
// Prints every signal as a line on standard output, as SignalLog writes it ("connected",
// "frame KIND SIZE", "disconnected KIND MESSAGE"), and its log lines on standard error. Opens a
// new connection after every end, as the service's cloud connection does; sends no pings.
// TESTCLIENT_ADDRESS_SPACE_GROWTH_MIB caps how much its address space may grow once it is up.
#include "logging/logging.h"
#include "tests/addressspace.h"
#include "websocket/websocket.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Long enough for the peer to see one connection end before the next begins.
constexpr int ReconnectDelayMs = 100;

void printToStderr(int, const char *text)
{
    std::fprintf(stderr, "testclient: %s\n", text);
}

void printEvent(const QString &event)
{
    std::printf("%s\n", event.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    // A test that dies must not leave its client behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 1;
    setLogSink(printToStderr);
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    const WebSocketRequest request(QUrl(QString::fromLocal8Bit(argv[1])));
    WebSocket socket;
    socket.setPingEnabled(false);
    QObject::connect(
        &socket, &WebSocket::connected, [] { printEvent(QStringLiteral("connected")); });
    QObject::connect(&socket, &WebSocket::frameReceived,
        [](WebSocket::PayloadType type, const QByteArray &data) {
            printEvent(QStringLiteral("frame %1 %2").arg(type).arg(data.size()));
        });
    QObject::connect(&socket, &WebSocket::disconnected,
        [&socket, &request](WebSocket::Error error, const QString &message) {
            printEvent(QStringLiteral("disconnected %1 %2").arg(error).arg(message));
            QTimer::singleShot(
                ReconnectDelayMs, &socket, [&socket, &request] { socket.open(request); });
        });
    if (const int mebibytes = qEnvironmentVariableIntValue("TESTCLIENT_ADDRESS_SPACE_GROWTH_MIB"))
        limitGrowth(rlim_t(mebibytes) << 20);
    socket.open(request);
    return app.exec();
}
