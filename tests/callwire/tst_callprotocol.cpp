/*
 * Checks the bytes that the call-protocol writers give a MessageSink for each kind of message
 * against fixed expected bytes, using a sink that records what it is given. Each data row carries
 * its writer as a std::function, so one test slot runs them all and checks that the write
 * succeeds, ends one whole message and pairs its begin and end. Other slots check
 * signalEmissionMessage, which returns the message as one array, and buildSignature. The last slot
 * checks that a writer stops at the first put its sink refuses.
 */
#include "callwire/callprotocol.h"

#include "tests/hexbytes.h"

#include <QtTest>

#include <climits>
#include <functional>

// Keeps what it is given, as one message between begin and end, and refuses every put after
// the first `accepted` ones.
class RecordingSink : public MessageSink
{
public:
    // Every accepted put, in order; a refused put adds nothing.
    QByteArray bytes;
    // Counts every call, refused ones too, so a test can see whether the writer went on after a
    // refusal.
    int puts = 0;
    // How many puts succeed before every later one fails; INT_MAX lets every write a test makes
    // through.
    int accepted = INT_MAX;
    // Rises at beginMessage and falls at endMessage, so zero after a write means each begin was
    // matched by an end.
    int depth = 0;
    int messages = 0;

    bool put(const char *data, qint64 length) override
    {
        // puts is raised before the comparison: with accepted at 2, puts 0 and 1 pass, and the
        // third put sees 2 and fails.
        if (puts++ >= accepted)
            return false;
        bytes.append(data, qsizetype(length));
        return true;
    }
    void beginMessage() override { ++depth; }
    void endMessage() override
    {
        --depth;
        ++messages;
    }
};

using Write = std::function<bool(MessageSink &)>;
// Registers the writer type, so QTest can keep it in a column of data rows.
Q_DECLARE_METATYPE(Write)

class TestCallProtocol : public QObject
{
    Q_OBJECT

private slots:
    void messages_data();
    void messages();
    void signalEmissionIsAssembledWhole();
    void signatures_data();
    void signatures();
    void writerStopsAtTheFirstFailedWrite();
};

void TestCallProtocol::messages_data()
{
    QTest::addColumn<Write>("write");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("call with reply") << Write([](MessageSink &w) {
        const SocketArgument values[] = { 128 };
        return writeCallMessage(w, CallWithReply, 0x1234, "run", values, 1);
    }) << hex("45 BF D7 A3 00 34 12 72 75 6E 00 05 80 00 00 00 00");
    QTest::newRow("call with reply and no values") << Write([](MessageSink &w) {
        return writeCallMessage(w, CallWithReply, 7, "quit", nullptr, 0);
    }) << hex("45 BF D7 A3 00 07 00 71 75 69 74 00 00");
    // Unlike the two rows above, the call id passed here (7) shows nowhere in the expected bytes,
    // because a call without reply carries none.
    QTest::newRow("call without reply has no call id") << Write([](MessageSink &w) {
        const SocketArgument values[] = { QString("db"), 3 };
        return writeCallMessage(w, CallWithoutReply, 7, "ping", values, 2);
    }) << hex("45 BF D7 A3 01 70 69 6E 67 00 01 02 00 00 00 64 62 05 03 00 00 00 00");
    // The unset value ends the list, so the 2 after it is never written, just as the signature
    // rows below stop at an invalid value.
    QTest::newRow("values end at the first unset one") << Write([](MessageSink &w) {
        const SocketArgument values[] = { true, SocketArgument(), 2 };
        return writeCallMessage(w, CallWithoutReply, 0, "f", values, 3);
    }) << hex("45 BF D7 A3 01 66 00 0B 01 00");
    QTest::newRow("name ends at its first NUL") << Write([](MessageSink &w) {
        return writeCallMessage(w, CallWithoutReply, 0, QByteArray("ab\0c", 4), nullptr, 0);
    }) << hex("45 BF D7 A3 01 61 62 00 00");
    // The value passed with a failure is not written, which is why this reply is one byte shorter
    // than the reply of a void slot below.
    QTest::newRow("failure reply is 8 bytes") << Write([](MessageSink &w) {
        return writeReturnValueMessage(w, 0x0102, false, SocketArgument(1));
    }) << hex("45 BF D7 A3 03 02 01 00");
    QTest::newRow("reply of a void slot is 9 bytes")
        << Write([](MessageSink &w) { return writeReturnValueMessage(w, 7, true); })
        << hex("45 BF D7 A3 03 07 00 01 00");
    QTest::newRow("reply with a value") << Write([](MessageSink &w) {
        return writeReturnValueMessage(w, 0xFFFF, true, SocketArgument(true));
    }) << hex("45 BF D7 A3 03 FF FF 01 0B 01");
    QTest::newRow("signal subscription") << Write([](MessageSink &w) {
        return writeSignalSubscriptionMessage(w, "changed(QString,bool)");
    }) << QByteArray(hex("45 BF D7 A3 04 02 15 00 00 00") + "changed(QString,bool)");
    QTest::newRow("client name") << Write([](MessageSink &w) {
        return writeClientNameMessage(w, "cloudctrl");
    }) << QByteArray(hex("45 BF D7 A3 05 02 09 00 00 00") + "cloudctrl");
}

