// Our WebSocket client against Qt's QWebSocket, side by side in one run against one
// QWebSocketServer echo server in a process of its own: each client sends text frames of 100 bytes
// and of 64 KiB and waits for each echo. Frames of 100 bytes also go through the floor, the leanest
// client that Qt's event loop allows (a socket notifier, one read and a direct send, with our
// framing and masking), and then through ours and the floor in alternating blocks for their ratio.
// Prints frames per second, MB/s, the median round trip and the client's CPU time per frame, with
// the ratios ours/Qt and ours/floor; then the instructions (callgrind) and system calls (strace) of
// one 100-byte frame, ours and the floor's, from two runs of different frame counts; then runs
// itself again with both processes pinned to one CPU (taskset), since on virtual machines the
// placement of client and server across CPUs alone can double a loopback round trip. Last, the
// resident memory of a process that holds one idle open connection with either client, and its peak
// and resident size after it received a 16 MiB and then a 20 MiB text frame.
//
//   bench_websocket [--small=N] [--large=M] [--no-pinned] [--no-counts] [benchmark flags]
// With --benchmark_repetitions=N (and --benchmark_enable_random_interleaving=true, so that drift
// of the machine's load touches every client alike) the summary gives the medians.
//   bench_websocket --frames=ours|floor:N --url=URL
#include "bench/websocket/floorclient.h"
#include "websocket/websocket.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sched.h>
#include <vector>

