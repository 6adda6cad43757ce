/*
 * Drives the WebSocket client's byte-level pieces with fixed inputs and no sockets. Most slots
 * pair a _data table with a test that fetches one row and compares the results. Response header
 * blocks go through HttpResponseHeader. Handshake requests and verdicts go through
 * WebSocketHandshake's static request, acceptValue and evaluate. Server frames are read by
 * WebSocketFrameReader directly, and also through WebSocketReceiveBuffer; each test calls
 * startFrames on the buffer before taking frames from it. Client frames come from
 * WebSocketFrameWriter and are checked by unmasking them by hand. The local serverFrame helper
 * builds the unmasked server frames that the reader and buffer tests consume.
 */
#include "tests/hexbytes.h"
#include "websocket/httpresponseheader.h"
#include "websocket/websocketframe.h"
#include "websocket/websockethandshake.h"
#include "websocket/websocketreceivebuffer.h"

#include <QtTest>

// The byte-level pieces of the WebSocket client, without sockets: the response header parser,
// the handshake's request and verdict, the frame reader and writer, and the receive buffer.
class tst_WebSocketParsers : public QObject
{
    Q_OBJECT

private slots:
    // Each slot named with _data fills the table that the slot after it runs once per row.
    void responseHeader_data();
    void responseHeader();
    void handshakeRequest_data();
    void handshakeRequest();
    // The slots without a _data partner run once, on fixed input.
    void acceptValueOfTheRfcExample();
    void handshakeVerdict_data();
    void handshakeVerdict();
    void frameReader_data();
    void frameReader();
    void frameStreamAtEverySplit_data();
    void frameStreamAtEverySplit();
    void payloadLeavesInTheAllocationItWasReadInto_data();
    void payloadLeavesInTheAllocationItWasReadInto();
    void receiveBufferGivesBackCapacity();
    void handshakeResponseNotReadAsAFrameHeader();
    void clientFrame_data();
    void clientFrame();
    void maskMatchesBytewiseXor();
};

// Each row holds a header block, whether it parses, the expected status and reason, and one field
// name to look up with its expected value. Rows with an empty name check only the status line.
void tst_WebSocketParsers::responseHeader_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("101 with fields")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Accept: abc=\r\n\r\n")
        << true << 101 << QByteArray("Switching Protocols") << QByteArray("Sec-WebSocket-Accept")
        << QByteArray("abc=");
    // The block spells the name in odd case and the lookup uses another spelling, yet the lookup
    // must still find it.
    QTest::newRow("names compare without regard to case")
        << QByteArray("HTTP/1.1 101 OK\r\nsec-websocket-ACCEPT: x\r\n\r\n") << true << 101
        << QByteArray("OK") << QByteArray("Sec-WebSocket-Accept") << QByteArray("x");
    // Only names fold case: the lookup name is lower-case, while the value must come back exactly
    // as sent.
    QTest::newRow("value keeps its letter case")
        << QByteArray("HTTP/1.1 101 OK\r\nA: MiXeD\r\n\r\n") << true << 101 << QByteArray("OK")
        << QByteArray("a") << QByteArray("MiXeD");
    // An HTTP/1.0 status line and lines ended by LF alone still parse, so CRLF is not required.
    QTest::newRow("bare LF line ends") << QByteArray("HTTP/1.0 200 OK\nA: 1\n\n") << true << 200
                                       << QByteArray("OK") << QByteArray("A") << QByteArray("1");
    QTest::newRow("blanks around the value trimmed")
        << QByteArray("HTTP/1.1 101 OK\r\nA:  \t one two \t\r\n\r\n") << true << 101
        << QByteArray("OK") << QByteArray("A") << QByteArray("one two");
    // A line starting with blanks continues the field above it; the line break and its leading
    // blanks collapse into one space.
    QTest::newRow("folded value joined by one blank")
        << QByteArray("HTTP/1.1 101 OK\r\nA: one\r\n \t two\r\n\r\n") << true << 101
        << QByteArray("OK") << QByteArray("A") << QByteArray("one two");
    // With a repeated name, value() gives the first occurrence rather than a join of both.
    QTest::newRow("first of repeated fields")
        << QByteArray("HTTP/1.1 101 OK\r\nA: 1\r\nA: 2\r\n\r\n") << true << 101 << QByteArray("OK")
        << QByteArray("A") << QByteArray("1");
    // An absent field gives a null array, which compares equal to the empty expected value.
    QTest::newRow("missing field is empty") << QByteArray("HTTP/1.1 101 OK\r\n\r\n") << true << 101
                                            << QByteArray("OK") << QByteArray("A") << QByteArray();
    QTest::newRow("reason phrase with blanks")
        << QByteArray("HTTP/1.1 404 Not Found\r\n\r\n") << true << 404 << QByteArray("Not Found")
        << QByteArray() << QByteArray();
    // A status line ending right after the three digits is valid and leaves the reason empty.
    QTest::newRow("no reason phrase") << QByteArray("HTTP/1.1 503\r\n\r\n") << true << 503
                                      << QByteArray() << QByteArray() << QByteArray();

    // Every invalid row expects parse() to fail, so its status, reason and field columns are
    // placeholders that are never fetched.
    const auto invalid = [](const char *name, const QByteArray &block) {
        QTest::newRow(name) << block << false << 0 << QByteArray() << QByteArray() << QByteArray();
    };
    // A block holding only the blank line has no status line at all.
    invalid("empty block", "\r\n\r\n");
    invalid("not HTTP", "hello world\r\n\r\n");
    invalid("other protocol", "RTSP/1.0 200 OK\r\n\r\n");
    // The version needs both a major and a minor number, and the next rows require the status to
    // be exactly three digits.
    invalid("version without minor", "HTTP/1 101 OK\r\n\r\n");
    invalid("two-digit status", "HTTP/1.1 10 OK\r\n\r\n");
    invalid("four-digit status", "HTTP/1.1 1010 OK\r\n\r\n");
    invalid("letters in status", "HTTP/1.1 1O1 OK\r\n\r\n");
    // A field line must be a non-empty name, then a colon with no blank before it, then the value.
    invalid("field without colon", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n");
    invalid("blank before colon", "HTTP/1.1 101 OK\r\nUpgrade : websocket\r\n\r\n");
    invalid("empty field name", "HTTP/1.1 101 OK\r\n: x\r\n\r\n");
    // A continuation line with no field above it has nothing to join to, so the parse fails.
    invalid("folded line before any field", "HTTP/1.1 101 OK\r\n x\r\n\r\n");
    // A CR is only accepted as part of CRLF; a lone CR inside a line makes the block invalid.
    invalid("bare CR inside a line", "HTTP/1.1 101 OK\r\nA: 1\r2\r\n\r\n");
}

