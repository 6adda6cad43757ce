// Runs cloudctrl with its stand-in peers under the memory of a small board and sends it the
// biggest inputs its peers may send within every limit it has, one after the other. After
// each it checks that cloudctrl still answers a cloud ping and a call, and that its resident
// size has come back near the idle figure; prints a table of the figures and a verdict per
// input. scripts/budget.sh runs it.
//   budgetdriver [--report-only] [--cap-mib N] [--service-build DIR] [--time-scale N]
//                [--only TEXT]... [--address-space-cap] [--list] [--keep-files]
// Exit status: 0 every input passed (or --report-only), 1 one failed, 2 bad arguments,
// 3 the service or its peers could not be started.
#include "memorycap.h"
#include "rig.h"
#include "rows.h"

#include "logging/logging.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <syslog.h>

using namespace budget;

namespace {

constexpr qint64 DefaultCapMiB = 256;
// How far above the idle figure the resident size may stay once an input is handled.
constexpr qint64 ReturnMarginKiB = 16 * 1024;
// How long the size may take to come back after the checks (a trim, a deferred free).
constexpr int SettleMs = 1000;
// The whole run natively takes about a minute; a service that hangs on every input would
// make each row wait out all its time limits. No further input starts after this.
constexpr qint64 RunDeadlineMs = 10 * 60 * 1000;

enum ExitStatus { Passed = 0, Failed = 1, BadArguments = 2, NotStarted = 3 };

void print(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// The framework's own complaints in this process (a check's connection that broke) belong
// with its output, not in the machine's syslog.
void logToStderr(int priority, const char *text)
{
    if ((priority & LOG_PRIMASK) <= LOG_WARNING)
        std::fprintf(stderr, "budgetdriver: [log] %s\n", text);
}

QString figure(qint64 kib)
{
    return kib < 0 ? QStringLiteral("?") : QString::number(double(kib) / 1024, 'f', 1);
}

struct Options
{
    bool reportOnly = false;
    qint64 capMiB = DefaultCapMiB;
    int timeScale = 1;
    QStringList only;
    bool list = false;
    bool keepFiles = false;
    bool addressSpaceCap = false;
    Programs programs { QStringLiteral(CLOUDCTRL_PATH), QStringLiteral(SYSLOGTAP_PATH),
        QStringLiteral(ISOLATIONTAP_PATH), QStringLiteral(TOOLS_DIR) };
};

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Sends cloudctrl the biggest inputs its peers may send, under a memory "
                       "cap, and checks that it keeps answering and gives the memory back."));
    parser.addHelpOption();
    parser.addOptions({
        { QStringLiteral("report-only"),
            QStringLiteral("Print the table; exit 0 whatever the verdicts.") },
        { QStringLiteral("cap-mib"), QStringLiteral("The memory cap (default 256)."),
            QStringLiteral("N"), QString::number(DefaultCapMiB) },
        { QStringLiteral("service-build"),
            QStringLiteral("Take cloudctrl and its preloaded taps from this build tree (e.g. "
                           "build-armhf) instead of this program's own."),
            QStringLiteral("DIR") },
        { QStringLiteral("time-scale"),
            QStringLiteral("Stretch every time limit by this factor (an emulated service)."),
            QStringLiteral("N"), QStringLiteral("1") },
        { QStringLiteral("only"), QStringLiteral("Send only the inputs whose name contains TEXT."),
            QStringLiteral("TEXT") },
        { QStringLiteral("address-space-cap"),
            QStringLiteral("Cap the address space even where a cgroup could be made.") },
        { QStringLiteral("list"), QStringLiteral("List the inputs and end.") },
        { QStringLiteral("keep-files"),
            QStringLiteral("Keep the run's folder (outputs, syslog lines) and print its path.") },
    });
    if (!parser.parse(app.arguments()) || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "budgetdriver: %s (see --help)\n",
            qPrintable(parser.errorText().isEmpty() ? QStringLiteral("unexpected argument")
                                                    : parser.errorText()));
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s", qPrintable(parser.helpText()));
        std::exit(Passed);
    }
    bool capOk = false, scaleOk = false;
    options.capMiB = parser.value(QStringLiteral("cap-mib")).toLongLong(&capOk);
    options.timeScale = parser.value(QStringLiteral("time-scale")).toInt(&scaleOk);
    if (!capOk || options.capMiB < 16 || !scaleOk || options.timeScale < 1
        || options.timeScale > 100) {
        std::fprintf(stderr,
            "budgetdriver: --cap-mib takes 16 or more, --time-scale 1 to 100 (see --help)\n");
        return false;
    }
    options.reportOnly = parser.isSet(QStringLiteral("report-only"));
    options.only = parser.values(QStringLiteral("only"));
    options.list = parser.isSet(QStringLiteral("list"));
    options.keepFiles = parser.isSet(QStringLiteral("keep-files"));
    options.addressSpaceCap = parser.isSet(QStringLiteral("address-space-cap"));
    if (parser.isSet(QStringLiteral("service-build"))) {
        const QString build = parser.value(QStringLiteral("service-build"));
        options.programs.cloudctrl = build + QStringLiteral("/cloudctrl/cloudctrl");
        options.programs.syslogTap = build + QStringLiteral("/tests/libsyslogtap.so");
        options.programs.isolationTap = build + QStringLiteral("/tests/libisolationtap.so");
    }
    return true;
}