namespace {

constexpr int SmallSize = 100;
constexpr int LargeSize = 64 * 1024;
// A round trip that takes longer than this means the echo server is gone.
constexpr int EchoTimeout = 10000;
constexpr int WarmUpEchoes = 200;
// Our client's CPU per small frame may exceed the floor's by 10 %: the price of its socket
// layer, its signals and its checks above the least a client in Qt's event loop can do.
constexpr double FloorGoal = 1.10;

int g_smallFrames = 20000;
int g_largeFrames = 2000;
QUrl g_url;

double processCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Runs the event loop until done() or the time-out; a repeating timer wakes it to look.
bool waitFor(const std::function<bool()> &done, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    QTimer watchdog;
    watchdog.start(1000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The two clients behind one face: open, then send one text frame and wait for its echo.
class OurClient
{
public:
    OurClient()
    {
        QObject::connect(&m_socket, &WebSocket::connected, [this]() { m_open = true; });
        QObject::connect(&m_socket, &WebSocket::frameReceived,
            [this](WebSocket::PayloadType, const QByteArray &data) { m_echoed = data.size(); });
    }
    bool open()
    {
        m_socket.open(WebSocketRequest(g_url));
        return waitFor([this]() { return m_open; }, EchoTimeout);
    }
    void prepare(const QByteArray &payload) { m_payload = payload; }
    bool echo()
    {
        m_echoed = -1;
        m_socket.sendText(m_payload);
        return waitFor([this]() { return m_echoed >= 0; }, EchoTimeout)
            && m_echoed == m_payload.size();
    }

private:
    WebSocket m_socket;
    QByteArray m_payload;
    bool m_open = false;
    qsizetype m_echoed = -1;
};

class QtClient
{
public:
    QtClient()
    {
        QObject::connect(&m_socket, &QWebSocket::connected, [this]() { m_open = true; });
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived,
            [this](const QString &text) { m_echoed = text.size(); });
    }
    bool open()
    {
        m_socket.open(g_url);
        return waitFor([this]() { return m_open; }, EchoTimeout);
    }
    void prepare(const QByteArray &payload) { m_payload = QString::fromLatin1(payload); }
    bool echo()
    {
        m_echoed = -1;
        m_socket.sendTextMessage(m_payload);
        return waitFor([this]() { return m_echoed >= 0; }, EchoTimeout)
            && m_echoed == m_payload.size();
    }

private:
    QWebSocket m_socket;
    QString m_payload;
    bool m_open = false;
    qsizetype m_echoed = -1;
};

class FloorEchoClient
{
public:
    bool open() { return m_socket.open(g_url, EchoTimeout); }
    void prepare(const QByteArray &payload) { m_payload = payload; }
    bool echo()
    {
        m_socket.resetLastText();
        if (!m_socket.sendText(m_payload))
            return false;
        return waitFor(
                   [this]() { return m_socket.lastText() >= 0 || m_socket.failed(); }, EchoTimeout)
            && m_socket.lastText() == m_payload.size();
    }

private:
    FloorClient m_socket;
    QByteArray m_payload;
};

QByteArray echoPayload(int size)
{
    QByteArray payload(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        payload[i] = char('a' + i % 26);
    return payload;
}

template <typename Client> void echoes(benchmark::State &state)
{
    const int size = int(state.range(0));
    const QByteArray payload = echoPayload(size);

    Client client;
    if (!client.open()) {
        state.SkipWithError("cannot connect to the echo server");
        return;
    }
    client.prepare(payload);
    for (int i = 0; i < WarmUpEchoes; ++i) {
        if (!client.echo()) {
            state.SkipWithError("no echo");
            return;
        }
    }

    std::vector<double> roundTrips;
    roundTrips.reserve(size_t(state.max_iterations));
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!client.echo()) {
            state.SkipWithError("no echo");
            break;
        }
        roundTrips.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    const double cpu = processCpuSeconds() - cpuStart;
    if (roundTrips.empty())
        return;

    std::nth_element(
        roundTrips.begin(), roundTrips.begin() + roundTrips.size() / 2, roundTrips.end());
    const double frames = double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["rtt_median_us"] = roundTrips[roundTrips.size() / 2];
    state.counters["cpu_us/frame"] = cpu * 1e6 / frames;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// Our client and the floor take turns in blocks of frames, each on a connection of its own:
// the load of a shared machine drifts by more than the 10 % in question between two benchmarks
// a few seconds apart, while neighbouring blocks see the same.
constexpr int PairedBlocks = 40;

struct PairedFigures
{
    bool valid = false;
    int blockFrames = 0;
    // Medians over the blocks.
    double oursCpuPerFrame = 0;
    double floorCpuPerFrame = 0;
    // The median of the ratios of neighbouring blocks.
    double cpuRatio = 0;
    // Medians over every frame.
    double oursRoundTrip = 0;
    double floorRoundTrip = 0;
};

// One block of echoes: its CPU time per frame and each round trip.
template <typename Client>
bool echoBlock(
    Client &client, int frames, std::vector<double> *cpu, std::vector<double> *roundTrips)
{
    const double cpuStart = processCpuSeconds();
    for (int i = 0; i < frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!client.echo())
            return false;
        roundTrips->push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    cpu->push_back((processCpuSeconds() - cpuStart) * 1e6 / frames);
    return true;
}

PairedFigures pairedEchoes()
{
    OurClient ours;
    FloorEchoClient floor;
    if (!ours.open() || !floor.open())
        return {};
    const QByteArray payload = echoPayload(SmallSize);
    ours.prepare(payload);
    floor.prepare(payload);
    for (int i = 0; i < WarmUpEchoes; ++i) {
        if (!ours.echo() || !floor.echo())
            return {};
    }
    PairedFigures figures;
    figures.blockFrames = qMax(1, g_smallFrames / PairedBlocks);
    std::vector<double> oursCpu;
    std::vector<double> floorCpu;
    std::vector<double> oursRoundTrips;
    std::vector<double> floorRoundTrips;
    for (int block = 0; block < PairedBlocks; ++block) {
        // Each goes first every other time, so that neither always follows the other.
        const auto runOurs
            = [&]() { return echoBlock(ours, figures.blockFrames, &oursCpu, &oursRoundTrips); };
        const auto runFloor
            = [&]() { return echoBlock(floor, figures.blockFrames, &floorCpu, &floorRoundTrips); };
        if (!(block % 2 == 0 ? runOurs() && runFloor() : runFloor() && runOurs()))
            return {};
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < oursCpu.size(); ++i)
        ratios.push_back(oursCpu[i] / floorCpu[i]);
    figures.valid = true;
    figures.oursCpuPerFrame = median(oursCpu);
    figures.floorCpuPerFrame = median(floorCpu);
    figures.cpuRatio = median(ratios);
    figures.oursRoundTrip = median(oursRoundTrips);
    figures.floorRoundTrip = median(floorRoundTrips);
    return figures;
}

struct Figures
{
    double framesPerSecond = 0;
    double megabytesPerSecond = 0;
    double medianRoundTrip = 0;
    double cpuPerFrame = 0;
};

// Prints as the console reporter does and keeps the figures for the summary: with repetitions,
// the median of each figure.
class Collector : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            Figures figures;
            figures.framesPerSecond = run.counters.at("frames/s");
            figures.megabytesPerSecond = run.counters.at("bytes_per_second") / 1e6;
            figures.medianRoundTrip = run.counters.at("rtt_median_us");
            figures.cpuPerFrame = run.counters.at("cpu_us/frame");
            m_runs[QString::fromStdString(run.run_name.function_name + "/" + run.run_name.args)]
                .append(figures);
        }
    }

