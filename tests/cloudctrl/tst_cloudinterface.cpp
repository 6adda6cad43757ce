// Commands from a real WebSocket endpoint through the connection, the intake, the queue, the
// dispatcher and the handlers, and back as response frames.
#include "cloudctrl/interface.h"
#include "cloudctrl/logexcerpt.h"
#include "tests/cloudctrl/testendpoint.h"
#include "tests/logcapture.h"
#include "tests/repeatedtext.h"
#include "json/entity.h"
#include "json/parser.h"

#include <QtTest>

#include <algorithm>
#include <memory>
#include <syslog.h>

namespace {

// Generous: the tick is 100 ms, but the sanitizer build and a loaded machine are slow.
constexpr int AnswerTimeoutMs = 5000;
// A 100 ms timer may fire a little early; anything clearly below it means no tick was waited for.
constexpr qint64 TickLowerBoundMs = 80;
// The usual gap between two answers of a burst stays below this on a loaded machine and under
// qemu, where a stall delays single answers but not most of them; a tick of 200 ms (at most 5 %
// early) never does.
constexpr qint64 TickUpperBoundMs = 160;
// One answer may meet a stall of its own: only a tick far too slow ends up above this.
constexpr qint64 AnswerUpperBoundMs = 1000;

QByteArray pong(int id)
{
    return "{ \"id\": " + QByteArray::number(id)
        + ", \"type\": \"response\", \"payload\": \"[ \\\"pong\\\" ]\" }";
}

QByteArray ping(int id)
{
    return "{\"id\": " + QByteArray::number(id) + ", \"type\": \"ping\"}";
}

} // namespace

class TestCloudInterface : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void answered_data();
    void answered();
    void burstIsAnsweredOnePerTick();
    void commandLimit();
    void duplicateIdWhileWaiting();
    void clockSteppedBackKeepsOrderAndRefusesDuplicate();
    void refusedFrames_data();
    void refusedFrames();
    void refusedFrameLoggedWholeWhateverItsSize_data();
    void refusedFrameLoggedWholeWhateverItsSize();
    void unknownTypeQuotedWholeWhateverItsSize_data();
    void unknownTypeQuotedWholeWhateverItsSize();
    void floodOfRefusedFramesIsCounted_data();
    void floodOfRefusedFramesIsCounted();
    void responseTexts_data();
    void responseTexts();
    void commandMemoryBudget_data();
    void commandMemoryBudget();
    void treesCountUntilTheirLastShareGoes();

private:
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<TestEndpoint> m_endpoint;
    std::unique_ptr<cci::CloudInterface> m_cloud;
};

void TestCloudInterface::init()
{
    m_log = std::make_unique<LogCapture>();
    m_endpoint = std::make_unique<TestEndpoint>();
    QVERIFY(m_endpoint->listen());
    m_cloud = std::make_unique<cci::CloudInterface>();
    m_cloud->connection().setEndpoint(m_endpoint->url());
    m_cloud->connection().connectToCloud();
    QTRY_VERIFY_WITH_TIMEOUT(m_endpoint->client && m_cloud->connection().isOpen(), AnswerTimeoutMs);
    QCOMPARE(m_endpoint->path, QStringLiteral("/sock"));
}

void TestCloudInterface::cleanup()
{
    m_cloud.reset();
    m_endpoint.reset();
    m_log.reset();
}

void TestCloudInterface::answered_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("response");

    QTest::newRow("ping 7") << ping(7) << pong(7);
    QTest::newRow("id as text reads 0")
        << QByteArray("{\"id\": \"7\", \"type\": \"ping\"}") << pong(0);
    QTest::newRow("id 7.9 reads 7") << QByteArray("{\"id\": 7.9, \"type\": \"ping\"}") << pong(7);
    QTest::newRow("bytes after a NUL are not read") << ping(3) + '\0' + "{\"id\": 4" << pong(3);
    QTest::newRow("type ends at a NUL")
        << QByteArray("{\"id\": 5, \"type\": \"ping\\u0000x\"}") << pong(5);
    // No database connection exists here, so the save fails before it is tried.
    QTest::newRow("save without a database")
        << QByteArray("{\"id\": 6, \"type\": \"saveAndShutdown\", \"payload\": {\"path\": \"/p\"}}")
        << QByteArray("{ \"id\": 6, \"type\": \"response\",\"errorCode\": 1 }");
}