// Runs one row's writer on a fresh sink. Comparing as spaced hex makes a mismatch show which byte
// differs.
void TestCallProtocol::messages()
{
    QFETCH(Write, write);
    QFETCH(QByteArray, bytes);

    RecordingSink sink;
    QVERIFY(write(sink));
    QCOMPARE(sink.bytes.toHex(' '), bytes.toHex(' '));
    // Each writer must produce exactly one message, with its begin and end paired.
    QCOMPARE(sink.messages, 1);
    QCOMPARE(sink.depth, 0);
}

void TestCallProtocol::signalEmissionIsAssembledWhole()
{
    // The unset third value ends the list, so the 5 after it is left out and only two values
    // follow the name.
    const SocketArgument values[] = { QString("a"), true, SocketArgument(), 5 };
    QCOMPARE(signalEmissionMessage("changed", values, 4).toHex(' '),
        QByteArray(hex("45 BF D7 A3 02") + "changed" + hex("00 01 01 00 00 00 61 0B 01 00"))
            .toHex(' '));
    QCOMPARE(signalEmissionMessage("ping", nullptr, 0).toHex(' '),
        hex("45 BF D7 A3 02 70 69 6E 67 00 00").toHex(' '));
}

void TestCallProtocol::signatures_data()
{
    QTest::addColumn<QList<SocketArgument>>("values");
    QTest::addColumn<QByteArray>("signature");

    QTest::newRow("no values") << QList<SocketArgument>() << QByteArray("f()");
    QTest::newRow("one value") << QList<SocketArgument> { 1 } << QByteArray("f(int)");
    QTest::newRow("as the meta-object system normalizes") << QList<SocketArgument> { QString("k"),
        QString("v"), true } << QByteArray("f(QString,QString,bool)");
    QTest::newRow("string map without blank") << QList<SocketArgument> { StringMapPayload(),
        qint8(1), quint64(2) } << QByteArray("f(QMap<QString,QString>,char,qulonglong)");
    QTest::newRow("ends at the first invalid value")
        << QList<SocketArgument> { 1.5, SocketArgument(), 1 } << QByteArray("f(double)");
}

void TestCallProtocol::signatures()
{
    QFETCH(QList<SocketArgument>, values);
    QFETCH(QByteArray, signature);
    QCOMPARE(buildSignature("f", values.constData(), int(values.size())), signature);
}

void TestCallProtocol::writerStopsAtTheFirstFailedWrite()
{
    RecordingSink sink;
    // With two puts allowed, the third put fails, so writeCallMessage must return false.
    sink.accepted = 2;
    const SocketArgument values[] = { 1 };
    // Only the bytes of the two accepted puts are recorded: the message is cut after the first
    // five bytes.
    QVERIFY(!writeCallMessage(sink, CallWithReply, 1, "run", values, 1));
    QCOMPARE(sink.bytes.toHex(' '), hex("45 BF D7 A3 00").toHex(' '));
    // puts ends at 3, so the refused put was the writer's last, and depth 0 shows that begin and
    // end stayed paired even though the message was cut short.
    QCOMPARE(sink.puts, 3);
    QCOMPARE(sink.depth, 0);
}

// The tests need no application object, so none is created.
QTEST_APPLESS_MAIN(TestCallProtocol)
#include "tst_callprotocol.moc"
