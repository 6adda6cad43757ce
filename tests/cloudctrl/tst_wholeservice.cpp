// The real cloudctrl among the stand-in backend, every program a process of its own.
#include "backend.h"
#include "tests/freeport.h"
#include "tests/ipc/servicefixture.h"
#include "tests/websocket/websocketpeer.h"

#include <QFile>
#include <QTcpServer>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

using namespace backend;

namespace {

// The id 7 is the one that command() is told to expect in the answer, so a ping and its response
// are paired by this number.
const QString PingCommand = QStringLiteral("{ \"id\": 7, \"type\": \"ping\" }");
// The payload is a JSON string that itself holds a JSON array, so its quotes are escaped once for
// JSON and once for C++.
const QString PingResponse
    = QStringLiteral("{ \"id\": 7, \"type\": \"response\", \"payload\": \"[ \\\"pong\\\" ]\" }");
// Answers are compared as exact text, so the spacing here must match what the service sends, blank
// for blank.
const QString SuccessResponse = QStringLiteral("{ \"id\": 9, \"type\": \"response\" }");
// This differs from SuccessResponse only by the errorCode member; the missing blank after the
// comma is part of the compared text.
const QString ErrorResponse
    = QStringLiteral("{ \"id\": 9, \"type\": \"response\",\"errorCode\": 1 }");

// The path goes into the payload as it stands, and id 9 matches both expected responses above.
QByteArray saveCommand(const QString &path)
{
    return QStringLiteral(
        "{ \"id\": 9, \"type\": \"saveAndShutdown\", \"payload\": { \"path\": \"%1\" } }")
        .arg(path)
        .toUtf8();
}

// What the database stand-in prints for one subscription.
QString subscribed(const char *signature)
{
    // The signature is escaped because its parentheses are regex operators. The trailing $ keeps
    // one signature from matching a line that only begins with it.
    return QStringLiteral("subscribed: ") + QRegularExpression::escape(QLatin1String(signature))
        + QLatin1Char('$');
}

} // namespace

// Each test builds its own Backend of separate processes; only the busy table outlives a single
// test.
class TestWholeService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before any test. A failed QVERIFY here ends the whole test case.
    void initTestCase();

    void startLineReachesDiagnosis();
    void runStages();
    void stageZeroWithoutDatabaseEndsProcess();
    void pingAnswered();
    void commandMemoryBudgetSetting_data();
    void commandMemoryBudgetSetting();
    void boundsOfPeersFromTheOwnSettings();
    void saveAndShutdown_data();
    void saveAndShutdown();
    void stopping_data();
    void stopping();
    void secondProcess_data();
    void secondProcess();
    void tcp_data();
    void tcp();
    void managerDrivesStages();
    void restartAfterCrash();

private:
    // Started once in initTestCase and kept for every test of the run.
    BusyTable m_busyTable;
};

// The busy table must be up before any Backend starts cloudctrl.
void TestWholeService::initTestCase()
{
    QVERIFY(m_busyTable.start());
    limitBlockingWaits();
}

// No database is started, since the start line is written during start-up, before any run stage.
void TestWholeService::startLineReachesDiagnosis()
{
    Backend backend;
    QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startService());

    QRegularExpressionMatch match;
    QVERIFY(backend.diagnosis.waitForLine(QStringLiteral("permaLog: (.*)$"), &match));
    // Collects every syslog record carrying " start ". The count of exactly one shows the line is
    // written once per process.
    const QList<Record> starts = [&]() {
        QList<Record> found;
        for (const Record &record : backend.records())
            if (record.text.contains(" start "))
                found << record;
        return found;
    }();
    QCOMPARE(starts.size(), 1);
    QCOMPARE(starts.first().priority, LOG_USER | LOG_INFO);
    // With no crash counter argument the line reads "start 0x0 <pid> ", with a trailing blank.
    QVERIFY(starts.first().text.endsWith(
        "start 0x0 " + QByteArray::number(backend.cloudctrl.pid()) + ' '));
    // The short name, a blank and the whole line as syslog got it, header included.
    QCOMPARE(
        match.captured(1), QStringLiteral("cloudctrl ") + QString::fromUtf8(starts.first().text));
    // Info lines carry the marker "--". An optional '|' and blanks pad the header in front of it.
    QVERIFY(match.captured(1).contains(
        QRegularExpression(QStringLiteral("^cloudctrl \\|? *-- main\\.cpp "))));
}

