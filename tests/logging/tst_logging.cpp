/*
 * Tests the logging module through LogCapture, which installs a sink that collects each line with
 * its syslog priority. init opens logging with debug and trace off and cleanup closes it, so every
 * slot starts from the same flags, and slots that need other flags call openLogging again before
 * they capture. Rows check the header layout, the level markers and priorities, the value
 * appenders, the error counter, indentation, scope tracing, the routing of Qt messages, flags read
 * from QSettings and the escaping of control bytes. main keeps settings in a temporary config
 * directory and also serves as the crashing child that fatalMessageEndsProcess starts.
 */
#include "logging/logging.h"
#include "tests/logcapture.h"
#include "tests/ownsession.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <syslog.h>
#include <unistd.h>

namespace {

// The lead that this process's name and pid give: "|" and blanks, or nothing.
QByteArray expectedLead()
{
    // The width is the pid's digit count plus 3, and any pid of five or more digits takes 8. For
    // example, name cloudctrl (9) and pid 4242 (width 7) give fill 10, so the lead is "|" and 9
    // blanks.
    const int pid = getpid();
    const int width = pid <= 9 ? 4 : pid <= 99 ? 5 : pid <= 999 ? 6 : pid <= 9999 ? 7 : 8;
    const int fill = 26 - (int(qstrlen(program_invocation_short_name)) + width);
    // A name of 26 characters, as in headerWithoutLead, leaves no room, so the line has no lead.
    if (fill <= 0)
        return QByteArray();
    return "|" + QByteArray(fill - 1, ' ');
}

} // namespace

// The debug and trace flags and the error count are global to the logging module; init and cleanup
// bracket each slot so one slot's openLogging does not leak into the next.
class TestLogging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { openLogging(false, false); }
    void cleanup() { closeLogging(); }

    void header_data();
    void header();
    void headerWithoutLead();
    void levels_data();
    void levels();
    void appenders_data();
    void appenders();
    void percentSignsStayLiteral();
    void errorCounter();
    void indentation();
    void trace();
    void qtMessages_data();
    void qtMessages();
    void fatalMessageEndsProcess();
    void flagsFromSettings_data();
    void flagsFromSettings();
    void controlBytesEscaped_data();
    void controlBytesEscaped();
};

void TestLogging::header_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("expected");

    // The expected field is the base name padded or cut to 20, a blank, the line number
    // right-aligned in 5, and a blank.
    QTest::newRow("path cut at the last slash")
        << QByteArray("/src/cloudctrl/main.cpp") << 73 << QByteArray("main.cpp                73 ");
    QTest::newRow("no slash uses the whole path")
        << QByteArray("main.cpp") << 7 << QByteArray("main.cpp                 7 ");
    QTest::newRow("base name of 25 characters keeps 20") << QByteArray(
        "dir/abcdefghijklmnopqrstuvwxy") << 12345 << QByteArray("abcdefghijklmnopqrst 12345 ");
    // 1234567 keeps 12345, its first five digits, not its last.
    QTest::newRow("line of more than five digits keeps the first five")
        << QByteArray("a.cpp") << 1234567 << QByteArray("a.cpp                12345 ");
    QTest::newRow("negative line keeps its sign")
        << QByteArray("a.cpp") << -4 << QByteArray("a.cpp                   -4 ");
}

void TestLogging::header()
{
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QByteArray, expected);

    LogCapture capture;
    // Warning gives the WW marker, and each appended value is followed by a blank, hence "x ".
    CDebug(Warning, file.constData(), line) << "x";
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).text, expectedLead() + "WW " + expected + "x ");
}

