// Blocking calls of echo(int) between two processes on this machine, side by side:
//   framework/local, framework/tcp   our SocketInterface -> SocketAdaptor
//   qtdbus                           QtDBus through a private dbus-daemon
//   qlocalsocket, qtcpsocket         a plain Qt echo answered after a 0 ms timer hop
//   raw                              AF_UNIX ping-pong with blocking read and write, the floor
// Each runs once with the processes placed freely ("spread") and once with all of them pinned
// to one CPU ("pinned"), since on virtual machines the placement alone can double a loopback
// round trip. A summary with the ratios follows the benchmark table.
#include "bench/callframework_common.h"

#include "callwire/socketargument.h"
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "logging/logging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Peers get this long to come up; a loaded machine may need a few seconds for the bus.
constexpr int StartTimeoutMs = 10000;
constexpr int ReplyTimeoutMs = 5000;

struct Result
{
    double callsPerSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
};
// Every repetition of every benchmark, by "name/placement"; the summary takes the median of
// each figure over the repetitions.
std::map<std::string, std::vector<Result>> g_results;

class Harness
{
public:
    bool start();
    void stop();
    void place(bool pinned);

    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
    QString dir() const { return m_dir.path(); }
    QString busAddress() const { return m_busAddress; }
    quint16 tcpEchoPort() const;

private:
    QProcess *startPeer(const QString &program, const QStringList &arguments, bool readsLine);
    static void setAffinity(pid_t pid, const cpu_set_t &set);

    QTemporaryDir m_dir;
    QString m_busAddress;
    std::vector<QProcess *> m_processes;
    std::unique_ptr<SocketTracker> m_registry;
    cpu_set_t m_allCpus;
    int m_pinCpu = 0;
};

Harness *g_harness = nullptr;

QProcess *Harness::startPeer(const QString &program, const QStringList &arguments, bool readsLine)
{
    auto *process = new QProcess;
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(program, arguments);
    m_processes.push_back(process);
    if (!process->waitForStarted(StartTimeoutMs))
        return nullptr;
    if (readsLine) {
        QElapsedTimer clock;
        clock.start();
        while (!process->canReadLine() && clock.elapsed() < StartTimeoutMs)
            process->waitForReadyRead(100);
        if (!process->canReadLine())
            return nullptr;
    }
    return process;
}

bool Harness::start()
{
    if (!m_dir.isValid())
        return false;
    sched_getaffinity(0, sizeof m_allCpus, &m_allCpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &m_allCpus)) {
            m_pinCpu = cpu;
            break;
        }
    }

    // A busy table of our own, so the client's blocking calls do their usual bookkeeping; the
    // random part keeps it apart from a run of another PID namespace with the same pid.
    const QByteArray segment = "bench_callframework_" + QByteArray::number(getpid()) + '_'
        + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    m_registry = std::make_unique<SocketTracker>("bench_registry", true, segment.constData());
    m_registry->registerModule("bench_client");
    m_registry->registerModule(bench::ServiceName);
    SocketTracker::setModuleName("bench_client", false, segment.constData());

    QFile config(path("bus.conf"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path="
        + path("bus").toLocal8Bit()
        + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    QProcess *bus = startPeer(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
            QStringLiteral("--print-address") },
        true);
    if (!bus)
        return false;
    m_busAddress = QString::fromLocal8Bit(bus->readLine().trimmed());

    const QString peer = QCoreApplication::applicationDirPath() + "/callframework_peer";
    const std::vector<QStringList> peers = {
        { "raw", path("raw") },
        { "qtlocal", path("qtlocal") },
        { "floor", path("floor") },
        { "qttcp", path("qttcp.port") },
        { "dbus", m_busAddress },
        { "local", path("local") },
        { "tcp", path("tcp") },
    };
    QDir().mkpath(path("local"));
    QDir().mkpath(path("tcp"));
    for (const QStringList &arguments : peers) {
        if (!startPeer(peer, arguments, true)) {
            std::fprintf(stderr, "peer %s did not start\n", qPrintable(arguments.first()));
            return false;
        }
    }
    return true;
}

