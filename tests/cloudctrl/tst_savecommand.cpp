// The "saveAndShutdown" handler in this process, with the stand-in database service as a
// process of its own, a pgrep of the test's own that prints what each case needs, and kill()
// replaced in this program so that a process id of 0 or below reaches no process even when the
// handler is wrong.
#include "backend.h"
#include "cloudctrl/cloudctrladaptor.h"
#include "cloudctrl/interface.h"
#include "ipc/sockettracker.h"
#include "testendpoint.h"
#include "tests/ipc/servicefixture.h"
#include "tests/logcapture.h"
#include "json/entity.h"
#include "json/parser.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

using backend::StartedProcess;

namespace {

struct KillCall
{
    pid_t pid;
    int signalNumber;
};

QList<KillCall> &killCalls()
{
    static QList<KillCall> calls;
    return calls;
}

} // namespace

// Every kill() of this program, Qt's included, comes here. Only a single process is ever
// signalled for real; 0 and negative ids (a group, or every process) are recorded only.
extern "C" int kill(pid_t pid, int signalNumber) noexcept
{
    killCalls().append({ pid, signalNumber });
    if (pid <= 0)
        return 0;
    return int(::syscall(SYS_kill, pid, signalNumber));
}

namespace {

QSharedPointer<cci::Command> saveCommand(const QString &path)
{
    const QByteArray text
        = "{ \"id\": 9, \"type\": \"saveAndShutdown\", \"payload\": { \"path\": \"" + path.toUtf8()
        + "\" } }";
    minijson::CParser parser;
    auto command = QSharedPointer<cci::Command>::create();
    command->id = 9;
    command->payload = QSharedPointer<minijson::CEntity>(parser.Parse(text.constData()));
    command->time = QDateTime::currentDateTime();
    command->handler = cci::saveAndShutdownHandler;
    return command;
}

const QByteArray Success = "{ \"id\": 9, \"type\": \"response\" }";
const QByteArray Failure = "{ \"id\": 9, \"type\": \"response\",\"errorCode\": 1 }";

} // namespace

class TestSaveCommand : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void save_data();
    void save();

private:
    std::unique_ptr<OwnBusyTable> m_busyTable;
    QTemporaryDir m_dir;
    QByteArray m_path;
};

void TestSaveCommand::initTestCase()
{
    QVERIFY(m_dir.isValid());
    useSettingsIn(m_dir);
    m_busyTable = std::make_unique<OwnBusyTable>(
        backend::segmentName(), "com.vux.zoru.cloudctrl", "com.vux.zoru.database");

    // The handler finds pgrep through PATH: ours first, or none at all.
    QDir(m_dir.path()).mkpath("bin");
    QDir(m_dir.path()).mkpath("nothing");
    QFile pgrep(m_dir.filePath("bin/pgrep"));
    QVERIFY(pgrep.open(QIODevice::WriteOnly));
    pgrep.write(
        QStringLiteral("#!/bin/sh\n"
                       "printf '%s\\n' \"$*\" >> '%1'\n"
                       "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '%2'\n")
            .arg(m_dir.filePath("pgrep.calls"), m_dir.filePath("pgrep.out"))
            .toUtf8());
    pgrep.close();
    QVERIFY(pgrep.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_path = qgetenv("PATH");
}

void TestSaveCommand::cleanupTestCase()
{
    qputenv("PATH", m_path);
    m_busyTable.reset();
}

void TestSaveCommand::save_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("saveReply");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("pgrepFound");
    QTest::addColumn<QString>("pgrepOutput"); // %1 and %2: two processes of the test's own
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QList<int>>("stopped"); // which of the two processes get SIGTERM
    QTest::addColumn<bool>("pgrepRuns");
    QTest::addColumn<QList<QByteArray>>("log");

    const QList<QByteArray> none;
    QTest::newRow("one diagnosis process") << true << "bool"
                                           << "project.json" << true << "%1\n"
                                           << Success << QList<int> { 0 } << true << none;
    QTest::newRow("two processes: only the first") << true << "bool"
                                                   << "project.json" << true << "%1\n%2\n"
                                                   << Success << QList<int> { 0 } << true << none;
    QTest::newRow("empty lines before the id") << true << "bool"
                                               << "project.json" << true << "\n\n%2\n%1\n"
                                               << Success << QList<int> { 1 } << true << none;
    QTest::newRow("no process") << true << "bool"
                                << "project.json" << true << "" << Failure << QList<int>() << true
                                << none;
    QTest::newRow("process id 0 would be our own group") << true << "bool"
                                                         << "project.json" << true << "0\n%1\n"
                                                         << Failure << QList<int>() << true << none;
    QTest::newRow("process id -1 would be every process")
        << true << "bool"
        << "project.json" << true << "-1\n"
        << Failure << QList<int>() << true << none;
    QTest::newRow("negative id of a group") << true << "bool"
                                            << "project.json" << true << "-%1\n"
                                            << Failure << QList<int>() << true << none;
    QTest::newRow("not a number") << true << "bool"
                                  << "project.json" << true << "%1x\n"
                                  << Failure << QList<int>() << true << none;
    QTest::newRow("blank before the id") << true << "bool"
                                         << "project.json" << true << " %1\n"
                                         << Failure << QList<int>() << true << none;
    QTest::newRow("pgrep cannot run") << true << "bool"
                                      << "project.json" << false << "%1\n"
                                      << Failure << QList<int>() << false << none;
    QTest::newRow("database answers false") << true << "bool"
                                            << "no-such-dir/project.json" << true << "%1\n"
                                            << Failure << QList<int>() << false << none;
    QTest::newRow("answer is a String16, not a Bool")
        << true << "text"
        << "project.json" << true << "%1\n"
        << Failure << QList<int>() << false
        << QList<QByteArray> { "type is not bool - returning default value type= 1 " };
    QTest::newRow("before stage 0") << false << "bool"
                                    << "project.json" << true << "%1\n"
                                    << Failure << QList<int>() << false << none;
}