// The database must be up before stage 0, which connects to it. The diagnosis process must be up
// before the service, to receive its lines.
void TestWholeService::runStages()
{
    Backend backend;
    QVERIFY(backend.startDatabase());
    QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startService());

    // 255 is where the adaptor starts.
    QVERIFY(backend.run(255));
    // The adaptor already sits at 255, so asking for 255 is logged as a repeated stage.
    QVERIFY(backend.waitForRecords(QStringLiteral("received same run stage twice 255 $")));

    // Stage 0 makes the two database connections and the three subscriptions checked below.
    QVERIFY(backend.run(0));
    // The adaptor's own connection and the configuration cache's.
    QVERIFY(
        backend.database.waitForLine(QStringLiteral("^\\S+ database: 2 client\\(s\\) connected$")));
    QVERIFY(backend.database.waitForLineAnywhere(
        subscribed("configValueChanged(QString,QString,bool)")));
    QVERIFY(
        backend.database.waitForLineAnywhere(subscribed("configValueBatchUpdate(QStringList)")));
    QVERIFY(backend.database.waitForLineAnywhere(subscribed("onLoadingBackupFinished()")));
    // Zero such lines shows that every subscription found its slot.
    QCOMPARE(backend.countRecords(
                 QStringLiteral("no such slot|Failed to connect to onLoadingBackupFinished")),
        0);

    // A second stage 0 is only reported as a repeat; the client count checked earlier is not
    // re-checked here.
    QVERIFY(backend.run(0));
    QVERIFY(backend.waitForRecords(QStringLiteral("received same run stage twice 0 $")));

    // The subscriptions deliver: the backup signal reaches the adaptor's slot.
    {
        // A test client of its own; its 0 selects the local socket type, as the non-TCP client at
        // the end of secondProcess does.
        SocketInterface database(0, QStringLiteral("com.vux.zoru.database"), backend.socketDir());
        QVERIFY(database.isConnected());
        // This client does not subscribe, so "1 subscriber" means only the adaptor's connection
        // got the signal.
        database.call(SocketInterface::NonBlocking, "loadBackup");
        QVERIFY(backend.database.waitForLine(
            QStringLiteral("signal onLoadingBackupFinished sent to 1 subscriber")));
        database.call(SocketInterface::NonBlocking, "setConfigValue",
            SocketArgument(QStringLiteral("k")), SocketArgument(QStringLiteral("v")),
            SocketArgument(true));
        QVERIFY(backend.database.waitForLine(
            QStringLiteral("signal configValueChanged sent to 1 subscriber")));
    }
    // The adaptor's slot ran: the signal reached it through the subscription and not just the
    // database's output.
    QVERIFY(backend.waitForRecords(QStringLiteral("database service finished loading a backup")));

    // Stage 2 drops the adaptor's connection; the next stage 0 makes a new one.
    QVERIFY(backend.database.waitForLine(QStringLiteral("database: 2 client\\(s\\) connected$")));
    // Waiting first for 2 clients makes sure the test client above has gone. The drop to 1 then
    // comes only from stage 2.
    QVERIFY(backend.run(2));
    QVERIFY(backend.database.waitForLine(QStringLiteral("database: 1 client\\(s\\) connected$")));
    QVERIFY(backend.run(0));
    QVERIFY(backend.database.waitForLine(QStringLiteral("database: 2 client\\(s\\) connected$")));
}