    QMap<QString, Figures> results() const
    {
        QMap<QString, Figures> medians;
        for (auto runs = m_runs.cbegin(); runs != m_runs.cend(); ++runs) {
            const auto medianOf = [&runs](double Figures::*field) {
                std::vector<double> values;
                for (const Figures &figures : runs.value())
                    values.push_back(figures.*field);
                return median(values);
            };
            Figures &figures = medians[runs.key()];
            figures.framesPerSecond = medianOf(&Figures::framesPerSecond);
            figures.megabytesPerSecond = medianOf(&Figures::megabytesPerSecond);
            figures.medianRoundTrip = medianOf(&Figures::medianRoundTrip);
            figures.cpuPerFrame = medianOf(&Figures::cpuPerFrame);
        }
        return medians;
    }

private:
    QMap<QString, QList<Figures>> m_runs;
};

void printSummary(
    const QMap<QString, Figures> &results, const PairedFigures &paired, const char *pass)
{
    std::printf("\n== %s\n", pass);
    std::printf("%-8s %-10s %12s %10s %16s %14s\n", "size", "client", "frames/s", "MB/s",
        "median rtt us", "cpu us/frame");
    struct Goal
    {
        int size;
        const char *label;
    };
    for (const Goal &goal : { Goal { SmallSize, "100 B" }, Goal { LargeSize, "64 KiB" } }) {
        const QString arg = QString::number(goal.size);
        const Figures ours = results.value("echo/ours/" + arg);
        const Figures qt = results.value("echo/qwebsocket/" + arg);
        const Figures floor = results.value("echo/floor/" + arg);
        for (const auto &row :
            { qMakePair("ours", ours), qMakePair("QWebSocket", qt), qMakePair("floor", floor) }) {
            if (row.second.framesPerSecond <= 0)
                continue;
            std::printf("%-8s %-10s %12.0f %10.1f %16.1f %14.1f\n", goal.label, row.first,
                row.second.framesPerSecond, row.second.megabytesPerSecond,
                row.second.medianRoundTrip, row.second.cpuPerFrame);
        }
        if (goal.size == SmallSize && paired.valid) {
            std::printf("%-8s ours and floor in %d alternating blocks of %d frames, medians:\n",
                goal.label, PairedBlocks, paired.blockFrames);
            std::printf("%-8s cpu per frame: ours %.2f us, floor %.2f us, ours/floor %.3f (goal <= "
                        "%.2f)\n",
                goal.label, paired.oursCpuPerFrame, paired.floorCpuPerFrame, paired.cpuRatio,
                FloorGoal);
            std::printf("%-8s round trip: ours %.1f us, floor %.1f us, ours/floor %.3f\n",
                goal.label, paired.oursRoundTrip, paired.floorRoundTrip,
                paired.oursRoundTrip / paired.floorRoundTrip);
        } else if (goal.size == SmallSize) {
            std::printf("%-8s ours and floor in alternating blocks: a client failed\n", goal.label);
        }
        if (qt.framesPerSecond <= 0 || ours.framesPerSecond <= 0)
            continue;
        const double cpu = ours.cpuPerFrame / qt.cpuPerFrame;
        const double rtt = ours.medianRoundTrip / qt.medianRoundTrip;
        const double rate = ours.megabytesPerSecond / qt.megabytesPerSecond;
        std::printf("%-8s cpu per frame: ours %.1f us, QWebSocket %.1f us, ours/Qt %.2f (goal <= "
                    "%.2f)\n",
            goal.label, ours.cpuPerFrame, qt.cpuPerFrame, cpu,
            goal.size == SmallSize ? 0.50 : 0.40);
        std::printf("%-8s median round trip: ours %.1f us, QWebSocket %.1f us, ours/Qt %.2f%s\n",
            goal.label, ours.medianRoundTrip, qt.medianRoundTrip, rtt,
            goal.size == SmallSize ? " (goal <= 0.70)" : "");
        std::printf("%-8s MB/s: ours %.1f, QWebSocket %.1f, ours/Qt %.2f%s\n", goal.label,
            ours.megabytesPerSecond, qt.megabytesPerSecond, rate,
            goal.size == SmallSize ? "" : " (goal >= 1.40)");
    }
    std::fflush(stdout);
}