void tst_WebSocketParsers::responseHeader()
{
    QFETCH(QByteArray, block);
    QFETCH(bool, valid);

    HttpResponseHeader header;
    QCOMPARE(header.parse(block), valid);
    QCOMPARE(header.isValid(), valid);
    // A failed parse must leave an error text and no fields, so nothing parsed from lines before
    // the fault survives.
    if (!valid) {
        QVERIFY(!header.errorString().isEmpty());
        QVERIFY(header.fields().isEmpty());
        return;
    }
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QCOMPARE(header.statusCode(), status);
    QCOMPARE(header.reasonPhrase(), reason);
    // Rows with an empty name skip the field lookup.
    if (!name.isEmpty())
        QCOMPARE(header.value(name), value);
}

// Each row holds a URL, extra header lines and the exact request bytes expected.
void tst_WebSocketParsers::handshakeRequest_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("headerLines");
    QTest::addColumn<QByteArray>("expected");

    // Every expected request has these four lines right after Host. Rows differ only in the
    // request line, the Host line and any extra lines that follow this block.
    const QByteArray common = "Connection: Upgrade\r\n"
                              "Upgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n";
    QTest::newRow("cloud endpoint")
        << "ws://127.0.0.1:8080/sock" << QStringList()
        << "GET /sock HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + common + "\r\n";
    // The extra lines follow the fixed ones in the order given, each closed with CRLF, and the
    // blank line ends the request.
    QTest::newRow("extra header lines in order")
        << "ws://127.0.0.1:8080/sock" << QStringList { "Origin: here", "X-Two: 2" }
        << "GET /sock HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + common
            + "Origin: here\r\nX-Two: 2\r\n\r\n";
    // Only the path reaches the request line; the query and fragment are dropped.
    QTest::newRow("path alone, without query and fragment")
        << "ws://host:1/a/b?c=d#e" << QStringList()
        << "GET /a/b HTTP/1.1\r\nHost: host:1\r\n" + common + "\r\n";
    // Host always carries a port. When the URL has none, the scheme's default is written.
    QTest::newRow("ws without a port uses 80")
        << "ws://host/x" << QStringList()
        << "GET /x HTTP/1.1\r\nHost: host:80\r\n" + common + "\r\n";
    QTest::newRow("wss without a port uses 443")
        << "wss://host/x" << QStringList()
        << "GET /x HTTP/1.1\r\nHost: host:443\r\n" + common + "\r\n";
    // An empty path is sent as /.
    QTest::newRow("empty path asks for /")
        << "ws://host:2" << QStringList() << "GET / HTTP/1.1\r\nHost: host:2\r\n" + common + "\r\n";
    // In both IPv6 rows the expected Host line keeps the address in brackets before the port.
    QTest::newRow("Host of an IPv6 endpoint without brackets")
        << "ws://[::1]:8080/x" << QStringList()
        << "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n" + common + "\r\n";
    QTest::newRow("Host of a full IPv6 address in brackets")
        << "ws://[2001:db8:1:2:3:4:5:6]:8080/x" << QStringList()
        << "GET /x HTTP/1.1\r\nHost: [2001:db8:1:2:3:4:5:6]:8080\r\n" + common + "\r\n";
    // A blank in the path is percent-encoded, so the request line keeps exactly three
    // blank-separated parts.
    QTest::newRow("blank in the path stays inside the request line")
        << "ws://host:2/a b" << QStringList()
        << "GET /a%20b HTTP/1.1\r\nHost: host:2\r\n" + common + "\r\n";
}