void TestCloudInterface::answered()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, response);

    const qint64 sentAt = m_endpoint->clock.elapsed();
    m_endpoint->sendText(frame);
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 1, AnswerTimeoutMs);
    QCOMPARE(m_endpoint->frames.at(0).text, response);
    const qint64 waited = m_endpoint->frames.at(0).at - sentAt;
    QVERIFY2(waited >= TickLowerBoundMs && waited <= AnswerUpperBoundMs,
        qPrintable(QStringLiteral("answered after %1 ms").arg(waited)));
    QCOMPARE(m_log->texts(), QList<QByteArray>());
    // The command's tree went with the command once it ran.
    QCOMPARE(m_cloud->connection().commandMemory().held(), qint64(0));
}

void TestCloudInterface::burstIsAnsweredOnePerTick()
{
    const int burst = 7;
    QList<QByteArray> expected;
    for (int id = 1; id <= burst; ++id) {
        m_endpoint->sendText(ping(id));
        expected << pong(id);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), burst, AnswerTimeoutMs);
    QCOMPARE(m_endpoint->texts(), expected);
    // Arrival times are taken on the endpoint's side of the same event loop: a stall on a
    // loaded machine can deliver two responses in one read, which makes one gap short and the
    // next one long; the median gap is the tick.
    QList<qint64> gaps;
    QStringList shown;
    for (int i = 1; i < burst; ++i) {
        gaps << m_endpoint->frames.at(i).at - m_endpoint->frames.at(i - 1).at;
        shown << QString::number(gaps.last());
    }
    std::sort(gaps.begin(), gaps.end());
    const qint64 median = gaps.at(gaps.size() / 2);
    QVERIFY2(median >= TickLowerBoundMs && median <= TickUpperBoundMs,
        qPrintable(QStringLiteral("gaps between the answers: %1 ms").arg(shown.join(' '))));

    // Nothing waits any more, so nothing ticks until the next command.
    QVERIFY(!m_cloud->dispatcher().isActive());
    QTest::qWait(300);
    QVERIFY(!m_cloud->dispatcher().isActive());
    QCOMPARE(m_endpoint->frames.size(), burst);
    QCOMPARE(m_log->texts(), QList<QByteArray>());
}

void TestCloudInterface::commandLimit()
{
    for (int id = 1; id <= 11; ++id)
        m_endpoint->sendText(ping(id));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 10, AnswerTimeoutMs);
    QList<QByteArray> expected;
    for (int id = 1; id <= 10; ++id)
        expected << pong(id);
    QCOMPARE(m_endpoint->texts(), expected);

    QCOMPARE(m_log->lines().size(), 1);
    QCOMPARE(m_log->lines().at(0).priority, LOG_USER | LOG_ERR);
    QCOMPARE(logBody(m_log->lines().at(0).text), QByteArray("Command limit exceeded "));

    // Room again once the queue has been worked off.
    m_endpoint->sendText(ping(12));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 11, AnswerTimeoutMs);
    QCOMPARE(m_endpoint->frames.at(10).text, pong(12));
    QCOMPARE(m_log->lines().size(), 1);
}

void TestCloudInterface::duplicateIdWhileWaiting()
{
    m_endpoint->sendText(ping(5));
    m_endpoint->sendText(ping(5));
    m_endpoint->sendText(ping(6));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 2, AnswerTimeoutMs);
    QTest::qWait(300);
    QCOMPARE(m_endpoint->texts(), QList<QByteArray>({ pong(5), pong(6) }));

    m_endpoint->sendText(ping(5));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 3, AnswerTimeoutMs);
    QCOMPARE(m_endpoint->frames.at(2).text, pong(5));
    QCOMPARE(m_log->texts(), QList<QByteArray>());
}