void TestSaveCommand::save()
{
    QFETCH(bool, connected);
    QFETCH(QString, saveReply);
    QFETCH(QString, file);
    QFETCH(bool, pgrepFound);
    QFETCH(QString, pgrepOutput);
    QFETCH(QByteArray, response);
    QFETCH(QList<int>, stopped);
    QFETCH(bool, pgrepRuns);
    QFETCH(QList<QByteArray>, log);

    StartedProcess database("database");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
    QVERIFY(database.start(backend::tool("databaseservice"),
        { "--values", m_dir.filePath("values.conf"), "--save-reply", saveReply }, environment));
    QVERIFY(database.waitForLine(QStringLiteral("listening as com.vux.zoru.database")));

    // Two processes to be stopped, or not.
    StartedProcess first("sleep"), second("sleep");
    QVERIFY(first.start("sleep", { "600" }, environment));
    QVERIFY(second.start("sleep", { "600" }, environment));
    // Kept here: QProcess forgets the id once it has seen the process end.
    const QList<pid_t> pids { pid_t(first.pid()), pid_t(second.pid()) };
    QFile output(m_dir.filePath("pgrep.out"));
    QVERIFY(output.open(QIODevice::WriteOnly | QIODevice::Truncate));
    output.write(QString(pgrepOutput)
                     .replace("%1", QString::number(pids.at(0)))
                     .replace("%2", QString::number(pids.at(1)))
                     .toLatin1());
    output.close();
    QFile::remove(m_dir.filePath("pgrep.calls"));
    const QString project = m_dir.filePath(file);
    QFile::remove(project);

    TestEndpoint endpoint;
    QVERIFY(endpoint.listen());
    cci::CloudInterface cloud;
    cloud.connection().setEndpoint(endpoint.url());
    CloudCtrlAdaptor adaptor(nullptr, &cloud);
    if (connected)
        adaptor.run(0);
    adaptor.run(128);
    QTRY_VERIFY_WITH_TIMEOUT(cloud.connection().isOpen(), backend::WaitMs);

    qputenv("PATH",
        (m_dir.filePath(pgrepFound ? "bin" : "nothing") + (pgrepFound ? ":" + m_path : ""))
            .toLocal8Bit());
    killCalls().clear();
    LogCapture capture;
    const QSharedPointer<cci::Command> command = saveCommand(project);
    command->handler(cloud.connection(), command);
    const QList<KillCall> calls = killCalls();
    qputenv("PATH", m_path);

    QTRY_VERIFY_WITH_TIMEOUT(!endpoint.texts().isEmpty(), backend::WaitMs);
    QCOMPARE(endpoint.texts(), QList<QByteArray> { response });
    QList<QByteArray> bodies;
    for (const QByteArray &line : capture.texts())
        bodies << logBody(line);
    QCOMPARE(bodies, log);

    QList<pid_t> signalled;
    for (const KillCall &call : calls) {
        QVERIFY2(
            call.pid > 0, qPrintable(QString("kill(%1, %2)").arg(call.pid).arg(call.signalNumber)));
        QCOMPARE(call.signalNumber, SIGTERM);
        signalled << call.pid;
    }
    QList<pid_t> expected;
    for (const int index : stopped)
        expected << pids.at(index);
    QCOMPARE(signalled, expected);
    for (const int index : stopped)
        QVERIFY((index == 0 ? first : second).waitForFinished());

    QCOMPARE(QFile::exists(m_dir.filePath("pgrep.calls")), pgrepRuns);
    if (pgrepRuns) {
        QFile calls(m_dir.filePath("pgrep.calls"));
        QVERIFY(calls.open(QIODevice::ReadOnly));
        QCOMPARE(calls.readAll(), QByteArray("zoru_diagnosis\n"));
    }
    if (!connected)
        QVERIFY(!database.hasLine("saveProjectToFile"));
    else if (file == QLatin1String("project.json"))
        QVERIFY(QFile::exists(project));
}

QTEST_GUILESS_MAIN(TestSaveCommand)
#include "tst_savecommand.moc"
