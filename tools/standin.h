#ifndef TOOLS_STANDIN_H
#define TOOLS_STANDIN_H

// What the stand-in peers of the backend share: one readable line per event on standard output,
// a clear error and exit code 2 on bad arguments, the shared socket settings with overrides from
// the command line, and a clean stop on SIGINT or SIGTERM.
#include "ipc/peerservices.h"
#include "ipc/socketadaptor.h"
#include "logging/logging.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QString>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <syslog.h>
#include <unistd.h>

namespace standin {

// Usage errors end with this code, so scripts can tell them from failures at run time.
constexpr int BadArguments = 2;

inline const char *&toolName()
{
    static const char *name = "standin";
    return name;
}

// Every line carries the time and the tool's name, so the output of several stand-ins
// interleaved in one terminal stays readable.
inline void print(const QString &text)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    std::printf("%s %s: %s\n", qPrintable(stamp), toolName(), qPrintable(text));
    std::fflush(stdout);
}

inline int usageError(const QString &text)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", toolName(), qPrintable(text));
    return BadArguments;
}

inline int failure(const QString &text)
{
    std::fprintf(stderr, "%s: %s\n", toolName(), qPrintable(text));
    return 1;
}

// The framework's warnings and errors in a stand-in go to its standard error rather than to
// the machine's syslog, where they would mix with the service's lines; its notes are dropped.
inline void logToStderr(int priority, const char *text)
{
    if ((priority & LOG_PRIMASK) <= LOG_WARNING)
        std::fprintf(stderr, "%s: [log] %s\n", toolName(), text);
}

// Sets the name, the log sink and the parser's common options.
inline void setUp(const char *name, QCommandLineParser &parser, const QString &description)
{
    toolName() = name;
    setLogSink(logToStderr);
    parser.setApplicationDescription(description);
    parser.addHelpOption();
}

inline void addSocketOptions(QCommandLineParser &parser)
{
    parser.addOption({ "socket-dir",
        "Directory of the services' sockets (default: \"socketDir\" of the shared settings).",
        "DIR" });
    parser.addOption({ "socket-type",
        "local or tcp (default: \"socketType\" of the shared settings).", "TYPE" });
}

// Reads the shared settings as every service of the backend does; the options override them.
inline bool socketSettings(
    const QCommandLineParser &parser, SocketSettings &settings, QString &error)
{
    settings = SocketSettings::read();
    if (parser.isSet("socket-dir"))
        settings.socketDir = parser.value("socket-dir");
    if (parser.isSet("socket-type")) {
        const QString type = parser.value("socket-type");
        if (type != QLatin1String("local") && type != QLatin1String("tcp")) {
            error = QStringLiteral("--socket-type must be local or tcp, not \"%1\"").arg(type);
            return false;
        }
        settings.socketType = type == QLatin1String("tcp") ? 1 : 0;
    }
    if (settings.socketDir.isEmpty()) {
        error = QStringLiteral("the socket directory is empty");
        return false;
    }
    return true;
}

// Parses the command line; on failure returns false with the exit code in `exitCode`.
inline bool parse(QCommandLineParser &parser, const QCoreApplication &app, int &exitCode)
{
    if (!parser.parse(app.arguments())) {
        exitCode = usageError(parser.errorText());
        return false;
    }
    if (parser.isSet("help")) {
        std::printf("%s", qPrintable(parser.helpText()));
        exitCode = 0;
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        exitCode = usageError(QStringLiteral("unexpected argument \"%1\"")
                                  .arg(parser.positionalArguments().constFirst()));
        return false;
    }
    return true;
}

// parse(), then the socket settings: the start of every stand-in that talks to the others.
inline bool parseWithSockets(QCommandLineParser &parser, const QCoreApplication &app,
    SocketSettings &settings, int &exitCode)
{
    if (!parse(parser, app, exitCode))
        return false;
    QString error;
    if (socketSettings(parser, settings, error))
        return true;
    exitCode = usageError(error);
    return false;
}

// Listens as the service in the socket folder; on failure says so and gives the exit code.
inline bool listen(SocketAdaptor &service, const SocketSettings &settings, int &exitCode)
{
    const bool listening = settings.socketType == 1 ? service.listenTcp(settings.socketDir, 0)
                                                    : service.listenLocal(settings.socketDir);
    // A live process of the name: the framework's one line said so.
    if (!listening && service.foundServed())
        exitCode = 1;
    else if (!listening)
        exitCode = failure(
            QStringLiteral("cannot listen in %1; see the log line above").arg(settings.socketDir));
    return listening;
}

inline QString socketTypeName(const SocketSettings &settings)
{
    return settings.socketType == 1 ? QStringLiteral("tcp") : QStringLiteral("local");
}

inline bool parseNumber(
    const QCommandLineParser &parser, const char *option, int minimum, int &value, int &exitCode)
{
    bool ok = false;
    value = parser.value(option).toInt(&ok);
    if (!ok || value < minimum) {
        exitCode
            = usageError(QStringLiteral("--%1 must be a whole number of at least %2, not \"%3\"")
                             .arg(QLatin1String(option))
                             .arg(minimum)
                             .arg(parser.value(option)));
        return false;
    }
    return true;
}

namespace detail {
inline int signalPipe[2] = { -1, -1 };
inline void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written;
    errno = savedErrno;
}
} // namespace detail

// SIGINT and SIGTERM are handed to the event loop through a pipe; the handler then runs there
// with the signal's number.
inline void onStopSignals(QObject *context, std::function<void(int)> handler)
{
    if (::pipe2(detail::signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(detail::signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [handler]() {
        unsigned char byte = 0;
        while (::read(detail::signalPipe[0], &byte, 1) == 1)
            handler(byte);
    });
    struct sigaction action = {};
    action.sa_handler = detail::onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace standin

#endif