void TestCloudInterface::clockSteppedBackKeepsOrderAndRefusesDuplicate()
{
    // A controller without a battery-backed clock steps its clock when time sync arrives after
    // boot. Commands are handed to the intake directly, so that none is taken between them.
    QDateTime wallClock(QDate(2024, 3, 1), QTime(12, 0));
    m_cloud->setWallClock([&wallClock] { return wallClock; });
    const auto admit = [&](int id) {
        minijson::CParser parser;
        m_cloud->onCommand(QSharedPointer<minijson::CEntity>(parser.Parse(ping(id).constData())));
    };

    admit(1);
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 1, AnswerTimeoutMs);
    for (int id = 2; id <= 5; ++id)
        admit(id);
    wallClock = wallClock.addSecs(-3600);
    for (int id : { 6, 7, 8, 3 })
        admit(id);

    QTRY_VERIFY_WITH_TIMEOUT(m_endpoint->frames.size() >= 8, AnswerTimeoutMs);
    // A duplicate admitted would be answered one tick after the rest.
    QTest::qWait(3 * cci::CommandDispatcher::TickIntervalMs);
    QStringList answered;
    for (const QByteArray &text : m_endpoint->texts()) {
        minijson::CParser parser;
        const std::unique_ptr<minijson::CEntity> response(parser.Parse(text.constData()));
        answered << QString::number(response->Object().IntMember("id", -1));
    }
    QCOMPARE(answered.join(' '), QStringLiteral("1 2 3 4 5 6 7 8"));
    QCOMPARE(m_log->texts(), QList<QByteArray>());
}

