#ifndef ZCTL_BUSYTABLE_H
#define ZCTL_BUSYTABLE_H

#include <QByteArray>
#include <QList>
#include <QString>

// A read-only look at the busy table that the backend's processes share. zctl never writes
// it and never creates the segment: a viewer must not change what it looks at.
struct BusyEntry
{
    QByteArray module;
    bool busy = false;
    QByteArray target;
};

using WaitCycle = QList<QByteArray>;

// The registered entries in table order; false with a one-line reason when the segment
// cannot be read.
bool readBusyTable(const QByteArray &segmentName, QList<BusyEntry> *entries, QString *error);

// Parses the segment's bytes: entries from the first on, up to the first free one.
QList<BusyEntry> parseBusyTable(const QByteArray &segment);

// Every cycle of busy modules waiting for each other, once each, starting at the member that
// comes first in the table; the first module is not repeated at the end.
QList<WaitCycle> findWaitCycles(const QList<BusyEntry> &entries);

#endif
