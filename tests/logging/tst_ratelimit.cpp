/*
 * Tests for the log rate limiter: each test feeds lines of one or more kinds through a limiter's
 * admit, moves a clock, and calls writeDue so that held-back lines come out as one count line.
 * Most tests build their own LogLimiter with the Small limits and a clock the test steps by hand;
 * the last two use the process's own limiter through the limited-logging macros. LogCapture
 * records each text and syslog priority that reaches the log for comparison. init opens logging
 * before every test and cleanup closes it, so each test starts with a whole burst.
 */
#include "logging/ratelimit.h"
#include "tests/logcapture.h"

#include <QtTest>

#include <syslog.h>

using namespace std::chrono_literals;

namespace {

// Small numbers keep the scripts below readable; the process's own limiter runs with the
// defaults.
const LogLimits Small { 3, 60s, 300s };

const char *const File = "cloudctrl/interface.cpp";
constexpr int Line = 431;

// Built with logHeader itself, so expected lines follow whatever header format the logging code
// writes.
QByteArray header(int level, const char *file = File, int line = Line)
{
    return QByteArray::fromStdString(logHeader(level, file, line));
}

// The count line as the limiter writes it: countText(2) gives an ellipsis, then "2 more like the
// above (unknown commands)".
QByteArray countText(int count, const char *kind = "unknown commands")
{
    return "\u2026 " + QByteArray::number(count) + " more like the above (" + kind + ")";
}

// One line as the call sites write it, through a limiter of the test's own.
void limitedLine(LogLimiter &limiter, LogKind kind, const char *text, int level = Warning,
    const char *file = File, int line = Line)
{
    // The stream is only built when admit says yes, as at the call sites; the form hands the
    // limiter the level, file and line that a later count line takes.
    if (limiter.admit(kind, LogLineForm::cdebug(level, file, line)))
        CDebug(level, file, line) << text;
}

} // namespace

class TestRateLimit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { openLogging(false, false); }
    void cleanup() { closeLogging(); }

    void firstLinesThenOneCountPerInterval_data();
    void firstLinesThenOneCountPerInterval();
    void kindsAreIndependent();
    void countHasTheShapeOfTheLine_data();
    void countHasTheShapeOfTheLine();
    void linesLeftOutByTheirLevelAreNotCounted();
    void timerWritesTheCountWithoutAnotherLine();
    void limitedLinesAreTheLinesTheyStandFor();
    void closingWritesWhatWasHeldBack();
};

// Worked row "over the burst": three lines pass and two are held; at 59999 ms the interval is not
// over and D writes nothing; one more ms makes it due and D writes "count 2"; the last D finds
// nothing held back.
void TestRateLimit::firstLinesThenOneCountPerInterval_data()
{
    // A script of steps: "L" a line, "E" an event of two lines ("E1", "E2"), "+N" the clock
    // stepped by N ms, "D" the timer's call. What comes out: the lines' texts and "count N".
    QTest::addColumn<QByteArrayList>("script");
    QTest::addColumn<QByteArrayList>("written");

    const QByteArrayList three { "L", "L", "L" };
    QTest::newRow("within the burst")
        << three + QByteArrayList { "+60000", "D" } << QByteArrayList { "L", "L", "L" };
    QTest::newRow("over the burst, counted once the interval is over")
        << three + QByteArrayList { "L", "L", "+59999", "D", "+1", "D", "+60000", "D" }
        << QByteArrayList { "L", "L", "L", "count 2" };
    QTest::newRow("the count comes before the next line once due")
        << three + QByteArrayList { "L", "+60000", "L", "+60000", "D" }
        << QByteArrayList { "L", "L", "L", "count 1", "count 1" };
    QTest::newRow("at most one count per interval") << three
            + QByteArrayList { "L", "+60000", "D", "L", "+30000", "D", "L", "+30000", "D",
                  "D" } << QByteArrayList { "L", "L", "L", "count 1", "count 2" };
    QTest::newRow("a thousand over the burst") << three + QByteArrayList(1000, "L")
            + QByteArrayList { "+60000", "D" } << QByteArrayList { "L", "L", "L", "count 1000" };
    QTest::newRow("a quiet kind starts over")
        << three + QByteArrayList { "L", "+60000", "D", "+240000", "L", "L", "L", "L" }
        << QByteArrayList { "L", "L", "L", "count 1", "L", "L", "L" };
    // Each gap stays under the 300 s quiet time measured from the last line, so no restart: every
    // later line is held and written as "count 1" once the 60 s interval has passed.
    QTest::newRow("quiet counts from the last line, counted or not")
        << three
            + QByteArrayList { "L", "+200000", "L", "+200000", "L", "+299999", "L", "+60000", "D" }
        << QByteArrayList { "L", "L", "L", "count 1", "count 1", "count 1", "count 1" };
    QTest::newRow("a count held back when the kind starts over comes first")
        << three + QByteArrayList { "L", "+300000", "L" }
        << QByteArrayList { "L", "L", "L", "count 1", "L" };
    // L and the first two events fill the burst of three, so an event takes one place in the
    // burst; the third event's two lines are held and show up as "count 2".
    QTest::newRow("an event's lines pass or are counted together") << QByteArrayList { "L", "E",
        "E", "E", "L", "+60000", "D" } << QByteArrayList { "L", "E1", "E2", "E1", "E2", "count 2" };
}