void tst_WebSocketParsers::handshakeRequest()
{
    QFETCH(QString, url);
    QFETCH(QStringList, headerLines);
    QFETCH(QByteArray, expected);
    // A fixed key makes the Sec-WebSocket-Key line predictable, so the whole request can be
    // compared byte for byte.
    QCOMPARE(WebSocketHandshake::request(QUrl(url), headerLines, QByteArray(16, '\0')), expected);
}

// acceptValue maps the key text of a request to the Sec-WebSocket-Accept text the server must
// answer with; one known pair pins this down.
void tst_WebSocketParsers::acceptValueOfTheRfcExample()
{
    // RFC 6455 section 1.3.
    QCOMPARE(WebSocketHandshake::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="),
        QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

// Each row holds the received bytes, the verdict's outcome, the header length it reports as
// consumed, and its message.
void tst_WebSocketParsers::handshakeVerdict_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("headerLength");
    QTest::addColumn<QString>("message");

    // The RFC's example key: "the sample nonce" in 16 bytes.
    const QByteArray accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    // A complete accepted response: its size is the headerLength the verdict must report.
    const QByteArray ok = "HTTP/1.1 101 Switching Protocols\r\n" + accept + "\r\n";
    using V = WebSocketHandshake::Verdict;

    QTest::newRow("accepted") << ok << int(V::Accepted) << int(ok.size()) << QString();
    // Frame bytes after the blank line are not counted in headerLength, so the caller can keep
    // them as frame data.
    QTest::newRow("frame bytes behind the header stay")
        << ok + "\x81\x01x" << int(V::Accepted) << int(ok.size()) << QString();
    // chopped(1) drops the final LF, leaving the blank line unfinished, so evaluate waits instead
    // of rejecting.
    QTest::newRow("blank line not complete")
        << ok.chopped(1) << int(V::NeedMoreData) << 0 << QString();
    QTest::newRow("nothing yet") << QByteArray() << int(V::NeedMoreData) << 0 << QString();
    // The accept comparison is exact: changing the letter case of its last characters rejects the
    // response.
    QTest::newRow("accept value differs in letter case") << QByteArray(ok).replace(
        "xOo=", "XoO=") << int(V::Rejected) << 0 << "invalid Sec-WebSocket-Accept value";
    QTest::newRow("accept value missing")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\n") << int(V::Rejected) << 0
        << "invalid Sec-WebSocket-Accept value";
    // The explicit size of 36 keeps the NUL byte in the array. The accept field after it is not
    // seen, so the response is rejected.
    QTest::newRow("text ends at a NUL byte")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\0", 36) + accept + "\r\n"
        << int(V::Rejected) << 0 << "invalid Sec-WebSocket-Accept value";
    // 503 gets its own outcome, ServiceUnavailable, with the reason phrase appended to the
    // message.
    QTest::newRow("503") << QByteArray("HTTP/1.1 503 Busy\r\n\r\n") << int(V::ServiceUnavailable)
                         << 0 << "service not available; reason=Busy";
    // Another non-101 status is rejected, with the code and the reason joined in the message
    // exactly as the expected text spells them.
    QTest::newRow("404") << QByteArray("HTTP/1.1 404 Not Found\r\n\r\n") << int(V::Rejected) << 0
                         << "server answered with response code 404reason:Not Found";
    // Bytes that do not form an HTTP status line are rejected as an invalid response.
    QTest::newRow("not a response")
        << QByteArray("SSH-2.0-x\r\n\r\n") << int(V::Rejected) << 0 << "invalid handshake response";

    // The limit counts the header block with its closing blank line.
    const int limit = WebSocketHandshake::MaxResponseHeaderSize;
    // head runs up to the value of a last field X, so the filler length alone sets the block's
    // size.
    const QByteArray head = "HTTP/1.1 101 Switching Protocols\r\n" + accept + "X: ";
    // Worked size: head, plus limit − head.size() − 4 letters, plus the four bytes of CRLF CRLF,
    // comes to exactly limit. The block fills the limit with its blank line and is accepted, with
    // headerLength equal to limit.
    const QByteArray atLimit = head + QByteArray(limit - head.size() - 4, 'a') + "\r\n\r\n";
    QTest::newRow("header block at the limit") << atLimit << int(V::Accepted) << limit << QString();
    // One more letter makes the block limit + 1 bytes, so it is rejected; the message gives the
    // limit as 16384.
    QTest::newRow("header block one byte over the limit")
        << head + QByteArray(limit - head.size() - 3, 'a') + "\r\n\r\n"
        << int(V::Rejected) << 0 << "handshake response header exceeds 16384 bytes";
    // limit bytes with no blank line yet could still end in the next read, so evaluate waits. At
    // limit + 1 bytes no block can fit, so it rejects at once.
    QTest::newRow("unended header at the limit waits")
        << QByteArray(limit, 'a') << int(V::NeedMoreData) << 0 << QString();
    QTest::newRow("unended header over the limit") << QByteArray(
        limit + 1, 'a') << int(V::Rejected) << 0 << "handshake response header exceeds 16384 bytes";
}

void tst_WebSocketParsers::handshakeVerdict()
{
    QFETCH(QByteArray, received);
    QFETCH(int, outcome);
    QFETCH(int, headerLength);
    QFETCH(QString, message);

    // evaluate takes the key as the sixteen bytes named in the comment above, not in the text form
    // acceptValue took.
    const auto verdict = WebSocketHandshake::evaluate(received, "the sample nonce");
    QCOMPARE(int(verdict.outcome), outcome);
    QCOMPARE(verdict.headerLength, headerLength);
    QCOMPARE(verdict.message, message);
}

namespace {

// A server frame: FIN, opcode, the shortest length form, no mask.
QByteArray serverFrame(quint8 opcode, const QByteArray &payload)
{
    QByteArray frame;
    // First byte: the FIN bit 0x80 with the opcode in the low bits; the reserved bits stay zero.
    frame += char(0x80 | opcode);
    // Below 126, the length fits in the second byte, and its top bit, the mask flag, stays clear.
    if (payload.size() < 126) {
        frame += char(payload.size());
    } else if (payload.size() <= 0xffff) {
        // 126 announces a 16-bit big-endian length in the next two bytes; for example, 300 is
        // written as 0x01 0x2c.
        frame += char(126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xff);
    } else {
        // 127 announces a 64-bit big-endian length in eight bytes; for 65536 these are 00 00 00 00
        // 00 01 00 00, giving a 10-byte header.
        frame += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((quint64(payload.size()) >> shift) & 0xff);
    }
    // The payload follows unmasked, as the reader requires of server data.
    return frame + payload;
}

} // namespace

// Each row holds bytes, the reader's status, opcode, header length, payload length and error text.
// The three helpers fill unused columns with zeros or an empty text.
void tst_WebSocketParsers::frameReader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("opcode");
    QTest::addColumn<int>("headerLength");
    QTest::addColumn<int>("payloadLength");
    QTest::addColumn<QString>("error");

    using R = WebSocketFrameReader;
    const auto complete = [](const char *name, const QByteArray &bytes, int opcode,
                              int headerLength, int payloadLength) {
        QTest::newRow(name) << bytes << int(R::Complete) << opcode << headerLength << payloadLength
                            << QString();
    };
    const auto incomplete = [](const char *name, const QByteArray &bytes) {
        QTest::newRow(name) << bytes << int(R::NeedMoreData) << 0 << 0 << 0 << QString();
    };
    const auto broken = [](const char *name, const QByteArray &bytes, const char *error) {
        QTest::newRow(name) << bytes << int(R::Broken) << 0 << 0 << 0 << QString(error);
    };

    // Header length follows the length form: 2 bytes for the 7-bit form, 4 for the 16-bit form and
    // 10 for the 64-bit form. With no mask key, no row adds four more.
    complete("text, 7-bit length", hex("8103616263"), 1, 2, 3);
    complete("empty payload", hex("8100"), 1, 2, 0);
    complete("binary", hex("820100"), 2, 2, 1);
    complete("7-bit length 125", serverFrame(1, QByteArray(125, 'a')), 1, 2, 125);
    // A longer length form than the payload needs is accepted; the shortest encoding is not
    // enforced.
    complete("16-bit length below 126", hex("817e00056869686968"), 1, 4, 5);
    complete("16-bit length 126", serverFrame(1, QByteArray(126, 'a')), 1, 4, 126);
    complete("16-bit length 65535", serverFrame(1, QByteArray(65535, 'a')), 1, 4, 65535);
    complete("64-bit length 65536", serverFrame(1, QByteArray(65536, 'a')), 1, 10, 65536);
    // 20971520 is 20 × 1024 × 1024, the largest payload accepted; one byte more is Broken further
    // down.
    complete("64-bit length 20971520", serverFrame(2, QByteArray(20971520, 'a')), 2, 10, 20971520);
    complete("64-bit length below 126", hex("817f000000000000000161"), 1, 10, 1);
    // The three reserved bits are not checked.
    complete("reserved bits ignored", hex("f10161"), 1, 2, 1);
    complete("close frame", hex("880203e8"), 8, 2, 2);
    // An unknown opcode still comes back Complete, with its number as the opcode.
    complete("unknown opcode", hex("8300"), 3, 2, 0);
    // Only the first frame is described; the bytes of a following frame do not change the result.
    complete("bytes of the next frame behind", hex("8101618101"), 1, 2, 1);

    // The result stays NeedMoreData until both the header and the whole payload are present.
    incomplete("no bytes", QByteArray());
    incomplete("one byte", hex("81"));
    incomplete("16-bit length not complete", hex("817e00"));
    incomplete("64-bit length not complete", hex("817f00000000000000"));
    incomplete("payload not complete", hex("81056162"));
    // A full header at the largest size, without its payload, waits rather than failing.
    incomplete("64-bit length 20971520 without payload", hex("817f0000000001400000"));

    // A clear FIN is refused whatever the opcode. It is known from the first two bytes, before the
    // length is complete.
    broken("FIN 0", hex("0103616263"), "fragmented frames are currently not supported");
    broken(
        "FIN 0 known from two bytes", hex("017e"), "fragmented frames are currently not supported");
    broken(
        "continuation frame", hex("0003616263"), "fragmented frames are currently not supported");
    // A server frame with the MASK bit set is broken.
    broken("MASK 1", hex("818300000000616263"), "server data must not be masked");
    // With FIN clear and MASK set, the fragment error wins, so FIN is checked before MASK.
    broken("masked fragment is a fragment", hex("0183"),
        "fragmented frames are currently not supported");
    // Lengths with any of the upper 32 bits set get a different message from lengths just over the
    // 20971520 cap.
    broken("64-bit length with upper half set", hex("817f0000000100000000"),
        "received frame is much too large");
    broken("64-bit length with top bit set", hex("817f8000000000000001"),
        "received frame is much too large");
    broken("64-bit length 20971521", hex("817f0000000001400001"), "received far to large frame");
    broken("64-bit length 0xffffffff", hex("817f00000000ffffffff"), "received far to large frame");
}

