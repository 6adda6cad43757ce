#ifndef ZCTL_COMMANDS_H
#define ZCTL_COMMANDS_H

#include "tools/zctl/serviceclient.h"

#include <QByteArray>
#include <QString>

struct CommandLine;

// Each returns the process's exit status (exitcodes.h).
int runCall(const CommandLine &line);
int runMonitor(const CommandLine &line);
int runBusy(const CommandLine &line);
int runPing(const CommandLine &line);

// Shared by the commands.

// "zctl COMMAND: text" and where to read more, on standard error; the status for bad
// arguments.
int badArguments(const QByteArray &command, const QString &text);
// "zctl: text" on standard error; returns status.
int fail(int status, const QString &text);
void printLine(const QByteArray &text);

// The address of a service named on the command line: the short name gets the backend's
// prefix; the shared settings give the rest unless the command line overrides them.
bool serviceAddress(
    const CommandLine &line, const QByteArray &service, ServiceAddress *address, QString *error);

#endif
