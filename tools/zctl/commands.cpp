/*
 * Implements the call, ping and busy commands of zctl and the helpers they share for messages and
 * service addresses. Each command checks all of its arguments first and returns the bad-arguments
 * status before anything is opened. call and ping then resolve the service's address from the
 * command line and the shared settings, open a ServiceClient, and map the CallOutcome it returns
 * to one printed line and an exit status. busy instead reads the shared busy table and prints one
 * row per module, then each wait cycle found in it. Results go to standard output through
 * printLine and errors to standard error.
 */
#include "tools/zctl/commands.h"

#include "callwire/callprotocol.h"
#include "ipc/peerservices.h"
#include "ipc/sockettracker.h"
#include "tools/zctl/busytable.h"
#include "tools/zctl/commandline.h"
#include "tools/zctl/exitcodes.h"
#include "tools/zctl/valuetext.h"

#include <QRegularExpression>

#include <cstdio>

namespace {

// Prepended only to a name without a dot, so "database" gets this prefix while any name that holds
// a dot is taken as already complete.
const char ServicePrefix[] = "com.vux.zoru.";

// A blocking call of the framework waits this long for its reply; a save of the project may
// take minutes.
constexpr int DefaultCallTimeoutMs = SocketInterface::ReturnValueTimeoutMs;
// A service answers a ping from its event loop's next turn; one that takes longer is stuck,
// most likely in a blocking call of its own (see zctl busy).
constexpr int DefaultPingTimeoutMs = 5000;

// A name that no slot can have, so that the ping runs none of the service's methods.
const char PingMethod[] = "zctl.ping";

// Column of the busy flag: module names have at most 31 characters.
constexpr int ModuleColumnWidth = 32;

// Command-line bytes are in the local encoding, so they are decoded with it both for messages and
// for the regular-expression checks.
QString text(const QByteArray &bytes)
{
    return QString::fromLocal8Bit(bytes);
}

// Nanoseconds to milliseconds with three decimals: 1234567 ns prints as "1.235 ms".
QString milliseconds(qint64 nsecs)
{
    return QString::number(double(nsecs) / 1e6, 'f', 3) + QStringLiteral(" ms");
}

// Bytes of a name in the shared table are whatever a process wrote there.
QByteArray printable(const QByteArray &bytes)
{
    QByteArray out = bytes;
    for (char &c : out) {
        if (uchar(c) < 0x20 || uchar(c) >= 0x7f)
            c = '?';
    }
    return out;
}

} // namespace

int badArguments(const QByteArray &command, const QString &text)
{
    // Without a known command the message names only "zctl", and the hint then points at the
    // tool's own help.
    const QByteArray who = command.isEmpty() ? QByteArray("zctl") : "zctl " + command;
    std::fprintf(stderr, "%s: %s\nTry \"%s --help\".\n", who.constData(),
        text.toLocal8Bit().constData(), who.constData());
    return ExitBadArguments;
}

int fail(int status, const QString &text)
{
    std::fprintf(stderr, "zctl: %s\n", text.toLocal8Bit().constData());
    return status;
}

void printLine(const QByteArray &text)
{
    // fwrite with the array's size writes every byte, also bytes after a NUL, where fputs would
    // stop at the first one.
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    // A monitor's lines are read as they come, also through a pipe.
    std::fflush(stdout);
}

// The first character may not be a dot and a slash never matches, so the name cannot climb out of
// the socket directory or name a hidden file. The shared settings are read afresh on each call.
// --tcp forces type 1, loopback TCP; without it the settings decide.
bool serviceAddress(
    const CommandLine &line, const QByteArray &service, ServiceAddress *address, QString *error)
{
    // The name becomes part of a path: no directories, no hidden files.
    static const QRegularExpression validName(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9_.-]*$"));
    const QString name = text(service);
    if (!validName.match(name).hasMatch()) {
        *error = QStringLiteral("\"%1\" is not a service name such as database or "
                                "com.vux.zoru.database")
                     .arg(name);
        return false;
    }
    const SocketSettings settings = SocketSettings::read();
    address->serviceName = name.contains(QLatin1Char('.')) ? name : ServicePrefix + name;
    address->socketDir = line.socketDirGiven ? line.socketDir : settings.socketDir;
    address->socketType = line.tcp ? 1 : settings.socketType;
    return true;
}

