/*
 * Feeds bytes to the service-side and client-side message parsers and checks the events they
 * report, the lines they log and the ReceiveState they leave. Each table row is one message. runs
 * cuts it, and a well-formed message sent after it, into reads in several ways, so a parser must
 * report the same events whether the bytes come whole, split at any point, byte by byte, twice in
 * one read or behind garbage. Recorder turns each handler call into one line of text. When the
 * reads were cut, normalized blanks out the log's positions and buffer dumps on both sides. The
 * other slots probe limits, log size, decoding cost across reads, reset and reentrancy.
 */
#include "callwire/messageparser.h"
#include "callwire/socketargumentcodec.h"

#include "tests/hexbytes.h"
#include "tests/logcapture.h"

#include <QtTest>

#include <algorithm>
#include <functional>
#include <syslog.h>

namespace {

// Every message starts with these four bytes; an idle parser waits for them, as checkIdle expects.
const QByteArray Marker = hex("45 BF D7 A3");

// Sent after every message under test: it must come through whatever came before.
QByteArray nextServiceMessage()
{
    // A call without reply named next, with one int value, which Recorder reports as call
    // next(int) with [int:1]. The rows rely on it arriving after any broken message.
    return Marker + hex("01") + "next" + hex("00 05 01 00 00 00 00");
}

// tagAndBody is one encoded value; repeating it builds a call right at, or just over, a limit on
// the number of values.
QByteArray values(const QByteArray &tagAndBody, int count)
{
    return tagAndBody.repeated(count);
}

// Each value as type:value, joined by | inside brackets, the form the expected events use.
QByteArray join(const QList<SocketArgument> &values)
{
    QByteArrayList texts;
    for (const SocketArgument &value : values)
        texts << value.toDebugString().toUtf8();
    return "[" + texts.join('|') + "]";
}

// What a parse found, one line per event, in order.
struct Recorder : ServiceMessageHandler, ClientMessageHandler
{
    // One line per handler call, in the order the parser made them.
    QByteArrayList events;
    // Runs after each event is recorded; one test uses it to feed bytes to the parser from inside
    // a handler.
    std::function<void()> onEvent;

    // Recorded as timer; in the rows it appears only before calls that want a reply, and it is
    // reported once the name is parsed, even for a call that is dropped later.
    void callNameParsed() override { record("timer"); }
    void callReceived(const ReceivedCall &call) override
    {
        QByteArray text = "call " + call.signature();
        // The call id is shown only when a reply is wanted, because the rows show a call without
        // reply carries none.
        if (call.replyWanted)
            text += " id=" + QByteArray::number(call.callId);
        text += " reply=" + QByteArray::number(call.replyWanted)
            + " priority=" + QByteArray::number(call.priority) + " "
            + join(QList<SocketArgument>(call.values, call.values + call.count));
        record(text);
    }
    void clientNameReceived(const QByteArray &name) override { record("client " + name); }
    void returnValueReceived(quint16 callId, const SocketArgument &value, ReturnPath path) override
    {
        // The three return paths: a failure reply, a success without a value (a void slot), and a
        // success with a value.
        const char *how = path == ReturnPath::FailureReply ? "failure"
            : path == ReturnPath::NoValue                  ? "none"
                                                           : "value";
        record("return " + QByteArray::number(callId) + " " + how + " "
            + value.toDebugString().toUtf8());
    }
    void signalReceived(
        const QByteArray &signature, const SocketArgument *values, int count) override
    {
        record("signal " + signature + " " + join(QList<SocketArgument>(values, values + count)));
    }
    void record(const QByteArray &text)
    {
        events << text;
        if (onEvent)
            onEvent();
    }
};

// The dump line expected after a broken message: its name, how many values had been parsed, the
// buffer in hex, and a trailing space.
QByteArray dump(const QByteArray &name, int count, const QByteArray &buffer)
{
    return "method name:" + name + " so far parsed parameters:" + QByteArray::number(count)
        + " buffer content:" + buffer.toHex() + " ";
}

// An expected Error line from ipc/socketargument.cpp, with logHeader's header before the body.
QByteArray accessorLine(int line, const QByteArray &body)
{
    return QByteArray::fromStdString(logHeader(Error, "ipc/socketargument.cpp", line)) + body;
}

// Positions and buffer dumps depend on how the bytes were cut into reads.
QByteArrayList normalized(QByteArrayList lines)
{
    static const QRegularExpression position("at position -?\\d+");
    // The buffer pattern matches only hex at the end of the line, so the name and the count in a
    // dump are still compared exactly.
    static const QRegularExpression buffer("buffer content:[0-9a-f]* $");
    for (QByteArray &line : lines) {
        QString text = QString::fromUtf8(line);
        text.replace(position, "at position #").replace(buffer, "buffer content:# ");
        line = text.toUtf8();
    }
    return lines;
}

struct Run
{
    QByteArray name;
    QByteArrayList chunks;
};

// Each way of cutting a message (and the message after it) into reads.
QList<Run> runs(const QByteArray &message, const QByteArray &next)
{
    QList<Run> result;
    // The message and the next one arrive in separate reads.
    result << Run { "whole", { message, next } };
    // Every cut inside the message: the second part is read on its own, and the next message after
    // it.
    for (int cut = 1; cut < message.size(); ++cut)
        result << Run { "split at " + QByteArray::number(cut),
            { message.left(cut), message.mid(cut), next } };
    Run bytes { "one byte per read", {} };
    for (char byte : message + next)
        bytes.chunks << QByteArray(1, byte);
    result << bytes;
    // Both copies and the next message in one read: the parser must go on within the same read
    // after each message ends.
    result << Run { "twice in one read", { message + message + next } };
    // The garbage holds four bytes that differ from the marker only in the last one, and it ends
    // with the marker's first three bytes. A parser that held on to a partial match as a start
    // would miss the real marker that follows.
    result << Run { "behind garbage", { hex("00 45 BF D7 A2 FF 45 BF D7") + message, next } };
    return result;
}

// The state a parser must be back in between messages: looking for the marker, nothing buffered,
// no value count, and no value left set.
void checkIdle(const ReceiveState &state)
{
    QCOMPARE(state.state, int(FindMarker));
    QCOMPARE(state.buffer, QByteArray());
    QCOMPARE(state.valueCount, 0);
    for (const SocketArgument &value : state.values)
        QCOMPARE(value.type(), Invalid);
}

} // namespace