void TestCloudInterface::refusedFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QByteArray>("line");

    const int error = LOG_USER | LOG_ERR;
    const int warning = LOG_USER | LOG_WARNING;

    QTest::newRow("binary frame") << QByteArray("\x01") << true << error
                                  << QByteArray("Invalid payload type in frame 0 ");
    QTest::newRow("not JSON") << QByteArray("{") << false << error
                              << QByteArray("Websocket payload is not valid Closing \" not found ");
    QTest::newRow("a bare number") << QByteArray("5") << false << error
                                   << QByteArray("Websocket payload is not valid Syntax error ");
    QTest::newRow("bytes after a NUL") << QByteArray("[1]\0{}", 6) << false << error
                                       << QByteArray("Base entity is not an object [1] ");
    QTest::newRow("array") << QByteArray("[{\"id\": 1, \"type\": \"ping\"}]") << false << error
                           << QByteArray("Base entity is not an object "
                                         "[\n  {\n    \"id\":1,\n    \"type\":\"ping\"\n  }] ");
    QTest::newRow("no id") << QByteArray("{\"type\": \"ping\"}") << false << error
                           << QByteArray("Command has no id {\n  \"type\":\"ping\"\n} ");
    QTest::newRow("empty type") << QByteArray("{\"id\": 4, \"type\": \"\"}") << false << error
                                << QByteArray(
                                       "Command is empty {\n  \"id\":4,\n  \"type\":\"\"\n} ");
    QTest::newRow("missing type") << QByteArray("{\"id\": 4}") << false << error
                                  << QByteArray("Command is empty {\n  \"id\":4\n} ");
    QTest::newRow("type not a string")
        << QByteArray("{\"id\": 4, \"type\": true}") << false << error
        << QByteArray("Command is empty {\n  \"id\":4,\n  \"type\":true\n} ");
    QTest::newRow("type in another case")
        << QByteArray("{\"id\": 4, \"type\": \"Ping\"}") << false << warning
        << QByteArray("Unknown command from cloud 4 Ping ");
    QTest::newRow("id as text reads 0")
        << QByteArray("{\"id\": \"7\", \"type\": \"Ping\"}") << false << warning
        << QByteArray("Unknown command from cloud 0 Ping ");
    QTest::newRow("id 7.9 reads 7") << QByteArray("{\"id\": 7.9, \"type\": \"Ping\"}") << false
                                    << warning << QByteArray("Unknown command from cloud 7 Ping ");
    QTest::newRow("save with an empty path")
        << QByteArray("{\"id\": 4, \"type\": \"saveAndShutdown\", \"payload\": {\"path\": \"\"}}")
        << false << warning << QByteArray("Unknown command from cloud 4 saveAndShutdown ");
    QTest::newRow("save without payload")
        << QByteArray("{\"id\": 4, \"type\": \"saveAndShutdown\"}") << false << warning
        << QByteArray("Unknown command from cloud 4 saveAndShutdown ");
    // Text of the peer is quoted with its control bytes written as \xNN; the line breaks and
    // blanks of the indentation are the log line's own.
    QTest::newRow("escape and bell in a type")
        << QByteArray("{\"id\": 4, \"type\": \"\\u001b[2J\\u0007x\"}") << false << warning
        << QByteArray("Unknown command from cloud 4 \\x1b[2J\\x07x ");
    QTest::newRow("carriage return and line feed in a type")
        << QByteArray("{\"id\": 4, \"type\": \"a\\r\\nb\"}") << false << warning
        << QByteArray("Unknown command from cloud 4 a\\x0d\\x0ab ");
    QTest::newRow("delete in a type")
        << QByteArray("{\"id\": 4, \"type\": \"a\x7f\"}") << false << warning
        << QByteArray("Unknown command from cloud 4 a\\x7f ");
    QTest::newRow("multi-byte character in a type")
        << QByteArray("{\"id\": 4, \"type\": \"gr\xc3\xbc\xc3\x9f\"}") << false << warning
        << QByteArray("Unknown command from cloud 4 gr\xc3\xbc\xc3\x9f ");
    QTest::newRow("escape in a key and bell in a string")
        << QByteArray("{\"\\u001b]0;x\": \"\\u0007\"}") << false << error
        << QByteArray("Command has no id {\n  \"\\x1b]0;x\":\"\\x07\"\n} ");
    // Quoted raw, the NUL ended the line there.
    QTest::newRow("NUL in a string")
        << QByteArray("{\"type\": \"a\\u0000b\"}") << false << error
        << QByteArray("Command has no id {\n  \"type\":\"a\\x00b\"\n} ");
    QTest::newRow("line feed in a string stays a JSON escape")
        << QByteArray("{\"type\": \"a\\nb\"}") << false << error
        << QByteArray("Command has no id {\n  \"type\":\"a\\nb\"\n} ");
    QTest::newRow("save with a payload that is not an object")
        << QByteArray("{\"id\": 4, \"type\": \"saveAndShutdown\", \"payload\": \"x\"}") << false
        << error << QByteArray("Websocket error Object() failed for non CObject entity ");
}

void TestCloudInterface::refusedFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, binary);
    QFETCH(int, priority);
    QFETCH(QByteArray, line);

    if (binary)
        m_endpoint->sendBinary(frame);
    else
        m_endpoint->sendText(frame);
    // The connection stays open and the next command is answered; it is the only answer.
    m_endpoint->sendText(ping(99));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 1, AnswerTimeoutMs);
    QCOMPARE(m_endpoint->frames.at(0).text, pong(99));

    QCOMPARE(m_log->lines().size(), 1);
    QCOMPARE(m_log->lines().at(0).priority, priority);
    QCOMPARE(logBody(m_log->lines().at(0).text), line);
    QVERIFY(m_log->lines().at(0).text.contains(" interface.cpp "));
}

void TestCloudInterface::refusedFrameLoggedWholeWhateverItsSize_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("text");

    // Empty objects deep down: a few bytes each on the wire, hundreds once indented.
    const QByteArray deep
        = QByteArray(200, '[') + QByteArray("{},").repeated(1999) + "{}" + QByteArray(200, ']');
    QTest::newRow("not an object") << deep << QByteArray("Base entity is not an object ");
    QTest::newRow("no id") << "{\"type\": \"ping\", \"x\": " + deep + "}"
                           << QByteArray("Command has no id ");
    QTest::newRow("no type") << "{\"id\": 1, \"x\": " + deep + "}"
                             << QByteArray("Command is empty ");
}

