// zctl run as a process against services in processes of their own: the echo service of these
// tests (tests/ipc/testservice.cpp, its "types" service) and the stand-in database of the backend.
#include "ipc/sockettracker.h"
#include "tests/logcapture.h"
#include "tests/ownsession.h"
#include "tests/runname.h"
#include "tests/sharedsegment.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <unistd.h>

namespace {

// Generous: under qemu a process takes seconds to start.
constexpr int ProcessTimeoutMs = 30000;
// How long a test waits for a service to say that it listens, in slices of 100 ms.
constexpr int StartSlices = 300;

// What one run of zctl left behind. The out and err fields hold all of its standard output and
// standard error, read only after the process has finished.
struct Result
{
    // Stays -1 when zctl did not finish in time, because zctl() then returns this object
    // untouched. It is also set to -1 when zctl crashed or died of a signal.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A service in a process and a session of its own that ends with this object, and with the
// test process if that dies first.
class Peer
{
public:
    // Stopping here ends the service whenever the Peer leaves scope. This includes a test that
    // returns early from a failed QVERIFY, so no service outlives the row that started it.
    ~Peer() { stop(); }

    // Waits for the line that says the service listens.
    bool start(const QString &program, const QStringList &args, const QByteArray &readyText,
        const QProcessEnvironment &environment)
    {
        // The caller chooses the environment. The tests pass m_environment, or a copy of it, so
        // services read the same redirected settings location that zctl reads.
        m_process.setProcessEnvironment(environment);
        useOwnSession(m_process);
        // If the program cannot be started, waitForStarted fails and start returns false without
        // reading any output.
        m_process.start(program, args);
        if (!m_process.waitForStarted(ProcessTimeoutMs))
            return false;
        // The service gets at most StartSlices waits of up to 100 ms each, so 300 × 100 ms gives
        // it 30 s to report that it listens.
        for (int i = 0; i < StartSlices; ++i) {
            // Only complete lines are taken. A partial line stays buffered until a later read
            // finishes it. The ready text may appear anywhere in a line, because contains is used.
            // Lines are read from standard output, the read channel QProcess uses by default.
            while (m_process.canReadLine()) {
                if (m_process.readLine().contains(readyText))
                    return true;
            }
            // A service that has exited without printing the ready text makes start fail at once,
            // without waiting out the remaining slices.
            if (m_process.state() != QProcess::Running)
                return false;
            // Returns as soon as new output arrives, so a service that starts quickly costs far
            // less than 100 ms per slice.
            m_process.waitForReadyRead(100);
        }
        // All slices passed without the ready text. The process may still be running; stop or the
        // destructor ends it.
        return false;
    }
    // Ends the service with QProcess::kill, which sends SIGKILL, and waits for it to exit. SIGKILL
    // also ends a process that is stopped with SIGSTOP.
    void stop()
    {
        // Returns at once for a process that never started or has already been reaped. This makes
        // a second stop harmless, as when monitorEnds stops the service and the destructor calls
        // stop again.
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(ProcessTimeoutMs);
    }
    // Never kill(0, ...): the id of a process that is not running is 0.
    void signal(int number)
    {
        // The signal goes through kill(2) because QProcess itself can send only SIGTERM and
        // SIGKILL. hungService needs SIGSTOP and SIGCONT.
        if (m_process.processId() > 0)
            ::kill(pid_t(m_process.processId()), number);
    }

private:
    // Owned by the Peer. It is destroyed only after ~Peer has run stop.
    QProcess m_process;
};

// One entry of the busy table as a module of the backend writes it.
struct ModuleState
{
    // Name that the creator registers and under which a member tracker of its own is made in
    // busyTable.
    QByteArray module;
    // When not empty, the member calls setBusy(true, waitsFor). The name need not be registered,
    // as the "gone" row of busyTable_data shows.
    QByteArray waitsFor; // empty: not busy
};

} // namespace

// Needed so that QTest::addColumn and QFETCH can carry a list of ModuleState as a column of test
// data.
Q_DECLARE_METATYPE(QList<ModuleState>)

class TestZctl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before any test. It makes the socket directory, builds the environment that every
    // process inherits, and starts the shared echo service that most tests reach as "test".
    void initTestCase();
    // Runs once after the last test, while m_echo is still running.
    void cleanupTestCase();

    // Each row holds one typed argument, the text zctl must print back and the JSON it must print
    // back.
    void callEachType_data();
    void callEachType();
    void callWithSeveralValues();
    void callVoidSlot();
    void callWithoutReply();
    void callMissingMethod_data();
    void callMissingMethod();
    void absentService_data();
    void absentService();
    void sharedSettings_data();
    void sharedSettings();
    void ping();
    void hungService_data();
    void hungService();
    void monitorSeesConfigValueChanged();
    void monitorEnds_data();
    void monitorEnds();
    void busyTable_data();
    void busyTable();
    void busyTableUnreadable_data();
    void busyTableUnreadable();
    void badArguments_data();
    void badArguments();
    void help_data();
    void help();

private:
    // Runs zctl with the environment built in initTestCase. Only sharedSettings passes an
    // environment of its own.
    Result zctl(const QStringList &args) const { return zctl(args, m_environment); }
    // Runs zctl to its end, or kills it after ProcessTimeoutMs, and returns what it left behind.
    Result zctl(const QStringList &args, const QProcessEnvironment &environment) const;
    // Starts an echo service that listens in dir. It uses a local socket unless tcp is true.
    bool startEcho(Peer &peer, const QString &dir, bool tcp = false) const;

    // Holds the socket directory and the configuration location. QTemporaryDir removes both, with
    // their contents, when the test object is destroyed.
    QTemporaryDir m_dir;
    // Passed to the shared echo service as its directory and to zctl with --socket-dir, so that
    // both look for the socket in the same place.
    QString m_socketDir;
    // The system environment with XDG_CONFIG_HOME pointed into m_dir. Every process this test
    // starts gets it, except the zctl run in sharedSettings.
    QProcessEnvironment m_environment;
    // The echo service shared by most tests. It runs from initTestCase until the test object is
    // destroyed, so state that one test leaves in it can be seen by later tests.
    Peer m_echo;
};