void TestLogging::headerWithoutLead()
{
    // Name and pid fill the 26 columns: the marker comes first, with no "|".
    ShortName name("a_process_name_of_26_chars");
    LogCapture capture;
    CDebug(Info, "x.cpp", 1) << "y";
    // Here the marker starts the line at column 0.
    QCOMPARE(capture.lines().at(0).text, QByteArray("-- x.cpp                    1 y "));

    // A short name leaves room: the line starts with "|" and the blanks that pad to the marker.
    ShortName shortName("cloudctrl");
    // The second ShortName saves the first one's name and restores it on exit, so both undo in
    // reverse order.
    capture.clear();
    CDebug(Info, "x.cpp", 1) << "y";
    const QByteArray text = capture.lines().at(0).text;
    QVERIFY(text.startsWith('|'));
    // The marker begins right after the lead.
    QCOMPARE(text.indexOf("--"), expectedLead().size());
}

void TestLogging::levels_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("debugFlag");
    QTest::addColumn<bool>("traceFlag");
    QTest::addColumn<int>("priority"); // -1: not emitted
    QTest::addColumn<QByteArray>("marker");

    QTest::newRow("perma") << 0 << false << false << (LOG_USER | LOG_INFO) << QByteArray("--");
    // Each flag gates only its own level, so the debug flag does not let level 1 through.
    QTest::newRow("trace off") << 1 << true << false << -1 << QByteArray("--");
    QTest::newRow("trace on") << 1 << false << true << (LOG_USER | LOG_DEBUG) << QByteArray("--");
    QTest::newRow("debug off") << 2 << false << true << -1 << QByteArray("**");
    QTest::newRow("debug on") << 2 << true << false << (LOG_USER | LOG_DEBUG) << QByteArray("**");
    QTest::newRow("warning") << 3 << false << false << (LOG_USER | LOG_WARNING) << QByteArray("WW");
    QTest::newRow("info") << 4 << false << false << (LOG_USER | LOG_INFO) << QByteArray("--");
    QTest::newRow("error") << 5 << false << false << (LOG_USER | LOG_ERR) << QByteArray("EE");
    QTest::newRow("level 9") << 9 << false << false << (LOG_USER | LOG_INFO) << QByteArray("??");
    QTest::newRow("level -1") << -1 << false << false << (LOG_USER | LOG_INFO) << QByteArray("??");
}

void TestLogging::levels()
{
    QFETCH(int, level);
    QFETCH(bool, debugFlag);
    QFETCH(bool, traceFlag);
    QFETCH(int, priority);
    QFETCH(QByteArray, marker);

    // Reopening after init sets this row's flags before anything is captured.
    openLogging(debugFlag, traceFlag);
    LogCapture capture;
    CDebug(level, "x.cpp", 1) << "text";
    if (priority < 0) {
        QVERIFY(capture.lines().isEmpty());
        return;
    }
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).priority, priority);
    // The marker sits right after the lead and is followed by a blank.
    QCOMPARE(capture.lines().at(0).text.mid(expectedLead().size(), 3), marker + " ");
}

void TestLogging::appenders_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("text") << 0 << QByteArray("abc ");
    QTest::newRow("int -5") << 1 << QByteArray("-5 ");
    // Unsigned values are written in hex with 0x, and zero as 0x0.
    QTest::newRow("unsigned 255") << 2 << QByteArray("0xff ");
    QTest::newRow("unsigned 0") << 3 << QByteArray("0x0 ");
    QTest::newRow("QString as UTF-8") << 4 << QByteArray("gr\xc3\xbc\xc3\x9f ");
    QTest::newRow("QByteArray up to its first NUL") << 5 << QByteArray("ab ");
    QTest::newRow("QVariant by its byte array") << 6 << QByteArray("42 ");
    // Each empty value still adds its separating blank: three values give three blanks.
    QTest::newRow("empty values write only the blank") << 7 << QByteArray("   ");
    QTest::newRow("chain of text, int, text")
        << 8 << QByteArray("Reconnected to cloud controller after 3 tries ");
}

