#ifndef ZCTL_HELP_H
#define ZCTL_HELP_H

#include <QByteArray>

// The text of "zctl --help", or of "zctl COMMAND --help" for a command.
const char *helpText(const QByteArray &command);

#endif