void TestZctl::initTestCase()
{
    // A failed QVERIFY in initTestCase skips every test, so nothing runs without the temporary
    // directory.
    QVERIFY(m_dir.isValid());
    m_socketDir = m_dir.filePath(QStringLiteral("sockets"));
    // Only the sockets directory is made here. The config directory that XDG_CONFIG_HOME names is
    // not created by this code.
    QVERIFY(QDir().mkpath(m_socketDir));
    // Settings of this test's own, so that the machine's do not count.
    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert(
        QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    // The shared echo service listens on a local socket, because tcp keeps its default of false.
    QVERIFY(startEcho(m_echo, m_socketDir));
}

// The echo services make the busy table of their name, which no creator removes.
void TestZctl::cleanupTestCase()
{
    // Removes the busy table name that startEcho passes to every echo service. Unlinking removes
    // only the name, so m_echo can keep using a table it has already mapped.
    shm_unlink(runname::of("tst_zctl_").constData());
}

// Runs zctl synchronously. Nothing else runs in the test until zctl has exited or has been killed.
// ZCTL_PATH is a path fixed when the test is built.
Result TestZctl::zctl(const QStringList &args, const QProcessEnvironment &environment) const
{
    // A fresh process for each run, so no output or state carries from one call to the next.
    QProcess process;
    process.setProcessEnvironment(environment);
    useOwnSession(process);
    process.start(QStringLiteral(ZCTL_PATH), args);
    Result result;
    // A zctl that is still running after 30 s is killed and reaped. The untouched Result then has
    // exitCode -1 and empty output, so every expected output comparison fails rather than hangs.
    if (!process.waitForFinished(ProcessTimeoutMs)) {
        process.kill();
        process.waitForFinished(ProcessTimeoutMs);
        return result;
    }
    // A crash counts as -1. For example, zctl ending on SIGSEGV gives CrashExit, and a test that
    // expects exit code 0 fails even if exitCode() would report 0.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Both channels are read whole after the process has finished, so a message split over several
    // writes is still compared as one byte array.
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Passes five arguments by position: "1" or "0" for TCP, the socket directory, the full service
// name, the busy table name and "types". The service counts as ready once a line contains "ready".
bool TestZctl::startEcho(Peer &peer, const QString &dir, bool tcp) const
{
    return peer.start(QStringLiteral(TESTSERVICE_PATH),
        { tcp ? QStringLiteral("1") : QStringLiteral("0"), dir, QStringLiteral("com.vux.zoru.test"),
            QString::fromLatin1(runname::of("tst_zctl_")), QStringLiteral("types") },
        "ready", m_environment);
}

// The rows show how zctl rewrites what it is given. For example, u16:0xffff prints as u16:65535,
// bool:0 as bool:false and int32:7 as i32:7, and lower-case identifiers come back in upper case.
void TestZctl::callEachType_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("String16 beyond ASCII") << QStringLiteral("s:grüße") << QByteArray("s:grüße")
                                           << QByteArray(R"({"type":"string16","value":"grüße"})");
    QTest::newRow("String16 empty") << QStringLiteral("s:") << QByteArray("s:")
                                    << QByteArray(R"({"type":"string16","value":""})");
    QTest::newRow("String8 from text") << QStringLiteral("b8:abc") << QByteArray("b8:abc")
                                       << QByteArray(R"({"type":"string8","value":"abc"})");
    // Bytes given in hex print back in hex. In JSON they appear under "hex" instead of "value".
    QTest::newRow("String8 that is no text") << QStringLiteral("hex:00ff") << QByteArray("hex:00ff")
                                             << QByteArray(R"({"type":"string8","hex":"00ff"})");
    QTest::newRow("Int8 minimum") << QStringLiteral("i8:-128") << QByteArray("i8:-128")
                                  << QByteArray(R"({"type":"int8","value":-128})");
    QTest::newRow("Int16") << QStringLiteral("i16:-300") << QByteArray("i16:-300")
                           << QByteArray(R"({"type":"int16","value":-300})");
    QTest::newRow("Int32") << QStringLiteral("i32:-5") << QByteArray("i32:-5")
                           << QByteArray(R"({"type":"int32","value":-5})");
    // The lowest int64 exercises the edge of the range. Its magnitude is one more than the highest
    // int64.
    QTest::newRow("Int64 minimum")
        << QStringLiteral("i64:-9223372036854775808") << QByteArray("i64:-9223372036854775808")
        << QByteArray(R"({"type":"int64","value":-9223372036854775808})");
    QTest::newRow("UInt8 maximum") << QStringLiteral("u8:255") << QByteArray("u8:255")
                                   << QByteArray(R"({"type":"uint8","value":255})");
    // A hex value is accepted and printed back in decimal: 0xffff is 15 × 4096 + 15 × 256 + 15 ×
    // 16 + 15 = 65535.
    QTest::newRow("UInt16 in hexadecimal")
        << QStringLiteral("u16:0xffff") << QByteArray("u16:65535")
        << QByteArray(R"({"type":"uint16","value":65535})");
    QTest::newRow("UInt32 maximum")
        << QStringLiteral("u32:4294967295") << QByteArray("u32:4294967295")
        << QByteArray(R"({"type":"uint32","value":4294967295})");
    QTest::newRow("UInt64 maximum")
        << QStringLiteral("u64:18446744073709551615") << QByteArray("u64:18446744073709551615")
        << QByteArray(R"({"type":"uint64","value":18446744073709551615})");
    // 0 is accepted as a truth value and printed as the word false.
    QTest::newRow("Bool from 0") << QStringLiteral("bool:0") << QByteArray("bool:false")
                                 << QByteArray(R"({"type":"bool","value":false})");
    QTest::newRow("Double") << QStringLiteral("double:-2.5") << QByteArray("double:-2.5")
                            << QByteArray(R"({"type":"double","value":-2.5})");
    QTest::newRow("IntList") << QStringLiteral("ints:1,-2,3") << QByteArray("ints:1,-2,3")
                             << QByteArray(R"({"type":"intlist","value":[1,-2,3]})");
    QTest::newRow("IntList empty") << QStringLiteral("ints:") << QByteArray("ints:")
                                   << QByteArray(R"({"type":"intlist","value":[]})");
    QTest::newRow("StringList") << QStringLiteral("strings:a,b") << QByteArray("strings:a,b")
                                << QByteArray(R"({"type":"stringlist","value":["a","b"]})");
    // The comma form would split "a,b" into two strings and cannot express an empty string. The
    // JSON array form keeps both, and zctl prints this list back in that form.
    QTest::newRow("StringList with a comma and an empty string")
        << QStringLiteral(R"(strings:["a,b",""])") << QByteArray(R"(strings:["a,b",""])")
        << QByteArray(R"({"type":"stringlist","value":["a,b",""]})");
    QTest::newRow("InternalId of a channel")
        << QStringLiteral("id:ABCDEF012345/ch0003") << QByteArray("id:ABCDEF012345/ch0003")
        << QByteArray(R"({"type":"internalid","value":"ABCDEF012345/ch0003"})");
    // Only the letters change case. The digits and the separators "/ch" and "/idp" are printed as
    // they were given.
    QTest::newRow("InternalId in lower case")
        << QStringLiteral("id:abcdef012345/ch0003/idp0010")
        << QByteArray("id:ABCDEF012345/ch0003/idp0010")
        << QByteArray(R"({"type":"internalid","value":"ABCDEF012345/ch0003/idp0010"})");
    // The keys come back sorted, "a" before "b", and the escaped quotes inside a value stay
    // escaped in both outputs.
    QTest::newRow("StringMap") << QStringLiteral(R"(smap:{"b":"2","a":"1 \"x\""})")
                               << QByteArray(R"(smap:{"a":"1 \"x\"","b":"2"})")
                               << QByteArray(
                                      R"({"type":"stringmap","value":{"a":"1 \"x\"","b":"2"}})");
    QTest::newRow("VariantMap") << QStringLiteral(R"(vmap:{"k":"v"})")
                                << QByteArray(R"(vmap:{"k":"v"})")
                                << QByteArray(R"({"type":"variantmap","value":{"k":"v"}})");
    // The long type name is accepted on input, but output always uses the short form given in the
    // i32 row.
    QTest::newRow("long type name") << QStringLiteral("int32:7") << QByteArray("i32:7")
                                    << QByteArray(R"({"type":"int32","value":7})");
}

