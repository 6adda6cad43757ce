// zctl: a command-line client of the backend's call framework, for the people who run and
// develop its services: call a slot, watch signals, read the busy table, ping a service.
// "zctl --help" tells how.
#include "logging/logging.h"
#include "tools/zctl/commandline.h"
#include "tools/zctl/commands.h"
#include "tools/zctl/exitcodes.h"
#include "tools/zctl/help.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void printFrameworkLine(int, const char *text)
{
    std::fprintf(stderr, "zctl: framework: %s\n", text);
}

// zctl's own messages say what went wrong; the framework's lines would only fill the
// system log of the machine an operator is looking at.
void dropFrameworkLine(int, const char *) { }

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args.append(QByteArray(argv[i]));

    CommandLine line;
    QString error;
    if (!parseCommandLine(args, &line, &error))
        return badArguments(isCommand(line.command) ? line.command : QByteArray(), error);
    if (line.help) {
        std::fputs(helpText(line.command), stdout);
        return ExitSuccess;
    }
    if (line.version) {
        std::fputs("zctl (cloudctrl) " CLOUDCTRL_VERSION "\n", stdout);
        return ExitSuccess;
    }
    setLogSink(line.verbose ? printFrameworkLine : dropFrameworkLine);

    if (line.command == "call")
        return runCall(line);
    if (line.command == "monitor")
        return runMonitor(line);
    if (line.command == "busy")
        return runBusy(line);
    return runPing(line);
}