class TestMessageParser : public QObject
{
    Q_OBJECT

private slots:
    void service_data();
    void service();
    void client_data();
    void client();
    void nameWithoutEndIsBrokenAtTheLimit();
    void dumpQuotesOnlyTheStartOfLongFields_data();
    void dumpQuotesOnlyTheStartOfLongFields();
    void partialFieldsAreNotDecodedAgainOnEveryRead_data();
    void partialFieldsAreNotDecodedAgainOnEveryRead();
    void timeOutResetKeepsTheBuffer();
    void floodOfBrokenMessagesIsCountedMessageByMessage();
    void bytesFromInsideAHandlerQueueBehindThoseReceived();
};

void TestMessageParser::service_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArrayList>("events");
    QTest::addColumn<QByteArrayList>("logs");
    QTest::addColumn<QByteArray>("clientName");
    QTest::addColumn<QByteArrayList>("subscriptions");

    // The dump of the tag 0 rows below shows this message, because their failure is found only
    // when its bytes arrive.
    const QByteArray next = nextServiceMessage();
    const QByteArrayList none;

    QTest::newRow("call with reply and no values")
        << QByteArray(Marker + hex("00 07 00") + "quit" + hex("00 00"))
        << QByteArrayList { "timer", "call quit() id=7 reply=1 priority=0 []" } << none
        << QByteArray() << none;
    QTest::newRow("call with reply and a value")
        << QByteArray(Marker + hex("00 34 12") + "run" + hex("00 05 80 00 00 00 00"))
        << QByteArrayList { "timer", "call run(int) id=4660 reply=1 priority=0 [int:128]" } << none
        << QByteArray() << none;
    QTest::newRow("call without reply")
        << QByteArray(Marker + hex("01") + "set" + hex("00 01 01 00 00 00 6B 0B 01 00"))
        << QByteArrayList { "call set(QString,bool) reply=0 priority=0 [QString:k|bool:true]" }
        << none << QByteArray() << none;
    // Ten values pass. With an eleventh the call is dropped with one line, but timer was already
    // reported, because the name came before the values.
    QTest::newRow("call with exactly 10 values")
        << QByteArray(
               Marker + hex("00 01 00") + "ten" + hex("00") + values(hex("03 07"), 10) + hex("00"))
        << QByteArrayList { "timer",
               "call ten(char,char,char,char,char,char,char,char,char,char) id=1 "
               "reply=1 priority=0 "
               "[char:7|char:7|char:7|char:7|char:7|char:7|char:7|char:7|char:7|"
               "char:7]" }
        << none << QByteArray() << none;
    QTest::newRow("call with 11 values is dropped")
        << QByteArray(
               Marker + hex("00 01 00") + "ten" + hex("00") + values(hex("03 07"), 11) + hex("00"))
        << QByteArrayList { "timer" } << QByteArrayList { "more than 10 arguments!!!" }
        << QByteArray() << none;
    const QByteArray many
        = Marker + hex("01") + "many" + hex("00") + values(hex("03 07"), 33) + hex("00");
    // Past 32 values the message is broken as the 33rd arrives: the dump counts 32 parsed, and no
    // call is reported, not even the eleven-value drop.
    QTest::newRow("33 values are broken before the 33rd is stored")
        << many << none
        << QByteArrayList { "more than 32 values in one message", dump("many", 32, many) }
        << QByteArray() << none;
    QTest::newRow("client name") << QByteArray(Marker + hex("05 02 03 00 00 00") + "app")
                                 << QByteArrayList { "client app" } << none << QByteArray("app")
                                 << none;
    // After a client names itself rpc its calls carry priority 1, and service() expects the same
    // of the next message.
    QTest::newRow("calls of the client named rpc go first")
        << QByteArray(
               Marker + hex("05 02 03 00 00 00") + "rpc" + Marker + hex("01") + "go" + hex("00 00"))
        << QByteArrayList { "client rpc", "call go() reply=0 priority=1 []" } << none
        << QByteArray("rpc") << none;
    QTest::newRow("second client name replaces the first")
        << QByteArray(
               Marker + hex("05 02 01 00 00 00") + "a" + Marker + hex("05 02 01 00 00 00") + "b")
        << QByteArrayList { "client a", "client b" } << none << QByteArray("b") << none;
    const QByteArray subscription = Marker + hex("04 02 08 00 00 00") + "sig(int)";
    QTest::newRow("subscription") << subscription << none << none << QByteArray()
                                  << QByteArrayList { "sig(int)" };
    QTest::newRow("same subscription twice keeps one entry")
        << QByteArray(subscription + subscription) << none << none << QByteArray()
        << QByteArrayList { "sig(int)" };
    // The value is read but is not a string, so the accessor logs and an empty signature is stored
    // as the subscription.
    QTest::newRow("subscription of another type is an empty signature")
        << QByteArray(Marker + hex("04 05 01 00 00 00")) << none
        << QByteArrayList { accessorLine(
               244, "type is not string8 - returning default value type= 5 ") }
        << QByteArray() << QByteArrayList { "" };
    // The tag 0 ends the message, so its reader runs when the next bytes arrive.
    QTest::newRow("subscription with tag 0")
        << QByteArray(Marker + hex("04 00")) << none
        << QByteArrayList { "Unsupported data type 0", "broken subscription", dump("", 0, next) }
        << QByteArray() << none;
    const QByteArray negativeSubscription = Marker + hex("04 02 FF FF FF FF");
    QTest::newRow("subscription with a negative length")
        << negativeSubscription << none
        << QByteArrayList { "negative length -1 at position 6", "broken subscription",
               dump("", 0, negativeSubscription) }
        << QByteArray() << none;
    QTest::newRow("client name with tag 0")
        << QByteArray(Marker + hex("05 00")) << none
        << QByteArrayList { "Unsupported data type 0", "broken client name", dump("", 0, next) }
        << QByteArray() << none;
    const QByteArray badNameTag = Marker + hex("05 12");
    QTest::newRow("client name with tag 18")
        << badNameTag << none
        << QByteArrayList { "invalid value type 18 at position 6", dump("", 0, badNameTag) }
        << QByteArray() << none;
    const QByteArray badTag = Marker + hex("01 78 00 12");
    QTest::newRow("call with tag 18")
        << badTag << none
        << QByteArrayList { "invalid value type 18 at position 8", dump("x", 0, badTag) }
        << QByteArray() << none;
    // The dump counts 1 value, parsed before the broken one, and the broken rpc command line names
    // the call x.
    const QByteArray badValue = Marker + hex("01 78 00 05 01 00 00 00 02 FF FF FF FF 00");
    QTest::newRow("call with a broken value")
        << badValue << none
        << QByteArrayList { "negative length -1 at position 13", "broken rpc command: x",
               dump("x", 1, badValue) }
        << QByteArray() << none;
    const QByteArray badValueOfControls
        = Marker + hex("01") + "a\x1b[2J\ab" + hex("00 05 01 00 00 00 02 FF FF FF FF 00");
    // Control bytes in the name are written as backslash-x escapes, both in the command line and
    // in the dump's name.
    QTest::newRow("call with a broken value and control bytes in its name")
        << badValueOfControls << none
        << QByteArrayList { "negative length -1 at position 19",
               "broken rpc command: a\\x1b[2J\\x07b",
               dump("a\\x1b[2J\\x07b", 1, badValueOfControls) }
        << QByteArray() << none;
    const QByteArray badMap = Marker + hex("01 6D 00 11 01 00 00 00 01 00 00 00 61 12 00");
    // A bad tag inside a map entry breaks the whole call at once, rather than leaving the parser
    // waiting for more bytes.
    QTest::newRow("call with a broken map entry is broken, not waiting")
        << badMap << none
        << QByteArrayList { "invalid value type 18 at position 18", "broken rpc command: m",
               dump("m", 0, badMap) }
        << QByteArray() << none;
    const QByteArray hugeValue = Marker + hex("01 68 00 02 00 00 00 04");
    QTest::newRow("call with a value beyond the message limit")
        << hugeValue << none
        << QByteArrayList { "length 67108864 at position 8 exceeds the limit of 67108864 "
                            "bytes per message",
               "broken rpc command: h", dump("h", 0, hugeValue) }
        << QByteArray() << none;
    // At the service, these two rows show that a return value kind and an unknown kind are both
    // read as calls without reply.
    QTest::newRow("return value kind at the service is a call without reply")
        << QByteArray(Marker + hex("03 72 00 00"))
        << QByteArrayList { "call r() reply=0 priority=0 []" } << none << QByteArray() << none;
    QTest::newRow("unknown kind is read like a call")
        << QByteArray(Marker + hex("09 72 00 07 01 00"))
        << QByteArrayList { "call r(uchar) reply=0 priority=0 [uchar:1]" } << none << QByteArray()
        << none;
}