// Each row runs zctl three times against the shared echo service: once reading the text output,
// once feeding that output back in, and once with --json.
void TestZctl::callEachType()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, printed);
    QFETCH(QByteArray, json);

    const QStringList call = { QStringLiteral("--socket-dir"), m_socketDir, QStringLiteral("call"),
        QStringLiteral("test"), QStringLiteral("echo"), argument };
    const Result text = zctl(call);
    // Standard error is checked first, so a failing row shows zctl's own message before any output
    // mismatch.
    QCOMPARE(text.err, QByteArray());
    QCOMPARE(text.out, printed + '\n');
    QCOMPARE(text.exitCode, 0);

    // What was printed goes back in as the same value.
    const Result again = zctl(QStringList(call.mid(0, 5)) << QString::fromUtf8(printed));
    QCOMPARE(again.out, printed + '\n');

    // --json comes after the argument. Options are accepted after positional arguments, as the
    // --socket-dir= form at the end of callWithSeveralValues shows too.
    const Result asJson = zctl(QStringList(call) << QStringLiteral("--json"));
    QCOMPARE(asJson.out, json + '\n');
    QCOMPARE(asJson.exitCode, 0);
}

// Two arguments of different types reach one method. The reply, one value, prints as one line, and
// the option uses the --name=value form after the positional arguments.
void TestZctl::callWithSeveralValues()
{
    const Result result = zctl({ QStringLiteral("call"), QStringLiteral("test"),
        QStringLiteral("pair"), QStringLiteral("s:a"), QStringLiteral("i32:7"),
        QStringLiteral("--socket-dir=") + m_socketDir });
    QCOMPARE(result.out, QByteArray("s:a=7\n"));
    QCOMPARE(result.exitCode, 0);
}

// The service is named in full rather than by its short name. A method that returns nothing makes
// zctl print nothing on either channel and exit with 0.
void TestZctl::callVoidSlot()
{
    const Result result = zctl({ QStringLiteral("--socket-dir"), m_socketDir,
        QStringLiteral("call"), QStringLiteral("com.vux.zoru.test"), QStringLiteral("nothing") });
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
}

// The state written by "remember" lives in the shared m_echo, so the second zctl run can read it
// back.
void TestZctl::callWithoutReply()
{
    const QStringList base
        = { QStringLiteral("--socket-dir"), m_socketDir, QStringLiteral("call") };
    // With --no-reply, zctl prints nothing and exits with 0 without waiting for the method's
    // result.
    const Result sent
        = zctl(QStringList(base) << QStringLiteral("--no-reply") << QStringLiteral("test")
                                 << QStringLiteral("remember") << QStringLiteral("s:kept"));
    QCOMPARE(sent.out, QByteArray());
    QCOMPARE(sent.exitCode, 0);

    // Calls run in their order of arrival, the earlier client's first.
    const Result read
        = zctl(QStringList(base) << QStringLiteral("test") << QStringLiteral("remembered"));
    QCOMPARE(read.out, QByteArray("s:kept\n"));
}

// The signature column is the text the error must contain. It is built from the method name and
// the parameter types, so two i32 values give "echo(int,int)".
void TestZctl::callMissingMethod_data()
{
    QTest::addColumn<QStringList>("call");
    QTest::addColumn<QByteArray>("signature");

    QTest::newRow("no such name") << QStringList { QStringLiteral("nosuch") }
                                  << QByteArray("nosuch()");
    QTest::newRow("known name, no slot of these types")
        << QStringList { QStringLiteral("echo"), QStringLiteral("i32:1"), QStringLiteral("i32:2") }
        << QByteArray("echo(int,int)");
}

