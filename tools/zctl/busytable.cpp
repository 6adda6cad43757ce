#include "tools/zctl/busytable.h"

#include "ipc/sockettracker.h"

#include <QHash>
#include <QSet>

#include <algorithm>

QList<WaitCycle> findWaitCycles(const QList<BusyEntry> &entries)
{
    QHash<QByteArray, int> indexOf;
    for (int i = entries.size() - 1; i >= 0; --i)
        indexOf.insert(entries.at(i).module, i); // the first of equal names, as look-ups find
    QList<WaitCycle> cycles;
    QSet<int> reported;
    for (int start = 0; start < entries.size(); ++start) {
        // Walk the waiting-for links; the table has no more entries than this, so a longer
        // walk has gone round a circle already.
        QList<int> walk;
        int current = start;
        while (current >= 0 && entries.at(current).busy && !walk.contains(current)
            && walk.size() < SocketTracker::EntryCount) {
            walk.append(current);
            current = indexOf.value(entries.at(current).target, -1);
        }
        const int closing = current >= 0 ? int(walk.indexOf(current)) : -1;
        if (closing < 0 || reported.contains(current))
            continue;
        QList<int> members = walk.mid(closing);
        const auto first = std::min_element(members.begin(), members.end());
        std::rotate(members.begin(), first, members.end());
        WaitCycle cycle;
        for (const int member : std::as_const(members)) {
            reported.insert(member);
            cycle.append(entries.at(member).module);
        }
        cycles.append(cycle);
    }
    return cycles;
}