void Harness::stop()
{
    for (QProcess *process : m_processes) {
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
        delete process;
    }
    m_processes.clear();
    delete SocketTracker::instance();
    m_registry.reset();
}

void Harness::setAffinity(pid_t pid, const cpu_set_t &set)
{
    // Every thread of the process: QtDBus talks to the bus from a thread of its own.
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sched_setaffinity(task.toInt(), sizeof set, &set);
}

void Harness::place(bool pinned)
{
    cpu_set_t set = m_allCpus;
    if (pinned) {
        CPU_ZERO(&set);
        CPU_SET(m_pinCpu, &set);
    }
    setAffinity(getpid(), set);
    for (QProcess *process : m_processes)
        setAffinity(pid_t(process->processId()), set);
}

quint16 Harness::tcpEchoPort() const
{
    QFile file(path("qttcp.port"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return quint16(file.readAll().toUInt());
}

class Latencies
{
public:
    explicit Latencies(benchmark::State &state)
        : m_state(state)
    {
        m_samples.reserve(1 << 20);
    }

    void begin() { m_start = std::chrono::steady_clock::now(); }
    void end()
    {
        const auto elapsed = std::chrono::steady_clock::now() - m_start;
        m_samples.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
    // Counters of this run; the reporter keeps those of the final run of each repetition.
    void report(const char *name)
    {
        if (m_samples.empty())
            return;
        std::sort(m_samples.begin(), m_samples.end());
        double total = 0;
        for (double sample : m_samples)
            total += sample;
        m_state.counters["calls/s"] = 1e6 * double(m_samples.size()) / total;
        m_state.counters["median_us"] = m_samples[m_samples.size() / 2];
        m_state.counters["p99_us"]
            = m_samples[std::min(m_samples.size() - 1, m_samples.size() * 99 / 100)];
        m_state.SetLabel(name);
    }

private:
    benchmark::State &m_state;
    std::vector<double> m_samples;
    std::chrono::steady_clock::time_point m_start;
};

void fail(benchmark::State &state, const char *what)
{
    state.SkipWithError(what);
}

// A blocking AF_UNIX client: connected to one of the peers that take the raw request bytes.
class RawClient
{
public:
    explicit RawClient(const QString &path)
        : m_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
        , m_request(bench::requestBytes())
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.toLocal8Bit().constData(), sizeof address.sun_path - 1);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Q_DISABLE_COPY(RawClient)

    bool isConnected() const { return m_fd >= 0; }
    // One write of the request and reads until the whole reply is there.
    bool roundTrip()
    {
        if (::write(m_fd, m_request.constData(), size_t(m_request.size())) != m_request.size())
            return false;
        char reply[bench::ReplySize];
        size_t got = 0;
        while (got < sizeof reply) {
            const ssize_t n = ::read(m_fd, reply + got, sizeof reply - got);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }

private:
    int m_fd;
    QByteArray m_request;
};

void BM_Raw(benchmark::State &state)
{
    g_harness->place(state.range(0));
    RawClient client(g_harness->path("raw"));
    if (!client.isConnected())
        return fail(state, "cannot connect to the raw peer");
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.begin();
        if (!client.roundTrip())
            return fail(state, "no reply from the raw peer");
        latencies.end();
    }
    latencies.report("raw");
}

template <typename SocketType> bool plainRoundTrip(SocketType &socket, const QByteArray &request)
{
    socket.write(request);
    socket.flush();
    while (socket.bytesAvailable() < bench::ReplySize) {
        if (!socket.waitForReadyRead(ReplyTimeoutMs))
            return false;
    }
    char reply[bench::ReplySize];
    return socket.read(reply, sizeof reply) == bench::ReplySize;
}

// The echo loop of the plain Qt sockets, once the socket is on its way to the peer.
template <typename SocketType>
void plainEchoes(benchmark::State &state, SocketType &socket, const char *label)
{
    if (!socket.waitForConnected(StartTimeoutMs))
        return fail(state, "cannot connect to the plain socket peer");
    const QByteArray request = bench::requestBytes();
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.begin();
        if (!plainRoundTrip(socket, request))
            return fail(state, "no reply");
        latencies.end();
    }
    latencies.report(label);
}

void BM_QLocalSocket(benchmark::State &state)
{
    g_harness->place(state.range(0));
    QLocalSocket socket;
    socket.connectToServer(g_harness->path("qtlocal"));
    plainEchoes(state, socket, "qlocalsocket");
}

void BM_QTcpSocket(benchmark::State &state)
{
    g_harness->place(state.range(0));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, g_harness->tcpEchoPort());
    plainEchoes(state, socket, "qtcpsocket");
}

