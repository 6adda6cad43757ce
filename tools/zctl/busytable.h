#ifndef ZCTL_BUSYTABLE_H
#define ZCTL_BUSYTABLE_H

#include "ipc/busytablereader.h"

#include <QByteArray>
#include <QList>

// Wait cycles in what zctl read of the busy table.
using WaitCycle = QList<QByteArray>;

// Every cycle of busy modules waiting for each other, once each, starting at the member that
// comes first in the table; the first module is not repeated at the end.
QList<WaitCycle> findWaitCycles(const QList<BusyEntry> &entries);

#endif