void TestMessageParser::service()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArrayList, events);
    QFETCH(QByteArrayList, logs);
    QFETCH(QByteArray, clientName);
    QFETCH(QByteArrayList, subscriptions);

    const QByteArray next = nextServiceMessage();
    // The next message has priority 1 only after the client has named itself rpc.
    const QByteArray nextEvent = "call next(int) reply=0 priority="
        + QByteArray(clientName == "rpc" ? "1" : "0") + " [int:1]";
    // A client that goes over the limit of a message is closed by its service: nothing after
    // it is parsed.
    const bool overLimit
        = QByteArray(QTest::currentDataTag()) == "call with a value beyond the message limit";
    // Only the over-limit row is found by its tag; all others expect the next message after
    // theirs.
    for (const Run &run : runs(message, next)) {
        // Read twice, a row gives its events and its lines twice. The over-limit row does not,
        // because nothing after its first copy is parsed.
        const bool twice = run.name == "twice in one read" && !overLimit;
        QByteArrayList expectedEvents = twice ? events + events : events;
        if (!overLimit)
            expectedEvents << nextEvent;
        QByteArrayList expectedLogs = twice ? logs + logs : logs;
        // Only the whole run keeps exact positions and dumps; runs of cut reads compare normalized
        // text on both sides.
        if (run.name != "whole")
            expectedLogs = normalized(expectedLogs);

        LogCapture capture;
        ReceiveState state;
        Recorder recorder;
        for (const QByteArray &chunk : run.chunks)
            parseServiceMessages(state, chunk, recorder);

        const QByteArray context = run.name;
        QVERIFY2(recorder.events == expectedEvents, context + ": " + recorder.events.join(" / "));
        const QByteArrayList actualLogs
            = run.name == "whole" ? capture.texts() : normalized(capture.texts());
        QVERIFY2(actualLogs == expectedLogs, context + ": " + actualLogs.join(" / "));
        // Only the over-limit row leaves the state marked MessageSize; every other row must stay
        // within limits.
        QCOMPARE(
            state.overLimit, overLimit ? ReceiveState::MessageSize : ReceiveState::WithinLimits);
        QCOMPARE(state.clientName, clientName);
        QByteArrayList subscribed = state.subscriptions.values();
        // Sorted, so the order in which the state keeps its subscriptions does not matter.
        std::sort(subscribed.begin(), subscribed.end());
        QCOMPARE(subscribed, subscriptions);
        // The over-limit state is left where parsing stopped, so only the other rows must end
        // idle.
        if (!overLimit)
            checkIdle(state);
        // Stops at the first failing run, so one fault is not reported once for every cut.
        if (QTest::currentTestFailed())
            return;
    }
}

