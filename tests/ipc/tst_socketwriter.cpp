/*
 * Checks that SocketWriter puts the same bytes on a FakeSocket as appendValue puts in a
 * QByteArray, and that it hands them to the socket one field per write call. The fake socket
 * records each write in pieces. It answers writes from the writeResults queue and waits from
 * waitResults, and it reports draining through pendingCounts, so a test fills these before
 * building the writer and reads them back afterwards. LogCapture shows the failure side: a failed
 * write makes the writer return false, log one error line and stop the value or message it was
 * writing.
 */
#include "callwire/callprotocol.h"
#include "callwire/socketargumentcodec.h"
#include "ipc/socketwriter.h"

#include "tests/hexbytes.h"
#include "tests/ipc/fakesocket.h"
#include "tests/logcapture.h"

#include <QtTest>

// Lets SocketArgument be a data table column and be read back with QFETCH.
Q_DECLARE_METATYPE(SocketArgument)

class TestSocketWriter : public QObject
{
    Q_OBJECT

private slots:
    void valueMatchesTheByteArrayWriter_data();
    void valueMatchesTheByteArrayWriter();
    void fieldsGoOutAsSeparateWrites();
    void numbersInWireForm();
    void emptyWriteLeavesTheSocketAlone();
    void writeFailures_data();
    void writeFailures();
    void partialWritesAreCompleted();
    void valueStopsAtTheFirstFailedWrite();
    void messageStopsAtTheFirstFailedWrite();
    void flushPending_data();
    void flushPending();
};

void TestSocketWriter::valueMatchesTheByteArrayWriter_data()
{
    QTest::addColumn<SocketArgument>("value");
    QTest::newRow("string16") << SocketArgument(QString("h\u00e9"));
    QTest::newRow("string8") << SocketArgument(QByteArray("ab"));
    QTest::newRow("int8") << SocketArgument(qint8(-1));
    QTest::newRow("int64") << SocketArgument(qint64(-2));
    QTest::newRow("uint16") << SocketArgument(ushort(258));
    QTest::newRow("bool") << SocketArgument(true);
    QTest::newRow("double") << SocketArgument(-2.5);
    QTest::newRow("internal id") << SocketArgument(InternalId::makeChannelOdp(1, 2, 3, 4));
    QTest::newRow("int list") << SocketArgument(QList<int> { 1, -1 });
    QTest::newRow("string list") << SocketArgument(QStringList { "a", "" });
    QTest::newRow("string map") << SocketArgument(StringMapPayload { { "k", "v" } });
    QTest::newRow("variant map") << SocketArgument(
        QVariantMap { { "a", QString("x") }, { "b", QByteArray("y") } });
}

// Each row encodes the value twice, once through the socket and once with appendValue, and
// compares hex text so that a mismatch shows byte by byte.
void TestSocketWriter::valueMatchesTheByteArrayWriter()
{
    QFETCH(SocketArgument, value);
    FakeSocket socket;
    SocketWriter writer(&socket);
    QVERIFY(writer.writeValue(value));
    QByteArray expected;
    appendValue(expected, value);
    QCOMPARE(socket.written().toHex(' '), expected.toHex(' '));
}

// A string list goes out as its tag, a four-byte little-endian count, then each element's
// four-byte length followed by its bytes.
void TestSocketWriter::fieldsGoOutAsSeparateWrites()
{
    FakeSocket socket;
    SocketWriter writer(&socket);
    QVERIFY(writer.writeValue(SocketArgument(QStringList { "ab", "" })));
    // The empty element's bytes are no write at all.
    QCOMPARE(socket.pieces,
        (QByteArrayList {
            hex("0D"), hex("02 00 00 00"), hex("02 00 00 00"), "ab", hex("00 00 00 00") }));
}

void TestSocketWriter::numbersInWireForm()
{
    FakeSocket socket;
    SocketWriter writer(&socket);
    QVERIFY(writer.writeInt8(-2) && writer.writeInt16(-2) && writer.writeInt32(-2)
        && writer.writeInt64(-2) && writer.writeUInt8(0x81) && writer.writeUInt16(0x8182)
        && writer.writeUInt32(0x81828384) && writer.writeUInt64(0x0102030405060708)
        && writer.writeDouble(0.25) && writer.writeInternalId(InternalId(0xABCD, 0x12345678))
        && writer.writeBytes("text"));
    // Integers go out little-endian at their own width, one write per call: int16 -2 becomes FE FF
    // and uint32 0x81828384 becomes 84 83 82 81.
    QCOMPARE(socket.pieces,
        (QByteArrayList { hex("FE"), hex("FE FF"), hex("FE FF FF FF"),
            hex("FE FF FF FF FF FF FF FF"), hex("81"), hex("82 81"), hex("84 83 82 81"),
            hex("08 07 06 05 04 03 02 01"), hex("00 00 00 00 00 00 F8 7F"),
            hex("01 CD AB 78 56 34 12 00 00"), "text" }));
}

