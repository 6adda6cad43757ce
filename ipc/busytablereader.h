#ifndef IPC_BUSYTABLEREADER_H
#define IPC_BUSYTABLEREADER_H

#include <QByteArray>
#include <QList>
#include <QString>

// One module's entry as a viewer sees it.
struct BusyEntry
{
    QByteArray module;
    bool busy = false;
    QByteArray target;
};

// A read-only look at the busy table that the backend's processes share, for viewers (zctl,
// the stand-in's watcher). It never writes the table and never creates the segment: a viewer
// must not change what it looks at, and it goes around the tracker, whose look-ups log on
// every miss.
class BusyTableReader
{
public:
    BusyTableReader() = default;
    ~BusyTableReader();
    BusyTableReader(const BusyTableReader &) = delete;
    BusyTableReader &operator=(const BusyTableReader &) = delete;

    // False with a one-line reason when the segment cannot be mapped, or is not safe to map.
    bool open(const QByteArray &segmentName, QString *error);
    bool isOpen() const { return m_table != nullptr; }
    // The registered entries in table order, all of one moment.
    QList<BusyEntry> entries() const;

    // Parses a segment's bytes: entries from the first on, up to the first free one.
    static QList<BusyEntry> parse(const QByteArray &segment);

private:
    const char *m_table = nullptr;
};

#endif