// A service that answers with a failure makes zctl exit with 1. The error fits on one line of
// standard error and nothing goes to standard output.
void TestZctl::callMissingMethod()
{
    QFETCH(QStringList, call);
    QFETCH(QByteArray, signature);

    const Result result = zctl(QStringList { QStringLiteral("--socket-dir"), m_socketDir,
                                   QStringLiteral("call"), QStringLiteral("test") }
        + call);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err.count('\n'), 1);
    QVERIFY2(result.err.contains(signature), result.err.constData());

    // A failure reply harms nothing: the service still answers.
    QCOMPARE(zctl({ QStringLiteral("--socket-dir"), m_socketDir, QStringLiteral("ping"),
                      QStringLiteral("test") })
                 .exitCode,
        0);
}

// Each row names a service called "absent", which no process in the test's socket directory
// provides. The rows cover call over a local socket and over TCP, ping, and monitor.
void TestZctl::absentService_data()
{
    QTest::addColumn<QStringList>("args");

    QTest::newRow("call, local socket")
        << QStringList { QStringLiteral("call"), QStringLiteral("absent"), QStringLiteral("m") };
    QTest::newRow("call, TCP without port file") << QStringList { QStringLiteral("--tcp"),
        QStringLiteral("call"), QStringLiteral("absent"), QStringLiteral("m") };
    QTest::newRow("ping") << QStringList { QStringLiteral("ping"), QStringLiteral("absent") };
    QTest::newRow("monitor") << QStringList { QStringLiteral("monitor"), QStringLiteral("absent"),
        QStringLiteral("changed()") };
}

// Every subcommand gives exit code 4 and a single "zctl: " line for a service it cannot reach. The
// message carries the full name, so the short name "absent" has been expanded.
void TestZctl::absentService()
{
    QFETCH(QStringList, args);

    const Result result = zctl(QStringList { QStringLiteral("--socket-dir"), m_socketDir } + args);
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err.count('\n'), 1);
    QVERIFY2(result.err.startsWith("zctl: ") && result.err.contains("com.vux.zoru.absent"),
        result.err.constData());
}

// DIR stands for the row's TCP directory and is replaced in both columns. In the last row the
// settings name /nonexistent and a local socket, so only the command line can lead zctl to the
// service.
void TestZctl::sharedSettings_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("options");

    QTest::newRow("from the shared settings")
        << QByteArray("[General]\nsocketDir=DIR\nsocketType=tcp\n") << QStringList();
    QTest::newRow("from the command line")
        << QByteArray()
        << QStringList { QStringLiteral("--tcp"), QStringLiteral("--socket-dir"),
               QStringLiteral("DIR") };
    QTest::newRow("command line over the shared settings")
        << QByteArray("[General]\nsocketDir=/nonexistent\nsocketType=local\n")
        << QStringList { QStringLiteral("--socket-dir"), QStringLiteral("DIR"),
               QStringLiteral("--tcp") };
}

// The row's home directory becomes XDG_CONFIG_HOME for this zctl run only. The echo service gets
// its directory and socket type from its arguments, because startEcho passes m_environment.
void TestZctl::sharedSettings()
{
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, options);

    QTemporaryDir home;
    const QString tcpDir = home.filePath(QStringLiteral("tcp"));
    QVERIFY(QDir().mkpath(tcpDir));
    // The directory for the settings file is made even in the row that writes no file.
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("kelvo"))));
    if (!settings.isEmpty()) {
        QFile file(home.filePath(QStringLiteral("kelvo/database.conf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // replace changes the row's own copy of settings, so the row's data in the table stays
        // unchanged.
        file.write(settings.replace("DIR", tcpDir.toUtf8()));
    }
    // Every option that contains the placeholder gets the real directory, so "DIR" after
    // --socket-dir becomes tcpDir.
    options.replaceInStrings(QStringLiteral("DIR"), tcpDir);
    QProcessEnvironment environment = m_environment;
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());

    Peer tcpEcho;
    // The only echo service in tcpDir listens over TCP. A reply of i32:42 therefore shows that
    // zctl took both the directory and the socket type from the source the row names.
    QVERIFY(startEcho(tcpEcho, tcpDir, true));
    const Result result = zctl(options << QStringLiteral("call") << QStringLiteral("test")
                                       << QStringLiteral("echo") << QStringLiteral("i32:42"),
        environment);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.out, QByteArray("i32:42\n"));
}

// The shared echo service must answer a ping. The single line gives the full service name and a
// time with exactly three decimal places.
void TestZctl::ping()
{
    const Result result = zctl({ QStringLiteral("--socket-dir"), m_socketDir,
        QStringLiteral("ping"), QStringLiteral("test") });
    QCOMPARE(result.exitCode, 0);
    static const QRegularExpression answer(
        QStringLiteral("^com\\.vux\\.zoru\\.test answered in [0-9]+\\.[0-9]{3} ms\n$"));
    QVERIFY2(answer.match(QString::fromUtf8(result.out)).hasMatch(), result.out.constData());
}

// Both rows use a 500 ms time-out, far below ProcessTimeoutMs, so zctl gives up long before the
// test would kill it.
void TestZctl::hungService_data()
{
    QTest::addColumn<QStringList>("args");

    QTest::newRow("ping") << QStringList { QStringLiteral("ping"), QStringLiteral("--timeout=500"),
        QStringLiteral("test") };
    QTest::newRow("call") << QStringList { QStringLiteral("call"), QStringLiteral("--timeout=500"),
        QStringLiteral("test"), QStringLiteral("nothing") };
}