void TestRateLimit::firstLinesThenOneCountPerInterval()
{
    QFETCH(QByteArrayList, script);
    QFETCH(QByteArrayList, written);

    LogCapture capture;
    auto now = std::chrono::steady_clock::now();
    // The clock lambda reads `now` by reference, so a "+N" step moves the limiter's time without
    // any real waiting.
    LogLimiter limiter(Small, [&now] { return now; });
    for (const QByteArray &step : script) {
        if (step == "L") {
            limitedLine(limiter, LogKind::UnknownCommand, "L");
        } else if (step == "E") {
            // The named object lives across both lines, which is what groups E1 and E2; an unnamed
            // temporary would be destroyed before E1.
            const LogEvent event;
            limitedLine(limiter, LogKind::UnknownCommand, "E1");
            limitedLine(limiter, LogKind::UnknownCommand, "E2");
        } else if (step == "D") {
            limiter.writeDue();
        } else {
            // Any other step is "+N"; mid(1) drops the plus sign.
            now += std::chrono::milliseconds(step.mid(1).toInt());
        }
    }

    QByteArrayList expected;
    for (const QByteArray &text : written) {
        // Every expected line carries the Warning header and ends in a space, as the CDebug-form
        // lines here do.
        expected << header(Warning)
                + (text.startsWith("count ") ? countText(text.mid(6).toInt()) : text) + " ";
    }
    QCOMPARE(capture.texts(), expected);
    for (const LogCapture::Line &line : capture.lines())
        QCOMPARE(line.priority, LOG_USER | LOG_WARNING);
}

void TestRateLimit::kindsAreIndependent()
{
    LogCapture capture;
    auto now = std::chrono::steady_clock::now();
    LogLimiter limiter(Small, [&now] { return now; });
    for (int i = 0; i < 10; ++i)
        limitedLine(limiter, LogKind::UnknownCommand, "unknown");
    for (int i = 0; i < 4; ++i)
        limitedLine(limiter, LogKind::RefusedPeer, "refused");
    now += 60s;
    limiter.writeDue();

    // Ten unknown commands give three lines and a count of 7; four refused peers give three lines
    // and a count of 1, each kind with its own burst and its own count.
    QByteArrayList expected = QByteArrayList(3, header(Warning) + "unknown ")
        + QByteArrayList(3, header(Warning) + "refused ");
    expected << header(Warning) + countText(7) + " "
             << header(Warning) + countText(1, "refused peers") + " ";
    QCOMPARE(capture.texts(), expected);
}

void TestRateLimit::countHasTheShapeOfTheLine_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("syslogPriority"); // a direct syslog call when not 0
    QTest::addColumn<int>("priority");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("Error line") << int(Error) << 0 << (LOG_USER | LOG_ERR) << header(Error);
    QTest::newRow("Warning line") << int(Warning) << 0 << (LOG_USER | LOG_WARNING)
                                  << header(Warning);
    QTest::newRow("Perma line") << int(Perma) << 0 << (LOG_USER | LOG_INFO) << header(Perma);
    QTest::newRow("syslog call at LOG_ERR")
        << 0 << (LOG_USER | LOG_ERR) << (LOG_USER | LOG_ERR) << QByteArray();
    QTest::newRow("syslog call at LOG_WARNING")
        << 0 << (LOG_USER | LOG_WARNING) << (LOG_USER | LOG_WARNING) << QByteArray();
}

void TestRateLimit::countHasTheShapeOfTheLine()
{
    QFETCH(int, level);
    QFETCH(int, syslogPriority);
    QFETCH(int, priority);
    QFETCH(QByteArray, header);

    LogCapture capture;
    auto now = std::chrono::steady_clock::now();
    // The limits stay at a burst of 3, so the three Info lines below fill the burst and both later
    // admits return false.
    LogLimiter limiter(Small, [&now] { return now; });
    // The lines that pass come from elsewhere: the count takes the shape of those it counts.
    for (int i = 0; i < 3; ++i)
        limitedLine(limiter, LogKind::BrokenMessage, "other", Info, "ipc/socketadaptor.cpp", 7);
    for (int i = 0; i < 2; ++i) {
        // A syslog form carries only a priority; a CDebug form carries level, file and line.
        const LogLineForm form = syslogPriority ? LogLineForm::syslog(syslogPriority)
                                                : LogLineForm::cdebug(level, File, Line);
        QVERIFY(!limiter.admit(LogKind::BrokenMessage, form));
    }
    // Drops the three passed lines so that only the count line is left to check.
    capture.clear();
    now += 60s;
    limiter.writeDue();

    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).priority, priority);
    // A count in syslog form has no header and no trailing space; in CDebug form it has both.
    const QByteArray blank = syslogPriority ? "" : " ";
    QCOMPARE(capture.lines().at(0).text, header + countText(2, "broken messages") + blank);
}