void BM_QtDBus(benchmark::State &state)
{
    g_harness->place(state.range(0));
    const QString name = QStringLiteral("client%1").arg(state.range(0));
    {
        QDBusConnection bus = QDBusConnection::connectToBus(g_harness->busAddress(), name);
        if (!bus.isConnected())
            return fail(state, "cannot connect to the private bus");
        // The connection thread exists only now; place it with the rest.
        g_harness->place(state.range(0));
        Latencies latencies(state);
        for (auto _ : state) {
            latencies.begin();
            QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(bench::DBusService),
                QLatin1String(bench::DBusPath), QLatin1String(bench::DBusInterface),
                QStringLiteral("echo"));
            call << 42;
            const QDBusMessage reply = bus.call(call, QDBus::Block, ReplyTimeoutMs);
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().value(0) != 42)
                return fail(state, "no reply over D-Bus");
            latencies.end();
        }
        latencies.report("qtdbus");
    }
    QDBusConnection::disconnectFromBus(name);
}

void frameworkCalls(benchmark::State &state, int socketType, const char *dir, const char *name)
{
    g_harness->place(state.range(0));
    SocketInterface service(
        socketType, QLatin1String(bench::ServiceName), g_harness->path(dir), nullptr, QByteArray());
    if (!service.isConnected())
        return fail(state, "cannot connect to the framework peer");
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.begin();
        const SocketArgument reply
            = service.call(SocketInterface::Blocking, "echo", SocketArgument(42));
        if (reply.type() != Int32)
            return fail(state, "no reply through the framework");
        latencies.end();
    }
    latencies.report(name);
}

void BM_FrameworkLocal(benchmark::State &state)
{
    frameworkCalls(state, 0, "local", "framework/local");
}

void BM_FrameworkTcp(benchmark::State &state)
{
    frameworkCalls(state, 1, "tcp", "framework/tcp");
}

// Prints as usual and keeps the figures of every finished repetition for the summary.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.report_label.empty())
                continue;
            Result result;
            result.callsPerSecond = run.counters.at("calls/s");
            result.medianUs = run.counters.at("median_us");
            result.p99Us = run.counters.at("p99_us");
            const bool pinned = run.run_name.args == "1";
            g_results[run.report_label + (pinned ? "/pinned" : "/spread")].push_back(result);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Medians over the repetitions of one run, so that every figure stands beside its peers that
// ran under the same load; each row also gives its median round trip as a multiple of raw's.
void printSummary()
{
    const char *names[]
        = { "framework/local", "framework/tcp", "qtdbus", "qlocalsocket", "qtcpsocket", "raw" };
    for (const char *placement : { "spread", "pinned" }) {
        auto get = [&](const char *name) {
            std::vector<double> calls, medians, p99s;
            for (const Result &r : g_results[std::string(name) + "/" + placement]) {
                calls.push_back(r.callsPerSecond);
                medians.push_back(r.medianUs);
                p99s.push_back(r.p99Us);
            }
            return Result { median(calls), median(medians), median(p99s) };
        };
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        const Result local = get("framework/local"), tcp = get("framework/tcp"),
                     dbus = get("qtdbus"), raw = get("raw"), qlocal = get("qlocalsocket"),
                     qtcp = get("qtcpsocket");
        std::printf("\n%s: %-16s %12s %12s %12s %12s\n", placement, "", "calls/s", "median us",
            "p99 us", "median/raw");
        for (const char *name : names) {
            const Result r = get(name);
            std::printf("        %-16s %12.0f %12.1f %12.1f %11.2fx\n", name, r.callsPerSecond,
                r.medianUs, r.p99Us, ratio(r.medianUs, raw.medianUs));
        }
        std::printf("  framework/local calls/s vs qtdbus:                  %6.2fx (goal >= 7)\n",
            ratio(local.callsPerSecond, dbus.callsPerSecond));
        std::printf("  framework/local median round trip vs raw:           %6.2fx (goal <= 1.4 "
                    "pinned)\n",
            ratio(local.medianUs, raw.medianUs));
        std::printf("  framework/local median round trip vs qlocalsocket:  %6.2fx\n",
            ratio(local.medianUs, qlocal.medianUs));
        std::printf("  framework/tcp median round trip vs qtcpsocket:      %6.2fx (goal <= 1.0)\n",
            ratio(tcp.medianUs, qtcp.medianUs));
        std::printf("  framework/tcp calls/s vs qtcpsocket:                %6.2fx\n",
            ratio(tcp.callsPerSecond, qtcp.callsPerSecond));
    }
}