void TestLogging::appenders()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, expected);

    LogCapture capture;
    {
        // The inner scope destroys the CDebug, which emits its line, before the compare reads it.
        CDebug line(Info, "x.cpp", 1);
        switch (kind) {
        case 0:
            line << "abc";
            break;
        case 1:
            line << -5;
            break;
        case 2:
            line << 255u;
            break;
        case 3:
            line << 0u;
            break;
        case 4:
            line << QString::fromUtf8("grüß");
            break;
        case 5:
            line << QByteArray("ab\0cd", 5);
            break;
        case 6:
            line << QVariant(42);
            break;
        case 7:
            line << QString() << QByteArray() << QVariant();
            break;
        case 8:
            line << "Reconnected to cloud controller after" << 3 << "tries";
            break;
        }
    }
    QCOMPARE(logBody(capture.lines().at(0).text), expected);
}

void TestLogging::percentSignsStayLiteral()
{
    LogCapture capture;
    // The text is not used as a printf format, so %s and %d reach the line unchanged.
    CDEBUG(Info) << "100%s %d";
    QCOMPARE(logBody(capture.lines().at(0).text), QByteArray("100%s %d "));
}

void TestLogging::errorCounter()
{
    LogCapture capture;
    QCOMPARE(errorCount(), 0);
    // An Error line counts even with no text appended; the Warning below does not count.
    CDEBUG(Error);
    CDEBUG(Error) << "x" << 1;
    CDEBUG(Warning) << "not counted";
    QCOMPARE(errorCount(), 2);
    setErrorCount(7);
    QCOMPARE(errorCount(), 7);
    // openLogging resets the count to 0, and the closeLogging below resets it again after one more
    // error.
    openLogging(false, false);
    QCOMPARE(errorCount(), 0);
    CDEBUG(Error);
    closeLogging();
    QCOMPARE(errorCount(), 0);
}

void TestLogging::indentation()
{
    // Each indent level adds three blanks before the body, so two levels give six.
    LogCapture capture;
    increaseIndent();
    increaseIndent();
    CDebug(Info, "x.cpp", 1) << "two";
    decreaseIndent();
    decreaseIndent();
    decreaseIndent(); // never below 0
    CDebug(Info, "x.cpp", 1) << "none";
    QCOMPARE(logBody(capture.lines().at(0).text), QByteArray("      two "));
    QCOMPARE(logBody(capture.lines().at(1).text), QByteArray("none "));
}

void TestLogging::trace()
{
    // With the trace flag, CTrace logs an entry line when built and an exit line with elapsed
    // milliseconds when destroyed, both with no header.
    openLogging(false, true);
    LogCapture capture;
    {
        CTrace trace("scope");
    }
    QCOMPARE(capture.lines().size(), 2);
    QCOMPARE(capture.lines().at(0).text, QByteArray("<scope> =>"));
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_DEBUG);
    QVERIFY(QRegularExpression("^<scope> <= \\d+ms$")
                .match(QString::fromLatin1(capture.lines().at(1).text))
                .hasMatch());

    // With trace off, neither line is logged.
    openLogging(false, false);
    capture.clear();
    {
        CTrace trace("quiet");
    }
    QVERIFY(capture.lines().isEmpty());
}

void TestLogging::qtMessages_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("priority"); // -1: dropped

    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("d") << (LOG_USER | LOG_DEBUG);
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("w") << (LOG_USER | LOG_WARNING);
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("c") << (LOG_USER | LOG_ERR);
    // Info messages and empty messages are dropped.
    QTest::newRow("info is not routed") << int(QtInfoMsg) << QByteArray("i") << -1;
    QTest::newRow("empty is dropped") << int(QtWarningMsg) << QByteArray() << -1;
}

void TestLogging::qtMessages()
{
    QFETCH(int, type);
    QFETCH(QByteArray, message);
    QFETCH(int, priority);

    LogCapture capture;
    // Calls the handler directly, as Qt would, with a type and the text.
    messageHandler(QtMsgType(type), message.constData());
    if (priority < 0) {
        QVERIFY(capture.lines().isEmpty());
        return;
    }
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).priority, priority);
    // Qt messages carry no header.
    QCOMPARE(capture.lines().at(0).text, message);

    // Routed through Qt's own entry points too, flags notwithstanding.
    capture.clear();
    // qWarning formats the text printf-style before the handler sees it, so %d becomes 5.
    qWarning("through qWarning %d", 5);
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).text, QByteArray("through qWarning 5"));
}