struct IdleMemory
{
    long rss = -1;
    long peakRss = -1;
};

// The helper prints its resident set size and its peak, in KiB.
IdleMemory idleMemory(const QString &program)
{
    QProcess process;
    process.start(QCoreApplication::applicationDirPath() + '/' + program, { g_url.toString() });
    if (!process.waitForFinished(EchoTimeout + 5000) || process.exitCode() != 0)
        return {};
    const QList<QByteArray> figures = process.readAllStandardOutput().simplified().split(' ');
    if (figures.size() != 2)
        return {};
    return { figures.at(0).toLong(), figures.at(1).toLong() };
}

// Sizes of the big frames asked for, in the order asked: the largest allowed comes second,
// after the first one's memory was freed, which is when a heap may keep it.
const QList<int> BurstSizes = { 16 << 20, 20 << 20 };
// The resident size a client may keep above idle after big frames, as the service must.
constexpr long BurstGoalKib = 16 * 1024;

struct BurstMemory
{
    long idleRss = -1;
    // For each of BurstSizes: the peak so far and the resident size after the frame.
    QList<QPair<long, long>> after;
};

// The helper prints its idle figures, then one line per frame: size, peak, resident size.
BurstMemory burstMemory(const QString &program, const QUrl &url)
{
    QStringList arguments { url.toString() };
    for (const int size : BurstSizes)
        arguments << QString::number(size);
    QProcess process;
    process.start(QCoreApplication::applicationDirPath() + '/' + program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
    if (lines.size() != BurstSizes.size() + 1)
        return {};
    BurstMemory memory;
    memory.idleRss = lines.first().split(' ').value(0).toLong();
    for (int i = 0; i < BurstSizes.size(); ++i) {
        const QList<QByteArray> figures = lines.at(i + 1).split(' ');
        if (figures.size() != 3 || figures.at(0).toInt() != BurstSizes.at(i))
            return {};
        memory.after.append({ figures.at(1).toLong(), figures.at(2).toLong() });
    }
    return memory;
}

void printBurstMemory()
{
    QProcess server;
    server.start(QCoreApplication::applicationDirPath() + "/bench_websocket_echo",
        { QStringLiteral("--burst") });
    if (!server.waitForReadyRead(EchoTimeout)) {
        std::fprintf(stderr, "bench_websocket: the burst server did not start\n");
        return;
    }
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/burst")
                       .arg(QString::fromLatin1(server.readLine().trimmed())));
    const BurstMemory ours = burstMemory(QStringLiteral("bench_websocket_idle_ours"), url);
    const BurstMemory qt = burstMemory(QStringLiteral("bench_websocket_idle_qt"), url);
    server.closeWriteChannel();
    if (!server.waitForFinished(5000))
        server.kill();

    std::printf("\n== memory of a process receiving a 16 MiB and then a 20 MiB text frame\n");
    if (ours.after.isEmpty() || qt.after.isEmpty()) {
        std::printf("(a client failed: ours %s, QWebSocket %s)\n",
            ours.after.isEmpty() ? "failed" : "ok", qt.after.isEmpty() ? "failed" : "ok");
        std::fflush(stdout);
        return;
    }
    const auto above = [](long kib, long idle) { return double(kib - idle) / 1024.0; };
    for (int i = 0; i < BurstSizes.size(); ++i) {
        const int mib = BurstSizes.at(i) >> 20;
        const long oursPeak = ours.after.at(i).first;
        const long qtPeak = qt.after.at(i).first;
        std::printf("%d MiB frame: peak RSS ours %ld KiB (idle + %.1f MiB), QWebSocket %ld KiB "
                    "(idle + %.1f MiB), ours/Qt %.3f\n",
            mib, oursPeak, above(oursPeak, ours.idleRss), qtPeak, above(qtPeak, qt.idleRss),
            double(oursPeak) / double(qtPeak));
        const long oursAfter = ours.after.at(i).second;
        const long qtAfter = qt.after.at(i).second;
        std::printf("%d MiB frame: RSS 1 s after ours idle + %.1f MiB, QWebSocket idle + %.1f MiB "
                    "(goal: ours <= idle + %ld MiB)\n",
            mib, above(oursAfter, ours.idleRss), above(qtAfter, qt.idleRss), BurstGoalKib / 1024);
    }
    std::fflush(stdout);
}

