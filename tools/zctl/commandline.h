#ifndef ZCTL_COMMANDLINE_H
#define ZCTL_COMMANDLINE_H

#include <QByteArray>
#include <QList>
#include <QString>

// zctl [GLOBAL OPTIONS] COMMAND [OPTIONS] ARGS...: global options may also follow the
// command, and options may stand between the arguments; "--" ends the options. The
// arguments themselves are checked by each command.
struct CommandLine
{
    QByteArray command; // empty when none was given
    bool help = false;
    bool version = false;

    // Global options.
    bool socketDirGiven = false;
    QString socketDir;
    bool tcp = false;
    bool verbose = false;

    // Options of the commands; -1 or empty where not given.
    bool noReply = false;
    bool json = false;
    int timeoutMs = -1;
    int count = -1;
    QByteArray segment;

    QList<QByteArray> arguments;
};

// false with the reason when the command or an option is unknown or an option's value is
// bad. A known command with --help or --version (or either alone) is no error whatever else
// is given.
bool parseCommandLine(const QList<QByteArray> &args, CommandLine *line, QString *error);

bool isCommand(const QByteArray &name);

#endif
