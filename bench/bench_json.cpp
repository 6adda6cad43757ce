// Parsing to a tree and writing it back, compact and indented, with minijson, RapidJSON,
// nlohmann::json and QJsonDocument side by side on four generated inputs. After the usual
// table a summary gives each time as a ratio to RapidJSON and checks minijson's goals.
//
// Every parse builds the whole tree and destroys it again, as the service does with each
// frame. Throughput is counted in bytes of the input text for every operation, so figures of
// one input compare directly.
//
// With --peak-rss it measures memory instead: a child process of its own per library parses and
// destroys one big frame of small values, and the peak resident set of each is compared, with
// what stays resident once the tree is gone.
//
// With --longest-input it times what one cloud frame of the worst shapes costs the service
// before its event loop runs again.

#include "logging/logging.h"
#include "json/minijson.h"

#include <QByteArray>
#include <QJsonDocument>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A fixed linear congruential generator, so every run sees the same inputs.
class Generator
{
public:
    uint32_t next()
    {
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(m_state >> 33);
    }
    int below(int bound) { return int(next() % uint32_t(bound)); }

private:
    uint64_t m_state = 0x2545F4914F6CDD1DULL;
};

const char *const kWords[]
    = { "light", "kitchen", "door", "sensor", "window", "heating", "garage", "alarm", "scene",
          "dimmer", "blind", "motion", "évier", "energy", "meter", "garden", "switch", "valve" };
constexpr int kWordCount = int(sizeof kWords / sizeof kWords[0]);

std::string commandFrame()
{
    return R"({"id": 7, "type": "saveAndShutdown", "payload": {"path": "/tmp/project-7.db"}})";
}

// An array of mixed small objects: numbers, strings, booleans, null, a nested object and array.
std::string mixedArray(size_t size)
{
    Generator random;
    std::string text = "[";
    for (int i = 0; text.size() < size; ++i) {
        if (i > 0)
            text += ",\n";
        text += R"({"id":)" + std::to_string(1000 + i);
        text += R"(,"name":")" + std::string(kWords[random.below(kWordCount)]) + "-"
            + std::to_string(random.below(100)) + "\"";
        text += R"(,"active":)" + std::string(random.below(2) ? "true" : "false");
        text += R"(,"value":)" + std::to_string(random.below(4000) - 2000) + "."
            + std::to_string(random.below(100));
        text += R"(,"unit":null,"tags":[")" + std::string(kWords[random.below(kWordCount)])
            + R"(",")" + kWords[random.below(kWordCount)] + "\"]";
        text += R"(,"room":{"floor":)" + std::to_string(random.below(4)) + R"(,"name":")"
            + kWords[random.below(kWordCount)] + "\"}}";
    }
    return text + "]";
}

// A feed of messages: mostly text, some of it escaped.
std::string messageFeed(size_t size)
{
    Generator random;
    std::string text = "{\"channel\":\"home\",\"messages\":[";
    for (int i = 0; text.size() < size; ++i) {
        if (i > 0)
            text += ",";
        text += R"({"id":)" + std::to_string(i) + R"(,"author":"user)"
            + std::to_string(random.below(500)) + R"(","time":"2024-05-)"
            + std::to_string(10 + random.below(20)) + "T" + std::to_string(10 + random.below(14))
            + ":" + std::to_string(10 + random.below(50)) + R"(:00Z","text":")";
        const int words = 15 + random.below(40);
        for (int w = 0; w < words; ++w) {
            if (w > 0)
                text += random.below(25) == 0 ? "\\n" : " ";
            text += kWords[random.below(kWordCount)];
            if (random.below(40) == 0)
                text += R"( \"quoted\")";
        }
        text += R"(","read":)" + std::string(random.below(2) ? "true" : "false") + "}";
    }
    return text + "]}";
}