void TestMessageParser::client_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArrayList>("events");
    QTest::addColumn<QByteArrayList>("logs");

    const QByteArrayList none;
    QTest::newRow("failure reply of 8 bytes") << QByteArray(Marker + hex("03 07 00 00"))
                                              << QByteArrayList { "return 7 failure " } << none;
    QTest::newRow("reply of a void slot of 9 bytes") << QByteArray(Marker + hex("03 07 00 01 00"))
                                                     << QByteArrayList { "return 7 none " } << none;
    // Only a zero success byte means failure: 2 is read as success, like 1.
    QTest::newRow("any non-zero success byte is success")
        << QByteArray(Marker + hex("03 07 00 02 00")) << QByteArrayList { "return 7 none " }
        << none;
    QTest::newRow("reply with a value")
        << QByteArray(Marker + hex("03 08 00 01 01 02 00 00 00") + "ok")
        << QByteArrayList { "return 8 value QString:ok" } << none;
    QTest::newRow("signal with values")
        << QByteArray(Marker + hex("02") + "sig" + hex("00 01 01 00 00 00 61 0B 01 00"))
        << QByteArrayList { "signal sig(QString,bool) [QString:a|bool:true]" } << none;
    QTest::newRow("signal without values")
        << QByteArray(Marker + hex("02 73 00 00")) << QByteArrayList { "signal s() []" } << none;
    // At the client, a call and a client name kind are both read as signals, as these two rows
    // show.
    QTest::newRow("a call is read as a signal")
        << QByteArray(Marker + hex("00") + "run" + hex("00 05 80 00 00 00 00"))
        << QByteArrayList { "signal run(int) [int:128]" } << none;
    QTest::newRow("a client name kind is read as a signal")
        << QByteArray(Marker + hex("05 6E 00 00")) << QByteArrayList { "signal n() []" } << none;
    const QByteArray badTag = Marker + hex("02 73 00 12");
    QTest::newRow("signal with tag 18")
        << badTag << none
        << QByteArrayList { "invalid value type 18 at position 8", dump("s", 0, badTag) };
    const QByteArray badReturn = Marker + hex("03 07 00 01 02 FF FF FF FF");
    QTest::newRow("broken return value") << badReturn << none
                                         << QByteArrayList { "negative length -1 at position 9",
                                                "broken return value", dump("", 0, badReturn) };
    const QByteArray badSignal = Marker + hex("02 73 00 05 01 00 00 00 02 FF FF FF FF 00");
    // At the client, the broken signal line also gives the position, so cut runs normalize it
    // there too.
    QTest::newRow("broken signal")
        << badSignal << none
        << QByteArrayList { "negative length -1 at position 13", "broken signal at position 13: s",
               dump("s", 1, badSignal) };
    const QByteArray many
        = Marker + hex("02") + "many" + hex("00") + values(hex("07 01"), 33) + hex("00");
    // At the client, too, 33 values break the message while 32 pass, as the next row shows.
    QTest::newRow("33 values in a signal")
        << many << none
        << QByteArrayList { "more than 32 values in one message", dump("many", 32, many) };
    const QByteArray most
        = Marker + hex("02") + "most" + hex("00") + values(hex("07 01"), 32) + hex("00");
    QTest::newRow("32 values in a signal")
        << most
        << QByteArrayList { "signal most(" + QByteArrayList(32, "uchar").join(',') + ") ["
               + QByteArrayList(32, "uchar:1").join('|') + "]" }
        << none;
}