// Without a database process, stage 0 cannot connect, and the service is expected to abort rather
// than run on.
void TestWholeService::stageZeroWithoutDatabaseEndsProcess()
{
    Backend backend;
    QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startService({}, true));

    // run(0) fails because the process ends instead of answering. The crash exit and exactly one
    // fatal line confirm the cause.
    QVERIFY(!backend.run(0));
    QVERIFY(backend.cloudctrl.waitForFinished());
    QCOMPARE(backend.cloudctrl.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(backend.countRecords(QStringLiteral(
                 "^fatal error: Cannot connect to service com\\.vux\\.zoru\\.database$")),
        1);
}

void TestWholeService::pingAnswered()
{
    Backend backend;
    QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startConnector());
    QVERIFY(backend.startService());

    QVERIFY(backend.run(128));
    QVERIFY(backend.connector.waitForLine(QStringLiteral("client connected from 127\\.0\\.0\\.1")));
    QString response;
    // The connector carries the command to cloudctrl, and 7 is the id the answer must carry.
    QVERIFY(backend.command(PingCommand.toUtf8(), 7, &response));
    QCOMPARE(response, PingResponse);
}

void TestWholeService::commandMemoryBudgetSetting_data()
{
    // Stored as text, so a non-number such as "lots" can be tried.
    QTest::addColumn<QString>("budget"); // the setting "commandMemoryBudget", in MiB
    // Further settings given the same value: the framework's bounds, read by the same rule.
    QTest::addColumn<QStringList>("bounds");
    QTest::addColumn<QString>("line");

    // 1 MiB is 1048576 bytes. The frame's tree of 4 to 8 MiB exceeds it with nothing held by
    // earlier commands, so the frame is refused.
    QTest::newRow("1 MiB") << QStringLiteral("1") << QStringList()
                           << QStringLiteral("Websocket payload is not valid Tree would exceed the "
                                             "memory budget of 1048576 bytes "
                                             "\\(commandMemoryBudget 1 MiB, 0 bytes held by "
                                             "earlier commands\\) $");
    // The default of 48 MiB takes the frame's tree of 4 to 8 MiB.
    const QString defaultTaken = QStringLiteral("Base entity is not an object \\[0,0,0,");
    // Under the default of 48 MiB the frame is parsed and only then refused, because it is an
    // array. That log line proves the default budget was used.
    QTest::newRow("not a number") << QStringLiteral("lots") << QStringList() << defaultTaken;
    // 0 of anything would refuse every frame, client, call or message.
    QTest::newRow("0, also for the framework's bounds")
        << QStringLiteral("0")
        << QStringList { QStringLiteral("callFramework/maxClients"),
               QStringLiteral("callFramework/maxQueuedCalls"),
               QStringLiteral("callFramework/maxMessageBytes") }
        << defaultTaken;
}

// Each row ends with a ping to show that a refused or rejected frame leaves the service answering.
void TestWholeService::commandMemoryBudgetSetting()
{
    QFETCH(QString, budget);
    QFETCH(QStringList, bounds);
    QFETCH(QString, line);

    Backend backend;
    // The settings are written before startService, so the process reads them at start-up.
    backend.setOwn(QStringLiteral("commandMemoryBudget"), budget);
    for (const QString &key : bounds)
        backend.setOwn(key, budget);
    QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startConnector());
    QVERIFY(backend.startService());
    // 128 makes the service connect to the connector; the frame travels from there.
    QVERIFY(backend.run(128));
    QVERIFY(backend.connector.waitForLine(QStringLiteral("client connected from 127\\.0\\.0\\.1")));

    // 256 KiB of text, a tree of 16 (32-bit) to 32 (64-bit) times that.
    backend.connector.write("[0" + QByteArray(",0").repeated(128 * 1024) + "]\n");
    // Read, or the connector waits for room in its output before it sends.
    QVERIFY(backend.connector.waitForLine(QStringLiteral("sending \\[0,0,")));
    // The expected log line tells whether the budget refused the tree or the default took it.
    QVERIFY(backend.waitForRecords(line));
    QString response;
    // The same service must still answer a normal command afterwards.
    QVERIFY(backend.command(PingCommand.toUtf8(), 7, &response));
    QCOMPARE(response, PingResponse);
}

