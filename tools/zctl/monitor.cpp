/*
 * Implements zctl monitor: checks and normalizes each signature, connects, subscribes to each one
 * and prints every matching signal from a local event loop. The loop ends on SIGINT or SIGTERM, on
 * a disconnect or after the requested count. A signal handler cannot touch the event loop, so it
 * writes one byte into a pipe whose read end a QSocketNotifier watches; the notifier then quits
 * the loop. The pipe and handlers are set up before subscribing and taken down after the loop. The
 * status variable is shared with the disconnect handler, which sets it.
 */
#include "tools/zctl/commandline.h"
#include "tools/zctl/commands.h"
#include "tools/zctl/exitcodes.h"
#include "tools/zctl/valuetext.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// SIGINT and SIGTERM end the monitor through the event loop, so that it ends with status 0
// and every line printed so far is out.
int g_signalPipe[2] = { -1, -1 };

// Only a write to the non-blocking pipe, which is allowed in a signal handler; errno is saved and
// restored so the interrupted code sees its own value.
void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // Nothing to do when the pipe is full: a stop is on its way already.
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void handleStopSignals(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    // An empty mask blocks no further signal while the handler runs. Passing SIG_DFL later makes a
    // second Ctrl-C end the process at once.
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The signature as the service builds it from the values it sends, or an empty array with the
// reason when no signal can ever match it.
QByteArray checkedSignature(const QByteArray &text, QString *error)
{
    static const QRegularExpression shape(QStringLiteral("^([A-Za-z_][A-Za-z0-9_]*)\\((.*)\\)$"));
    // Normalizing drops the spaces Qt does not keep: "configValueChanged(QString, QString, bool)"
    // becomes "configValueChanged(QString,QString,bool)", the form the service builds.
    const QByteArray normalized = QMetaObject::normalizedSignature(text.constData());
    const QRegularExpressionMatch match = shape.match(QString::fromLatin1(normalized));
    if (!match.hasMatch()) {
        *error = QStringLiteral("\"%1\" is not a signature such as "
                                "\"configValueChanged(QString, QString, bool)\"")
                     .arg(QString::fromLocal8Bit(text));
        return QByteArray();
    }
    const QString parameters = match.captured(2);
    // A signal without parameters, such as "reset()", is accepted as normalized.
    if (parameters.isEmpty())
        return normalized;
    // Split at the commas between parameters, not those inside QMap<QString,QString>.
    QStringList types;
    int depth = 0;
    QString current;
    for (const QChar c : parameters) {
        if (c == QLatin1Char(',') && depth == 0) {
            types.append(current);
            current.clear();
            continue;
        }
        // Depth counts open angle brackets, so in "QMap<QString,QString>,bool" the first comma
        // lies at depth 1 and stays, and only the second splits: "QMap<QString,QString>" and
        // "bool".
        depth += c == QLatin1Char('<') ? 1 : c == QLatin1Char('>') ? -1 : 0;
        current += c;
    }
    types.append(current);
    for (const QString &type : std::as_const(types)) {
        bool known = false;
        // Each type is compared with the name of every value type from String16 to LastValueType,
        // so an unknown type is refused before any connection is made.
        for (int tag = String16; tag <= LastValueType; ++tag)
            known = known || type == QLatin1String(SocketArgument::typeName(ValueType(tag)));
        if (!known) {
            *error = QStringLiteral("\"%1\" in \"%2\" is no type of the call framework")
                         .arg(type, QString::fromLocal8Bit(text));
            return QByteArray();
        }
    }
    return normalized;
}

QByteArray signalLine(
    const QByteArray &signature, const SocketArgument *values, int count, bool json)
{
    // Local time with milliseconds in ISO form, the same for both output forms.
    const QString time = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    if (json) {
        QByteArray text = "{\"time\":" + ValueText::jsonString(time) + ",\"signal\":"
            + ValueText::jsonString(QString::fromLatin1(signature)) + ",\"values\":[";
        for (int i = 0; i < count; ++i)
            text += (i ? "," : "") + ValueText::formatJson(values[i]);
        return text + "]}";
    }
    QByteArray text = time.toLatin1() + ' ' + signature;
    for (int i = 0; i < count; ++i)
        text += ' ' + ValueText::format(values[i]);
    return text;
}

} // namespace

// The first argument names the service and each following one a signature. Duplicates are dropped
// after normalizing, so "f(int, int)" and "f(int,int)" subscribe once and print once.
int runMonitor(const CommandLine &line)
{
    const QList<QByteArray> &args = line.arguments;
    if (args.size() < 2)
        return badArguments(line.command, QStringLiteral("needs SERVICE and a SIGNATURE"));
    ServiceAddress address;
    QString error;
    if (!serviceAddress(line, args.at(0), &address, &error))
        return badArguments(line.command, error);
    QList<QByteArray> signatures;
    for (int i = 1; i < args.size(); ++i) {
        const QByteArray signature = checkedSignature(args.at(i), &error);
        if (signature.isEmpty())
            return badArguments(line.command, error);
        if (!signatures.contains(signature))
            signatures.append(signature);
    }

    ServiceClient client(address);
    if (!client.open(&error))
        return fail(ExitNoConnection, error);

    // Non-blocking, so the handler never waits when the pipe is full; close-on-exec keeps both
    // ends out of any child process.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(ExitNoConnection, QStringLiteral("cannot set up the stop signal handling"));
    // A stop signal that comes before the loop runs leaves a byte in the pipe, which the notifier
    // reports once exec starts, so the loop quits at once.
    QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
    handleStopSignals(onStopSignal);

    QEventLoop loop;
    int status = ExitSuccess;
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    // A disconnect sets status 3 and ends the loop, so a monitor whose service stops does not wait
    // forever.
    QObject::connect(&client, &ServiceClient::disconnected, &loop, [&] {
        status = fail(
            ExitNoAnswer, QStringLiteral("%1 closed the connection").arg(address.serviceName));
        loop.quit();
    });

    const QSet<QByteArray> wanted(signatures.cbegin(), signatures.cend());
    int seen = 0;
    client.setSignalHandler(
        [&](const QByteArray &signature, const SocketArgument *values, int count) {
            // Once the count is reached, any signal delivered before the loop returns is ignored:
            // with --count 2 a third signal in the same turn prints nothing.
            if (!wanted.contains(signature) || (line.count > 0 && seen >= line.count))
                return;
            printLine(signalLine(signature, values, count, line.json));
            if (line.count > 0 && ++seen >= line.count)
                loop.quit();
        });

    for (const QByteArray &signature : std::as_const(signatures)) {
        if (!client.subscribe(signature, &error))
            return fail(ExitNoAnswer, error);
    }
    // Standard error, so that the output holds signals only; a script that starts a monitor
    // waits for this line before it makes the service emit.
    std::fprintf(stderr, "zctl: monitoring %s: %s\n", address.serviceName.toLocal8Bit().constData(),
        QByteArrayList(signatures).join(", ").constData());
    std::fflush(stderr);

    // When the connection dropped while subscribing, the disconnect handler has already set status
    // 3, and a loop started now would have nothing left to end it.
    if (client.isConnected())
        loop.exec();
    // The default handlers come back before the pipe closes, so the handler can never write to a
    // closed descriptor.
    handleStopSignals(SIG_DFL);
    close(g_signalPipe[0]);
    close(g_signalPipe[1]);
    return status;
}
