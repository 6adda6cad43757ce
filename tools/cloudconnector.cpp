// Stand-in for the cloud connector: a WebSocket endpoint on 127.0.0.1 (port 8080, path
// "/sock" by default) that sends the commands it is given to the client that connects and
// prints every frame it receives.
//   cloudconnector [--port N] [--path P] [--file F] [--delay MS] [--quit-after N]
// Commands are one JSON text per line, from standard input or from --file. Lines are sent
// once a client is connected, --delay ms apart; --quit-after ends after N received frames.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Each line carries the time to the millisecond and is flushed at once, so output piped to a file
// or another program shows up as each event happens.
void print(const QString &text)
{
    const QString stamp = QDateTime::currentDateTime().toString("hh:mm:ss.zzz");
    std::printf("%s cloudconnector: %s\n", qPrintable(stamp), qPrintable(text));
    std::fflush(stdout);
}

// Holds at most one client and a queue of commands. A single-shot timer spaces the sends by the
// delay, and sending happens only while a client is connected, so commands queued earlier wait for
// a connection.
class Connector : public QObject
{
public:
    Connector(QString path, int delayMs, int quitAfter)
        : m_server("cloudconnector", QWebSocketServer::NonSecureMode)
        , m_path(std::move(path))
        , m_delayMs(delayMs)
        , m_quitAfter(quitAfter)
    {
        connect(&m_server, &QWebSocketServer::newConnection, this, &Connector::onNewConnection);
        // The timer is single-shot, and sendNext restarts it only while commands remain. An empty
        // queue therefore leaves it stopped, and enqueue can use isActive to tell whether a send
        // is already scheduled.
        m_sendTimer.setSingleShot(true);
        connect(&m_sendTimer, &QTimer::timeout, this, &Connector::sendNext);
    }

    bool listen(quint16 port)
    {
        // Binds to the loopback address only. Port 0 lets the system choose, which is why
        // serverPort() rather than the argument is printed.
        if (!m_server.listen(QHostAddress::LocalHost, port)) {
            std::fprintf(stderr, "cloudconnector: cannot listen on 127.0.0.1:%u: %s\n", port,
                qPrintable(m_server.errorString()));
            return false;
        }
        print(QString("listening on ws://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(m_path));
        return true;
    }

    void enqueue(const QByteArray &line)
    {
        // Trimming keeps a CRLF line end or surrounding blanks out of the frame. Empty lines and
        // lines starting with '#' are skipped.
        const QByteArray command = line.trimmed();
        if (command.isEmpty() || command.startsWith('#'))
            return;
        m_pending.append(QString::fromUtf8(command));
        // A timer that is already running is left alone, so the spacing between sends holds.
        // Otherwise it fires at once; without a client, sendNext returns and the command stays
        // queued.
        if (!m_sendTimer.isActive())
            m_sendTimer.start(0);
    }

private:
    void onNewConnection()
    {
        // Drains every pending connection, since one newConnection signal can stand for several.
        while (QWebSocket *socket = m_server.nextPendingConnection()) {
            // A client asking for another path is closed with a policy-violation code and
            // scheduled for deletion, never kept.
            if (socket->requestUrl().path() != m_path) {
                print("refused a client asking for " + socket->requestUrl().path());
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
                socket->deleteLater();
                continue;
            }
            // Only the newest client receives commands; the older socket is just scheduled for
            // deletion.
            if (m_client) {
                print("a new client replaces the previous one");
                m_client->deleteLater();
            }
            m_client = socket;
            print("client connected from " + socket->peerAddress().toString());
            connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
                print("received " + text);
                // A count of 0 turns quitting off. With --quit-after 3, the third text frame ends
                // the loop. Binary frames are printed but not counted.
                if (m_quitAfter > 0 && ++m_received >= m_quitAfter)
                    QCoreApplication::quit();
            });
            connect(socket, &QWebSocket::binaryMessageReceived, this, [](const QByteArray &bytes) {
                print(QString("received %1 binary bytes").arg(bytes.size()));
            });
            connect(socket, &QWebSocket::disconnected, this, [this, socket]() {
                print("client disconnected");
                // The check keeps a late disconnect of a replaced socket from clearing the current
                // client.
                if (m_client == socket)
                    m_client = nullptr;
                socket->deleteLater();
            });
            // After a connection, the first queued command goes out only once the full delay has
            // passed.
            if (!m_pending.isEmpty())
                m_sendTimer.start(m_delayMs);
        }
    }