// What the service's peers can make it hold, each bound by a setting of its own: the messages
// of its own connections, the configuration cache, and what waits for the cloud to read.
void TestWholeService::boundsOfPeersFromTheOwnSettings()
{
    // Own settings are set before start. The cache limit of 1000 sits well under the message limit
    // of 20000, so each check below trips only one of them.
    Backend backend;
    backend.setOwn(QStringLiteral("callFramework/maxMessageBytes"), 20000);
    backend.setOwn(QStringLiteral("configCache/maxBytes"), 1000);
    backend.setOwn(QStringLiteral("websocket/maxUnsentBytes"), 65536);
    // The scripted peer stands in for the cloud. Its port must be set before startService.
    ScriptedPeer cloud;
    backend.cloudPort = cloud.port();
    QVERIFY(backend.startDatabase());
    QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startService());
    QVERIFY(backend.run(0));
    {
        SocketInterface database(0, QStringLiteral("com.vux.zoru.database"), backend.socketDir());
        QVERIFY(database.isConnected());
        // 2000 characters exceed the cache's 1000 bytes, so the value is logged as not cached and
        // the connection stays open.
        database.call(SocketInterface::NonBlocking, "setConfigValue",
            SocketArgument(QStringLiteral("wide")), SocketArgument(QString(2000, 'w')),
            SocketArgument(true));
        QVERIFY(backend.waitForRecords(QStringLiteral(
            "not caching the configuration value of key wide: .* of its 1000 bytes left")));
        // Within the pipe that takes the database's output of the call, while the wait below
        // does not read it.
        database.call(SocketInterface::NonBlocking, "setConfigValue",
            SocketArgument(QStringLiteral("huge")), SocketArgument(QString(30000, 'h')),
            SocketArgument(true));
        // 30000 characters push the database's message past 20000 bytes, so this connection is
        // closed.
        QVERIFY(
            backend.waitForRecords(QStringLiteral("of more than 20000 bytes: connection closed$")));
    }

    // A cloud that sends pings and never reads is left after the drain time-out, and the
    // service connects again.
    QVERIFY(backend.run(128));
    // The peer completes the handshake and then stops reading, so the service's pongs pile up
    // unsent.
    QVERIFY(cloud.acceptHandshake());
    cloud.setReading(false);
    // More than the kernel's buffers take between the two, whatever their sizes.
    for (int i = 0; i < 512; ++i)
        cloud.send(numberedPing(i, 32 * 1024));
    // The limit of 65536 bytes and the 30000 ms drain time come from the settings and the
    // service's time-out. The text is compared exactly, trailing blank included.
    const QString left = QStringLiteral("websocket disconnected, message:more than 65536 bytes "
                                        "stayed unsent for 30000 ms: the server does not read $");
    // The wait also ends early when hopeless() is non-empty. The count check below then fails at
    // once instead of running out the time.
    QVERIFY(
        waitUntil([&]() { return backend.countRecords(left) > 0 || !backend.hopeless().isEmpty(); },
            WebSocket::UnsentDrainTimeout + 30000));
    // Exactly one such line: the service gives up on the stuck connection once.
    QCOMPARE(backend.countRecords(left), 1);
    // A second connection to the peer shows that the service connected again.
    QVERIFY(cloud.waitForConnection(2, 10000));
}

