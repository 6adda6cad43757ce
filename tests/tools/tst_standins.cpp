// The stand-in peers of tools/ as the tests of cloudctrl and of other tools rely on them.
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "tests/cloudctrl/backend.h"
#include "tests/ipc/servicefixture.h"
#include "tests/logcapture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/mman.h>

using backend::StartedProcess;
using backend::tool;

namespace {

// Receives the database's signals as cloudctrl's configuration cache and adaptor would.
class Receiver : public QObject
{
    Q_OBJECT

public:
    QStringList received;

public Q_SLOTS:
    void configValueChanged(QString key, QString value, bool moreToCome)
    {
        received << QStringLiteral("changed %1=%2 %3").arg(key, value).arg(moreToCome);
    }
    void configValueBatchUpdate(QStringList values)
    {
        received << QStringLiteral("batch ") + values.join(QLatin1Char(','));
    }
    void onLoadingBackupFinished() { received << QStringLiteral("backup"); }
};

} // namespace

class TestStandins : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void badArguments_data();
    void badArguments();
    void databaseSavesProjects();
    void databaseKeepsValuesAndSignalsChanges();
    void diagnosisPrintsAndEndsOnSigterm();
    void busyTable();

private:
    bool startDatabase(StartedProcess &process);
    QProcessEnvironment environment() const;

    std::unique_ptr<OwnBusyTable> m_busyTable;
    QTemporaryDir m_dir;
};

void TestStandins::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QDir(m_dir.path()).mkpath("config/kelvo");
    QSettings(m_dir.filePath("config/kelvo/database.conf"), QSettings::IniFormat)
        .setValue("socketDir", m_dir.path());
    m_busyTable = std::make_unique<OwnBusyTable>(
        backend::segmentName(), "tst.standins", "com.vux.zoru.database");
}

void TestStandins::cleanupTestCase()
{
    m_busyTable.reset();
}

QProcessEnvironment TestStandins::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
    return environment;
}

bool TestStandins::startDatabase(StartedProcess &process)
{
    return process.start(tool("databaseservice"), { "--values", m_dir.filePath("values.conf") },
               environment())
        && process.waitForLine(QStringLiteral("listening as com.vux.zoru.database"));
}

void TestStandins::badArguments_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("database: unknown option") << "databaseservice" << QStringList { "--bogus" };
    QTest::newRow("database: socket type")
        << "databaseservice" << QStringList { "--socket-type", "udp" };
    QTest::newRow("database: save reply")
        << "databaseservice" << QStringList { "--save-reply", "maybe" };
    QTest::newRow("diagnosis: stray argument") << "zoru_diagnosis" << QStringList { "now" };
    QTest::newRow("busy table: segment with a slash")
        << "busytable" << QStringList { "--segment", "a/b" };
    QTest::newRow("busy table: module name too long")
        << "busytable" << QStringList { "--module", QString(32, 'm') };
    QTest::newRow("manager: no service") << "startupmanager" << QStringList();
    QTest::newRow("manager: service not a program")
        << "startupmanager" << QStringList { "--service", "/nonexistent/cloudctrl" };
    QTest::newRow("manager: stages")
        << "startupmanager" << QStringList { "--service", CLOUDCTRL_PATH, "--stages", "0,x" };
    QTest::newRow("manager: negative restarts")
        << "startupmanager" << QStringList { "--service", CLOUDCTRL_PATH, "--max-restarts", "-1" };
    QTest::newRow("manager: environment without value")
        << "startupmanager" << QStringList { "--service", CLOUDCTRL_PATH, "--service-env", "X" };
    QTest::newRow("connector: port") << "cloudconnector" << QStringList { "--port", "70000" };
    QTest::newRow("connector: delay") << "cloudconnector" << QStringList { "--delay", "-5" };
}

void TestStandins::badArguments()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    StartedProcess process("tool");
    QVERIFY(process.start(tool(program.toLatin1().constData()), arguments, environment()));
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.process().exitCode(), 2);
    QCOMPARE(process.standardOutput(), QByteArray());
    QVERIFY2(!process.standardError().isEmpty(), "no error text");
}

void TestStandins::databaseSavesProjects()
{
    StartedProcess process("database");
    QVERIFY(startDatabase(process));
    SocketInterface database(0, "com.vux.zoru.database", m_dir.path());
    QVERIFY(database.isConnected());

    const QString path = m_dir.filePath("project.json");
    SocketArgument saved = database.call(
        SocketInterface::Blocking, "saveProjectToFile", SocketArgument(path.toLocal8Bit()));
    QCOMPARE(saved.type(), Bool);
    QVERIFY(saved.toBool());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("project").toString(),
        QStringLiteral("stand-in project"));

    saved = database.call(SocketInterface::Blocking, "saveProjectToFile",
        SocketArgument(m_dir.filePath("no-such-dir/project.json").toLocal8Bit()));
    QCOMPARE(saved.type(), Bool);
    QVERIFY(!saved.toBool());
}