void TestMessageParser::client()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArrayList, events);
    QFETCH(QByteArrayList, logs);

    // At the client the message sent after each row is a signal without values.
    const QByteArray next = Marker + hex("02") + "next" + hex("00 00");
    for (const Run &run : runs(message, next)) {
        const bool twice = run.name == "twice in one read";
        QByteArrayList expectedEvents = twice ? events + events : events;
        expectedEvents << "signal next() []";
        QByteArrayList expectedLogs = twice ? logs + logs : logs;
        if (run.name != "whole")
            expectedLogs = normalized(expectedLogs);

        LogCapture capture;
        ReceiveState state;
        Recorder recorder;
        for (const QByteArray &chunk : run.chunks)
            parseClientMessages(state, chunk, recorder);

        const QByteArray context = run.name;
        QVERIFY2(recorder.events == expectedEvents, context + ": " + recorder.events.join(" / "));
        const QByteArrayList actualLogs
            = run.name == "whole" ? capture.texts() : normalized(capture.texts());
        QVERIFY2(actualLogs == expectedLogs, context + ": " + actualLogs.join(" / "));
        checkIdle(state);
        if (QTest::currentTestFailed())
            return;
    }
}

void TestMessageParser::nameWithoutEndIsBrokenAtTheLimit()
{
    LogCapture capture;
    ReceiveState state;
    Recorder recorder;
    // A name of exactly MaxNameLength bytes followed by its NUL is accepted, and nothing is
    // logged.
    const QByteArray longest(MaxNameLength, 'n');
    parseServiceMessages(state, Marker + hex("01") + longest + hex("00 00"), recorder);
    QCOMPARE(recorder.events, QByteArrayList { "call " + longest + "() reply=0 priority=0 []" });
    QVERIFY(capture.lines().isEmpty());

    // Fed in reads of 4 KiB, as a socket delivers it.
    const QByteArray endless = Marker + hex("01") + QByteArray(MaxNameLength + 1, 'n');
    // One byte more without a NUL breaks the message once the limit is passed: the limit line,
    // then a dump with an empty name and no values.
    for (int at = 0; at < endless.size(); at += 4096)
        parseServiceMessages(state, endless.mid(at, 4096), recorder);
    QCOMPARE(capture.lines().size(), 2);
    QCOMPARE(capture.texts().first(), QByteArray("name longer than 65536 bytes"));
    QVERIFY(capture.texts().last().startsWith("method name: so far parsed parameters:0 "
                                              "buffer content:"));
    // The rest of that name is skipped, and the next message is found.
    parseServiceMessages(state, QByteArray(100, 'n') + nextServiceMessage(), recorder);
    QCOMPARE(recorder.events.last(), QByteArray("call next(int) reply=0 priority=0 [int:1]"));
    // Less than a marker's length stays buffered, so the skipped name is not being kept.
    QVERIFY(state.buffer.size() < 4);
}