    void sendNext()
    {
        // With no client, the command stays queued until the next connection restarts the timer.
        if (!m_client || m_pending.isEmpty())
            return;
        const QString command = m_pending.takeFirst();
        print("sending " + command);
        m_client->sendTextMessage(command);
        if (!m_pending.isEmpty())
            m_sendTimer.start(m_delayMs);
    }

    QWebSocketServer m_server;
    QString m_path;
    int m_delayMs;
    int m_quitAfter;
    int m_received = 0;
    QWebSocket *m_client = nullptr;
    QStringList m_pending;
    QTimer m_sendTimer;
};

// The signal handler only writes a byte to this pipe, and the event loop reads the other end and
// quits.
int g_signalPipe[2];

void onSignal(int)
{
    const char byte = 1;
    const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    (void)written;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Stand-in cloud connector: sends commands to cloudctrl.");
    parser.addHelpOption();
    parser.addOption({ "port", "TCP port on 127.0.0.1 (default 8080).", "N", "8080" });
    parser.addOption({ "path", "Path clients must ask for (default /sock).", "P", "/sock" });
    parser.addOption({ "file", "Read commands from this file instead of stdin.", "F" });
    parser.addOption({ "delay", "Milliseconds between two commands (default 500).", "MS", "500" });
    parser.addOption({ "quit-after", "End after this many received frames.", "N", "0" });
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "cloudconnector: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet("help"))
        parser.showHelp(0);
    bool portOk = false, delayOk = false, quitOk = false;
    // toUInt rejects signs and non-digits. The range check keeps the value within quint16 for the
    // cast passed to listen.
    const uint port = parser.value("port").toUInt(&portOk);
    const int delay = parser.value("delay").toInt(&delayOk);
    const int quitAfter = parser.value("quit-after").toInt(&quitOk);
    if (!portOk || port > 65535 || !delayOk || delay < 0 || !quitOk || quitAfter < 0
        || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "cloudconnector: bad arguments; see --help\n");
        return 2;
    }

    Connector connector(parser.value("path"), delay, quitAfter);
    if (!connector.listen(quint16(port)))
        return 1;

    if (parser.isSet("file")) {
        QFile file(parser.value("file"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cloudconnector: cannot read %s\n", qPrintable(file.fileName()));
            return 1;
        }
        // The whole file is queued before the event loop runs, and sending starts once a client
        // connects.
        for (const QByteArray &line : file.readAll().split('\n'))
            connector.enqueue(line);
    } else {
        auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        QObject::connect(input, &QSocketNotifier::activated, &app, [input, &connector]() {
            // The buffer is static, so a line split across two reads is joined. Only text ending
            // in a newline is queued; the rest waits for more input.
            static QByteArray buffer;
            char chunk[4096];
            const ssize_t size = ::read(STDIN_FILENO, chunk, sizeof chunk);
            // End of input or a read error disables the notifier, which would otherwise fire again
            // at once. Commands already queued are still sent.
            if (size <= 0) {
                input->setEnabled(false);
                return;
            }
            buffer.append(chunk, int(size));
            int end;
            while ((end = buffer.indexOf('\n')) >= 0) {
                connector.enqueue(buffer.left(end));
                buffer.remove(0, end + 1);
            }
        });
    }

    // If the pipe cannot be made, SIGINT and SIGTERM keep their default action and end the process
    // without app.exec() returning.
    if (::pipe(g_signalPipe) == 0) {
        auto *stop = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    return app.exec();
}