void TestZctl::hungService()
{
    QFETCH(QStringList, args);

    // A stopped process still has its socket: the connection is made, no answer comes.
    QTemporaryDir dir;
    // Declared after dir, so the service is killed before its directory is removed. Its own
    // directory keeps m_echo running for the other tests.
    Peer hung;
    QVERIFY(startEcho(hung, dir.path()));
    // A stopped process keeps its socket open, so zctl can connect but gets no answer until the
    // time-out.
    hung.signal(SIGSTOP);
    const Result result = zctl(QStringList { QStringLiteral("--socket-dir"), dir.path() } + args);
    // Resumed before the checks run. If a check fails, the Peer's SIGKILL still ends the process,
    // even if it were still stopped.
    hung.signal(SIGCONT);
    // Exit code 3 means no answer within the time-out. This differs from 4, which absentService
    // expects when no service can be reached.
    QCOMPARE(result.exitCode, 3);
    QCOMPARE(result.out, QByteArray());
    QVERIFY2(result.err.contains("within 500 ms"), result.err.constData());
}

void TestZctl::monitorSeesConfigValueChanged()
{
    QTemporaryDir dir;
    Peer database;
    QVERIFY(database.start(QStringLiteral(DATABASESERVICE_PATH),
        { QStringLiteral("--socket-dir"), dir.path(), QStringLiteral("--socket-type"),
            QStringLiteral("local"), QStringLiteral("--values"),
            dir.filePath(QStringLiteral("values.conf")) },
        "listening", m_environment));

    // Two monitors, one printing text and one JSON, both see the one change.
    QProcess monitors[2];
    // Both monitors get --count 1, so each exits on its own after one signal. Only the second adds
    // --json.
    for (int i = 0; i < 2; ++i) {
        monitors[i].setProcessEnvironment(m_environment);
        useOwnSession(monitors[i]);
        // The signature is given with spaces after the commas. The announcement checked below
        // shows it without them.
        QStringList args = { QStringLiteral("--socket-dir"), dir.path(), QStringLiteral("monitor"),
            QStringLiteral("--count"), QStringLiteral("1"), QStringLiteral("database"),
            QStringLiteral("configValueChanged(QString, QString, bool)") };
        if (i == 1)
            args << QStringLiteral("--json");
        monitors[i].start(QStringLiteral(ZCTL_PATH), args);
        // Subscribed once it says so.
        for (int slice = 0; slice < StartSlices && !monitors[i].canReadLine(); ++slice) {
            monitors[i].setReadChannel(QProcess::StandardError);
            monitors[i].waitForReadyRead(100);
        }
        // Set again so that readLine reads standard error even if the loop body never ran.
        monitors[i].setReadChannel(QProcess::StandardError);
        // Both monitors must have reported their subscription before the setting is changed.
        // Otherwise the change could be emitted before they listen and they would wait in vain.
        QCOMPARE(monitors[i].readLine(),
            QByteArray("zctl: monitoring com.vux.zoru.database: "
                       "configValueChanged(QString,QString,bool)\n"));
    }

    const Result set = zctl({ QStringLiteral("--socket-dir"), dir.path(), QStringLiteral("call"),
        QStringLiteral("database"), QStringLiteral("setConfigValue"), QStringLiteral("s:language"),
        QStringLiteral("s:de"), QStringLiteral("bool:true") });
    QCOMPARE(set.err, QByteArray());
    QCOMPARE(set.exitCode, 0);

    // Because of --count 1, each monitor exits with 0 after the one signal. waitForFinished fails
    // if one never sees it within 30 s.
    for (QProcess &monitor : monitors) {
        QVERIFY(monitor.waitForFinished(ProcessTimeoutMs));
        QCOMPARE(monitor.exitCode(), 0);
    }
    // One line per signal: a timestamp down to milliseconds, the normalised signature, and each
    // value in the form zctl's call output uses.
    static const QRegularExpression text(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                       "configValueChanged\\(QString,QString,bool\\) s:language s:de "
                       "bool:false\n$"));
    const QByteArray printed = monitors[0].readAllStandardOutput();
    QVERIFY2(text.match(QString::fromUtf8(printed)).hasMatch(), printed.constData());
    // In JSON the time is a string, and the values are an array of the same type-and-value objects
    // that call --json prints.
    static const QRegularExpression json(
        QStringLiteral("^\\{\"time\":\"[-0-9T:.]+\",\"signal\":"
                       "\"configValueChanged\\(QString,QString,bool\\)\",\"values\":\\["
                       "\\{\"type\":\"string16\",\"value\":\"language\"\\},"
                       "\\{\"type\":\"string16\",\"value\":\"de\"\\},"
                       "\\{\"type\":\"bool\",\"value\":false\\}\\]\\}\n$"));
    const QByteArray printedJson = monitors[1].readAllStandardOutput();
    QVERIFY2(json.match(QString::fromUtf8(printedJson)).hasMatch(), printedJson.constData());
}

// SIGINT and SIGTERM each end the monitor with exit code 0. A service that goes away ends it with
// 3. The signal number 0 in that row is never sent.
void TestZctl::monitorEnds_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("serviceGoes");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("interrupted") << int(SIGINT) << false << 0;
    QTest::newRow("terminated") << int(SIGTERM) << false << 0;
    QTest::newRow("the service goes away") << 0 << true << 3;
}

// Each row gets its own echo service, so stopping it in the last row leaves m_echo running.
void TestZctl::monitorEnds()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, serviceGoes);
    QFETCH(int, exitCode);

    QTemporaryDir dir;
    Peer service;
    QVERIFY(startEcho(service, dir.path()));
    QProcess monitor;
    monitor.setProcessEnvironment(m_environment);
    // The subscription message comes on standard error, so that channel is read.
    monitor.setReadChannel(QProcess::StandardError);
    useOwnSession(monitor);
    monitor.start(QStringLiteral(ZCTL_PATH),
        { QStringLiteral("--socket-dir"), dir.path(), QStringLiteral("monitor"),
            QStringLiteral("test"), QStringLiteral("changed(int)") });
    for (int slice = 0; slice < StartSlices && !monitor.canReadLine(); ++slice)
        monitor.waitForReadyRead(100);
    // The monitor has subscribed before it is ended, so the row tests the end of a running monitor
    // and not of one still connecting.
    QVERIFY(monitor.readLine().startsWith("zctl: monitoring"));

    // stop kills the service with SIGKILL, so the service cannot send anything before its
    // connection closes.
    if (serviceGoes)
        service.stop();
    else if (monitor.processId() > 0)
        ::kill(pid_t(monitor.processId()), signalNumber);
    QVERIFY(monitor.waitForFinished(ProcessTimeoutMs));
    // NormalExit shows that the monitor caught SIGINT or SIGTERM and exited by itself rather than
    // dying of the signal.
    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), exitCode);
    // The service emitted no signal, so the monitor printed nothing on standard output in any row.
    QCOMPARE(monitor.readAllStandardOutput(), QByteArray());
}