// Coordinate lists: nearly all numbers.
std::string coordinateLists(size_t size)
{
    Generator random;
    std::string text = "{\"type\":\"FeatureCollection\",\"features\":[";
    auto coordinate = [&](int whole) {
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%d.%06d", whole - 180 + random.below(360),
            random.below(1000000));
        return std::string(buffer);
    };
    for (int i = 0; text.size() < size; ++i) {
        if (i > 0)
            text += ",";
        text += R"({"type":"Feature","id":)" + std::to_string(i)
            + R"(,"geometry":{"type":"LineString","coordinates":[)";
        const int points = 20 + random.below(60);
        for (int p = 0; p < points; ++p) {
            if (p > 0)
                text += ",";
            text += "[" + coordinate(0) + "," + coordinate(90) + "]";
        }
        text += "]}}";
    }
    return text + "]}";
}

struct Input
{
    const char *name;
    std::string text;
};

const std::vector<Input> &inputs()
{
    static const std::vector<Input> all = {
        { "frame", commandFrame() },
        { "mixed", mixedArray(64 * 1024) },
        { "strings", messageFeed(2 * 1024 * 1024) },
        { "numbers", coordinateLists(2 * 1024 * 1024) },
    };
    return all;
}

void countBytes(benchmark::State &state, const std::string &text)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// --- minijson

void minijsonParse(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        minijson::CParser parser;
        std::unique_ptr<minijson::CEntity> root(parser.Parse(text.data(), int(text.size())));
        benchmark::DoNotOptimize(root.get());
    }
    countBytes(state, text);
}

void minijsonWrite(benchmark::State &state, const std::string &text, bool pretty)
{
    minijson::CParser parser;
    std::unique_ptr<minijson::CEntity> root(parser.Parse(text.data(), int(text.size())));
    const std::string unit = pretty ? "  " : "";
    for (auto _ : state) {
        std::string out = root->ToString(pretty, unit, 0);
        benchmark::DoNotOptimize(out.data());
    }
    countBytes(state, text);
}

// --- RapidJSON

void rapidjsonParse(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(document.IsObject());
    }
    countBytes(state, text);
}

void rapidjsonWrite(benchmark::State &state, const std::string &text, bool pretty)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        if (pretty) {
            rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
            writer.SetIndent(' ', 2);
            document.Accept(writer);
        } else {
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            document.Accept(writer);
        }
        benchmark::DoNotOptimize(buffer.GetString());
    }
    countBytes(state, text);
}

// --- nlohmann::json

void nlohmannParse(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        nlohmann::json document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document.is_object());
    }
    countBytes(state, text);
}

void nlohmannWrite(benchmark::State &state, const std::string &text, bool pretty)
{
    const nlohmann::json document = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = pretty ? document.dump(2) : document.dump();
        benchmark::DoNotOptimize(out.data());
    }
    countBytes(state, text);
}

// --- QJsonDocument (indents by four blanks; it offers no other unit)

void qtParse(benchmark::State &state, const std::string &text)
{
    const QByteArray bytes = QByteArray::fromRawData(text.data(), qsizetype(text.size()));
    for (auto _ : state) {
        QJsonDocument document = QJsonDocument::fromJson(bytes);
        benchmark::DoNotOptimize(document.isObject());
    }
    countBytes(state, text);
}

void qtWrite(benchmark::State &state, const std::string &text, bool pretty)
{
    const QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
    for (auto _ : state) {
        QByteArray out = document.toJson(pretty ? QJsonDocument::Indented : QJsonDocument::Compact);
        benchmark::DoNotOptimize(out.data());
    }
    countBytes(state, text);
}

// --- summary

const char *const kOperations[] = { "parse", "compact", "indented" };
const char *const kLibraries[] = { "minijson", "rapidjson", "nlohmann", "qt" };