// Regression: the error lines for a frame that is no usable command quoted the whole entity
// indented, so a frame of a few kilobytes made megabytes of log text.
void TestCloudInterface::refusedFrameLoggedWholeWhateverItsSize()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, text);

    m_endpoint->sendText(frame);
    m_endpoint->sendText(ping(99));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 1, AnswerTimeoutMs);
    QCOMPARE(m_log->lines().size(), 1);
    const QByteArray body = logBody(m_log->lines().at(0).text);
    QVERIFY(body.startsWith(text));

    // The start of the entity's text, and how much of it was left out.
    minijson::CParser parser;
    const std::unique_ptr<minijson::CEntity> entity(parser.Parse(frame.constData()));
    const std::string whole = entity->ToString(true, "  ", 0);
    const QRegularExpression form(QStringLiteral("^(.*)\\.\\.\\. \\[(\\d+) more bytes\\] $"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(body.mid(text.size())));
    QVERIFY2(match.hasMatch(), body.left(200).constData());
    const QByteArray shown = match.captured(1).toLatin1();
    QVERIFY(shown.size() <= cci::LogExcerptSize);
    QVERIFY(shown.size() >= cci::LogExcerptSize - 3);
    QVERIFY(QByteArray::fromStdString(whole).startsWith(shown));
    QCOMPARE(match.captured(2).toLongLong(), qint64(whole.size()) - shown.size());
}

void TestCloudInterface::unknownTypeQuotedWholeWhateverItsSize_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("shown");

    const QByteArray full(cci::LogExcerptSize, 'P');
    QTest::newRow("type as long as an excerpt") << full << full;
    QTest::newRow("type one byte longer")
        << QByteArray(full + "P") << QByteArray(full + "... [1 more bytes]");
    // Below the size at which the endpoint splits a message into fragments.
    QTest::newRow("type of 256 KiB")
        << QByteArray(256 * 1024, 'P')
        << QByteArray(
               full + "... [" + QByteArray::number(256 * 1024 - full.size()) + " more bytes]");
    // A two-byte character across the cut is left out whole.
    const QByteArray e = "\xc3\xa9";
    QTest::newRow("cut inside a character")
        << QByteArray(full.left(full.size() - 1) + e + e)
        << QByteArray(full.left(full.size() - 1) + "... [4 more bytes]");
}

// Regression: the warning for an unknown command quoted its type whole, so a frame of
// megabytes made a log line of megabytes.
void TestCloudInterface::unknownTypeQuotedWholeWhateverItsSize()
{
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, shown);

    m_endpoint->sendText("{\"id\": 4, \"type\": \"" + type + "\"}");
    m_endpoint->sendText(ping(99));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 1, AnswerTimeoutMs);
    QCOMPARE(m_log->lines().size(), 1);
    QCOMPARE(m_log->lines().at(0).priority, LOG_USER | LOG_WARNING);
    QCOMPARE(logBody(m_log->lines().at(0).text), "Unknown command from cloud 4 " + shown + " ");
}

void TestCloudInterface::floodOfRefusedFramesIsCounted_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QByteArray>("other"); // a frame refused as another kind

    const QByteArray notAnObject = "[1]";
    QTest::newRow("unknown commands") << QByteArray("{\"id\": 4, \"type\": \"Ping\"}") << false
                                      << QByteArray("unknown commands") << notAnObject;
    QTest::newRow("unknown commands of a big type")
        << "{\"id\": 4, \"type\": \"" + QByteArray(64 * 1024, 'P') + "\"}" << false
        << QByteArray("unknown commands") << notAnObject;
    QTest::newRow("frames that are not JSON")
        << QByteArray("{") << false << QByteArray("invalid frames") << notAnObject;
    QTest::newRow("binary frames")
        << QByteArray("\x01") << true << QByteArray("invalid frames") << notAnObject;
    QTest::newRow("commands without an id")
        << QByteArray("{\"type\": \"ping\"}") << false << QByteArray("invalid commands")
        << QByteArray("{\"id\": 4, \"type\": \"Ping\"}");
}