void printIdleMemory()
{
    const IdleMemory ours = idleMemory(QStringLiteral("bench_websocket_idle_ours"));
    const IdleMemory qt = idleMemory(QStringLiteral("bench_websocket_idle_qt"));
    const auto ratio = [](long a, long b) { return a > 0 && b > 0 ? double(a) / double(b) : 0.0; };
    std::printf("\n== memory of a process with one idle open ws connection\n");
    std::printf("idle RSS: ours %ld KiB, QWebSocket %ld KiB, ours/Qt %.3f (goal <= 0.65)\n",
        ours.rss, qt.rss, ratio(ours.rss, qt.rss));
    std::printf("peak RSS: ours %ld KiB, QWebSocket %ld KiB, ours/Qt %.3f\n", ours.peakRss,
        qt.peakRss, ratio(ours.peakRss, qt.peakRss));
    std::fflush(stdout);
}

// Frames of 100 B that the two runs of each count take; their difference is what one frame
// costs, without start-up, connection and exit.
constexpr int CountedFramesFew = 1000;
constexpr int CountedFramesMany = 3000;
// A run under callgrind is some fifty times slower than a plain one.
constexpr int CountedRunTimeout = 300000;

// "--frames=ours:N" or "--frames=floor:N": N echoes of 100 B with that client against the echo
// server at --url, and no benchmark.
template <typename Client> int runFrames(int count)
{
    Client client;
    if (!client.open())
        return 1;
    client.prepare(echoPayload(SmallSize));
    for (int i = 0; i < count; ++i) {
        if (!client.echo())
            return 1;
    }
    return 0;
}

// The total that callgrind (instructions) or strace (system calls, of every thread) counts for
// a run of `frames` echoes with one client; -1 if the run failed.
double countedRun(const QString &tool, const QString &client, int frames)
{
    QStringList arguments;
    QTemporaryFile straceOutput;
    if (tool == QLatin1String("valgrind")) {
        arguments << QStringLiteral("--tool=callgrind")
                  << QStringLiteral("--callgrind-out-file=/dev/null");
    } else {
        if (!straceOutput.open())
            return -1;
        arguments << QStringLiteral("-f") << QStringLiteral("-c") << QStringLiteral("-o")
                  << straceOutput.fileName();
    }
    arguments << QCoreApplication::applicationFilePath()
              << QStringLiteral("--frames=%1:%2").arg(client).arg(frames)
              << QStringLiteral("--url=") + g_url.toString();
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(CountedRunTimeout) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (tool == QLatin1String("valgrind")) {
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("Collected : (\\d+)"))
                  .match(QString::fromLocal8Bit(process.readAllStandardError()));
        return match.hasMatch() ? match.captured(1).toDouble() : -1;
    }
    // The last line of the summary: "% time, seconds, usecs/call, calls[, errors] total".
    for (const QByteArray &line : straceOutput.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields.last() == "total")
            return fields.at(3).toDouble();
    }
    return -1;
}

double perFrame(const QString &tool, const QString &client)
{
    const double few = countedRun(tool, client, CountedFramesFew);
    const double many = countedRun(tool, client, CountedFramesMany);
    if (few < 0 || many < 0)
        return -1;
    return (many - few) / double(CountedFramesMany - CountedFramesFew);
}

void printCounts()
{
    std::printf("\n== instructions (callgrind) and system calls (strace) of one 100 B frame: "
                "runs of %d and %d frames, the difference\n",
        CountedFramesFew, CountedFramesMany);
    std::fflush(stdout);
    struct Tool
    {
        const char *program;
        const char *what;
    };
    for (const Tool &tool :
        { Tool { "valgrind", "instructions" }, Tool { "strace", "system calls" } }) {
        const QString program = QString::fromLatin1(tool.program);
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            std::printf("%s: %s not found\n", tool.what, tool.program);
            continue;
        }
        const double ours = perFrame(program, QStringLiteral("ours"));
        const double floor = perFrame(program, QStringLiteral("floor"));
        if (ours < 0 || floor < 0) {
            std::printf("%s: a run failed (ours %s, floor %s)\n", tool.what,
                ours < 0 ? "failed" : "ok", floor < 0 ? "failed" : "ok");
            continue;
        }
        std::printf("%s per frame: ours %.*f, floor %.*f, ours/floor %.3f\n", tool.what,
            ours >= 100 ? 0 : 2, ours, floor >= 100 ? 0 : 2, floor, ours / floor);
    }
    std::fflush(stdout);
}