void TestRateLimit::linesLeftOutByTheirLevelAreNotCounted()
{
    LogCapture capture;
    auto now = std::chrono::steady_clock::now();
    LogLimiter limiter(Small, [&now] { return now; });
    // The debug and trace flags are off: these lines reach nobody, and a count of them would
    // report lines that nobody could have seen.
    for (int i = 0; i < 10; ++i) {
        limitedLine(limiter, LogKind::UnknownCommand, "debug", Debug);
        limitedLine(limiter, LogKind::UnknownCommand, "trace", Trace);
    }
    now += 60s;
    limiter.writeDue();
    QCOMPARE(capture.texts(), QByteArrayList());
    // Nor did they use up the burst.
    for (int i = 0; i < 3; ++i)
        limitedLine(limiter, LogKind::UnknownCommand, "shown");
    QCOMPARE(capture.texts(), QByteArrayList(3, header(Warning) + "shown "));
}

void TestRateLimit::timerWritesTheCountWithoutAnotherLine()
{
    LogCapture capture;
    // The real clock and a short interval: the timer alone must write the count.
    LogLimiter limiter({ 3, 50ms, 300s });
    for (int i = 0; i < 5; ++i)
        limitedLine(limiter, LogKind::UnknownCommand, "L");
    QCOMPARE(capture.lines().size(), 3);
    // QTRY_COMPARE_WITH_TIMEOUT polls for up to 5000 ms while running the event loop, which lets
    // the limiter's timer fire and write the count.
    QTRY_COMPARE_WITH_TIMEOUT(capture.lines().size(), 4, 5000);
    QCOMPARE(capture.lines().at(3).text, header(Warning) + countText(2) + " ");
    // Nothing more is held back, so nothing more comes.
    QTest::qWait(200);
    QCOMPARE(capture.lines().size(), 4);
}

void TestRateLimit::limitedLinesAreTheLinesTheyStandFor()
{
    LogCapture capture;
    LimiterClock clock;
    const int burst = logLimiter().limits().burst;
    int built = 0;
    const auto value = [&built] { return ++built; };
    for (int i = 0; i < burst + 2; ++i) {
        // clang-format off
        CDEBUG_LIMITED(LogKind::UnknownCommand, Warning) << "Unknown command from cloud" << __LINE__ << value();
        SYSLOG_LIMITED(LogKind::FailedCall, LOG_USER | LOG_ERR, "invalid signature %s", "zctl.ping()");
        // clang-format on
    }
    // What a line over the limit appends is not even built.
    QCOMPARE(built, burst);

    QCOMPARE(capture.lines().size(), 2 * burst);
    // The line appends its own source line: the header must show the same.
    const int line = logBody(capture.lines().at(0).text).split(' ').at(4).toInt();
    QVERIFY(line > 0);
    for (int i = 0; i < burst; ++i) {
        QCOMPARE(capture.lines().at(2 * i).priority, LOG_USER | LOG_WARNING);
        QCOMPARE(capture.lines().at(2 * i).text,
            header(Warning, __FILE__, line) + "Unknown command from cloud "
                + QByteArray::number(line) + " " + QByteArray::number(i + 1) + " ");
        QCOMPARE(capture.lines().at(2 * i + 1).priority, LOG_USER | LOG_ERR);
        QCOMPARE(capture.lines().at(2 * i + 1).text, QByteArray("invalid signature zctl.ping()"));
    }
    // The process's limiter reads LimiterClock, so advancing it by one interval makes both
    // held-back counts due for writeDue.
    clock.advance(logLimiter().limits().interval);
    logLimiter().writeDue();
    // Each kind held two lines; the CDebug count carries the header of the call site's line, and
    // the syslog count carries no header.
    QCOMPARE(capture.texts().mid(2 * burst),
        QByteArrayList({ header(Warning, __FILE__, line) + countText(2) + " ",
            countText(2, "failed calls") }));
}

void TestRateLimit::closingWritesWhatWasHeldBack()
{
    LogCapture capture;
    const int burst = logLimiter().limits().burst;
    for (int i = 0; i < burst + 5; ++i)
        SYSLOG_LIMITED(LogKind::RefusedPeer, LOG_USER | LOG_ERR, "refused");
    QCOMPARE(capture.lines().size(), burst);
    // Closing logging writes the five held-back lines of the kind as a count right away, without
    // waiting for the interval.
    closeLogging();
    QCOMPARE(capture.texts().mid(burst), QByteArrayList { countText(5, "refused peers") });
    // And the next session starts with the whole burst.
    openLogging(false, false);
    SYSLOG_LIMITED(LogKind::RefusedPeer, LOG_USER | LOG_ERR, "refused");
    // The burst lines, the count written on closing, and one new line that passes because
    // reopening gave the kind a fresh burst.
    QCOMPARE(capture.lines().size(), burst + 2);
}

QTEST_GUILESS_MAIN(TestRateLimit)
#include "tst_ratelimit.moc"