void TestSocketWriter::emptyWriteLeavesTheSocketAlone()
{
    FakeSocket socket;
    // The queued -1 would fail any write that used it, and it is still queued afterwards, which
    // shows a zero-length write never reaches the socket.
    socket.writeResults << -1;
    SocketWriter writer(&socket);
    QVERIFY(writer.writeBytes("", 0));
    QCOMPARE(socket.writeResults.size(), 1);

    // A writer built without a socket fails both a write and a flush instead of touching anything.
    SocketWriter withoutSocket;
    QVERIFY(!withoutSocket.writeUInt8(1));
    QVERIFY(!withoutSocket.flushPending(1));
}

void TestSocketWriter::writeFailures_data()
{
    QTest::addColumn<QList<qint64>>("writeResults");
    QTest::addColumn<QList<bool>>("waitResults");
    QTest::addColumn<QByteArray>("log");

    QTest::newRow("socket refuses") << QList<qint64> { -1 } << QList<bool>()
                                    << QByteArray("socket write error:PeerClosedError");
    // Asking for four bytes and being told nine were taken is an error of its own, with its own
    // log text.
    QTest::newRow("socket claims more than asked")
        << QList<qint64> { 9 } << QList<bool>() << QByteArray("this is just messed up");
    // A write that takes nothing is followed by a wait, and a failed wait ends the write with the
    // socket's error string.
    QTest::newRow("socket takes nothing and cannot drain")
        << QList<qint64> { 0 } << QList<bool> { false }
        << QByteArray("socket write error:PeerClosedError");
}

void TestSocketWriter::writeFailures()
{
    QFETCH(QList<qint64>, writeResults);
    QFETCH(QList<bool>, waitResults);
    QFETCH(QByteArray, log);

    LogCapture capture;
    FakeSocket socket;
    socket.fail("PeerClosedError");
    socket.writeResults = writeResults;
    socket.waitResults = waitResults;
    SocketWriter writer(&socket);
    QVERIFY(!writer.writeBytes("abcd", 4));
    // Each failure logs exactly one line, at error priority in the user facility.
    QCOMPARE(capture.texts(), QByteArrayList { log });
    QCOMPARE(capture.lines().first().priority, LOG_USER | LOG_ERR);
}

void TestSocketWriter::partialWritesAreCompleted()
{
    LogCapture capture;
    FakeSocket socket;
    // A slow socket: one byte, then nothing (but the wait drains it), then the rest.
    socket.writeResults << 1 << 0 << FakeSocket::TakeAll;
    SocketWriter writer(&socket);
    QVERIFY(writer.writeBytes("abcd", 4));
    QCOMPARE(socket.written(), QByteArray("abcd"));
    // Two waits: one after the first write left three bytes over, one after the second took none,
    // and the third write then takes the last three.
    QCOMPARE(socket.waits, 2);
    QVERIFY(capture.lines().isEmpty());
}

void TestSocketWriter::valueStopsAtTheFirstFailedWrite()
{
    LogCapture capture;
    FakeSocket socket;
    socket.writeResults << FakeSocket::TakeAll << -1;
    SocketWriter writer(&socket);
    QVERIFY(!writer.writeValue(SocketArgument(QStringList { "a", "b" })));
    // The tag goes out, the count's write fails, and neither element is attempted, so only one
    // error is logged.
    QCOMPARE(socket.pieces, QByteArrayList { hex("0D") });
    QCOMPARE(capture.lines().size(), 1);
}

void TestSocketWriter::messageStopsAtTheFirstFailedWrite()
{
    LogCapture capture;
    FakeSocket socket;
    socket.fail("RemoteHostClosedError");
    socket.writeResults << FakeSocket::TakeAll << FakeSocket::TakeAll << -1;
    SocketWriter writer(&socket);
    const SocketArgument values[] = { 1 };
    QVERIFY(!writeCallMessage(writer, CallWithReply, 1, "run", values, 1));
    // The first two writes reach the socket whole; the third fails, so nothing after those bytes
    // is written.
    QCOMPARE(socket.written().toHex(' '), hex("45 BF D7 A3 00").toHex(' '));
    QCOMPARE(capture.texts(), QByteArrayList { "socket write error:RemoteHostClosedError" });
}

void TestSocketWriter::flushPending_data()
{
    QTest::addColumn<QList<qint64>>("pendingCounts");
    QTest::addColumn<bool>("flushed");
    QTest::addColumn<int>("waits");

    QTest::newRow("nothing pending") << QList<qint64>() << true << 0;
    // Ten bytes pending, five after one wait, none after the second: two waits, then success.
    QTest::newRow("drains in steps") << QList<qint64> { 10, 5, 0 } << true << 2;
    // Ten pending, then four after the first wait and still four after the second: a wait that
    // drains nothing ends the flush with false.
    QTest::newRow("a wait without progress") << QList<qint64> { 10, 4, 4 } << false << 2;
}

void TestSocketWriter::flushPending()
{
    QFETCH(QList<qint64>, pendingCounts);
    QFETCH(bool, flushed);
    QFETCH(int, waits);

    FakeSocket socket;
    socket.pendingCounts = pendingCounts;
    SocketWriter writer(&socket);
    QCOMPARE(writer.flushPending(300), flushed);
    QCOMPARE(socket.waits, waits);
}

QTEST_APPLESS_MAIN(TestSocketWriter)
#include "tst_socketwriter.moc"