void TestMessageParser::dumpQuotesOnlyTheStartOfLongFields_data()
{
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("nameSize");
    QTest::addColumn<char>("nameByte");

    // The buffer's bound is 2048 bytes and the name's is 1024; each pair of rows sits just below,
    // at and just above its bound.
    QTest::newRow("buffer one byte below its bound") << 2047 << 1 << 'n';
    QTest::newRow("buffer at its bound") << 2048 << 1 << 'n';
    QTest::newRow("buffer one byte above its bound") << 2049 << 1 << 'n';
    QTest::newRow("buffer of a mebibyte") << 1024 * 1024 << 1 << 'n';
    // Regression: a name of up to 64 KiB, quoted whole, pushed the buffer's hex beyond what a
    // syslog daemon keeps of a line, so the dump lost the bytes it is there for.
    QTest::newRow("name one byte below its bound") << 0 << 1023 << 'n';
    QTest::newRow("name at its bound") << 0 << 1024 << 'n';
    QTest::newRow("name one byte above its bound") << 0 << 1025 << 'n';
    QTest::newRow("the longest name") << 0 << MaxNameLength << 'n';
    // Quoted as \xNN, a control byte takes four of the name's bytes of the line.
    QTest::newRow("control bytes up to the bound") << 0 << 256 << '\x1b';
    QTest::newRow("control bytes past the bound") << 0 << 257 << '\x1b';
}

void TestMessageParser::dumpQuotesOnlyTheStartOfLongFields()
{
    QFETCH(int, bufferSize);
    QFETCH(int, nameSize);
    QFETCH(char, nameByte);

    // A bad value tag after the name; garbage before the marker arrives in the same read, so
    // the buffer at the failure is the whole read.
    const QByteArray name(nameSize, nameByte);
    const QByteArray message = Marker + hex("01") + name + hex("00 12");
    // Padding of g in front makes the read bufferSize bytes long. The name rows give 0, and qMax
    // then adds no padding, so the read is the message alone.
    const QByteArray received
        = QByteArray(qMax(0, bufferSize - int(message.size())), 'g') + message;
    // A field over its bound gets a suffix with its full size. A read of 2049 bytes shows 2048
    // bytes in hex, then ... (2049 bytes).
    const auto cutAt = [](const QByteArray &field, int bound) {
        return field.size() > bound ? "... (" + QByteArray::number(field.size()) + " bytes)"
                                    : QByteArray();
    };
    // Cut where the name as the line quotes it reaches the bound.
    const QByteArray quoted = nameByte == 'n' ? name : QByteArray("\\x1b").repeated(nameSize);
    // The bound applies to the name as quoted, but the size reported is the name's own: 257
    // control bytes quote to 1028 bytes, are cut at 1024, and are reported as 257 bytes.
    const QByteArray shownName = quoted.left(1024)
        + (quoted.size() > 1024 ? "... (" + QByteArray::number(nameSize) + " bytes)"
                                : QByteArray());
    const QByteArray shownBuffer = received.left(2048).toHex() + cutAt(received, 2048);

    LogCapture capture;
    ReceiveState state;
    Recorder recorder;
    parseServiceMessages(state, received, recorder);
    // The position expected is the length of the whole read, padding included.
    QCOMPARE(capture.texts(),
        QByteArrayList({ "invalid value type 18 at position " + QByteArray::number(received.size()),
            "method name:" + shownName + " so far parsed parameters:0 buffer content:" + shownBuffer
                + " " }));
    QCOMPARE(capture.lines().last().priority, LOG_USER | LOG_ERR);
}