void tst_WebSocketParsers::frameReader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(int, headerLength);
    QFETCH(int, payloadLength);
    QFETCH(QString, error);

    const auto frame = WebSocketFrameReader::read(bytes);
    QCOMPARE(int(frame.status), status);
    // The error text is compared on every row, so it must be empty when the status is Complete.
    // Opcode and lengths are checked only for Complete.
    QCOMPARE(frame.error, error);
    if (frame.status != WebSocketFrameReader::Complete)
        return;
    QFETCH(int, opcode);
    QCOMPARE(int(frame.opcode), opcode);
    QCOMPARE(frame.headerLength, headerLength);
    QCOMPARE(frame.payloadLength, payloadLength);
}

void tst_WebSocketParsers::frameStreamAtEverySplit_data()
{
    // chunk 0 sends the stream in one piece, a positive chunk sends pieces of that size, and −1
    // tries every two-piece split.
    QTest::addColumn<int>("chunk");
    QTest::newRow("whole") << 0;
    QTest::newRow("one byte at a time") << 1;
    QTest::newRow("three bytes at a time") << 3;
    QTest::newRow("split at every byte boundary") << -1;
}

// The reader is stateless and read again from the front after every arrival, as the socket
// drives it through the receive buffer, which stops a read at the end of a big frame; whatever
// the arrival pattern, the same frames come out in order.
void tst_WebSocketParsers::frameStreamAtEverySplit()
{
    QFETCH(int, chunk);

    // The frames cover an empty payload, the 16-bit form at 126, a control opcode, and the 64-bit
    // form, since 70000 exceeds 65535.
    const QList<QPair<int, QByteArray>> frames = {
        { 1, "first" },
        { 2, QByteArray() },
        { 1, QByteArray(126, 'b') },
        { 9, "ping" },
        { 2, QByteArray(70000, 'c') },
        { 1, "last" },
    };
    QByteArray stream;
    for (const auto &frame : frames)
        stream += serverFrame(quint8(frame.first), frame.second);

    // append may take fewer bytes than offered, so each piece is offered again from where append
    // stopped. reads caps this at ten tries per piece, so a buffer that stops taking bytes cannot
    // loop forever.
    const auto run = [&](const QList<QByteArray> &pieces) {
        QList<QPair<int, QByteArray>> seen;
        WebSocketReceiveBuffer buffer;
        buffer.startFrames(0);
        for (const QByteArray &piece : pieces) {
            for (qsizetype at = 0, reads = 0; at < piece.size() && reads < 10; ++reads) {
                at += buffer.append(piece.constData() + at, piece.size() - at);
                // After each append, every complete frame is taken; NeedMoreData ends the inner
                // loop until more bytes arrive.
                for (;;) {
                    QByteArray payload;
                    const auto frame = buffer.takeFrame(&payload);
                    // A Broken frame, or bytes left over at the end, makes run return an empty
                    // list, which can never equal frames.
                    if (frame.status == WebSocketFrameReader::Broken)
                        return QList<QPair<int, QByteArray>>();
                    if (frame.status == WebSocketFrameReader::NeedMoreData)
                        break;
                    seen.append({ frame.opcode, payload });
                }
            }
        }
        return buffer.isEmpty() ? seen : QList<QPair<int, QByteArray>>();
    };

    if (chunk >= 0) {
        QList<QByteArray> pieces;
        // With chunk 0, the step is the whole stream, which gives one piece.
        const int step = chunk == 0 ? int(stream.size()) : chunk;
        for (int at = 0; at < stream.size(); at += step)
            pieces.append(stream.mid(at, step));
        QCOMPARE(run(pieces), frames);
        return;
    }
    // Every split into two pieces, over the frames' headers and the start of their payloads.
    for (int at = 1; at < 400; ++at)
        QCOMPARE(run({ stream.left(at), stream.mid(at) }), frames);
}

