// Stand-in for the backend process that creates the shared busy table: creates the segment,
// registers the modules and keeps the table until SIGINT or SIGTERM, then removes it. With
// --watch it prints every change of a module's busy state, which shows the blocking calls
// between the services as they happen.
//   busytable [--segment NAME] [--module NAME]... [--watch]
// The stand-in backend's own modules are always registered; --module adds others.
#include "ipc/busytablereader.h"
#include "ipc/sockettracker.h"
#include "tools/standin.h"

#include <QByteArray>
#include <QHash>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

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

// Prints every change of a module's busy state.
class TableWatcher : public QObject
{
public:
    bool watch(const QByteArray &segment, QString *error)
    {
        if (!m_table.open(segment, error))
            return false;
        connect(&m_timer, &QTimer::timeout, this, &TableWatcher::look);
        m_timer.start(WatchIntervalMs);
        return true;
    }

private:
    void look()
    {
        const QList<BusyEntry> entries = m_table.entries();
        for (int i = 0; i < entries.size(); ++i) {
            const BusyEntry &entry = entries.at(i);
            const QByteArray state = entry.busy ? "busy " + entry.target : QByteArray();
            if (m_states.value(i) == state)
                continue;
            m_states[i] = state;
            if (entry.busy)
                standin::print(
                    QStringLiteral("%1 waits in a blocking call to %2")
                        .arg(QString::fromLatin1(entry.module), QString::fromLatin1(entry.target)));
            else
                standin::print(
                    QStringLiteral("%1 is no longer busy").arg(QString::fromLatin1(entry.module)));
        }
    }

    BusyTableReader m_table;
    QHash<int, QByteArray> m_states;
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
        watcher = std::make_unique<TableWatcher>();
        QString error;
        if (!watcher->watch(segment, &error))
            return standin::failure(error);
    }
    standin::onStopSignals(&app, [](int) { QCoreApplication::quit(); });
    const int result = app.exec();
    standin::print(QStringLiteral("removing the busy table %1").arg(QString::fromLatin1(segment)));
    return result;
}
