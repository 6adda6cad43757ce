#ifndef IPC_SOCKETTRACKER_H
#define IPC_SOCKETTRACKER_H

#include <QByteArray>
#include <QObject>
#include <QStringList>

// The busy table that all processes of the backend share: one entry per module with its name,
// whether it waits in a blocking call and for whom. Before a blocking call a client follows the
// chain of waiting-for links from the callee; a chain that leads back to the caller is a cycle
// that would stall every member until its time-out. The tracker only reports such chains.
class SocketTracker : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *DefaultSegmentName = "zoru_sockettracker";

    // Layout shared with every process of the backend: 32 entries of 128 bytes.
    static constexpr int SegmentSize = 4096;
    static constexpr int EntrySize = 128;
    static constexpr int EntryCount = 32;
    static constexpr int NameSize = 32; // 31 characters and the closing 0x00
    static constexpr int NameOffset = 0;
    static constexpr int TargetOffset = 32;
    static constexpr int BusyOffset = 64;
    // No chain can be longer than the table without running in a circle.
    static constexpr int IterationLimit = 32;

    // The creator removes any old segment, creates and sizes a new one and registers the
    // modules; every other process attaches to it under its own module name.
    SocketTracker(const char *moduleName, bool creator,
        const char *segmentName = DefaultSegmentName, QObject *parent = nullptr);
    ~SocketTracker() override;

    static void setModuleName(
        const char *name, bool creator, const char *segmentName = DefaultSegmentName);
    static void setModuleName(const QString &name);
    // Ends the process when no module name was set: a blocking call would run without the
    // busy marking that the other processes rely on.
    static SocketTracker *instance();

    void registerModule(const char *name);
    void setBusy(bool busy, const char *target = nullptr);
    bool isBusy();
    bool isBusy(const char *name);
    QStringList canSafelyCall(const char *target);

    const QByteArray &moduleName() const { return m_moduleName; }
    bool hasTable() const { return m_table != nullptr; }

private:
    void attach();
    void detachAfterFailure();
    char *findEntry(const char *name);
    char *ownEntry();

    QByteArray m_moduleName;
    QByteArray m_segmentName;
    bool m_creator;
    int m_descriptor = -1;
    char *m_table = nullptr;
    char *m_ownEntry = nullptr;
};

#endif