// Each row holds a payload size and whether that payload should leave in the buffer's own read
// allocation. The rows sit on either side of OwnAllocationPayloadSize.
void tst_WebSocketParsers::payloadLeavesInTheAllocationItWasReadInto_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("ownAllocation");

    const int own = int(WebSocketReceiveBuffer::OwnAllocationPayloadSize);
    QTest::newRow("at the own allocation size: copied out") << own << false;
    QTest::newRow("one byte above it: handed on") << own + 1 << true;
    QTest::newRow("1 MiB: handed on") << (1 << 20) << true;
}

// Reads as the socket makes them, 64 KiB asked each time, with a small frame before the payload
// frame in the first read and one behind it. A big payload is the allocation the reads went
// into, of exactly its frame's size, and the buffer holds nothing beside it; a small one is a
// copy, and the buffer keeps its allocation.
void tst_WebSocketParsers::payloadLeavesInTheAllocationItWasReadInto()
{
    QFETCH(int, size);
    QFETCH(bool, ownAllocation);

    // i % 251 gives a pattern that does not repeat at any power-of-two period, so a payload
    // shifted by a few bytes cannot compare equal.
    QByteArray payload(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        payload[i] = char(i % 251);
    const QByteArray frame = serverFrame(2, payload);
    // The small frames before and after put frame boundaries inside the same reads as the big
    // frame's start and end.
    const QByteArray stream = serverFrame(1, "before") + frame + serverFrame(1, "after");

    WebSocketReceiveBuffer buffer;
    buffer.startFrames(0);
    QList<QByteArray> seen;
    QByteArray taken;
    qsizetype heldBeside = -1;
    const char *readEnd = nullptr;
    for (qsizetype at = 0, reads = 0; at < stream.size() && reads < 100; ++reads) {
        qsizetype room = 0;
        // prepareRead gives a place to write and its room. The test copies at most that much, as a
        // socket read would, then reports the amount with finishRead.
        char *const to = buffer.prepareRead(64 * 1024, &room);
        const qsizetype got = qMin(room, stream.size() - at);
        memcpy(to, stream.constData() + at, size_t(got));
        buffer.finishRead(got);
        at += got;
        // readEnd is the end of the latest read. A handed-on payload ends exactly there, while a
        // copy lies elsewhere.
        readEnd = to + got;
        for (;;) {
            QByteArray payload;
            const auto frame = buffer.takeFrame(&payload);
            if (frame.status != WebSocketFrameReader::Complete)
                break;
            seen.append(payload);
            if (payload.size() == size) {
                taken = payload;
                // heldBeside is the buffer's capacity right after the big payload has been taken.
                heldBeside = buffer.capacity();
                QCOMPARE(payload.constData() + payload.size() == readEnd, ownAllocation);
            }
        }
    }
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.first(), QByteArray("before"));
    QVERIFY(seen.at(1) == payload);
    QCOMPARE(seen.last(), QByteArray("after"));
    seen.clear();
    // With seen cleared, taken holds the only reference, so the buffer shares nothing with it.
    QVERIFY(taken.isDetached());
    if (ownAllocation) {
        // A handed-on payload keeps an allocation the size of the whole frame, header included,
        // and the buffer is left with capacity 0. A copy has capacity of exactly the payload size,
        // and the buffer keeps at least its 64 KiB.
        QCOMPARE(taken.capacity(), frame.size());
        QCOMPARE(heldBeside, 0);
    } else {
        QCOMPARE(taken.capacity(), size);
        QVERIFY(heldBeside >= 64 * 1024);
    }
}