// The last row saves the file yet answers with an error, because there is no diagnosis process to
// stop.
void TestWholeService::saveAndShutdown_data()
{
    QTest::addColumn<QList<int>>("stages");
    QTest::addColumn<bool>("diagnosisRuns");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("response");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("diagnosisStopped");

    // A single success path: saved, answered with success, and the diagnosis process ended.
    QTest::newRow("saved and the diagnosis process stopped")
        << QList<int> { 0, 128 } << true << "project.json" << SuccessResponse << true << true;
    QTest::newRow("database answers false")
        << QList<int> { 0, 128 } << true << "no-such-dir/project.json" << ErrorResponse << false
        << false;
    // Without stage 0 there is no database connection, so nothing is saved and the database never
    // sees the call.
    QTest::newRow("before stage 0")
        << QList<int> { 128 } << true << "project.json" << ErrorResponse << false << false;
    QTest::newRow("no diagnosis process")
        << QList<int> { 0, 128 } << false << "project.json" << ErrorResponse << true << false;
}

// In every row cloudctrl itself keeps running after the command.
void TestWholeService::saveAndShutdown()
{
    QFETCH(QList<int>, stages);
    QFETCH(bool, diagnosisRuns);
    QFETCH(QString, file);
    QFETCH(QString, response);
    QFETCH(bool, saved);
    QFETCH(bool, diagnosisStopped);

    Backend backend;
    QVERIFY(backend.startDatabase());
    if (diagnosisRuns)
        QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startConnector());
    QVERIFY(backend.startService());
    // Stages run in listed order, so 0 comes before 128 where both are given.
    for (const int stage : stages)
        QVERIFY(backend.run(stage));
    // The command goes through the connector, so its client must be connected first.
    QVERIFY(backend.connector.waitForLine(QStringLiteral("client connected")));

    const QString path = backend.path(file);
    QString answer;
    QVERIFY(backend.command(saveCommand(path), 9, &answer));
    QCOMPARE(answer, response);

    // The file exists exactly when the row says it was saved, whatever the answer said.
    QCOMPARE(QFile::exists(path), saved);
    if (saved)
        QVERIFY(backend.database.hasLine(QStringLiteral("saveProjectToFile\\(\"%1\"\\) -> true")
                                             .arg(QRegularExpression::escape(path))));
    // Before stage 0 the database must not have been asked at all.
    if (!stages.contains(0))
        QVERIFY(!backend.database.hasLine(QStringLiteral("saveProjectToFile")));
    // A stopped diagnosis process ends on SIGTERM with code 0.
    if (diagnosisStopped) {
        QVERIFY(backend.diagnosis.waitForLine(QStringLiteral("SIGTERM received, ending")));
        QVERIFY(backend.diagnosis.waitForFinished());
        QCOMPARE(backend.diagnosis.process().exitCode(), 0);
    } else if (diagnosisRuns) {
        QVERIFY(backend.diagnosis.isRunning());
    }
    // Holds for every row, the error rows included.
    QVERIFY(backend.cloudctrl.isRunning());
}

void TestWholeService::stopping_data()
{
    // 0 stands for the quit() call over the service's socket, not a signal number.
    QTest::addColumn<int>("stopSignal"); // 0: quit()
    QTest::addColumn<bool>("cloudUsed");
    QTest::newRow("quit()") << 0 << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    // Regression: SIGTERM, which service managers send, ended it with 143 and left its socket.
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    // Only a process that ends by itself is checked for leaks under the sanitizers; the other
    // tests kill cloudctrl, so this is the one that covers the cloud connection's objects.
    QTest::newRow("quit() after a cloud ping") << 0 << true;
}

