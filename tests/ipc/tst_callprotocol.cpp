/*
 * Checks the byte-exact wire form of call, reply, signal-subscription and client-name messages.
 * Each one is written through a SocketWriter onto a FakeSocket, and the captured bytes are
 * compared as hex so that a mismatch shows which byte differs. signalEmissionMessage is checked as
 * one returned buffer, and buildSignature is checked against normalized signature text. One case
 * makes the socket fail partway, to show that the writer stops and logs the socket's error.
 */
#include "ipc/callprotocol.h"
#include "ipc/socketwriter.h"

#include "tests/hexbytes.h"
#include "tests/ipc/fakesocket.h"
#include "tests/logcapture.h"

#include <QtTest>

#include <functional>

using Write = std::function<bool(SocketWriter &)>;
// Registering the lambda type lets it be a QTest data column; each Write returns the success flag
// of the writer function it calls.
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
    // Each row pairs the message to produce with the exact bytes it must leave on the socket.
    QTest::addColumn<Write>("write");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("call with reply") << Write([](SocketWriter &w) {
        const SocketArgument values[] = { 128 };
        // The values travel as a plain array plus a count, and the count decides how many of them
        // are read.
        return writeCallMessage(w, CallWithReply, 0x1234, "run", values, 1);
    }) << hex("45 BF D7 A3 00 34 12 72 75 6E 00 05 80 00 00 00 00");
    QTest::newRow("call with reply and no values") << Write([](SocketWriter &w) {
        return writeCallMessage(w, CallWithReply, 7, "quit", nullptr, 0);
    }) << hex("45 BF D7 A3 00 07 00 71 75 69 74 00 00");
    // The row name says a CallWithoutReply message has no call id, so the 7 passed here must not
    // reach the output.
    QTest::newRow("call without reply has no call id") << Write([](SocketWriter &w) {
        const SocketArgument values[] = { QString("db"), 3 };
        return writeCallMessage(w, CallWithoutReply, 7, "ping", values, 2);
    }) << hex("45 BF D7 A3 01 70 69 6E 67 00 01 02 00 00 00 64 62 05 03 00 00 00 00");
    // The count is 3, but encoding stops at the default-constructed SocketArgument, so the
    // trailing 2 is never written.
    QTest::newRow("values end at the first unset one") << Write([](SocketWriter &w) {
        const SocketArgument values[] = { true, SocketArgument(), 2 };
        return writeCallMessage(w, CallWithoutReply, 0, "f", values, 3);
    }) << hex("45 BF D7 A3 01 66 00 0B 01 00");
    // The name is a QByteArray of four bytes with an embedded NUL, and only the part before the
    // NUL is written.
    QTest::newRow("name ends at its first NUL") << Write([](SocketWriter &w) {
        return writeCallMessage(w, CallWithoutReply, 0, QByteArray("ab\0c", 4), nullptr, 0);
    }) << hex("45 BF D7 A3 01 61 62 00 00");
    // A failed return carries no value, so the SocketArgument(1) passed here is left out of the
    // message.
    QTest::newRow("failure reply is 8 bytes") << Write([](SocketWriter &w) {
        return writeReturnValueMessage(w, 0x0102, false, SocketArgument(1));
    }) << hex("45 BF D7 A3 03 02 01 00");
    // Calling without a value argument is how a reply for a slot with no return value is written;
    // it is one byte longer than a failure reply.
    QTest::newRow("reply of a void slot is 9 bytes")
        << Write([](SocketWriter &w) { return writeReturnValueMessage(w, 7, true); })
        << hex("45 BF D7 A3 03 07 00 01 00");
    QTest::newRow("reply with a value") << Write([](SocketWriter &w) {
        return writeReturnValueMessage(w, 0xFFFF, true, SocketArgument(true));
    }) << hex("45 BF D7 A3 03 FF FF 01 0B 01");
    QTest::newRow("signal subscription") << Write([](SocketWriter &w) {
        return writeSignalSubscriptionMessage(w, "changed(QString,bool)");
    }) << QByteArray(hex("45 BF D7 A3 04 02 15 00 00 00") + "changed(QString,bool)");
    QTest::newRow("client name") << Write([](SocketWriter &w) {
        return writeClientNameMessage(w, "cloudctrl");
    }) << QByteArray(hex("45 BF D7 A3 05 02 09 00 00 00") + "cloudctrl");
}

// Each row gets a fresh socket and writer, so bytes from one row never run into the next. The
// write must report success before its output is compared.
void TestCallProtocol::messages()
{
    QFETCH(Write, write);
    QFETCH(QByteArray, bytes);

    FakeSocket socket;
    SocketWriter writer(&socket);
    QVERIFY(write(writer));
    QCOMPARE(socket.written().toHex(' '), bytes.toHex(' '));
}

// Unlike the writers, signalEmissionMessage returns the whole message as one buffer. The unset
// value in third place ends the list, so the 5 after it is dropped.
void TestCallProtocol::signalEmissionIsAssembledWhole()
{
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
    // The map type is spelled with no blank between its template arguments, and qint8 and quint64
    // must come out under the names char and qulonglong.
    QTest::newRow("string map without blank") << QList<SocketArgument> { StringMapPayload(),
        qint8(1), quint64(2) } << QByteArray("f(QMap<QString,QString>,char,qulonglong)");
    // A signature lists only the values before the first invalid one, as the encoders do.
    QTest::newRow("ends at the first invalid value")
        << QList<SocketArgument> { 1.5, SocketArgument(), 1 } << QByteArray("f(double)");
}

void TestCallProtocol::signatures()
{
    QFETCH(QList<SocketArgument>, values);
    QFETCH(QByteArray, signature);
    // The list is passed as a raw pointer and count, the same form the message writers take.
    QCOMPARE(buildSignature("f", values.constData(), int(values.size())), signature);
}

void TestCallProtocol::writerStopsAtTheFirstFailedWrite()
{
    LogCapture capture;
    FakeSocket socket;
    // The error text set here is what the writer appends to its log line.
    socket.fail("RemoteHostClosedError");
    // Queued results for successive writes: the first two are taken whole and the third returns
    // -1.
    socket.writeResults << FakeSocket::TakeAll << FakeSocket::TakeAll << -1;
    SocketWriter writer(&socket);
    const SocketArgument values[] = { 1 };
    QVERIFY(!writeCallMessage(writer, CallWithReply, 1, "run", values, 1));
    // Only what the two accepted writes left reaches the socket, so nothing was written after the
    // failed write.
    QCOMPARE(socket.written().toHex(' '), hex("45 BF D7 A3 00").toHex(' '));
    QCOMPARE(capture.texts(), QByteArrayList { "socket write error:RemoteHostClosedError" });
}

// No QCoreApplication is created, since these checks need neither an event loop nor settings.
QTEST_APPLESS_MAIN(TestCallProtocol)
#include "tst_callprotocol.moc"