void tst_WebSocketParsers::receiveBufferGivesBackCapacity()
{
    // The capacity that shrink is asked to stay within.
    constexpr qsizetype kept = 256 * 1024;
    WebSocketReceiveBuffer buffer;
    buffer.startFrames(0);

    // Many small frames in one read grow it past what it keeps.
    QByteArray small;
    // Each small frame is 102 bytes, 2 of header and 100 of payload. 2570 frames make 262140
    // bytes, still within 262144, so a 2571st is added, giving 262242 bytes.
    while (small.size() <= kept)
        small += serverFrame(1, QByteArray(100, 's'));
    QCOMPARE(buffer.append(small.constData(), small.size()), small.size());
    QByteArray payload;
    while (buffer.takeFrame(&payload).status == WebSocketFrameReader::Complete) { }
    QVERIFY(buffer.capacity() > kept);
    // shrink reports true once it has brought the capacity within kept.
    QVERIFY(buffer.shrink(kept));
    QVERIFY(buffer.capacity() <= kept);

    // A big frame still arriving keeps the allocation made for it once its header was seen.
    const QByteArray big = serverFrame(2, QByteArray(1 << 20, 'b'));
    // Once the header is in, the buffer allocates for the whole frame: 1048576 + 10 = 1048586
    // bytes.
    QCOMPARE(buffer.append(big.constData(), 1000), 1000);
    QCOMPARE(buffer.append(big.constData() + 1000, big.size() / 2 - 1000), big.size() / 2 - 1000);
    QCOMPARE(buffer.capacity(), big.size());
    // While that frame is incomplete, shrink refuses and returns false, leaving the capacity as it
    // was.
    QVERIFY(!buffer.shrink(kept));
    QCOMPARE(buffer.capacity(), big.size());
    // Reads stop at its end, and go on once it is taken.
    const QByteArray rest = big.mid(big.size() / 2) + serverFrame(1, "next");
    // append takes bytes only up to the end of the big frame, not the next frame behind it, and
    // the following append takes none.
    QCOMPARE(buffer.append(rest.constData(), rest.size()), big.size() - big.size() / 2);
    QCOMPARE(buffer.append("x", 1), 0);
    // Taking the big frame hands its allocation away, leaving capacity 0.
    QCOMPARE(buffer.takeFrame(&payload).payloadLength, 1 << 20);
    QCOMPARE(buffer.capacity(), 0);
    // Six bytes are the whole next frame: 2 of header and 4 of payload.
    QCOMPARE(buffer.append(rest.constData() + big.size() - big.size() / 2, 6), 6);
    QCOMPARE(buffer.takeFrame(&payload).status, WebSocketFrameReader::Complete);
    QCOMPARE(payload, QByteArray("next"));
}