// Names are padded to 33 characters, so BUSY begins in the same column for every module. A busy
// module shows "yes", two spaces and the module it waits for. An idle one shows only "no".
void TestZctl::busyTable_data()
{
    QTest::addColumn<QList<ModuleState>>("modules");
    QTest::addColumn<QByteArray>("printed");

    const QByteArray header = "MODULE                           BUSY WAITING FOR\n";
    // Rows follow the order of registration. The cycle runs from cloudctrl to database to
    // diagnosis and back, and it is printed from the module that comes first in the table.
    // startupmanager waits into the cycle but is not part of it.
    QTest::newRow("cycle of three, one module waiting into it, one idle")
        << QList<ModuleState> { { "com.vux.zoru.cloudctrl", "com.vux.zoru.database" },
               { "com.vux.zoru.startupmanager", "com.vux.zoru.diagnosis" },
               { "com.vux.zoru.database", "com.vux.zoru.diagnosis" },
               { "com.vux.zoru.diagnosis", "com.vux.zoru.cloudctrl" }, { "idle", "" } }
        << header
            + "com.vux.zoru.cloudctrl           yes  com.vux.zoru.database\n"
              "com.vux.zoru.startupmanager      yes  com.vux.zoru.diagnosis\n"
              "com.vux.zoru.database            yes  com.vux.zoru.diagnosis\n"
              "com.vux.zoru.diagnosis           yes  com.vux.zoru.cloudctrl\n"
              "idle                             no\n"
              "wait cycle: com.vux.zoru.cloudctrl -> com.vux.zoru.database -> "
              "com.vux.zoru.diagnosis -> com.vux.zoru.cloudctrl\n";
    QTest::newRow("two modules waiting for each other")
        << QList<ModuleState> { { "b", "a" }, { "a", "b" } }
        << header
            + "b                                yes  a\n"
              "a                                yes  b\n"
              "wait cycle: b -> a -> b\n";
    // The chain ends at c, which is idle, so following the waits from a never comes back to a
    // module it has already passed.
    QTest::newRow("chain without cycle")
        << QList<ModuleState> { { "a", "b" }, { "b", "c" }, { "c", "" } }
        << header
            + "a                                yes  b\n"
              "b                                yes  c\n"
              "c                                no\n"
              "no wait cycle\n";
    // The wait leads to a name with no entry, so the chain ends there without a cycle.
    QTest::newRow("waiting for a module that has no entry")
        << QList<ModuleState> { { "a", "gone" } }
        << header
            + "a                                yes  gone\n"
              "no wait cycle\n";
    // With an empty table, zctl prints one line and no header.
    QTest::newRow("no module registered")
        << QList<ModuleState>() << QByteArray("no module registered\n");
}

// Builds a table in a shared segment of its own. Every module is registered before any member
// tracker is made, and zctl's busy output must then match the row exactly.
void TestZctl::busyTable()
{
    QFETCH(QList<ModuleState>, modules);
    QFETCH(QByteArray, printed);

    // The tracker tells what it does on the log; the test keeps it off the machine's.
    LogCapture log;
    const QByteArray segment = runname::of("zctl_test_");
    // The second argument is true only for this tracker. hasTable then confirms the table exists
    // before any module is registered.
    SocketTracker creator("busytable", true, segment.constData());
    QVERIFY(creator.hasTable());
    // The member trackers must live until zctl has read the table. They are destroyed at the end
    // of the test, before the creator, which was declared earlier.
    std::vector<std::unique_ptr<SocketTracker>> members;
    for (const ModuleState &state : std::as_const(modules))
        creator.registerModule(state.module.constData());
    for (const ModuleState &state : std::as_const(modules)) {
        members.push_back(
            std::make_unique<SocketTracker>(state.module.constData(), false, segment.constData()));
        if (!state.waitsFor.isEmpty())
            members.back()->setBusy(true, state.waitsFor.constData());
    }

    // busy gets no socket directory. It reads only the segment named by --segment.
    const Result result = zctl(
        { QStringLiteral("busy"), QStringLiteral("--segment"), QString::fromLatin1(segment) });
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.out, printed);
    QCOMPARE(result.exitCode, 0);
}

// Rows with no maker make no segment. The others make one with the given mode and size, as zctl or
// as another user, and reason is the text the error must name.
void TestZctl::busyTableUnreadable_data()
{
    QTest::addColumn<QByteArray>("maker"); // "", "zctl" itself or "other user"
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("no segment") << QByteArray() << 0 << 0 << QByteArray("opening of");
    // It could shrink the segment between zctl's mapping and its reading.
    QTest::newRow("segment of another user")
        << QByteArray("other user") << 0666 << 4096 << QByteArray("uid 65534");
    // zctl refuses its own segment when its mode lets everyone write to it.
    QTest::newRow("own segment open to all")
        << QByteArray("zctl") << 0666 << 4096 << QByteArray("mode 0666");
    // A 100-byte segment is too short to hold the table, and the error gives that size.
    QTest::newRow("own segment shorter than the table")
        << QByteArray("zctl") << 0600 << 100 << QByteArray("100 bytes");
}