// The CPU that the pinned pass runs on: the last one this process may use, away from CPU 0
// where the kernel tends to put its own work.
int pinnedCpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &set))
            return cpu;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    bool pinnedChild = false;
    bool pinnedPass = true;
    bool counts = true;
    QByteArray framesOption;
    std::vector<char *> rest;
    QStringList passOn;
    for (int i = 0; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--pinned-child") {
            pinnedChild = true;
        } else if (arg == "--no-pinned") {
            pinnedPass = false;
        } else if (arg == "--no-counts") {
            counts = false;
        } else if (arg.startsWith("--frames=")) {
            framesOption = arg.mid(9);
        } else if (arg.startsWith("--url=")) {
            g_url = QUrl(QString::fromLocal8Bit(arg.mid(6)));
        } else if (arg.startsWith("--small=")) {
            g_smallFrames = arg.mid(8).toInt();
            passOn << QString::fromLocal8Bit(arg);
        } else if (arg.startsWith("--large=")) {
            g_largeFrames = arg.mid(8).toInt();
            passOn << QString::fromLocal8Bit(arg);
        } else {
            rest.push_back(argv[i]);
            if (i > 0)
                passOn << QString::fromLocal8Bit(arg);
        }
    }
    int restCount = int(rest.size());
    QCoreApplication app(restCount, rest.data());
    if (!framesOption.isEmpty()) {
        const QList<QByteArray> parts = framesOption.split(':');
        const int count = parts.value(1).toInt();
        if (parts.value(0) == "ours")
            return runFrames<OurClient>(count);
        if (parts.value(0) == "floor")
            return runFrames<FloorEchoClient>(count);
        return 2;
    }
    benchmark::Initialize(&restCount, rest.data());

    QProcess server;
    server.start(QCoreApplication::applicationDirPath() + "/bench_websocket_echo");
    if (!server.waitForReadyRead(EchoTimeout)) {
        std::fprintf(stderr, "bench_websocket: the echo server did not start\n");
        return 1;
    }
    g_url = QUrl(QStringLiteral("ws://127.0.0.1:%1/echo")
                     .arg(QString::fromLatin1(server.readLine().trimmed())));

    // Ours and Qt's alternate, so slow drift of the machine touches both alike.
    for (const int size : { SmallSize, LargeSize }) {
        const int frames = size == SmallSize ? g_smallFrames : g_largeFrames;
        benchmark::RegisterBenchmark("echo/ours", echoes<OurClient>)
            ->Arg(size)
            ->Iterations(frames)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        if (size == SmallSize) {
            benchmark::RegisterBenchmark("echo/floor", echoes<FloorEchoClient>)
                ->Arg(size)
                ->Iterations(frames)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark("echo/qwebsocket", echoes<QtClient>)
            ->Arg(size)
            ->Iterations(frames)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }

    const int cpu = pinnedCpu();
    const QByteArray pass = pinnedChild
        ? "client and server pinned to CPU " + QByteArray::number(cpu) + " (taskset)"
        : QByteArray("client and server placed by the scheduler");
    std::printf("== %s; %d frames of 100 B, %d frames of 64 KiB per client\n", pass.constData(),
        g_smallFrames, g_largeFrames);
    std::fflush(stdout);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    const PairedFigures paired = pairedEchoes();
    printSummary(collector.results(), paired, pass.constData());
    if (!pinnedChild) {
        if (counts)
            printCounts();
        printIdleMemory();
        printBurstMemory();
    }

    server.closeWriteChannel();
    if (!server.waitForFinished(5000))
        server.kill();

    if (pinnedChild || !pinnedPass)
        return 0;
    std::printf("\n");
    std::fflush(stdout);
    QProcess pinned;
    pinned.setProcessChannelMode(QProcess::ForwardedChannels);
    pinned.start(QStringLiteral("taskset"),
        QStringList {
            "-c", QString::number(cpu), QCoreApplication::applicationFilePath(), "--pinned-child" }
            + passOn);
    if (!pinned.waitForFinished(-1) || pinned.exitCode() != 0) {
        std::fprintf(stderr, "bench_websocket: the pinned pass failed\n");
        return 1;
    }
    return 0;
}