// A server whose answer to the handshake starts like the header of the largest frame must not
// make the client allocate for that frame; once the answer is dropped, the frames count.
void tst_WebSocketParsers::handshakeResponseNotReadAsAFrameHeader()
{
    // The room reported later, 20971520, shows that these ten bytes announce a payload of that
    // size.
    const QByteArray header = hex("827f0000000001400000");
    const QByteArray response = header + "HTTP/1.1 101 OK\r\n\r\n";
    WebSocketReceiveBuffer buffer;
    // Before startFrames, the bytes are response text. prepareRead offers only the 16 bytes asked
    // for, and capacity stays small.
    QCOMPARE(buffer.append(response.constData(), response.size()), response.size());
    qsizetype room = 0;
    buffer.prepareRead(16, &room);
    buffer.finishRead(0);
    QCOMPARE(room, 16);
    QVERIFY(buffer.capacity() < 1024);

    // startFrames(response.size()) marks where frames begin. The same header then makes
    // prepareRead offer room for the whole payload, and capacity becomes 20971520 + 10 = 20971530.
    buffer.startFrames(response.size());
    QCOMPARE(buffer.append(header.constData(), header.size()), header.size());
    buffer.prepareRead(16, &room);
    buffer.finishRead(0);
    QCOMPARE(room, 20971520);
    QCOMPARE(buffer.capacity(), 20971530);
}