// Collects the time per iteration of every benchmark while the console reporter prints as usual.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With --benchmark_repetitions the median of the repetitions stands for the run.
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration
                || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                m_seconds[run.run_name.str()] = run.GetAdjustedRealTime() * 1e-9;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double seconds(const std::string &name) const
    {
        const auto found = m_seconds.find(name);
        return found == m_seconds.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

std::string benchmarkName(const char *operation, const char *input, const char *library)
{
    return std::string(operation) + "/" + input + "/" + library;
}

void printSummary(const SummaryReporter &reporter)
{
    printf("\n%-9s %-9s %-10s %12s %10s %14s\n", "input", "operation", "library", "time", "MB/s",
        "x RapidJSON");
    for (const Input &input : inputs()) {
        for (const char *operation : kOperations) {
            const double reference
                = reporter.seconds(benchmarkName(operation, input.name, "rapidjson"));
            for (const char *library : kLibraries) {
                const double seconds
                    = reporter.seconds(benchmarkName(operation, input.name, library));
                if (seconds <= 0)
                    continue;
                printf("%-9s %-9s %-10s %9.3f us %10.1f %14.2f\n", input.name, operation, library,
                    seconds * 1e6, double(input.text.size()) / seconds / 1e6,
                    reference > 0 ? seconds / reference : 0.0);
            }
        }
    }

    printf("\nminijson goals (time ratios in this run)\n");
    auto ratio = [&](const char *operation, const char *input, const char *library) {
        const double other = reporter.seconds(benchmarkName(operation, input, library));
        return other > 0 ? reporter.seconds(benchmarkName(operation, input, "minijson")) / other
                         : 0.0;
    };
    auto check = [](const std::string &what, double value, double limit, const char *unit) {
        if (value <= 0)
            return;
        printf("  %-44s %8.2f%s (goal <= %.2f%s) %s\n", what.c_str(), value, unit, limit, unit,
            value <= limit ? "met" : "MISSED");
    };
    check("parse mixed / RapidJSON", ratio("parse", "mixed", "rapidjson"), 1.3, "");
    check("parse strings / RapidJSON", ratio("parse", "strings", "rapidjson"), 1.3, "");
    check("parse numbers / RapidJSON", ratio("parse", "numbers", "rapidjson"), 1.3, "");
    check("parse frame / RapidJSON", ratio("parse", "frame", "rapidjson"), 1.3, "");
    check("parse frame", reporter.seconds(benchmarkName("parse", "frame", "minijson")) * 1e6, 0.2,
        " us");
    for (const Input &input : inputs()) {
        check(std::string("parse ") + input.name + " / QJsonDocument",
            ratio("parse", input.name, "qt"), 0.5, "");
        check(std::string("parse ") + input.name + " / nlohmann",
            ratio("parse", input.name, "nlohmann"), 0.35, "");
        for (const char *operation : { "compact", "indented" }) {
            check(std::string(operation) + " " + input.name + " / nlohmann",
                ratio(operation, input.name, "nlohmann"), 1.0, "");
            check(std::string(operation) + " " + input.name + " / QJsonDocument",
                ratio(operation, input.name, "qt"), 0.3, "");
        }
    }
}

void registerAll()
{
    for (const Input &input : inputs()) {
        const std::string &text = input.text;
        using Parse = void (*)(benchmark::State &, const std::string &);
        using Write = void (*)(benchmark::State &, const std::string &, bool);
        const Parse parsers[] = { minijsonParse, rapidjsonParse, nlohmannParse, qtParse };
        const Write writers[] = { minijsonWrite, rapidjsonWrite, nlohmannWrite, qtWrite };
        for (int library = 0; library < 4; ++library) {
            benchmark::RegisterBenchmark(
                benchmarkName("parse", input.name, kLibraries[library]).c_str(),
                [parse = parsers[library], &text](benchmark::State &state) { parse(state, text); });
        }
        for (bool pretty : { false, true }) {
            for (int library = 0; library < 4; ++library) {
                benchmark::RegisterBenchmark(
                    benchmarkName(pretty ? "indented" : "compact", input.name, kLibraries[library])
                        .c_str(),
                    [write = writers[library], &text, pretty](
                        benchmark::State &state) { write(state, text, pretty); });
            }
        }
    }
}

// --- peak memory of one big frame

// The frame that raised the service's peak memory: 20 MiB of `[1,1,...]`.
constexpr size_t kBigFrameSize = 20 * 1024 * 1024;

std::string bigFrame()
{
    std::string text;
    // Reserved, so that building the text leaves no higher peak than the text itself.
    text.reserve(kBigFrameSize + 2);
    text += "[1";
    while (text.size() < kBigFrameSize)
        text += ",1";
    text += "]";
    return text;
}

// A field of /proc/self/status in KiB, or -1.
long statusKib(const char *field)
{
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            value = strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return value;
}

// Runs in a child process: parses and destroys the big frame with one library and prints the
// peak resident set above what the process held before the parse, and the resident set above it
// after the tree is destroyed, in KiB.
int measurePeakRss(const std::string &library)
{
    const std::string text = bigFrame();
    const long before = statusKib("VmRSS");
    if (library == "minijson") {
        minijson::CParser parser;
        std::unique_ptr<minijson::CEntity> root(parser.Parse(text.data(), int(text.size())));
        benchmark::DoNotOptimize(root.get());
    } else if (library == "rapidjson") {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(document.IsArray());
    } else {
        fprintf(stderr, "unknown library %s\n", library.c_str());
        return 2;
    }
    const long peak = statusKib("VmHWM");
    const long after = statusKib("VmRSS");
    if (before < 0 || peak < 0 || after < 0)
        return 1;
    printf("%ld %ld\n", peak - before, after - before);
    return 0;
}

struct Resident
{
    long peak = -1;
    long after = -1;
};

// The medians of three child processes, in KiB, or -1.
Resident residentOf(const char *library)
{
    std::vector<long> peaks;
    std::vector<long> afters;
    for (int run = 0; run < 3; ++run) {
        // Through the shell, /proc/self/exe would name the shell.
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0)
            return {};
        self[length] = 0;
        const std::string command = std::string("'") + self + "' --peak-rss-of=" + library;
        FILE *child = popen(command.c_str(), "r");
        if (child == nullptr)
            return {};
        long peak = -1;
        long after = -1;
        if (fscanf(child, "%ld %ld", &peak, &after) != 2)
            peak = -1;
        if (pclose(child) != 0 || peak < 0)
            return {};
        peaks.push_back(peak);
        afters.push_back(after);
    }
    std::sort(peaks.begin(), peaks.end());
    std::sort(afters.begin(), afters.end());
    return { peaks[1], afters[1] };
}