// Every way of stopping must end normally with code 0, print nothing, and remove the service's
// socket file.
void TestWholeService::stopping()
{
    QFETCH(int, stopSignal);
    QFETCH(bool, cloudUsed);

    Backend backend;
    QVERIFY(backend.startDatabase());
    QVERIFY(backend.startDiagnosis());
    if (cloudUsed)
        QVERIFY(backend.startConnector());
    QVERIFY(backend.startService());
    QVERIFY(backend.run(0));
    // Only this row makes cloud objects exist, so leak checks cover them.
    if (cloudUsed) {
        QVERIFY(backend.run(128));
        QVERIFY(backend.connector.waitForLine(QStringLiteral("client connected")));
        QString response;
        QVERIFY(backend.command(PingCommand.toUtf8(), 7, &response));
        QCOMPARE(response, PingResponse);
    }

    // A nonzero value is sent as that signal. Otherwise quit is called as a non-blocking call.
    if (stopSignal != 0)
        backend.cloudctrl.signal(stopSignal);
    else
        backend.service().call(SocketInterface::NonBlocking, "quit");
    QVERIFY(backend.cloudctrl.waitForFinished());
    QCOMPARE(backend.cloudctrl.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(backend.cloudctrl.process().exitCode(), 0);
    QCOMPARE(backend.cloudctrl.standardOutput(), QByteArray());
    QCOMPARE(backend.cloudctrl.standardError(), QByteArray());
    // A leftover socket file would be taken for a stale service on the next start.
    QVERIFY(!QFile::exists(backend.serviceSocketPath()));
}

// Each row either starts a second process beside a live first one, or starts the only one over a
// name left by a dead service.
void TestWholeService::secondProcess_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("live"); // the name's holder runs; else a stale name is left
    QTest::addColumn<QStringList>("arguments"); // of the second process
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output"); // how its standard output starts (lines joined)

    // A second plain start beside a live service ends with 1 and prints nothing.
    QTest::newRow("local: a live service") << false << true << QStringList() << 1 << QByteArray();
    QTest::newRow("tcp: a live service") << true << true << QStringList() << 1 << QByteArray();
    // A stale name is taken over, so the only process starts and replaces the file.
    QTest::newRow("local: a stale socket file, taken over")
        << false << false << QStringList() << 0 << QByteArray();
    QTest::newRow("tcp: a stale port file, taken over")
        << true << false << QStringList() << 0 << QByteArray();
    // These options print and end with 0 without touching the live service's name.
    QTest::newRow("--version beside a live service")
        << false << true << QStringList { "--version" } << 0
        << QByteArray("cloudctrl " CLOUDCTRL_VERSION);
    QTest::newRow("--help beside a live service")
        << false << true << QStringList { "--help" } << 0 << QByteArray("Usage: cloudctrl ");
}