void TestLogging::fatalMessageEndsProcess()
{
    QTemporaryDir dir;
    const QString tap = dir.filePath("syslog");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SYSLOGTAP_FILE", tap);
    // LD_PRELOAD loads the library at SYSLOGTAP_PATH into the child, and the test then expects
    // SYSLOGTAP_FILE to hold the child's syslog records.
    env.insert("LD_PRELOAD", SYSLOGTAP_PATH);
    // With this set, the child's main calls qFatal instead of running the tests.
    env.insert("TEST_LOGGING_FATAL", "1");
    child.setProcessEnvironment(env);
    useOwnSession(child);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    // The fatal message must end the child as a crash, not as a normal exit, within 30 seconds.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    QFile file(tap);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray records = file.readAll();
    // Exactly one record: the critical priority number, a tab, the text with a "fatal error: "
    // prefix and no header, then a newline.
    QCOMPARE(records, QByteArray::number(LOG_USER | LOG_CRIT) + "\tfatal error: cannot go on 42\n");
}

void TestLogging::flagsFromSettings_data()
{
    QTest::addColumn<QString>("debug");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<bool>("debugLines");
    QTest::addColumn<bool>("traceLines");

    // Only 1 and 2 turn a flag on in these rows; words such as yes and on count as off, and
    // missing keys leave both flags off.
    QTest::newRow("missing keys") << QString() << QString() << false << false;
    QTest::newRow("0 and 0") << "0"
                             << "0" << false << false;
    QTest::newRow("1 turns debug on") << "1"
                                      << "0" << true << false;
    QTest::newRow("2 counts as on") << "2"
                                    << "2" << true << true;
    QTest::newRow("a word counts as off") << "yes"
                                          << "on" << false << false;
}

void TestLogging::flagsFromSettings()
{
    QFETCH(QString, debug);
    QFETCH(QString, trace);
    QFETCH(bool, debugLines);
    QFETCH(bool, traceLines);

    {
        // QSettings is scoped so its values are written out before initLogging reads them.
        QSettings settings;
        // clear drops keys left by earlier rows, so a null value here really means a missing key.
        settings.clear();
        if (!debug.isNull())
            settings.setValue("logging/debug", debug);
        if (!trace.isNull())
            settings.setValue("logging/trace", trace);
    }
    initLogging();
    LogCapture capture;
    CDEBUG(Debug) << "d";
    CDEBUG(Trace) << "t";
    // Each body ends in a blank, so "d " matches only the debug line's body.
    QCOMPARE(capture.contains("d "), debugLines);
    QCOMPARE(capture.contains("t "), traceLines);
}