// Every row must fail with exit code 4 and a message beginning "zctl: cannot read the busy table"
// that contains the row's reason.
void TestZctl::busyTableUnreadable()
{
    QFETCH(QByteArray, maker);
    QFETCH(int, mode);
    QFETCH(int, size);
    QFETCH(QByteArray, reason);
    // The row that needs another user's segment is skipped unless the test runs as root.
    if (maker == "other user")
        SKIP_UNLESS_ROOT();
    const QByteArray segment = runname::of("zctl_test_unreadable_");
    // Unlinks the segment on every way out of the test, including a failed QVERIFY. In the "no
    // segment" row, the unlink finds nothing to remove.
    const auto removeSegment = qScopeGuard([&] { shm_unlink(segment.constData()); });
    if (maker == "other user")
        QVERIFY(
            sharedsegment::asOtherUser([&] { return sharedsegment::make(segment, mode, size); }));
    else if (!maker.isEmpty())
        QVERIFY(sharedsegment::make(segment, mode, size));

    const Result result = zctl(
        { QStringLiteral("busy"), QStringLiteral("--segment"), QString::fromLatin1(segment) });
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(result.out, QByteArray());
    QVERIFY2(result.err.startsWith("zctl: cannot read the busy table"), result.err.constData());
    QVERIFY2(result.err.contains(reason), result.err.constData());
}

// Every row must be refused before anything is contacted. message is the text the first line of
// standard error must contain.
void TestZctl::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");

    // Puts the argument first after the method, so the errors below refer to it as "argument 1".
    const auto call = [](const QString &argument) {
        return QStringList { QStringLiteral("call"), QStringLiteral("test"), QStringLiteral("m"),
            argument };
    };
    QTest::newRow("nothing") << QStringList() << QByteArray("zctl: no command given");
    QTest::newRow("unknown command")
        << QStringList { QStringLiteral("frob") } << QByteArray("zctl: unknown command \"frob\"");
    QTest::newRow("unknown option") << QStringList { QStringLiteral("call"),
        QStringLiteral("--frob") } << QByteArray("zctl call: unknown option --frob");
    QTest::newRow("option of another command") << QStringList { QStringLiteral("busy"),
        QStringLiteral("--json") } << QByteArray("zctl busy: unknown option --json");
    // --socket-dir is the last item, so nothing is left to serve as its value.
    QTest::newRow("option without its value") << QStringList { QStringLiteral("ping"),
        QStringLiteral("test"), QStringLiteral("--socket-dir") }
                                              << QByteArray("--socket-dir needs a value");
    QTest::newRow("flag with a value") << QStringList { QStringLiteral("--tcp=yes"),
        QStringLiteral("busy") } << QByteArray("--tcp takes no value");
    QTest::newRow("time-out not a number") << QStringList { QStringLiteral("ping"),
        QStringLiteral("--timeout"), QStringLiteral("soon"),
        QStringLiteral("test") } << QByteArray("--timeout needs a number of milliseconds");
    QTest::newRow("time-out of 0") << QStringList { QStringLiteral("ping"),
        QStringLiteral("--timeout=0"), QStringLiteral("test") }
                                   << QByteArray("--timeout needs a number of milliseconds");
    QTest::newRow("count of 0") << QStringList { QStringLiteral("monitor"),
        QStringLiteral("--count=0"), QStringLiteral("test"), QStringLiteral("a()") }
                                << QByteArray("--count needs a number of signals");
    QTest::newRow("call without method") << QStringList { QStringLiteral("call"),
        QStringLiteral("test") } << QByteArray("needs SERVICE and METHOD");
    QTest::newRow("method with parameter list") << QStringList { QStringLiteral("call"),
        QStringLiteral("test"), QStringLiteral("echo(int)") }
                                                << QByteArray("\"echo(int)\" is not a method name");
    QTest::newRow("service name with a path")
        << QStringList { QStringLiteral("call"), QStringLiteral("../etc/x"), QStringLiteral("m") }
        << QByteArray("\"../etc/x\" is not a service name");
    // Eleven copies of i32:1 exceed the limit of ten by one, and the message gives both counts.
    QTest::newRow("eleven arguments")
        << (QStringList { QStringLiteral("call"), QStringLiteral("test"), QStringLiteral("m") }
               + QStringList(11, QStringLiteral("i32:1")))
        << QByteArray("11 arguments: a call carries at most 10");
    QTest::newRow("argument without type")
        << call(QStringLiteral("text")) << QByteArray("argument 1 \"text\": no type");
    QTest::newRow("unknown type") << call(QStringLiteral("int:5"))
                                  << QByteArray("unknown type \"int\"");
    // Out-of-range messages give the value and the full range of the type. 128 is one above the
    // int8 maximum of 127.
    QTest::newRow("Int8 too large") << call(QStringLiteral("i8:128"))
                                    << QByteArray("128 is out of range for int8 (-128 to 127)");
    QTest::newRow("UInt8 negative")
        << call(QStringLiteral("u8:-1")) << QByteArray("-1 is out of range for uint8 (0 to 255)");
    QTest::newRow("UInt64 too large")
        << call(QStringLiteral("u64:18446744073709551616"))
        << QByteArray("18446744073709551616 is out of range for uint64 (0 to "
                      "18446744073709551615)");
    QTest::newRow("Int32 not a number")
        << call(QStringLiteral("i32:5x")) << QByteArray("\"5x\" is not a whole number");
    QTest::newRow("Int32 empty") << call(QStringLiteral("i32:"))
                                 << QByteArray("is not a whole number");
    QTest::newRow("Bool not a truth value")
        << call(QStringLiteral("bool:yes")) << QByteArray("\"yes\" is not true, false, 1 or 0");
    QTest::newRow("Double not a number")
        << call(QStringLiteral("double:nan")) << QByteArray("\"nan\" is not a number");
    QTest::newRow("Double beyond the wire's exponent")
        << call(QStringLiteral("double:1e308")) << QByteArray("too large for the wire's double");
    QTest::newRow("hex with an odd digit count") << call(
        QStringLiteral("hex:abc")) << QByteArray("not an even number of hexadecimal digits");
    QTest::newRow("hex with a non-digit")
        << call(QStringLiteral("hex:zz")) << QByteArray("not an even number of hexadecimal digits");
    QTest::newRow("IntList with a non-number")
        << call(QStringLiteral("ints:1,x")) << QByteArray("\"x\" is not a whole number");
    QTest::newRow("IntList in JSON with a fraction")
        << call(QStringLiteral("ints:[1.5]")) << QByteArray("whole numbers that fit int32");
    QTest::newRow("StringList in JSON with a number")
        << call(QStringLiteral("strings:[1]")) << QByteArray("are JSON strings");
    QTest::newRow("StringList in broken JSON")
        << call(QStringLiteral("strings:[\"a\"")) << QByteArray("is not a JSON array");
    QTest::newRow("InternalId too short")
        << call(QStringLiteral("id:ABCDEF")) << QByteArray("\"ABCDEF\" is not an identifier");
    QTest::newRow("InternalId channel beyond 8 bits")
        << call(QStringLiteral("id:ABCDEF012345/ch0100"))
        << QByteArray("\"ABCDEF012345/ch0100\" is not an identifier");
    QTest::newRow("InternalId of an unknown kind")
        << call(QStringLiteral("id:ABCDEF012345/ch0001/zz0002"))
        << QByteArray("is not an identifier");
    QTest::newRow("StringMap not an object")
        << call(QStringLiteral("smap:[]")) << QByteArray("\"[]\" is not a JSON object");
    QTest::newRow("StringMap with a number") << call(
        QStringLiteral("smap:{\"a\":1}")) << QByteArray("the value of \"a\" is not a JSON string");
    QTest::newRow("VariantMap with a nested object") << call(
        QStringLiteral("vmap:{\"a\":{}}")) << QByteArray("the value of \"a\" is not a JSON string");
    QTest::newRow("monitor without signature") << QStringList { QStringLiteral("monitor"),
        QStringLiteral("test") } << QByteArray("needs SERVICE and a SIGNATURE");
    QTest::newRow("signature without parameter list") << QStringList {
        QStringLiteral("monitor"), QStringLiteral("test"), QStringLiteral("changed")
    } << QByteArray("\"changed\" is not a signature");
    QTest::newRow("signature with a type the framework lacks") << QStringList {
        QStringLiteral("monitor"), QStringLiteral("test"), QStringLiteral("changed(QString, float)")
    } << QByteArray("\"float\" in \"changed(QString, float)\" is no type of the call framework");
    QTest::newRow("ping without service")
        << QStringList { QStringLiteral("ping") } << QByteArray("needs exactly one SERVICE");
    QTest::newRow("ping of two services")
        << QStringList { QStringLiteral("ping"), QStringLiteral("a"), QStringLiteral("b") }
        << QByteArray("needs exactly one SERVICE");
    QTest::newRow("busy with an argument") << QStringList { QStringLiteral("busy"),
        QStringLiteral("now") } << QByteArray("takes no arguments, not \"now\"");
    // For a command that does not exist, the unknown-command error wins over --help. For a known
    // command, --help wins even over bad arguments, as the help rows show.
    QTest::newRow("help of an unknown command") << QStringList { QStringLiteral("frob"),
        QStringLiteral("--help") } << QByteArray("zctl: unknown command \"frob\"");
}