bool selected(const Options &options, const Row &row)
{
    if (options.only.isEmpty())
        return true;
    for (const QString &text : options.only)
        if (row.input.contains(text, Qt::CaseInsensitive))
            return true;
    return false;
}

// What one input did to cloudctrl.
struct Measured
{
    qint64 idleKiB = -1;
    qint64 peakKiB = -1;
    qint64 afterKiB = -1;
    qint64 answeredMs = -1;
    // Times the cgroup met its limit meanwhile: reclaim squeezed the process at the cap.
    qint64 limitHits = 0;
    bool pinged = false;
    bool called = false;
    bool alive = false;
    QString end;
    QString outcome;
};

Measured measure(Rig &rig, const MemoryCap &cap, const Row &row)
{
    Measured measured;
    measured.idleKiB = rig.idleKiB();
    const qint64 hitsBefore = cap.limitHits();
    rig.resetPeak();
    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = row.send(rig);
    measured.pinged = rig.answersPing();
    measured.called = rig.isServiceRunning() && rig.answersCall();
    measured.answeredMs = clock.elapsed();
    measured.peakKiB = rig.peakKiB();
    measured.limitHits = cap.limitHits() - hitsBefore;
    measured.alive = rig.isServiceRunning();
    measured.end = rig.serviceEnd();
    measured.outcome = outcome();
    if (measured.alive) {
        rig.waitUntil(
            [&]() {
                measured.afterKiB = readMemory(rig.servicePid()).rssKiB;
                return measured.afterKiB >= 0
                    && measured.afterKiB <= measured.idleKiB + ReturnMarginKiB;
            },
            rig.scaled(SettleMs), false);
    }
    return measured;
}

// The criteria: alive, ping and call answered, peak under the cap (and, with a cgroup,
// its limit never met), back near idle.
QStringList faultsOf(const Measured &measured, qint64 capKiB)
{
    QStringList faults;
    if (!measured.alive)
        faults << measured.end;
    if (measured.alive && !measured.pinged)
        faults << QStringLiteral("ping not answered");
    if (measured.alive && !measured.called)
        faults << QStringLiteral("call not answered");
    if (measured.peakKiB >= capKiB)
        faults << QStringLiteral("peak at the cap");
    else if (measured.limitHits > 0)
        faults << QStringLiteral("held at the cap by reclaim (%1 times)").arg(measured.limitHits);
    if (measured.alive
        && (measured.afterKiB < 0 || measured.afterKiB > measured.idleKiB + ReturnMarginKiB))
        faults << QStringLiteral("RSS stays %1 MiB above idle")
                      .arg(figure(measured.afterKiB - measured.idleKiB));
    return faults;
}