// Regression: a second process (even "cloudctrl --version") replaced the live one's socket
// file and removed it at its end; the first ran on, unreachable.
void TestWholeService::secondProcess()
{
    QFETCH(bool, tcp);
    QFETCH(bool, live);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);

    Backend backend;
    // A shared setting, so both the services and this test read the TCP socket type.
    if (tcp)
        backend.setShared(QStringLiteral("socketType"), QStringLiteral("tcp"));
    QVERIFY(backend.startDiagnosis());
    // In TCP mode this path holds a port number instead of a socket.
    const QByteArray name = QFile::encodeName(backend.serviceSocketPath());
    if (live) {
        QVERIFY(backend.startService());
    } else if (tcp) {
        // The port of a service that has gone.
        QFile portFile(backend.serviceSocketPath());
        // The file names a free port nobody listens on, standing for a service that has ended.
        QVERIFY(portFile.open(QIODevice::WriteOnly));
        portFile.write(QByteArray::number(freeLoopbackPort()));
        portFile.close();
        QVERIFY(portFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else {
        // The socket file of a service that has gone.
        const int gone = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Binding creates the socket file; closing leaves it with no listener behind it.
        QVERIFY(gone >= 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
        QCOMPARE(::bind(gone, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(gone);
    }
    struct stat before
    {
    };
    // The inode recorded here shows later whether the file was replaced.
    QCOMPARE(::lstat(name.constData(), &before), 0);

    if (!live) {
        // The new service must create its own file, which gets a new inode.
        QVERIFY(backend.startService());
        struct stat after
        {
        };
        QCOMPARE(::lstat(name.constData(), &after), 0);
        QVERIFY(after.st_ino != before.st_ino);
        return;
    }

    // A separate syslog tap keeps the second process's lines apart from the first's.
    StartedProcess second("second cloudctrl");
    QProcessEnvironment environment = backend.serviceEnvironment();
    environment.insert(QStringLiteral("SYSLOGTAP_FILE"), backend.path(QStringLiteral("second")));
    QVERIFY(second.start(QStringLiteral(CLOUDCTRL_PATH), arguments, environment));
    QVERIFY(second.waitForFinished());
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), exitCode);
    QVERIFY2(second.standardOutput().startsWith(output), second.standardOutput().constData());
    QCOMPARE(second.standardError(), QByteArray());
    QFile tap(backend.path(QStringLiteral("second")));
    QList<QByteArray> lines
        = tap.open(QIODevice::ReadOnly) ? tap.readAll().split('\n') : QList<QByteArray>();
    // Splitting at the final newline leaves an empty piece, removed here.
    lines.removeAll(QByteArray());
    // A plain start logs exactly one error line: priority, a tab, then text naming the holder.
    if (arguments.isEmpty()) {
        QCOMPARE(lines.size(), 1);
        // Over TCP only the uid of the holder is named. Locally the first cloudctrl's pid is named
        // too.
        const QString holder = tcp
            ? QStringLiteral("a process of uid %1 already listens on the port of").arg(::geteuid())
            : QStringLiteral("process %1 of uid %2 already answers at")
                  .arg(backend.cloudctrl.pid())
                  .arg(::geteuid());
        QVERIFY2(lines.first().startsWith(QByteArray::number(LOG_USER | LOG_ERR) + '\t')
                && lines.first().contains((QStringLiteral("not serving com.vux.zoru.cloudctrl: ")
                    + holder + ' ' + backend.serviceSocketPath()
                    + QStringLiteral(" (one process per "
                                     "service name)"))
                                              .toUtf8()),
            lines.first().constData());
    } else {
        // The options end before logging anything.
        QCOMPARE(lines, QList<QByteArray>());
    }

    // The first one's name as it was, and it still answers.
    struct stat after
    {
    };
    // Same inode and change time: the first service's file was neither replaced nor altered.
    QCOMPARE(::lstat(name.constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    QCOMPARE(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    // The first service still answers over the same transport; 1 selects TCP and 0 local.
    SocketInterface client(tcp ? 1 : 0, QLatin1String(ServiceName), backend.socketDir());
    QVERIFY(client.isConnected());
    QVERIFY(backend.cloudctrl.isRunning());
}

// Both rows check the port file and the absence of a local socket file.
void TestWholeService::tcp_data()
{
    QTest::addColumn<bool>("portSet");
    QTest::newRow("no port set: a free one") << false;
    QTest::newRow("port from the own settings") << true;
}

// In TCP mode the name's file holds the port instead of being a socket.
void TestWholeService::tcp()
{
    QFETCH(bool, portSet);

    Backend backend;
    backend.setShared(QStringLiteral("socketType"), QStringLiteral("tcp"));
    quint16 port = 0;
    if (portSet) {
        // A port known to be free is put in the service's own settings, and the file must then
        // name it.
        port = freeLoopbackPort();
        QVERIFY(port != 0);
        backend.setOwn(QStringLiteral("port"), port);
    }
    QVERIFY(backend.startDatabase());
    QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startService());

    QFile portFile(backend.serviceSocketPath());
    QVERIFY(portFile.open(QIODevice::ReadOnly));
    const QByteArray digits = portFile.readAll();
    // A decimal number without a leading zero, so 0 and an empty file both fail.
    QVERIFY2(QRegularExpression(QStringLiteral("^[1-9][0-9]*$"))
                 .match(QString::fromLatin1(digits))
                 .hasMatch(),
        digits.constData());
    if (portSet)
        QCOMPARE(digits.toUInt(), uint(port));
    // TCP mode must leave no local socket file behind.
    QVERIFY(!QFile::exists(backend.socketDir() + QStringLiteral("/com.vux.zoru.cloudctrl")));

    // Calls arrive over TCP, and stage 0 reaches the database over TCP too.
    QVERIFY(backend.run(0));
    // The adaptor's and cache's connections, now over TCP.
    QVERIFY(backend.database.waitForLine(QStringLiteral("database: 2 client\\(s\\) connected$")));
    // The diagnosis process gets cloudctrl's lines under TCP too.
    QVERIFY(backend.diagnosis.waitForLine(QStringLiteral("permaLog: cloudctrl ")));
}

// The manager gets no options, and still calls stage 0, then 128, on its own.
void TestWholeService::managerDrivesStages()
{
    Backend backend;
    QVERIFY(backend.startDatabase());
    QVERIFY(backend.startDiagnosis());
    QVERIFY(backend.startConnector());
    QVERIFY(backend.startManager({}));

    QVERIFY(backend.manager.waitForLine(QStringLiteral("run\\(0\\) answered")));
    QVERIFY(backend.manager.waitForLine(QStringLiteral("run\\(128\\) answered")));
    QVERIFY(backend.connector.waitForLine(QStringLiteral("client connected")));
    QString response;
    QVERIFY(backend.command(PingCommand.toUtf8(), 7, &response));
    QCOMPARE(response, PingResponse);

    // SIGTERM to the manager makes it call quit() and wait for cloudctrl's code 0 before ending
    // itself.
    backend.manager.signal(SIGTERM);
    QVERIFY(backend.manager.waitForLine(QStringLiteral("calling quit\\(\\)")));
    QVERIFY(backend.manager.waitForLine(QStringLiteral("cloudctrl ended with code 0")));
    QVERIFY(backend.manager.waitForFinished());
    QCOMPARE(backend.manager.process().exitCode(), 0);
}

// With one restart allowed, two processes run: counter 0, then counter 1.
void TestWholeService::restartAfterCrash()
{
    // Without a database every stage 0 ends the process; the manager restarts it once.
    Backend backend;
    QVERIFY(backend.startDiagnosis());
    // Only stage 0, which crashes without a database. At most one restart, and no delay before it.
    QVERIFY(backend.startManager(
        { QStringLiteral("--stages"), QStringLiteral("0"), QStringLiteral("--max-restarts"),
            QStringLiteral("1"), QStringLiteral("--restart-delay"), QStringLiteral("0") }));

    QRegularExpressionMatch restarted;
    // Captures the pid of the restarted process, checked against its start line.
    QVERIFY(backend.manager.waitForLine(
        QStringLiteral("started cloudctrl with crash counter 1, process (\\d+)"), &restarted));
    QVERIFY(backend.manager.waitForLine(QStringLiteral("giving up after 1 restart")));
    QVERIFY(backend.manager.waitForFinished());
    // Code 1 marks that the manager gave up.
    QCOMPARE(backend.manager.process().exitCode(), 1);

    // The counter is logged once in decimal and once in hex, and only by the restarted process.
    QCOMPARE(
        backend.countRecords(QStringLiteral("restarted after crash\\. crash counter: 1 $")), 1);
    QCOMPARE(
        backend.countRecords(QStringLiteral("restarted after crash\\. crash counter: 0x1 $")), 1);
    // The first process starts with counter 0x0, the restarted one with 0x1 and its captured pid.
    QCOMPARE(backend.countRecords(QStringLiteral(" start 0x0 \\d+ $")), 1);
    QCOMPARE(backend.countRecords(QStringLiteral(" start 0x1 %1 $").arg(restarted.captured(1))), 1);
    // Two fatal lines, one from each process.
    QCOMPARE(backend.countRecords(QStringLiteral("^fatal error: Cannot connect to service")), 2);
}

QTEST_GUILESS_MAIN(TestWholeService)
#include "tst_wholeservice.moc"