int reportPeakRss()
{
    printf("peak resident set above the input, parsing and destroying %zu bytes of [1,1,...] "
           "(median of 3 processes)\n",
        bigFrame().size());
    fflush(stdout);
    const Resident minijson = residentOf("minijson");
    const Resident rapidjson = residentOf("rapidjson");
    if (minijson.peak < 0 || rapidjson.peak < 0) {
        fprintf(stderr, "peak resident set could not be measured\n");
        return 1;
    }
    for (const auto &[name, resident] :
        { std::make_pair("minijson", minijson), std::make_pair("rapidjson", rapidjson) }) {
        printf("  %-10s %10.1f MiB peak, %6.1f MiB resident once the tree is gone\n", name,
            double(resident.peak) / 1024, double(resident.after) / 1024);
    }
    const double ratio = rapidjson.peak > 0 ? double(minijson.peak) / double(rapidjson.peak) : 0.0;
    printf("  %-44s %8.2f (goal <= 1.50) %s\n", "peak memory / RapidJSON", ratio,
        ratio <= 1.5 ? "met" : "MISSED");
    return 0;
}

// --- the longest single input

// What the service spends on one cloud frame before its event loop runs again: the parse
// within the command memory's default budget (a frame that needs more stops there), a log
// excerpt of the tree and its teardown. The worst shapes, at the sizes a frame may have.
constexpr size_t kCommandBudget = 48 * 1024 * 1024;

