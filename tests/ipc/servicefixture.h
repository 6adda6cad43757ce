#ifndef TESTS_IPC_SERVICEFIXTURE_H
#define TESTS_IPC_SERVICEFIXTURE_H

#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "ipc/spinlock.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

// What the tests that talk to services of their own share: where the services find one
// another, and the busy table their blocking calls mark.

// A blocking call waits twenty minutes for its reply and a spin lock waits for ever; a test that
// waits for a reply a fault can lose (a corrupted stream, a service that stopped reading), or
// meets a lock that is never released, fails within half a minute instead. The limits are
// generous for a loaded machine, the sanitizers and qemu: only the whole wait for a reply is
// bounded, and a reply that takes several readiness waits still counts. A test process has one
// thread, so a lock it waits for at all is one that nobody will release.
constexpr int TestReplyTimeoutMs = 30000;
constexpr int TestReplyWaitSliceMs = 1000;
constexpr int TestLockWaitLimitMs = 10000;

inline void limitBlockingWaits()
{
    SocketInterface::setReturnValueWaitSlice(TestReplyWaitSliceMs);
    SocketInterface::setReturnValueTimeout(TestReplyTimeoutMs);
    SpinLock::setWaitLimit(TestLockWaitLimitMs);
}

// Where the backend's services find one another, as the heartbeat and the config cache read it.
inline void setSocketSettings(const QString &dir, const QString &type = QStringLiteral("local"))
{
    QSettings shared(QStringLiteral("kelvo"), QStringLiteral("database"));
    shared.setValue(QStringLiteral("socketDir"), dir);
    shared.setValue(QStringLiteral("socketType"), type);
}

// Settings below the directory for this process and for the services it starts with
// XDG_CONFIG_HOME at dir/config, the socket directory being the directory itself. Before the
// first QSettings of this process, which fixes where settings are read.
inline void useSettingsIn(const QTemporaryDir &dir)
{
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    QSettings(dir.filePath(QStringLiteral("config/kelvo/database.conf")), QSettings::IniFormat)
        .setValue(QStringLiteral("socketDir"), dir.path());
}

// The busy table of a test process, created by the process itself under a segment name of its
// own, so that tests running side by side never share one. The process marks its blocking calls
// as the first module; the others are the services it talks to.
class OwnBusyTable
{
public:
    template <typename... Services>
    OwnBusyTable(const QByteArray &segment, const char *own, Services... services)
        : m_creator("registry", true, segment.constData())
    {
        for (const char *module : { own, services... })
            m_creator.registerModule(module);
        SocketTracker::setModuleName(own, false, segment.constData());
    }
    // The process's own tracker goes before the creator of the table.
    ~OwnBusyTable() { delete SocketTracker::instance(); }

private:
    SocketTracker m_creator;
};

#endif