// Each row holds a payload size and the expected header in hex; every row uses opcode 1.
void tst_WebSocketParsers::clientFrame_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("header");

    // Key 01 02 03 04 ends every header.
    QTest::newRow("empty") << 0 << hex("818001020304");
    // The second byte is the length plus 128 for the mask bit: 125 + 128 = 253, written fd.
    QTest::newRow("125 bytes: 7-bit length") << 125 << hex("81fd01020304");
    // From 126 on, the 16-bit form is used: 126 + 128 = 254, written fe, followed by the length
    // big-endian, where 126 is 007e.
    QTest::newRow("126 bytes: 16-bit length") << 126 << hex("81fe007e01020304");
    QTest::newRow("65535 bytes: 16-bit length") << 65535 << hex("81feffff01020304");
    // 65536 no longer fits in 16 bits, so 127 + 128 = 255, written ff, is followed by eight length
    // bytes.
    QTest::newRow("65536 bytes: 64-bit length") << 65536 << hex("81ff000000000001000001020304");
    QTest::newRow("1 MiB: 64-bit length") << 1048576 << hex("81ff000000000010000001020304");
}

void tst_WebSocketParsers::clientFrame()
{
    QFETCH(int, size);
    QFETCH(QByteArray, header);

    QByteArray payload(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        payload[i] = char(i * 7 + 3);
    const quint8 key[4] = { 1, 2, 3, 4 };
    // The frame must be exactly the header followed by the masked payload, with nothing else.
    const QByteArray frame = WebSocketFrameWriter::clientFrame(1, payload, key);

    QCOMPARE(frame.left(header.size()).toHex(), header.toHex());
    QCOMPARE(frame.size(), header.size() + size);
    QByteArray unmasked = frame.mid(header.size());
    // XOR with key[i % 4], counted from the first payload byte, undoes the mask.
    for (int i = 0; i < unmasked.size(); ++i)
        unmasked[i] = char(unmasked[i] ^ key[i % 4]);
    QCOMPARE(unmasked, payload);
}

void tst_WebSocketParsers::maskMatchesBytewiseXor()
{
    // The word-wide loop must keep the key's phase across its tail and any offset.
    const quint8 key[4] = { 0xa1, 0x52, 0x03, 0xf4 };
    // Sizes 0 to 39 cover whole word-sized passes and every tail length. The offset picks the key
    // byte for the first data byte: with offset 2, bytes 0, 1 and 2 use key[2], key[3] and key[0].
    for (int size = 0; size < 40; ++size) {
        for (int offset = 0; offset < 4; ++offset) {
            QByteArray data(size, Qt::Uninitialized);
            for (int i = 0; i < size; ++i)
                data[i] = char(i * 31 + 5);
            QByteArray expected = data;
            for (int i = 0; i < size; ++i)
                expected[i] = char(expected[i] ^ key[(offset + i) % 4]);
            // mask changes the data in place.
            WebSocketFrameWriter::mask(data.data(), data.size(), key, offset);
            QCOMPARE(data.toHex(), expected.toHex());
        }
    }
}

// Runs without a QCoreApplication, since nothing here needs an event loop.
QTEST_APPLESS_MAIN(tst_WebSocketParsers)
#include "tst_websocketparsers.moc"