void TestMessageParser::partialFieldsAreNotDecodedAgainOnEveryRead_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("piece");

    // 4000 entries give fields long enough to span many reads at the piece sizes used below. The
    // map's values are 0 to 49 copies of a non-ASCII character.
    QStringList list;
    StringMapPayload strings;
    for (int i = 0; i < 4000; ++i) {
        list << QString("element %1").arg(i);
        strings.insert(QString("key %1").arg(i), QString(i % 50, QChar(0xE9)));
    }
    QByteArray listCall = Marker + hex("01") + "list" + hex("00");
    appendValue(listCall, SocketArgument(list));
    listCall += hex("00");
    QByteArray mapCall = Marker + hex("01") + "map" + hex("00");
    appendValue(mapCall, SocketArgument(strings));
    appendValue(mapCall, SocketArgument(strings));
    mapCall += hex("00");
    // Maps inside maps come only from foreign peers: no writer of ours nests them.
    QByteArray nested = hex("11 03 00 00 00");
    // With the first header, this loop and the final e entry, MaxVariantMapDepth map headers are
    // written. The loop below then adds a list and a string to each of the MaxVariantMapDepth - 1
    // outer maps.
    for (int level = 0; level < MaxVariantMapDepth - 2; ++level)
        nested += hex("01 00 00 00") + "n" + hex("11 03 00 00 00");
    nested += hex("01 00 00 00") + "e" + hex("11 00 00 00 00");
    for (int level = 0; level < MaxVariantMapDepth - 1; ++level) {
        nested += hex("01 00 00 00") + "l";
        appendValue(nested, SocketArgument(list.mid(0, 50)));
        nested += hex("01 00 00 00") + "s";
        appendValue(nested, SocketArgument(QString(300, 'v')));
    }
    // A signal whose name has the longest length allowed, with the nested map as its one value, so
    // both the name and the deep value arrive over many one-byte reads.
    QByteArray signal = Marker + hex("02") + QByteArray(MaxNameLength, 's') + hex("00");
    signal += nested + hex("00");

    QTest::newRow("string list in 64-byte reads") << listCall << 64;
    QTest::newRow("string list one byte per read") << listCall << 1;
    QTest::newRow("string maps in 7-byte reads") << mapCall << 7;
    QTest::newRow("long name and nested maps one byte per read") << signal << 1;
}

// A list, map or name that arrives in many reads is decoded once: what a read decoded is kept,
// and the next one goes on from there. Decoding it again from its start on every read cost the
// square of its size.
void TestMessageParser::partialFieldsAreNotDecodedAgainOnEveryRead()
{
    QFETCH(QByteArray, message);
    QFETCH(int, piece);

    LogCapture capture;
    ReceiveState whole;
    Recorder wholeRecorder;
    // The same state takes the message once as the service and once as the client; each pass gives
    // one event, and examined adds up both.
    parseServiceMessages(whole, message, wholeRecorder);
    parseClientMessages(whole, message, wholeRecorder);
    QCOMPARE(wholeRecorder.events.size(), 2);
    // Each end looks at the name and the value bodies once: a little under twice the message.
    QVERIFY(whole.progress.examined > message.size());
    QVERIFY(whole.progress.examined < 2 * message.size());

    ReceiveState pieces;
    Recorder piecesRecorder;
    for (int at = 0; at < message.size(); at += piece)
        parseServiceMessages(pieces, message.mid(at, piece), piecesRecorder);
    for (int at = 0; at < message.size(); at += piece)
        parseClientMessages(pieces, message.mid(at, piece), piecesRecorder);
    QCOMPARE(piecesRecorder.events, wholeRecorder.events);
    // Cut into pieces, the same bytes must be examined exactly as often as when whole; decoding a
    // field again from its start on a later read would raise this count.
    QCOMPARE(pieces.progress.examined, whole.progress.examined);
    QVERIFY(capture.lines().isEmpty());
    checkIdle(pieces);
}