void TestStandins::databaseKeepsValuesAndSignalsChanges()
{
    QFile::remove(m_dir.filePath("values.conf"));
    {
        StartedProcess process("database");
        QVERIFY(startDatabase(process));
        SocketInterface database(0, "com.vux.zoru.database", m_dir.path());
        Receiver receiver;
        QVERIFY(database.connectSignal("configValueChanged(QString, QString, bool)", &receiver,
            "configValueChanged(QString, QString, bool)"));
        QVERIFY(database.connectSignal("configValueBatchUpdate(QStringList)", &receiver,
            "configValueBatchUpdate(QStringList)"));
        QVERIFY(database.connectSignal(
            "onLoadingBackupFinished()", &receiver, "onLoadingBackupFinished()"));

        // A value that does not change sends no signal.
        for (const char *value : { "1", "1", "2" })
            database.call(SocketInterface::Blocking, "setConfigValue", SocketArgument(QString("a")),
                SocketArgument(QString(value)), SocketArgument(true));
        database.call(SocketInterface::Blocking, "requestConfigBatch");
        database.call(SocketInterface::Blocking, "loadBackup");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.received,
            (QStringList { "changed a=1 0", "changed a=2 0", "batch a,2", "backup" }),
            backend::WaitMs);
    }
    // The values outlive the process.
    StartedProcess process("database");
    QVERIFY(startDatabase(process));
    SocketInterface database(0, "com.vux.zoru.database", m_dir.path());
    const SocketArgument value
        = database.call(SocketInterface::Blocking, "getConfigValue", SocketArgument(QString("a")));
    QCOMPARE(value.type(), String16);
    QCOMPARE(value.toString16(), QStringLiteral("2"));
}

void TestStandins::diagnosisPrintsAndEndsOnSigterm()
{
    StartedProcess process("diagnosis");
    QVERIFY(process.start(tool("zoru_diagnosis"), {}, environment()));
    QVERIFY(process.waitForLine(QStringLiteral("listening as com.vux.zoru.diagnosis")));
    // The save command finds it by this name.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(process.pid()));
    QVERIFY(comm.open(QIODevice::ReadOnly));
    QCOMPARE(comm.readAll().trimmed(), QByteArray("zoru_diagnosis"));

    SocketInterface diagnosis(0, "com.vux.zoru.diagnosis", m_dir.path());
    diagnosis.call(SocketInterface::NonBlocking, "ping",
        SocketArgument(QString("com.vux.zoru.cloudctrl")), SocketArgument(128));
    diagnosis.call(SocketInterface::NonBlocking, "permaLog", SocketArgument("cloudctrl line"));
    QVERIFY(
        process.waitForLine(QStringLiteral("ping from com.vux.zoru.cloudctrl, run stage 128$")));
    QVERIFY(process.waitForLine(QStringLiteral("permaLog: cloudctrl line$")));

    process.signal(SIGTERM);
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.process().exitCode(), 0);
}

void TestStandins::busyTable()
{
    const QByteArray segment = "tst_standins_table_" + QByteArray::number(getpid());
    StartedProcess process("busytable");
    QVERIFY(process.start(tool("busytable"),
        { "--segment", QString::fromLatin1(segment), "--module", "tst.extra", "--watch" },
        environment()));
    QVERIFY(process.waitForLine(QStringLiteral("created the busy table .* with 5 module")));

    {
        // As the database module would mark itself during a blocking call.
        LogCapture capture;
        SocketTracker database("com.vux.zoru.database", false, segment.constData());
        QVERIFY(database.hasTable());
        QVERIFY(!database.isBusy("com.vux.zoru.cloudctrl"));
        QVERIFY(!database.isBusy("tst.extra"));
        QCOMPARE(capture.texts(), QList<QByteArray>());
        database.setBusy(true, "com.vux.zoru.diagnosis");
        QVERIFY(
            process.waitForLine(QStringLiteral("com\\.vux\\.zoru\\.database waits in a blocking "
                                               "call to com\\.vux\\.zoru\\.diagnosis$")));
        database.setBusy(false);
        QVERIFY(
            process.waitForLine(QStringLiteral("com\\.vux\\.zoru\\.database is no longer busy$")));
    }

    process.signal(SIGTERM);
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.process().exitCode(), 0);
    // The table is gone with its creator.
    const int fd = shm_open(segment.constData(), O_RDONLY, 0);
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);
}

QTEST_GUILESS_MAIN(TestStandins)
#include "tst_standins.moc"
