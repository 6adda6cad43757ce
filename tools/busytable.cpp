// Stand-in for the backend process that creates the shared busy table: creates the segment,
// registers the modules and keeps the table until SIGINT or SIGTERM, then removes it. With
// --watch it prints every change of a module's busy state, which shows the blocking calls
// between the services as they happen.
//   busytable [--segment NAME] [--module NAME]... [--watch]
// The stand-in backend's own modules are always registered; --module adds others.
#include "ipc/sockettracker.h"
#include "tools/standin.h"

#include <QByteArray>
#include <QList>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>

namespace {

// The modules of the stand-in backend, always registered.
const char *const DefaultModules[] = {
    "com.vux.zoru.cloudctrl",
    "com.vux.zoru.database",
    "com.vux.zoru.diagnosis",
    "com.vux.zoru.startupmanager",
};

// A blocking call between two stand-ins on one machine takes a few milliseconds; looking this
// often catches most of them without costing noticeable time.
constexpr int WatchIntervalMs = 2;

// A read-only view of the table, so the watcher does not go through the tracker, whose look-ups
// of modules log on every miss.
class TableWatcher : public QObject
{
public:
    explicit TableWatcher(const QByteArray &segment)
    {
        const int fd = shm_open(segment.constData(), O_RDONLY, 0);
        if (fd == -1)
            return;
        void *mapped = mmap(nullptr, SocketTracker::SegmentSize, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapped == MAP_FAILED)
            return;
        m_table = static_cast<const char *>(mapped);
        for (int i = 0; i < SocketTracker::EntryCount; ++i)
            m_states << QByteArray();
        connect(&m_timer, &QTimer::timeout, this, &TableWatcher::look);
        m_timer.start(WatchIntervalMs);
    }
    ~TableWatcher() override
    {
        if (m_table)
            munmap(const_cast<char *>(m_table), SocketTracker::SegmentSize);
    }
    bool isWatching() const { return m_table != nullptr; }

private:
    static QByteArray field(const char *bytes)
    {
        return QByteArray(bytes, int(qstrnlen(bytes, SocketTracker::NameSize)));
    }

    void look()
    {
        for (int i = 0; i < SocketTracker::EntryCount; ++i) {
            const char *entry = m_table + i * SocketTracker::EntrySize;
            const QByteArray name = field(entry + SocketTracker::NameOffset);
            if (name.isEmpty())
                break;
            const bool busy = entry[SocketTracker::BusyOffset] != 0;
            const QByteArray state
                = busy ? "busy " + field(entry + SocketTracker::TargetOffset) : QByteArray();
            if (state == m_states.at(i))
                continue;
            m_states[i] = state;
            if (busy)
                standin::print(
                    QStringLiteral("%1 waits in a blocking call to %2")
                        .arg(QString::fromLatin1(name), QString::fromLatin1(state.mid(5))));
            else
                standin::print(
                    QStringLiteral("%1 is no longer busy").arg(QString::fromLatin1(name)));
        }
    }

    const char *m_table = nullptr;
    QList<QByteArray> m_states;
    QTimer m_timer;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    standin::setUp("busytable", parser,
        QStringLiteral("Stand-in creator of the shared busy table of the backend."));
    parser.addOption({ "segment", "Name of the shared-memory segment (default zoru_sockettracker).",
        "NAME", QString::fromLatin1(SocketTracker::DefaultSegmentName) });
    parser.addOption({ "module",
        "Register this module too (repeatable); the stand-in backend's modules always are.",
        "NAME" });
    parser.addOption({ "watch", "Print every change of a module's busy state." });
    int exitCode = 0;
    if (!standin::parse(parser, app, exitCode))
        return exitCode;
    const QByteArray segment = parser.value("segment").toLatin1();
    // POSIX names one object by a leading slash and nothing else; glibc adds the slash itself.
    if (segment.isEmpty() || segment.contains('/') || segment.size() > 200)
        return standin::usageError(
            QStringLiteral("--segment must be a name without \"/\", not \"%1\"")
                .arg(parser.value("segment")));
    QList<QByteArray> modules;
    for (const char *module : DefaultModules)
        modules << module;
    for (const QString &module : parser.values("module")) {
        if (module.isEmpty() || module.size() >= SocketTracker::NameSize)
            return standin::usageError(
                QStringLiteral("--module must have 1 to %1 characters, not \"%2\"")
                    .arg(SocketTracker::NameSize - 1)
                    .arg(module));
        modules << module.toLatin1();
    }

    SocketTracker tracker("com.vux.zoru.busytable", true, segment.constData());
    if (!tracker.hasTable())
        return standin::failure(QStringLiteral("cannot create the shared segment %1: %2")
                                    .arg(QString::fromLatin1(segment), std::strerror(errno)));
    for (const QByteArray &module : modules)
        tracker.registerModule(module.constData());
    standin::print(QStringLiteral("created the busy table %1 with %2 module(s)")
                       .arg(QString::fromLatin1(segment))
                       .arg(modules.size()));

    std::unique_ptr<TableWatcher> watcher;
    if (parser.isSet("watch")) {
        watcher = std::make_unique<TableWatcher>(segment);
        if (!watcher->isWatching())
            return standin::failure(QStringLiteral("cannot watch the table"));
    }
    standin::onStopSignals(&app, [](int) { QCoreApplication::quit(); });
    const int result = app.exec();
    standin::print(QStringLiteral("removing the busy table %1").arg(QString::fromLatin1(segment)));
    return result;
}