// The invoke time-out abandons a half-parsed call without touching the buffer; what is left of
// that call is skipped and the next message parsed normally.
void TestMessageParser::timeOutResetKeepsTheBuffer()
{
    LogCapture capture;
    ReceiveState state;
    Recorder recorder;
    // A call with reply id 5: its bytes end before the call is complete, and the parser waits in
    // ReadValue with one value read.
    const QByteArray call = Marker + hex("00 05 00") + "slow" + hex("00 05 01 00 00 00 01 02");
    parseServiceMessages(state, call, recorder);
    QCOMPARE(state.state, int(ReadValue));
    QCOMPARE(state.valueCount, 1);
    const QByteArray waiting = state.buffer;

    // resetParse clears the values that were read but leaves the buffered bytes, as the next two
    // checks confirm.
    resetParse(state);
    QCOMPARE(state.buffer, waiting);
    QCOMPARE(state.values[0].type(), Invalid);
    // The abandoned call reports no call event; its only trace is the timer from when its name was
    // parsed.
    parseServiceMessages(state, hex("00") + nextServiceMessage(), recorder);
    QCOMPARE(
        recorder.events, (QByteArrayList { "timer", "call next(int) reply=0 priority=0 [int:1]" }));
    QVERIFY(capture.lines().isEmpty());
    checkIdle(state);
}

// Regression: a peer could send broken messages as fast as it liked and have every one logged
// in up to three lines. The first ones keep all their lines; the rest are counted per message.
void TestMessageParser::floodOfBrokenMessagesIsCountedMessageByMessage()
{
    LogCapture capture;
    LimiterClock clock;
    const int burst = logLimiter().limits().burst;
    constexpr int Over = 7;
    const QByteArray broken = Marker + hex("01 78 00 05 01 00 00 00 02 FF FF FF FF 00");
    ReceiveState state;
    Recorder recorder;
    // Each broken call is dropped, and only the well-formed message after them reaches the
    // handler.
    parseServiceMessages(state, broken.repeated(burst + Over) + nextServiceMessage(), recorder);
    QCOMPARE(recorder.events, QByteArrayList { "call next(int) reply=0 priority=0 [int:1]" });

    QByteArrayList expected;
    // Only the first burst of messages log, each with all three of its lines; the dump's buffer is
    // normalized away on both sides.
    for (int i = 0; i < burst; ++i) {
        expected << "negative length -1 at position #"
                 << "broken rpc command: x" << dump("x", 1, QByteArray());
    }
    QCOMPARE(normalized(capture.texts()), normalized(expected));

    clock.advance(logLimiter().limits().interval);
    logLimiter().writeDue();
    // One interval later the count becomes due and is written. With a burst of ten that makes 30
    // lines plus one count line, 31.
    QCOMPARE(capture.lines().size(), 3 * burst + 1);
    QCOMPARE(capture.lines().last().priority, LOG_USER | LOG_ERR);
    // The count is of messages, 7, not of their 21 suppressed lines, and it is named after the
    // kind.
    QCOMPARE(capture.lines().last().text,
        "\u2026 " + QByteArray::number(Over) + " more like the above (broken messages)");
}

void TestMessageParser::bytesFromInsideAHandlerQueueBehindThoseReceived()
{
    ReceiveState state;
    Recorder recorder;
    const QByteArray first = Marker + hex("02 61 00 00");
    const QByteArray second = Marker + hex("02 62 00 00");
    // Feeds the second message from inside the handler of the first event.
    recorder.onEvent = [&] {
        if (recorder.events.size() == 1)
            parseClientMessages(state, second, recorder);
    };
    parseClientMessages(state, first + Marker + hex("02 63 00 00"), recorder);
    // Bytes handed in from a handler wait behind those still left in the current read, so c is
    // reported before b.
    QCOMPARE(
        recorder.events, (QByteArrayList { "signal a() []", "signal c() []", "signal b() []" }));
    checkIdle(state);
}

QTEST_APPLESS_MAIN(TestMessageParser)
#include "tst_messageparser.moc"