// Regression: every frame that was refused made its own line, so a cloud peer could fill the
// log as fast as it could send (tens of megabytes in seconds with unknown types of some
// kilobytes each).
void TestCloudInterface::floodOfRefusedFramesIsCounted()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, binary);
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, other);

    LimiterClock clock;
    const int burst = logLimiter().limits().burst;
    constexpr int Over = 25;
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (binary)
                m_endpoint->sendBinary(frame);
            else
                m_endpoint->sendText(frame);
        }
    };
    send(burst + Over);
    // A frame refused as another kind in the middle of the flood still has its line.
    m_endpoint->sendText(other);
    m_endpoint->sendText(ping(99));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 1, AnswerTimeoutMs);

    const QList<LogCapture::Line> lines = m_log->lines();
    QCOMPARE(lines.size(), burst + 1);
    const LogCapture::Line first = lines.at(0);
    for (int i = 1; i < burst; ++i) {
        QCOMPARE(lines.at(i).text, first.text);
        QCOMPARE(lines.at(i).priority, first.priority);
    }
    QVERIFY(!logBody(lines.at(burst).text).startsWith(logBody(first.text).left(12)));

    // The count comes from the same statement as the lines it stands for.
    clock.advance(logLimiter().limits().interval);
    logLimiter().writeDue();
    QCOMPARE(m_log->lines().size(), burst + 2);
    const QByteArray header = first.text.chopped(logBody(first.text).size());
    QCOMPARE(m_log->lines().last().text,
        header + "\u2026 " + QByteArray::number(Over) + " more like the above (" + kind + ") ");
    QCOMPARE(m_log->lines().last().priority, first.priority);

    // Quiet for long enough, the kind starts over with its lines as they are.
    clock.advance(LogQuietReset);
    send(1);
    m_endpoint->sendText(ping(100));
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 2, AnswerTimeoutMs);
    QCOMPARE(m_log->lines().size(), burst + 3);
    QCOMPARE(m_log->lines().last().text, first.text);
}

void TestCloudInterface::responseTexts_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("response with a quote, a slash and a line feed")
        << QByteArray("response") << 1
        << QByteArray("{ \"id\": 1, \"type\": \"response\", \"payload\": \"a\\\"b\\/c\\nd\" }");
    QTest::newRow("success") << QByteArray("success") << 7
                             << QByteArray("{ \"id\": 7, \"type\": \"response\" }");
    QTest::newRow("error") << QByteArray("error") << -7
                           << QByteArray("{ \"id\": -7, \"type\": \"response\",\"errorCode\": 1 }");
}

void TestCloudInterface::responseTexts()
{
    QFETCH(QByteArray, operation);
    QFETCH(int, id);
    QFETCH(QByteArray, text);

    cci::CloudWebSocket &connection = m_cloud->connection();
    if (operation == "response")
        connection.sendResponse(id, "a\"b/c\nd");
    else if (operation == "success")
        connection.sendSuccess(id);
    else
        connection.sendError(id, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), 1, AnswerTimeoutMs);
    QCOMPARE(m_endpoint->frames.at(0).text, text);
}

void TestCloudInterface::commandMemoryBudget_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<qint64>("budget");
    // The one log line, or empty when the frame is a command that is answered.
    QTest::addColumn<QByteArray>("line");

    constexpr qint64 MiB = 1024 * 1024;
    const QByteArray refused = "Websocket payload is not valid Tree would exceed the memory "
                               "budget of 1048576 bytes (commandMemoryBudget 1 MiB, 0 bytes held "
                               "by earlier commands) ";
    // A few hundred kilobytes of text that make trees of megabytes.
    QTest::newRow("numbers") << repeated("[", "0,", "]", 200 * 1024) << MiB << refused;
    QTest::newRow("pairs of numbers") << repeated("[", "[0,0],", "]", 200 * 1024) << MiB << refused;
    QByteArray keys = "{\"id\": 1, \"type\": \"ping\"";
    for (int i = 0; keys.size() < 200 * 1024; ++i)
        keys += ",\"k" + QByteArray::number(i) + "\":0";
    QTest::newRow("distinct keys") << keys + "}" << MiB << refused;
    QTest::newRow("command with a payload that fits")
        << "{\"id\": 1, \"type\": \"ping\", \"payload\": " + repeated("[", "0,", "]", 10 * 1024)
            + "}"
        << MiB << QByteArray();
    QTest::newRow("string of nearly the budget's size")
        << "{\"id\": 1, \"type\": \"ping\", \"s\": \"" + QByteArray(900 * 1024, 's') + "\"}" << MiB
        << QByteArray();
    QTest::newRow("budget not a whole number of MiB")
        << repeated("[", "0,", "]", 200 * 1024) << 1000 * 1000LL
        << QByteArray("Websocket payload is not valid Tree would exceed the memory budget of "
                      "1000000 bytes (commandMemoryBudget 1000000 bytes, 0 bytes held by "
                      "earlier commands) ");
}