// Nothing is connected until the service name, the method name, the number of values and every
// value have passed, so a typo never reaches the service. With --no-reply the command ends once
// the bytes have left; otherwise it waits for the reply and maps each outcome to its own exit
// status.
int runCall(const CommandLine &line)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    const QList<QByteArray> &args = line.arguments;
    if (args.size() < 2)
        return badArguments(line.command, QStringLiteral("needs SERVICE and METHOD"));
    ServiceAddress address;
    QString error;
    if (!serviceAddress(line, args.at(0), &address, &error))
        return badArguments(line.command, error);
    const QByteArray method = args.at(1);
    if (!identifier.match(text(method)).hasMatch())
        return badArguments(line.command,
            QStringLiteral("\"%1\" is not a method name: give the bare name, such as "
                           "getConfigValue; the types come from the arguments")
                .arg(text(method)));
    // The values are the words after SERVICE and METHOD: "database getConfigValue s:a i32:1" holds
    // four words, so two values are checked against the limit.
    if (args.size() - 2 > MaxCallValues)
        return badArguments(line.command,
            QStringLiteral("%1 arguments: a call carries at most %2")
                .arg(args.size() - 2)
                .arg(MaxCallValues));
    QList<SocketArgument> values;
    for (int i = 2; i < args.size(); ++i) {
        SocketArgument value;
        if (!ValueText::parse(args.at(i), &value, &error))
            return badArguments(line.command,
                QStringLiteral("argument %1 \"%2\": %3").arg(i - 1).arg(text(args.at(i)), error));
        values.append(value);
    }
    // Built from the method and the types of the parsed values; it serves only the messages below,
    // so a failure names the signature the service was asked for.
    const QByteArray signature = buildSignature(method, values.constData(), int(values.size()));

    ServiceClient client(address);
    if (!client.open(&error))
        return fail(ExitNoConnection, error);
    // No outcome is awaited here: success means only that the call's bytes left, not that any slot
    // ran.
    if (line.noReply) {
        if (!client.send(method, values, &error))
            return fail(ExitNoAnswer, error);
        return ExitSuccess;
    }

    // A time-out of 0 or below means the framework's own limit for blocking calls.
    const int timeoutMs = line.timeoutMs > 0 ? line.timeoutMs : DefaultCallTimeoutMs;
    const CallOutcome outcome = client.call(method, values, timeoutMs);
    const QString callText = QString::fromLatin1(signature);
    switch (outcome.kind) {
    case CallOutcome::Value:
        printLine(
            line.json ? ValueText::formatJson(outcome.value) : ValueText::format(outcome.value));
        return ExitSuccess;
    case CallOutcome::NoValue:
        return ExitSuccess;
    // A failure reply gets status 1, apart from status 3 for no answer, so a script can tell a
    // wrong signature from a stuck or missing service.
    case CallOutcome::Failure:
        return fail(ExitFailureReply,
            QStringLiteral("%1 answered %2 with a failure: it has no public slot of that "
                           "signature, or could not invoke it")
                .arg(address.serviceName, callText));
    case CallOutcome::TimedOut:
        return fail(ExitNoAnswer,
            QStringLiteral("%1 did not answer %2 within %3 ms")
                .arg(address.serviceName, callText)
                .arg(timeoutMs));
    case CallOutcome::ConnectionLost:
        return fail(ExitNoAnswer,
            QStringLiteral("%1 closed the connection before answering %2")
                .arg(address.serviceName, callText));
    case CallOutcome::NotSent:
        break;
    }
    // Reached for NotSent, which breaks out of the switch, and for any kind the switch does not
    // list.
    return fail(ExitNoAnswer,
        QStringLiteral("the call %1 did not reach %2").arg(callText, address.serviceName));
}