QString tableLine(const Row &row, const Measured &measured, const QStringList &faults)
{
    // A process that ended was last sampled before its end: its peak was at least that.
    const QString peak
        = (measured.alive ? QString() : QStringLiteral("≥ ")) + figure(measured.peakKiB);
    const QString answered = measured.pinged && measured.called
        ? QStringLiteral("%1 s").arg(double(measured.answeredMs) / 1000, 0, 'f', 1)
        : QStringLiteral("—");
    const QString verdict = faults.isEmpty()
        ? QStringLiteral("pass")
        : QStringLiteral("FAIL: ") + faults.join(QStringLiteral("; "));
    return QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |")
        .arg(row.input, row.size, figure(measured.idleKiB), peak,
            measured.alive ? figure(measured.afterKiB) : QStringLiteral("—"), answered,
            measured.outcome, verdict);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    setLogSink(logToStderr);
    Options options;
    if (!parseOptions(app, options))
        return BadArguments;

    QList<Row> rows;
    for (const Row &row : budgetRows())
        if (selected(options, row))
            rows << row;
    if (options.list) {
        for (const Row &row : rows)
            print(row.input + QStringLiteral(", ") + row.size);
        return Passed;
    }

    QElapsedTimer runClock;
    runClock.start();
    const qint64 capKiB = options.capMiB * 1024;
    MemoryCap cap(options.capMiB * 1024 * 1024);
    cap.prepare(!options.addressSpaceCap);
    Rig rig(options.programs, cap, options.timeScale, options.keepFiles);
    print(QStringLiteral("cloudctrl: %1").arg(options.programs.cloudctrl));
    print(QStringLiteral("memory cap: %1").arg(cap.description()));
    if (options.keepFiles)
        print(QStringLiteral("files: %1").arg(rig.folder()));
    if (!rig.startPeers() || !rig.startService()) {
        std::fprintf(stderr, "budgetdriver: %s\n", qPrintable(rig.error()));
        return NotStarted;
    }
    print(QStringLiteral("idle RSS after start: %1 MiB; passes: alive, ping and call answered, "
                         "peak under %2 MiB%3, RSS after within %4 MiB of idle")
              .arg(figure(rig.idleKiB()))
              .arg(options.capMiB)
              .arg(cap.limitHits() >= 0 ? QStringLiteral(" (the cgroup's limit never met)")
                                        : QString())
              .arg(ReturnMarginKiB / 1024));
    print(QString());
    print(
        QStringLiteral("| input | size | idle MiB | peak RSS MiB | RSS after MiB | answered after "
                       "| what became of the input | verdict |"));
    print(QStringLiteral("|---|---|---|---|---|---|---|---|"));

    int failures = 0;
    for (const Row &row : rows) {
        if (runClock.elapsed() > RunDeadlineMs * options.timeScale) {
            print(QStringLiteral("| %1 | %2 | | | | | not sent: the run is out of time | FAIL |")
                      .arg(row.input, row.size));
            ++failures;
            continue;
        }
        if (!rig.isServiceRunning() && !rig.startService()) {
            std::fprintf(stderr, "budgetdriver: cannot start cloudctrl again: %s\n",
                qPrintable(rig.error()));
            return NotStarted;
        }
        const Measured measured = measure(rig, cap, row);
        const QStringList faults = faultsOf(measured, capKiB);
        failures += faults.isEmpty() ? 0 : 1;
        print(tableLine(row, measured, faults));
        // A service that no longer answers would fail every later row for the same reason.
        if (measured.alive && !(measured.pinged && measured.called))
            rig.stopService();
    }

    print(QString());
    print(QStringLiteral("%1 of %2 inputs passed in %3 s%4")
              .arg(rows.size() - failures)
              .arg(rows.size())
              .arg(runClock.elapsed() / 1000)
              .arg(options.reportOnly && failures ? QStringLiteral(" (report only)") : QString()));
    return failures && !options.reportOnly ? Failed : Passed;
}
