// The real cloudctrl binary, started as a process of its own with syslog interposed.
#include "tests/ownsession.h"
#include "tests/runname.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <sys/mman.h>
#include <syslog.h>

namespace {

// Generous: the binary may run under an emulator or the sanitizers.
constexpr int StartTimeoutMs = 30000;

struct Record
{
    int priority;
    QByteArray text;
};

QList<Record> readRecords(const QString &path)
{
    QList<Record> records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int tab = line.indexOf('\t');
        if (tab > 0)
            records.append({ line.left(tab).toInt(), line.mid(tab + 1) });
    }
    return records;
}

// The lines that main.cpp writes; the objects it creates have lines of their own.
QList<Record> mainRecords(const QString &path)
{
    QList<Record> records;
    for (const Record &record : readRecords(path))
        if (record.text.contains(" main.cpp "))
            records << record;
    return records;
}

// The header that a line of cloudctrl's main.cpp carries, as a pattern.
QString headerPattern(qint64 pid, const char *marker)
{
    const int width = pid <= 9 ? 4 : pid <= 99 ? 5 : pid <= 999 ? 6 : pid <= 9999 ? 7 : 8;
    const int fill = 26 - (9 + width);
    const QString lead = fill > 0 ? "\\|" + QString(fill - 1, ' ') : QString();
    return "^" + lead + QRegularExpression::escape(marker) + " main\\.cpp {12} [ 0-9]{4}[0-9] ";
}

// Starts cloudctrl with its sockets and settings in `dir`, its syslog lines in dir/syslog and
// its busy table under `segment`.
void startService(QProcess &service, const QTemporaryDir &dir, const QStringList &arguments,
    const QByteArray &segment)
{
    {
        // Keep the service's sockets out of the machine's shared directory.
        QSettings shared(dir.filePath("config/kelvo/database.conf"), QSettings::IniFormat);
        shared.setValue("socketDir", dir.path());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SYSLOGTAP_FILE", dir.filePath("syslog"));
    env.insert("LD_PRELOAD", SYSLOGTAP_PATH " " ISOLATIONTAP_PATH);
    env.insert("ISOLATIONTAP_SEGMENT", QString::fromLatin1(segment));
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    service.setProcessEnvironment(env);
    useOwnSession(service);
    service.start(TEST_BINARY_DIR "/cloudctrl/cloudctrl", arguments);
}

// Without a creator the service makes an empty busy table of this name; the test removes it.
QByteArray segmentName(const char *test)
{
    return runname::of(("cloudctrl_" + QByteArray(test) + '_').constData());
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startLines_data();
    void startLines();
    void options_data();
    void options();
};

void TestStartup::startLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("counterText");
    QTest::addColumn<QString>("counterHex");

    QTest::newRow("no argument") << QStringList() << QString() << "0x0";
    QTest::newRow("0") << QStringList { "0" } << QString() << "0x0";
    QTest::newRow("12") << QStringList { "12" } << "12"
                        << "0xc";
    QTest::newRow("a word") << QStringList { "word" } << QString() << "0x0";
    QTest::newRow("a sign") << QStringList { "+5" } << QString() << "0x0";
    QTest::newRow("a blank") << QStringList { " 5" } << QString() << "0x0";
    QTest::newRow("more than 32 bits") << QStringList { "4294967296" } << QString() << "0x0";
}

void TestStartup::startLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, counterText);
    QFETCH(QString, counterHex);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tap = dir.filePath("syslog");
    QProcess service;
    const QByteArray segment = segmentName("startup");
    startService(service, dir, arguments, segment);
    QVERIFY(service.waitForStarted(StartTimeoutMs));
    const qint64 pid = service.processId();

    // Bounded wait for the start line, the last line of start-up.
    QElapsedTimer waited;
    waited.start();
    QList<Record> records;
    while (waited.elapsed() < StartTimeoutMs && service.state() == QProcess::Running) {
        records = mainRecords(tap);
        if (!records.isEmpty() && records.last().text.contains(" start "))
            break;
        QThread::msleep(20);
    }

    ::kill(pid_t(pid), SIGINT);
    QVERIFY(service.waitForFinished(StartTimeoutMs));
    shm_unlink(segment.constData());
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    QCOMPARE(service.readAllStandardOutput(), QByteArray());
    QCOMPARE(service.readAllStandardError(), QByteArray());

    QStringList expected;
    QList<int> priorities;
    if (!counterText.isEmpty()) {
        expected << headerPattern(pid, "WW")
                + "restarted after crash\\. crash counter: " + counterText + " $";
        expected << headerPattern(pid, "WW")
                + "restarted after crash\\. crash counter: " + counterHex + " $";
        priorities << (LOG_USER | LOG_WARNING) << (LOG_USER | LOG_WARNING);
    }
    expected << headerPattern(pid, "--") + "start " + counterHex + " " + QString::number(pid)
            + " $";
    priorities << (LOG_USER | LOG_INFO);

    records = mainRecords(tap);
    QCOMPARE(records.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(records.at(i).priority, priorities.at(i));
        const QString text = QString::fromUtf8(records.at(i).text);
        QVERIFY2(QRegularExpression(expected.at(i)).match(text).hasMatch(),
            qPrintable(text + " !~ " + expected.at(i)));
    }
}

void TestStartup::options_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("output"); // how standard output starts

    QTest::newRow("--help") << "--help" << QByteArray("Usage: cloudctrl [CRASHCOUNTER]\n");
    QTest::newRow("--version") << "--version" << QByteArray("cloudctrl " CLOUDCTRL_VERSION "\n");
}

// Regression: any argument started a second service, which took the name of the running one.
// These two print and end before anything starts: no log line, no socket, no busy table.
void TestStartup::options()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, output);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess service;
    const QByteArray segment = segmentName("options");
    startService(service, dir, { option }, segment);
    QVERIFY(service.waitForFinished(StartTimeoutMs));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    const QByteArray printed = service.readAllStandardOutput();
    QVERIFY2(printed.startsWith(output), printed.constData());
    QCOMPARE(service.readAllStandardError(), QByteArray());
    QCOMPARE(readRecords(dir.filePath("syslog")).size(), 0);
    QVERIFY(!QFile::exists(dir.filePath("com.vux.zoru.cloudctrl")));
    QCOMPARE(shm_unlink(segment.constData()), -1);
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