void printToStderr(int, const char *text)
{
    std::fprintf(stderr, "%s\n", text);
}

} // namespace

// Each benchmark runs spread (0) and pinned to one CPU (1), three times, in random order, so
// that a burst of load on the machine does not fall on one transport alone.
#define CALL_BENCHMARK(function)                                                                   \
    BENCHMARK(function)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0)->Repetitions(3)

CALL_BENCHMARK(BM_FrameworkLocal);
CALL_BENCHMARK(BM_FrameworkTcp);
CALL_BENCHMARK(BM_QtDBus);
CALL_BENCHMARK(BM_QLocalSocket);
CALL_BENCHMARK(BM_QTcpSocket);
CALL_BENCHMARK(BM_Raw);

// "--round-trips=MODE:N": only N round trips, pinned, and no benchmark. MODE is local or tcp
// (our framework's echo(int) call) or the peer of the same name that a blocking AF_UNIX client
// sends the call's bytes to: floor (the least a server in Qt's event loop does, see
// callframework_peer), qtlocal (QLocalServer echo) or raw (no event loop). Two such runs of
// different N under `strace -f -c` or `valgrind --tool=callgrind --trace-children=yes` give the
// system calls and instructions of one round trip; bench/callframework_cost.sh does that.
int runRoundTrips(Harness &harness, const QByteArray &option)
{
    const QList<QByteArray> parts = option.split(':');
    const QByteArray mode = parts.value(0);
    const int count = parts.value(1).toInt();
    harness.place(true);
    int done = 0;
    if (mode == "local" || mode == "tcp") {
        const bool tcp = mode == "tcp";
        SocketInterface service(tcp ? 1 : 0, QLatin1String(bench::ServiceName),
            harness.path(tcp ? "tcp" : "local"), nullptr, QByteArray());
        while (service.isConnected() && done < count
            && service.call(SocketInterface::Blocking, "echo", SocketArgument(42)).type() == Int32)
            ++done;
    } else if (mode == "floor" || mode == "qtlocal" || mode == "raw") {
        RawClient client(harness.path(mode.constData()));
        while (client.isConnected() && done < count && client.roundTrip())
            ++done;
    }
    std::printf("%d of %d round trips\n", done, count);
    return done == count ? 0 : 1;
}

int main(int argc, char *argv[])
{
    setLogSink(printToStderr);
    QCoreApplication app(argc, argv);
    const QByteArray roundTripsOption = "--round-trips=";
    if (argc == 2 && QByteArray(argv[1]).startsWith(roundTripsOption)) {
        Harness harness;
        g_harness = &harness;
        const int status = harness.start()
            ? runRoundTrips(harness, QByteArray(argv[1]).mid(roundTripsOption.size()))
            : 1;
        harness.place(false);
        harness.stop();
        return status;
    }
    std::vector<char *> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    Harness harness;
    g_harness = &harness;
    if (!harness.start()) {
        std::fprintf(stderr, "the benchmark's peers did not start\n");
        harness.stop();
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    harness.place(false);
    harness.stop();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
