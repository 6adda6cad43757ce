#ifndef TESTS_CLOUDCTRL_BUDGET_RIG_H
#define TESTS_CLOUDCTRL_BUDGET_RIG_H

#include "cloudpeer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

namespace budget {

class MemoryCap;

// Where the programs of one build tree are.
struct Programs
{
    QString cloudctrl;
    QString syslogTap;
    QString isolationTap;
    // The stand-in peers.
    QString tools;
};

// Resident and peak resident size of a process, in KiB; -1 when it cannot be read.
struct Memory
{
    qint64 rssKiB = -1;
    qint64 peakKiB = -1;
};
Memory readMemory(qint64 pid);

// cloudctrl among its stand-in peers, each program a process in a session of its own, in a
// temporary folder with settings of its own: the busy table, the database and diagnosis
// services, and this process as the cloud connector (isolationtap sends cloudctrl's
// connection to 127.0.0.1:8080 here) and as the start-up manager that sends the run stages.
// cloudctrl runs under the memory cap and can be started again after it was killed.
class Rig : public QObject
{
public:
    Rig(const Programs &programs, const MemoryCap &cap, int timeScale, bool keepFiles);
    ~Rig() override;

    // Both false with error() saying why.
    bool startPeers();
    // Starts cloudctrl, sends run stages 0 and 128, waits for its cloud connection and its
    // answers, and takes its idle size.
    bool startService();
    void stopService();
    bool isServiceRunning();
    // How cloudctrl ended: "killed (SIGKILL)", "ended by signal 6", "exited with 1".
    QString serviceEnd();
    qint64 servicePid() const { return m_service.processId(); }
    qint64 idleKiB() const { return m_idleKiB; }
    const QString &error() const { return m_error; }
    // The folder and the files that stay with --keep-files.
    QString folder() const { return m_folder.path(); }

    CloudPeer &cloud() { return m_cloud; }
    QString serviceSocket() const;
    // Where the save command may save (the service's "saveDirectory").
    QByteArray saveFolder() const;
    int nextCommandId() { return m_nextCommandId++; }

    // Whether cloudctrl answers a cloud ping (sent again every few seconds: a full queue may
    // drop one) within the time, and in how many ms.
    bool answersPing(qint64 *elapsedMs = nullptr);
    // Whether cloudctrl answers a call of run() with its current stage on a new connection.
    bool answersCall();

    // Forgets the peak so far: the kernel's high-water mark is reset and sampling starts over.
    void resetPeak();
    // The peak since resetPeak(), also when the process has ended meanwhile (the last sample).
    qint64 peakKiB();

    // Runs the event loop until done() or the time is up (or cloudctrl has ended, when
    // `whileServiceRuns`); returns done().
    bool waitUntil(const std::function<bool()> &done, int timeoutMs, bool whileServiceRuns = true);
    void pause(int ms);
    // A time limit of the native run, stretched for an emulated service.
    int scaled(int ms) const { return ms * m_timeScale; }

private:
    bool startTool(
        QProcess &process, const char *name, const QStringList &arguments, const char *readyText);
    bool waitForOutput(QProcess &process, const QString &file, const char *text);
    bool callRun(int stage);
    void stopProcess(QProcess &process);
    void sample();
    QString path(const QString &name) const { return m_folder.filePath(name); }

    Programs m_programs;
    const MemoryCap &m_cap;
    int m_timeScale;
    QTemporaryDir m_folder;
    QByteArray m_segment;
    CloudPeer m_cloud;
    QProcess m_busyTable;
    QProcess m_database;
    QProcess m_diagnosis;
    QProcess m_service;
    QString m_error;
    qint64 m_idleKiB = -1;
    int m_stage = 0;
    int m_nextCommandId = 1;
    QTimer m_sampler;
    bool m_peakReset = false;
    qint64 m_sampledPeakKiB = -1;
};

} // namespace budget

#endif