// Sends a call no slot can match, so no method of the service runs and any reply at all proves
// that its event loop turns.
int runPing(const CommandLine &line)
{
    if (line.arguments.size() != 1)
        return badArguments(line.command, QStringLiteral("needs exactly one SERVICE"));
    ServiceAddress address;
    QString error;
    if (!serviceAddress(line, line.arguments.at(0), &address, &error))
        return badArguments(line.command, error);

    ServiceClient client(address);
    if (!client.open(&error))
        return fail(ExitNoConnection, error);
    // The short default turns a stuck service into status 3 within seconds instead of after the
    // long limit of a real call.
    const int timeoutMs = line.timeoutMs > 0 ? line.timeoutMs : DefaultPingTimeoutMs;
    const CallOutcome outcome = client.call(PingMethod, {}, timeoutMs);
    switch (outcome.kind) {
    case CallOutcome::Failure:
    case CallOutcome::NoValue:
    case CallOutcome::Value:
        // Any reply is the answer; the failure reply is the one expected.
        printLine(QStringLiteral("%1 answered in %2")
                      .arg(address.serviceName, milliseconds(outcome.roundTripNsecs))
                      .toLocal8Bit());
        return ExitSuccess;
    case CallOutcome::TimedOut:
        return fail(ExitNoAnswer,
            QStringLiteral("%1 accepted the connection but did not answer within %2 ms")
                .arg(address.serviceName)
                .arg(timeoutMs));
    case CallOutcome::ConnectionLost:
        return fail(ExitNoAnswer,
            QStringLiteral("%1 closed the connection without answering").arg(address.serviceName));
    case CallOutcome::NotSent:
        break;
    }
    return fail(ExitNoAnswer, QStringLiteral("the ping did not reach %1").arg(address.serviceName));
}

// Reads the busy table from shared memory, so no service is contacted and even a stalled backend
// can be inspected. A table that cannot be opened gives status 4.
int runBusy(const CommandLine &line)
{
    if (!line.arguments.isEmpty())
        return badArguments(line.command,
            QStringLiteral("takes no arguments, not \"%1\"").arg(text(line.arguments.first())));
    const QByteArray segment
        = line.segment.isEmpty() ? QByteArray(SocketTracker::DefaultSegmentName) : line.segment;
    BusyTableReader table;
    QString error;
    if (!table.open(segment, &error))
        return fail(ExitNoConnection, error);
    const QList<BusyEntry> entries = table.entries();

    if (entries.isEmpty()) {
        printLine("no module registered");
        return ExitSuccess;
    }
    // The header pads MODULE to the same 32 columns as the rows; "yes" plus two spaces fills the
    // five characters of "BUSY " so the target lines up under WAITING FOR.
    printLine(QByteArray("MODULE").leftJustified(ModuleColumnWidth) + " BUSY WAITING FOR");
    for (const BusyEntry &entry : std::as_const(entries)) {
        QByteArray row = printable(entry.module).leftJustified(ModuleColumnWidth) + ' ';
        // Three cases: not busy prints "no"; busy without a recorded target prints "yes"; busy
        // with a target adds the module it waits for.
        if (!entry.busy)
            row += "no";
        else if (entry.target.isEmpty())
            row += "yes";
        else
            row += "yes  " + printable(entry.target);
        printLine(row);
    }
    const QList<WaitCycle> cycles = findWaitCycles(entries);
    if (cycles.isEmpty())
        printLine("no wait cycle");
    for (const WaitCycle &cycle : cycles) {
        QByteArrayList members;
        for (const QByteArray &module : cycle)
            members.append(printable(module));
        // The first member is appended again, so a ring of a and b prints closed as "a -> b -> a".
        members.append(printable(cycle.first()));
        printLine("wait cycle: " + members.join(" -> "));
    }
    return ExitSuccess;
}
