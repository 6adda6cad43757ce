/*
 * Checks that lines logged in the Perma category go both to syslog and, through the installed
 * forwarder, to a diagnosis service listening on the IPC socket. init gives each test a fresh
 * temporary directory for the socket settings, opens logging and installs the forwarder. cleanup
 * closes logging and puts an empty forwarder back. The diagnosis adaptor defined here collects
 * what its permaLog slot receives, and LogCapture records what syslog got, so the two can be
 * compared byte for byte.
 */
#include "ipc/permalog.h"
#include "ipc/socketadaptor.h"
#include "logging/logging.h"
#include "tests/ipc/servicefixture.h"
#include "tests/logcapture.h"
#include "tests/ownsettings.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <syslog.h>

// Listens under the diagnosis service's name and keeps every line its permaLog slot receives, in
// arrival order, for the tests to poll.
class FakeDiagnosis : public SocketAdaptor
{
    Q_OBJECT

public:
    QList<QByteArray> lines;
    QString serviceName() const override { return QStringLiteral("com.vux.zoru.diagnosis"); }

public Q_SLOTS:
    void permaLog(QByteArray line) { lines << line; }
};

class TestPermaLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void lineReachesDiagnosis_data();
    void lineReachesDiagnosis();
    void absentDiagnosisIsTriedAgainPerLine();
    void diagnosisMustNotSendPermaLines();
    void withoutForwarderPermaLinesStayInSyslog();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestPermaLog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Sockets of every test live in this directory; lineReachesDiagnosis replaces the socket type
    // per row.
    setSocketSettings(m_dir->path(), QStringLiteral("local"));
    openLogging(false, false);
    installPermaLogForwarder();
}

void TestPermaLog::cleanup()
{
    closeLogging();
    // An empty PermaLogForwarder turns forwarding off, as withoutForwarderPermaLinesStayInSyslog
    // also relies on; init installs a real one again for the next test.
    setPermaLogForwarder(PermaLogForwarder());
    m_dir.reset();
}

void TestPermaLog::lineReachesDiagnosis_data()
{
    QTest::addColumn<QString>("socketType");
    QTest::addColumn<bool>("tcp");
    QTest::newRow("local") << "local" << false;
    QTest::newRow("tcp") << "tcp" << true;
    // The socket type is matched case-sensitively: "TCP" is not "tcp", so this row listens on a
    // local socket.
    QTest::newRow("only the exact text selects tcp") << "TCP" << false;
}

void TestPermaLog::lineReachesDiagnosis()
{
    QFETCH(QString, socketType);
    QFETCH(bool, tcp);
    // Changed after init installed the forwarder, and the lines still arrive over the chosen
    // socket type.
    setSocketSettings(m_dir->path(), socketType);
    FakeDiagnosis diagnosis;
    // Port 0 lets the system pick a free port.
    QVERIFY(tcp ? diagnosis.listenTcp(m_dir->path(), 0) : diagnosis.listenLocal(m_dir->path()));

    LogCapture capture;
    CDEBUG(Perma) << "cloud connection" << 3;
    CDEBUG(Perma) << "second";
    // Forwarding is awaited with QTRY, while syslog already holds both lines when the next check
    // runs.
    QTRY_COMPARE(diagnosis.lines.size(), 2);
    QCOMPARE(capture.lines().size(), 2);
    // The process's short name, a blank and the line as syslog got it, header and all.
    const QByteArray prefix = QByteArray(program_invocation_short_name) + ' ';
    QCOMPARE(diagnosis.lines.at(0), prefix + capture.lines().at(0).text);
    // Each streamed value is followed by a blank, so the text ends in "3 ".
    QVERIFY(diagnosis.lines.at(0).endsWith("cloud connection 3 "));
    QCOMPARE(diagnosis.lines.at(1), prefix + capture.lines().at(1).text);
}

void TestPermaLog::absentDiagnosisIsTriedAgainPerLine()
{
    LogCapture capture;
    CDEBUG(Perma) << "lost";
    CDEBUG(Perma) << "lost too";
    // The lines are in syslog all the same.
    QCOMPARE(capture.lines().size(), 2);

    // Only now does the diagnosis listen; the count of 1 shows the two earlier lines are not
    // replayed, and the arrival of "found" shows each line tries to connect again.
    FakeDiagnosis diagnosis;
    QVERIFY(diagnosis.listenLocal(m_dir->path()));
    CDEBUG(Perma) << "found";
    QTRY_COMPARE(diagnosis.lines.size(), 1);
    QVERIFY(diagnosis.lines.at(0).endsWith("found "));
}

void TestPermaLog::diagnosisMustNotSendPermaLines()
{
    // Makes the process appear under the diagnosis service's own short name for the rest of this
    // test.
    ShortName name("zoru_diagnosis");
    LogCapture capture;
    CDEBUG(Perma) << "start";
    QCOMPARE(capture.lines().size(), 2);
    // The Perma line itself is still logged at info priority; the second, error line marks the
    // misuse.
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_INFO);
    QVERIFY(capture.lines().at(0).text.endsWith("start "));
    QCOMPARE(capture.lines().at(1).priority, LOG_USER | LOG_ERR);
    QCOMPARE(capture.lines().at(1).text, QByteArray("YOU MUST NOT CALL CPERMALOG IN DIAGNOSIS"));
}

void TestPermaLog::withoutForwarderPermaLinesStayInSyslog()
{
    setPermaLogForwarder(PermaLogForwarder());
    FakeDiagnosis diagnosis;
    QVERIFY(diagnosis.listenLocal(m_dir->path()));
    LogCapture capture;
    CDEBUG(Perma) << "local only";
    QCOMPARE(capture.lines().size(), 1);
    // A negative check: the wait gives a forwarded line time to arrive before asserting that none
    // did.
    QTest::qWait(200);
    QVERIFY(diagnosis.lines.isEmpty());
}

TEST_MAIN_WITH_OWN_SETTINGS(TestPermaLog)

#include "tst_permalog.moc"