std::string repeatedItem(const std::string &item, size_t size)
{
    std::string text = "[";
    text.reserve(size + item.size() + 2);
    while (text.size() + item.size() + 2 <= size) {
        if (text.size() > 1)
            text += ',';
        text += item;
    }
    return text + "]";
}

std::string deepObjects(size_t size)
{
    std::string object;
    for (int level = 1; level < 510; ++level)
        object += "{\"a\":";
    object += "{}" + std::string(509, '}');
    return repeatedItem(object, size);
}

// Four-character keys, all distinct and in no order.
std::string distinctKeys(size_t size)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr uint64_t space = 62ull * 62 * 62 * 62;
    std::string text = "{";
    text.reserve(size + 16);
    for (uint64_t index = 0; index < space && text.size() + 10 <= size; ++index) {
        if (index > 0)
            text += ',';
        text += '"';
        uint64_t value = (index * 7919) % space;
        for (int digit = 0; digit < 4; ++digit, value /= 62)
            text += digits[value % 62];
        text += "\":0";
    }
    return text + "}";
}

// Milliseconds of parse, excerpt and teardown; whether the budget refused the text.
double handleOnce(const std::string &text, size_t budget, bool *refused)
{
    const auto start = std::chrono::steady_clock::now();
    minijson::CParser parser;
    parser.SetMemoryBudget(budget);
    *refused = false;
    try {
        std::unique_ptr<minijson::CEntity> root(parser.Parse(text.data(), int(text.size())));
        minijson::BoundedOptions options;
        options.budget = 1024;
        options.quote = escapeCharacter;
        std::uint64_t total = 0;
        benchmark::DoNotOptimize(minijson::ToBoundedString(*root, options, &total));
    } catch (const minijson::CMemoryBudgetException &) {
        *refused = true;
    } catch (const minijson::CParseErrorException &error) {
        fprintf(stderr, "parse error: %s\n", error.message.c_str());
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

int reportLongestInput()
{
    struct Shape
    {
        const char *name;
        std::string (*make)(size_t);
    };
    const Shape shapes[] = {
        { "[0,0,...]", [](size_t size) { return repeatedItem("0", size); } },
        { "[[0,0],...]", [](size_t size) { return repeatedItem("[0,0]", size); } },
        { "objects 510 deep", deepObjects },
        { "one string", [](size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; } },
        { "distinct keys", distinctKeys },
    };
    printf("milliseconds of parse (within %zu MiB), 1 KiB excerpt and teardown of one frame, "
           "median of 3\n",
        kCommandBudget >> 20);
    double longest = 0;
    for (const Shape &shape : shapes) {
        for (const size_t mib : { 1, 5, 10, 15, 20 }) {
            const std::string text = shape.make(mib << 20);
            std::vector<double> times;
            bool refused = false;
            for (int run = 0; run < 3; ++run)
                times.push_back(handleOnce(text, kCommandBudget, &refused));
            std::sort(times.begin(), times.end());
            longest = std::max(longest, times[1]);
            printf("  %-18s %3zu MiB %8.1f ms  %s\n", shape.name, mib, times[1],
                refused ? "refused at the budget" : "parsed");
        }
    }
    // Without a budget, the biggest object that a frame can hold: the key sort's own cost.
    bool refused = false;
    const double keys = handleOnce(distinctKeys(20 << 20), SIZE_MAX, &refused);
    printf("  %-18s %3d MiB %8.1f ms  parsed without a budget\n", "distinct keys", 20, keys);
    printf("  %-44s %8.1f ms (goal <= 250) %s\n", "longest within the budget", longest,
        longest <= 250 ? "met" : "MISSED");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--peak-rss") == 0)
        return reportPeakRss();
    if (argc == 2 && strcmp(argv[1], "--longest-input") == 0)
        return reportLongestInput();
    if (argc == 2 && strncmp(argv[1], "--peak-rss-of=", 14) == 0)
        return measurePeakRss(argv[1] + 14);
    for (const Input &input : inputs())
        printf("input %-8s %9zu bytes\n", input.name, input.text.size());
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary(reporter);
    return 0;
}