void TestLogging::controlBytesEscaped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("escaped");
    QTest::addColumn<int>("used");

    // used counts input bytes consumed, not output bytes. Limit -1 means no limit; otherwise an
    // escape or character that would push the output past the limit is left out with everything
    // after it.
    QTest::newRow("plain text") << QByteArray("ping 7") << -1 << QByteArray("ping 7") << 6;
    // Bytes below 0x20 and DEL become \xNN, four output bytes each.
    QTest::newRow("escape and bell")
        << QByteArray("a\x1b[2J\x07") << -1 << QByteArray("a\\x1b[2J\\x07") << 6;
    QTest::newRow("carriage return and line feed")
        << QByteArray("a\r\nb") << -1 << QByteArray("a\\x0d\\x0ab") << 4;
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << -1 << QByteArray("a\\x00b") << 3;
    QTest::newRow("delete and the bytes around it")
        << QByteArray("\x1f\x20\x7e\x7f\x80") << -1 << QByteArray("\\x1f\x20\x7e\\x7f\\x80") << 5;
    // A peer's own backslash sequence must not pass for an escape of ours.
    QTest::newRow("backslash") << QByteArray("a\\x1b\\") << -1 << QByteArray("a\\\\x1b\\\\") << 6;
    // Each invalid byte is escaped on its own while the | separators pass through, so all 21 input
    // bytes are consumed.
    QTest::newRow("bytes that are not UTF-8, each on its own")
        << QByteArray("\x80|\xc3(|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xff|\xe2\x80") << -1
        << QByteArray(
               "\\x80|\\xc3(|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xff|\\xe2\\x80")
        << 21;
    QTest::newRow("C1 controls by their code point, the characters around them not")
        << QByteArray("\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0") << -1
        << QByteArray("\\u0080\\u009b\\u009f\xc2\xa0") << 8;
    QTest::newRow("bidi controls by their code point, the characters around them not")
        << QByteArray("\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xa6"
                      "\xe2\x81\xa9\xe2\x81\xaa")
        << -1
        << QByteArray(
               "\xe2\x80\xa9\\u202a\\u202e\xe2\x80\xaf\xe2\x81\xa5\\u2066\\u2069\xe2\x81\xaa")
        << 24;
    QTest::newRow("four-byte character")
        << QByteArray("\xf0\x9f\x98\x80") << -1 << QByteArray("\xf0\x9f\x98\x80") << 4;
    // The two-byte character would end past limit 3, so it is left out whole rather than split.
    QTest::newRow("limit inside a character")
        << QByteArray("ab\xc3\xbc") << 3 << QByteArray("ab") << 2;
    // The code point escape takes six bytes after a, so limit 6 leaves it one byte short and only
    // a remains.
    QTest::newRow("limit inside a code point escape")
        << QByteArray("a\xe2\x80\xae") << 6 << QByteArray("a") << 1;
    QTest::newRow("limit at the end of a code point escape")
        << QByteArray("a\xe2\x80\xae") << 7 << QByteArray("a\\u202e") << 4;
    QTest::newRow("multi-byte character")
        << QByteArray("gr\xc3\xbc\xc3\x9f") << -1 << QByteArray("gr\xc3\xbc\xc3\x9f") << 6;
    QTest::newRow("limit inside plain text")
        << QByteArray("abcdef") << 4 << QByteArray("abcd") << 4;
    // ab plus the four-byte \x1b needs 6, so limit 5 keeps ab and reports 2 bytes used.
    QTest::newRow("limit inside an escape") << QByteArray("ab\x1b") << 5 << QByteArray("ab") << 2;
    QTest::newRow("limit at the end of an escape")
        << QByteArray("ab\x1b") << 6 << QByteArray("ab\\x1b") << 3;
    // Limit 0 writes nothing and consumes nothing.
    QTest::newRow("limit 0") << QByteArray("\x1b") << 0 << QByteArray() << 0;
}

void TestLogging::controlBytesEscaped()
{
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    QFETCH(QByteArray, escaped);
    QFETCH(int, used);

    // Starting at -1 shows that escapeControlBytes really set the count.
    qsizetype shown = -1;
    QCOMPARE(escapeControlBytes(text, limit, &shown), escaped);
    QCOMPARE(shown, qsizetype(used));
}

int main(int argc, char *argv[])
{
    // The settings of these tests live in a directory of their own.
    QTemporaryDir config;
    // This must be set before QCoreApplication and any QSettings exist, so the flag tests write
    // only inside the temporary directory.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    // These names select the QSettings file that flagsFromSettings writes and initLogging reads.
    QCoreApplication::setOrganizationName("kelvo");
    QCoreApplication::setApplicationName("cloudctrl");

    if (qEnvironmentVariableIsSet("TEST_LOGGING_FATAL")) {
        openLogging(false, false);
        // qFatal must end the child, so the tests never run there.
        qFatal("cannot go on %d", 42);
    }

    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