// The prepended /nonexistent directory means that any attempt to reach a service would fail with
// exit code 4. Exit code 2 therefore shows that zctl refused the arguments before connecting.
void TestZctl::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);

    // Arguments are checked before anything is reached: none of these needs a service.
    const Result result = zctl(
        QStringList { QStringLiteral("--socket-dir"), QStringLiteral("/nonexistent") } + args);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QByteArray());
    // If standard error has only one line, value(1) returns an empty array, so the hint check
    // fails without reading past the end of the list.
    const QList<QByteArray> lines = result.err.split('\n');
    QVERIFY2(lines.first().startsWith("zctl") && lines.first().contains(message),
        result.err.constData());
    // The second line must point to the help with a line starting with Try "zctl.
    QVERIFY2(lines.value(1).startsWith("Try \"zctl"), result.err.constData());
}

// --help and -h work for the tool and for each command. usage is the start that standard output
// must have.
void TestZctl::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("usage");

    QTest::newRow("tool") << QStringList { QStringLiteral("--help") }
                          << QByteArray("Usage: zctl [--socket-dir DIR]");
    QTest::newRow("tool, short") << QStringList { QStringLiteral("-h") }
                                 << QByteArray("Usage: zctl [--socket-dir DIR]");
    QTest::newRow("call") << QStringList { QStringLiteral("call"), QStringLiteral("--help") }
                          << QByteArray("Usage: zctl call ");
    QTest::newRow("monitor") << QStringList { QStringLiteral("monitor"), QStringLiteral("-h") }
                             << QByteArray("Usage: zctl monitor ");
    QTest::newRow("busy") << QStringList { QStringLiteral("busy"), QStringLiteral("--help") }
                          << QByteArray("Usage: zctl busy ");
    QTest::newRow("ping") << QStringList { QStringLiteral("ping"), QStringLiteral("--help") }
                          << QByteArray("Usage: zctl ping ");
    QTest::newRow("help wins over bad arguments") << QStringList { QStringLiteral("call"),
        QStringLiteral("--frob"), QStringLiteral("x:1"), QStringLiteral("--help") }
                                                  << QByteArray("Usage: zctl call ");
    // The string is joined at compile time from the version fixed when the test is built.
    const QByteArray version = "zctl (cloudctrl) " CLOUDCTRL_VERSION "\n";
    QTest::newRow("version") << QStringList { QStringLiteral("--version") } << version;
    // --version wins even after a command and a service that does not exist, and nothing is
    // called.
    QTest::newRow("version after a command, nothing called") << QStringList {
        QStringLiteral("ping"), QStringLiteral("nosuchservice"), QStringLiteral("--version")
    } << version;
}

// Help and version output go to standard output. Standard error stays empty and zctl exits with 0.
void TestZctl::help()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, usage);

    const Result result = zctl(args);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    QVERIFY2(result.out.startsWith(usage), result.out.constData());
}

// Runs the tests on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestZctl)
#include "tst_zctl.moc"