void TestCloudInterface::commandMemoryBudget()
{
    QFETCH(QByteArray, frame);
    QFETCH(qint64, budget);
    QFETCH(QByteArray, line);

    m_cloud->connection().commandMemory().setBudget(budget);
    // The frame goes whole, as the client takes no fragments.
    m_endpoint->client->setOutgoingFrameSize(quint64(frame.size()));
    m_endpoint->sendText(frame);
    m_endpoint->sendText(ping(99));
    const QList<QByteArray> pongs
        = line.isEmpty() ? QList<QByteArray> { pong(1), pong(99) } : QList<QByteArray> { pong(99) };
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->frames.size(), pongs.size(), AnswerTimeoutMs);
    QCOMPARE(m_endpoint->texts(), pongs);
    if (line.isEmpty()) {
        QCOMPARE(m_log->lines().size(), 0);
    } else {
        QCOMPARE(m_log->lines().size(), 1);
        QCOMPARE(m_log->lines().at(0).priority, LOG_USER | LOG_ERR);
        QCOMPARE(logBody(m_log->lines().at(0).text), line);
    }
}

// Whoever shares a tree keeps it counted: a frame that fits only without it is refused until
// the last share goes.
void TestCloudInterface::treesCountUntilTheirLastShareGoes()
{
    QList<QSharedPointer<minijson::CEntity>> kept;
    cci::CloudWebSocket connection([&](QSharedPointer<minijson::CEntity> tree) { kept << tree; });
    cci::CommandMemory &memory = connection.commandMemory();
    connection.setEndpoint(m_endpoint->url());
    connection.connectToCloud();
    QTRY_COMPARE_WITH_TIMEOUT(m_endpoint->connections, 2, AnswerTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(connection.isOpen(), AnswerTimeoutMs);

    const QByteArray frame = repeated("[", "0,", "]", 40 * 1024);
    m_endpoint->sendText(frame);
    QTRY_COMPARE_WITH_TIMEOUT(kept.size(), 1, AnswerTimeoutMs);
    const qint64 held = memory.held();
    QCOMPARE(held, qint64(kept.at(0)->Array().MemoryUsage()));
    // Room for one such tree and a half.
    memory.setBudget(held + held / 2);

    m_endpoint->sendText(frame);
    QTRY_COMPARE_WITH_TIMEOUT(m_log->lines().size(), 1, AnswerTimeoutMs);
    QVERIFY(logBody(m_log->lines().at(0).text)
                .endsWith(", " + QByteArray::number(held) + " bytes held by earlier commands) "));

    // A share elsewhere keeps it counted.
    QSharedPointer<minijson::CEntity> share = kept.takeFirst();
    m_endpoint->sendText(frame);
    QTRY_COMPARE_WITH_TIMEOUT(m_log->lines().size(), 2, AnswerTimeoutMs);
    QCOMPARE(kept.size(), 0);

    share.reset();
    QCOMPARE(memory.held(), qint64(0));
    m_endpoint->sendText(frame);
    QTRY_COMPARE_WITH_TIMEOUT(kept.size(), 1, AnswerTimeoutMs);
    QCOMPARE(m_log->lines().size(), 2);
}

QTEST_MAIN(TestCloudInterface)
#include "tst_cloudinterface.moc"
