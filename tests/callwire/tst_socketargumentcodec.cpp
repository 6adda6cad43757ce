/*
 * Checks the wire codec for socket call arguments by encoding each value type to exact bytes and
 * decoding them back, both from a whole buffer and from a buffer that grows one byte at a time.
 * Each decode first reads the one-byte tag with readValueType and then the body with readValue. A
 * resumed read carries a DecodeProgress across calls, and the tests require that each body byte is
 * examined only once and that no frames are left over at the end. LogCapture records what the
 * codec logs, so each case can also assert the exact error lines or their absence.
 */
#include "callwire/socketargumentcodec.h"

#include "tests/hexbytes.h"
#include "tests/logcapture.h"

#include <QtTest>

#include <cfloat>
#include <cmath>
#include <limits>

// These registrations let SocketArgument and DecodeStatus serve as QTest data columns and be read
// back with QFETCH.
Q_DECLARE_METATYPE(SocketArgument)
Q_DECLARE_METATYPE(DecodeStatus)

namespace {

// Encodes through appendValue into an empty buffer, so the result is exactly the tag followed by
// the body.
QByteArray encoded(const SocketArgument &value)
{
    QByteArray bytes;
    appendValue(bytes, value);
    return bytes;
}

// A tag and a body, as the message layer reads them.
DecodeStatus decode(
    const QByteArray &bytes, int &position, SocketArgument &value, int limit = MaxValueBytes)
{
    // The tag is read first; if it is missing or invalid, that status is returned and readValue is
    // never reached.
    qint8 tag = 0;
    const DecodeStatus status = readValueType(bytes.constData(), int(bytes.size()), position, tag);
    if (status != Decoded)
        return status;
    return readValue(bytes.constData(), int(bytes.size()), position, tag, value, limit);
}

// The same, with the body fed one byte more at a time and each read resuming where the last
// stopped, as the message layer feeds a value that trickles in.
DecodeStatus decodeResuming(const QByteArray &bytes, int &position, SocketArgument &value,
    DecodeProgress &progress, int limit = MaxValueBytes)
{
    // Unlike decode, readValue here receives a shortened length and the shared progress, so each
    // call can resume instead of rescanning.
    qint8 tag = 0;
    DecodeStatus status = readValueType(bytes.constData(), int(bytes.size()), position, tag);
    if (status != Decoded)
        return status;
    // The length starts at the current position, just past the tag, so the first call sees no body
    // bytes. It grows until a call stops asking for more. If every call asks for more,
    // NeedMoreData is the result.
    for (int length = position; length <= bytes.size(); ++length) {
        status = readValue(bytes.constData(), length, position, tag, value, limit, progress);
        if (status != NeedMoreData)
            break;
    }
    return status;
}

// Builds an InternalId straight from fixed wire bytes with fromWire, so the matching row checks
// that such an id re-encodes to the same bytes.
InternalId unnamedKind()
{
    return InternalId::fromWire(hex("09 FF FF FF FF FF FF FF FF").constData());
}

// A significand of 52 one-bits scaled by 2^971. The encoder clamps infinities and values that are
// too large to this number.
const double LargestMagnitude = std::ldexp(double((quint64(1) << 52) - 1), 971);

} // namespace

class TestSocketArgumentCodec : public QObject
{
    Q_OBJECT

private slots:
    void bytes_data();
    void bytes();
    void doublesOutsideTheFormat_data();
    void doublesOutsideTheFormat();
    void decoding_data();
    void decoding();
    void variantMapLeavesOutWhatItCannotWrite();
    void invalidValueIsItsTagAlone();
};

void TestSocketArgumentCodec::bytes_data()
{
    QTest::addColumn<SocketArgument>("value");
    QTest::addColumn<QByteArray>("bytes");

    // Integers are little-endian two's complement after the tag, so -5 becomes FB FF FF FF.
    QTest::newRow("int32 -5") << SocketArgument(-5) << hex("05 FB FF FF FF");
    QTest::newRow("bool true") << SocketArgument(true) << hex("0B 01");
    // 258 is 0x0102, written low byte first as 02 01.
    QTest::newRow("uint16 258") << SocketArgument(ushort(258)) << hex("08 02 01");
    // The four-byte length counts UTF-8 bytes, not characters: U+00E9 is C3 A9, so the length is
    // 2.
    QTest::newRow("string16 counts UTF-8 bytes")
        << SocketArgument(QString(QChar(0xE9))) << hex("01 02 00 00 00 C3 A9");
    QTest::newRow("empty string16") << SocketArgument(QString()) << hex("01 00 00 00 00");
    QTest::newRow("double 1.0") << SocketArgument(1.0) << hex("0F 00 00 00 00 00 00 18 00");
    QTest::newRow("double 0.25") << SocketArgument(0.25) << hex("0F 00 00 00 00 00 00 F8 7F");
    QTest::newRow("double -2.5") << SocketArgument(-2.5) << hex("0F 00 00 00 00 00 00 2A 80");
    QTest::newRow("double 0.0") << SocketArgument(0.0) << hex("0F 00 00 00 00 00 00 00 00");
    // The map holds a count, a length-prefixed key, and then a tagged value. The QString value is
    // written with tag 02 as a byte string, which the check in bytes() confirms on decode.
    QTest::newRow("variant map with a string value")
        << SocketArgument(QVariantMap { { "a", QString("x") } })
        << hex("11 01 00 00 00 01 00 00 00 61 02 01 00 00 00 78");
    QTest::newRow("internal id") << SocketArgument(InternalId::makeChannelIdp(0xABCD, 0xEF012345, 3,
        16)) << hex("0E 05 CD AB 45 23 01 EF 03 10");

    QTest::newRow("int8 minimum") << SocketArgument(qint8(-128)) << hex("03 80");
    QTest::newRow("int8 maximum") << SocketArgument(qint8(127)) << hex("03 7F");
    QTest::newRow("uint8 maximum") << SocketArgument(quint8(255)) << hex("07 FF");
    QTest::newRow("int16 minimum") << SocketArgument(short(-32768)) << hex("04 00 80");
    QTest::newRow("uint16 maximum") << SocketArgument(ushort(65535)) << hex("08 FF FF");
    QTest::newRow("int32 minimum")
        << SocketArgument(std::numeric_limits<int>::min()) << hex("05 00 00 00 80");
    QTest::newRow("int32 maximum")
        << SocketArgument(std::numeric_limits<int>::max()) << hex("05 FF FF FF 7F");
    QTest::newRow("uint32 maximum")
        << SocketArgument(std::numeric_limits<uint>::max()) << hex("09 FF FF FF FF");
    QTest::newRow("int64 minimum")
        << SocketArgument(std::numeric_limits<qint64>::min()) << hex("06 00 00 00 00 00 00 00 80");
    QTest::newRow("int64 maximum")
        << SocketArgument(std::numeric_limits<qint64>::max()) << hex("06 FF FF FF FF FF FF FF 7F");
    QTest::newRow("uint64 maximum")
        << SocketArgument(std::numeric_limits<quint64>::max()) << hex("0A FF FF FF FF FF FF FF FF");
    QTest::newRow("bool false") << SocketArgument(false) << hex("0B 00");
    QTest::newRow("string8 with NUL and FF")
        << SocketArgument(QByteArray("\x00\xff", 2)) << hex("02 02 00 00 00 00 FF");
    QTest::newRow("empty string8") << SocketArgument(QByteArray()) << hex("02 00 00 00 00");
    QTest::newRow("int list") << SocketArgument(QList<int> { std::numeric_limits<int>::min(), 0,
        -1 }) << hex("0C 03 00 00 00 00 00 00 80 00 00 00 00 FF FF FF FF");
    QTest::newRow("empty int list") << SocketArgument(QList<int>()) << hex("0C 00 00 00 00");
    QTest::newRow("string list") << SocketArgument(QStringList { "", "a\nb" })
                                 << hex("0D 02 00 00 00 00 00 00 00 03 00 00 00 61 0A 62");
    // The entries are given as b then a, but they are written in key order, a first.
    QTest::newRow("string map in key order")
        << SocketArgument(StringMapPayload { { "b", "2" }, { "a", "" } })
        << hex("10 02 00 00 00 01 00 00 00 61 00 00 00 00 01 00 00 00 62 01 00 00 00 32");
    QTest::newRow("empty variant map") << SocketArgument(QVariantMap()) << hex("11 00 00 00 00");
    QTest::newRow("internal id of a kind without name")
        << SocketArgument(unnamedKind()) << hex("0E 09 FF FF FF FF FF FF FF FF");
    QTest::newRow("double 3.0") << SocketArgument(3.0) << hex("0F 00 00 00 00 00 00 2C 00");
    QTest::newRow("double largest magnitude")
        << SocketArgument(LargestMagnitude) << hex("0F FF FF FF FF FF FF FF 3F");
    QTest::newRow("double 2^-1025 with the smallest exponent")
        << SocketArgument(std::ldexp(1.0, -1025)) << hex("0F 00 00 00 00 00 00 08 40");
    QTest::newRow("double smallest subnormal")
        << SocketArgument(std::numeric_limits<double>::denorm_min())
        << hex("0F 04 00 00 00 00 00 00 40");
}

void TestSocketArgumentCodec::bytes()
{
    QFETCH(SocketArgument, value);
    QFETCH(QByteArray, bytes);

    LogCapture capture;
    // The capture stays active for the whole test, so the check on its lines further down covers
    // both encoding and decoding.
    QCOMPARE(encoded(value).toHex(' '), bytes.toHex(' '));

    // Every cut inside the value waits for more and consumes nothing.
    for (int cut = 1; cut < bytes.size(); ++cut) {
        int position = 0;
        SocketArgument decoded(QString("untouched"));
        QCOMPARE(decode(bytes.left(cut), position, decoded), NeedMoreData);
        // Position 1 means the tag was consumed but no body byte was, so the caller can retry from
        // the same place.
        QCOMPARE(position, 1);
        // The incomplete read leaves the target value untouched.
        QCOMPARE(decoded.toString16(), QString("untouched"));
    }

    // Whole, and followed by the next value's bytes.
    int position = 0;
    SocketArgument decoded;
    // The trailing 05 01 must not be consumed: the decoder has to stop at the end of this value.
    QCOMPARE(decode(bytes + hex("05 01"), position, decoded), Decoded);
    QCOMPARE(position, int(bytes.size()));
    QCOMPARE(encoded(decoded).toHex(' '), bytes.toHex(' '));
    QVERIFY(capture.lines().isEmpty());
    QCOMPARE(decoded.toDebugString(), value.toDebugString());

    // Strings inside a map arrive as byte arrays.
    if (value.type() == VariantMap && !value.toVariantMap().isEmpty())
        QCOMPARE(decoded.toVariantMap().value("a").metaType(), QMetaType::fromType<QByteArray>());

    // Trickled in, every byte of the body is decoded once.
    position = 0;
    SocketArgument resumed;
    DecodeProgress progress;
    QCOMPARE(decodeResuming(bytes, position, resumed, progress), Decoded);
    QCOMPARE(position, int(bytes.size()));
    QCOMPARE(resumed.toDebugString(), value.toDebugString());
    // The body is the whole buffer minus its one-byte tag, so this count shows that no body byte
    // was re-examined across the resumed calls.
    QCOMPARE(progress.examined, qint64(bytes.size() - 1));
    // A finished decode leaves no partial frames in the progress.
    QCOMPARE(progress.frames.size(), 0);
}

void TestSocketArgumentCodec::doublesOutsideTheFormat_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<double>("decoded");

    const double infinity = std::numeric_limits<double>::infinity();
    // NaN and negative zero both encode to all-zero bytes, so each decodes as positive zero.
    QTest::newRow("NaN as zero") << std::numeric_limits<double>::quiet_NaN()
                                 << hex("00 00 00 00 00 00 00 00") << 0.0;
    QTest::newRow("negative zero as zero") << -0.0 << hex("00 00 00 00 00 00 00 00") << 0.0;
    QTest::newRow("infinity as the largest magnitude")
        << infinity << hex("FF FF FF FF FF FF FF 3F") << LargestMagnitude;
    // Clamping keeps the sign, so negative infinity becomes the negative largest magnitude.
    QTest::newRow("negative infinity keeps its sign")
        << -infinity << hex("FF FF FF FF FF FF FF BF") << -LargestMagnitude;
    QTest::newRow("DBL_MAX beyond the exponent")
        << DBL_MAX << hex("FF FF FF FF FF FF FF 3F") << LargestMagnitude;
    QTest::newRow("2^1023 beyond the exponent")
        << std::ldexp(1.0, 1023) << hex("FF FF FF FF FF FF FF 3F") << LargestMagnitude;
    QTest::newRow("tiny negative keeps sign and value")
        << -std::ldexp(3.0, -1070) << hex("C0 00 00 00 00 00 00 C0") << -std::ldexp(3.0, -1070);
    // Only 52 significant bits survive, so 1 plus DBL_EPSILON comes back as exactly 1.0.
    QTest::newRow("53rd significant bit is truncated")
        << 1.0 + DBL_EPSILON << hex("00 00 00 00 00 00 18 00") << 1.0;
}

void TestSocketArgumentCodec::doublesOutsideTheFormat()
{
    QFETCH(double, value);
    QFETCH(QByteArray, body);
    QFETCH(double, decoded);

    char bytes[8];
    encodeDouble(value, bytes);
    QCOMPARE(QByteArray(bytes, 8).toHex(' '), body.toHex(' '));
    const double back = decodeDouble(bytes);
    QCOMPARE(back, decoded);
    // QCOMPARE treats 0.0 and -0.0 as equal, so the signs are compared separately.
    QCOMPARE(std::signbit(back), std::signbit(decoded));
}

void TestSocketArgumentCodec::decoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("limit");
    QTest::addColumn<DecodeStatus>("status");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("dump");
    QTest::addColumn<QByteArrayList>("logs");

    const int max = MaxValueBytes;
    QTest::newRow("no tag yet") << QByteArray() << max << NeedMoreData << 0 << QString()
                                << QByteArrayList();
    // On Broken, as on NeedMoreData, the position stays just after the tag.
    QTest::newRow("tag 18") << hex("12 00") << max << Broken << 1 << QString()
                            << QByteArrayList { "invalid value type 18 at position 1" };
    // The tag is a qint8, so byte 80 is reported as -128.
    QTest::newRow("tag byte shown signed")
        << hex("80") << max << Broken << 1 << QString()
        << QByteArrayList { "invalid value type -128 at position 1" };
    QTest::newRow("tag 0 has no payload") << hex("00") << max << Broken << 1 << QString()
                                          << QByteArrayList { "Unsupported data type 0" };
    // The bytes 01 02 read as 0x0201 = 513. The position stops at 3, leaving FF unread.
    QTest::newRow("tag 4 and two bytes")
        << hex("04 01 02 FF") << max << Decoded << 3 << QString("short:513") << QByteArrayList();
    QTest::newRow("int32 with 3 of its 4 bytes")
        << hex("05 01 02 03") << max << NeedMoreData << 1 << QString() << QByteArrayList();
    // 01 02 03 04 read as 0x04030201 = 67305985.
    QTest::newRow("int32 with all 4 bytes") << hex("05 01 02 03 04") << max << Decoded << 5
                                            << QString("int:67305985") << QByteArrayList();
    QTest::newRow("any non-zero byte is true")
        << hex("0B 02") << max << Decoded << 2 << QString("bool:true") << QByteArrayList();
    // A negative count yields an empty list. Only the four count bytes are consumed, so the
    // trailing 01 is left unread.
    QTest::newRow("int list with count -1 is empty")
        << hex("0C FF FF FF FF 01") << max << Decoded << 5 << QString("QList<int>:")
        << QByteArrayList();
    QTest::newRow("string list with a negative count is empty")
        << hex("0D FB FF FF FF") << max << Decoded << 5 << QString("QStringList:")
        << QByteArrayList();
    // Both entries use key "a", and the later value "2" is the one kept.
    QTest::newRow("repeated key replaces the earlier entry")
        << hex("10 02 00 00 00 01 00 00 00 61 01 00 00 00 31 01 00 00 00 61 01 00 00 00 32") << max
        << Decoded << 25 << QString("QMap<QString, QString>:a:2,") << QByteArrayList();
    QTest::newRow("string8 with a negative length")
        << hex("02 FF FF FF FF 00") << max << Broken << 1 << QString()
        << QByteArrayList { "negative length -1 at position 1" };
    // This string8 length is within the limit, so the decoder waits for the body instead of
    // failing.
    QTest::newRow("string8 just within the limit waits")
        << hex("02 FC FF FF 03 61") << max << NeedMoreData << 1 << QString() << QByteArrayList();
    QTest::newRow("string16 beyond the limit")
        << hex("01 FD FF FF 03 61") << max << Broken << 1 << QString()
        << QByteArrayList {
               "length 67108861 at position 1 exceeds the limit of 67108864 bytes per message"
           };
    // This row passes its own limit of 13 instead of MaxValueBytes. A length of 10 is then refused
    // at once rather than waited for.
    QTest::newRow("string8 beyond what the message has left")
        << hex("02 0A 00 00 00") << 13 << Broken << 1 << QString()
        << QByteArrayList {
               "length 10 at position 1 exceeds the limit of 67108864 bytes per message"
           };
    QTest::newRow("int list count beyond the limit")
        << hex("0C 00 00 00 01") << max << Broken << 1 << QString()
        << QByteArrayList {
               "count 16777216 at position 1 exceeds the limit of 67108864 bytes per message"
           };
    QTest::newRow("string list count beyond the limit")
        << hex("0D 00 00 00 01") << max << Broken << 1 << QString()
        << QByteArrayList {
               "count 16777216 at position 1 exceeds the limit of 67108864 bytes per message"
           };
    QTest::newRow("string map count beyond the limit")
        << hex("10 00 00 80 00") << max << Broken << 1 << QString()
        << QByteArrayList {
               "count 8388608 at position 1 exceeds the limit of 67108864 bytes per message"
           };
    QTest::newRow("variant map count beyond the limit")
        << hex("11 CD CC CC 00") << max << Broken << 1 << QString()
        << QByteArrayList {
               "count 13421773 at position 1 exceeds the limit of 67108864 bytes per message"
           };
    // The reported position is that of the inner string's length field, counted from the start of
    // the outer buffer.
    QTest::newRow("string in a list beyond the limit")
        << hex("0D 01 00 00 00 FC FF FF 03") << max << Broken << 1 << QString()
        << QByteArrayList {
               "length 67108860 at position 5 exceeds the limit of 67108864 bytes per message"
           };
    // A bad tag inside the map breaks the whole value, even though bytes after it are missing, and
    // the reported position is absolute.
    QTest::newRow("variant map with an invalid nested tag is broken, not waiting")
        << hex("11 01 00 00 00 01 00 00 00 61 12 00 00") << max << Broken << 1 << QString()
        << QByteArrayList { "invalid value type 18 at position 11" };
    QTest::newRow("variant map with a nested tag 0 is broken")
        << hex("11 01 00 00 00 01 00 00 00 61 00 00 00") << max << Broken << 1 << QString()
        << QByteArrayList { "Unsupported data type 0" };
    QTest::newRow("variant map keeps a nested int")
        << hex("11 01 00 00 00 01 00 00 00 61 05 07 00 00 00") << max << Decoded << 15
        << QString("QVariantMap:a:7,") << QByteArrayList();
    QTest::newRow("variant map waits for its nested value")
        << hex("11 01 00 00 00 01 00 00 00 61 05 07 00") << max << NeedMoreData << 1 << QString()
        << QByteArrayList();
    QTest::newRow("variant map waits for its nested tag")
        << hex("11 01 00 00 00 01 00 00 00 61") << max << NeedMoreData << 1 << QString()
        << QByteArrayList();
    // Each level is a one-entry map with an empty key whose value is another variant map, tag 11.
    const QByteArray level = hex("01 00 00 00 00 00 00 00 11");
    // This gives an outer map plus 15 nested ones, closed by an empty map: 1 + 9 × 15 + 4 = 140
    // bytes consumed.
    QTest::newRow("variant maps nested 15 deep")
        << QByteArray(hex("11") + level.repeated(15) + hex("00 00 00 00")) << max << Decoded
        << 1 + 9 * 15 + 4 << QString("QVariantMap::,") << QByteArrayList();
    // With 16 levels, the error is reported at 1 + 9 × 16 = 145, where the innermost map's count
    // would begin.
    QTest::newRow("variant maps nested 16 deep")
        << QByteArray(hex("11") + level.repeated(16) + hex("00 00 00 00")) << max << Broken << 1
        << QString()
        << QByteArrayList { "QVariantMap nested deeper than 16 levels at position 145" };
}

void TestSocketArgumentCodec::decoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, limit);
    QFETCH(DecodeStatus, status);
    QFETCH(int, position);
    QFETCH(QString, dump);
    QFETCH(QByteArrayList, logs);

    LogCapture capture;
    int at = 0;
    SocketArgument value;
    QCOMPARE(decode(bytes, at, value, limit), status);
    QCOMPARE(at, position);
    QCOMPARE(value.toDebugString(), dump);
    QCOMPARE(capture.texts(), logs);
    // Every line the codec logs goes out as a user-facility error.
    for (const LogCapture::Line &line : capture.lines())
        QCOMPARE(line.priority, LOG_USER | LOG_ERR);

    // Trickled in, the value ends the same way, with the same lines, having looked at each byte
    // of a decoded body once.
    LogCapture resumedCapture;
    at = 0;
    SocketArgument resumed;
    DecodeProgress progress;
    QCOMPARE(decodeResuming(bytes, at, resumed, progress, limit), status);
    QCOMPARE(at, position);
    QCOMPARE(resumed.toDebugString(), dump);
    QCOMPARE(resumedCapture.texts(), logs);
    // The examined count is only pinned for Decoded, because a broken or waiting read may stop
    // partway through the body.
    if (status == Decoded)
        QCOMPARE(progress.examined, qint64(position - 1));
    // While waiting, frames may remain so that the next call can resume; otherwise none may be
    // left.
    if (status != NeedMoreData)
        QCOMPARE(progress.frames.size(), 0);
}

void TestSocketArgumentCodec::variantMapLeavesOutWhatItCannotWrite()
{
    LogCapture capture;
    const QVariantMap map { { "a", QString("x") }, { "b", 5 }, { "c", QByteArray("y") } };
    // The int entry "b" cannot be written and is dropped with a log line. The count then says 2,
    // and both the QString and the QByteArray are written as tag 02.
    const QByteArray bytes = encoded(SocketArgument(map));
    QCOMPARE(bytes.toHex(' '),
        hex("11 02 00 00 00 01 00 00 00 61 02 01 00 00 00 78 01 00 00 00 63 02 01 00 00 00 79")
            .toHex(' '));
    QCOMPARE(capture.texts(), QByteArrayList { "invalid QVariantMap value from type int" });

    int position = 0;
    SocketArgument decoded;
    QCOMPARE(decode(bytes, position, decoded), Decoded);
    QCOMPARE(decoded.toDebugString(), QString("QVariantMap:a:x,c:y,"));
}

void TestSocketArgumentCodec::invalidValueIsItsTagAlone()
{
    LogCapture capture;
    // An empty SocketArgument writes only the tag 00, with no body, and logs that its type was not
    // handled.
    QCOMPARE(encoded(SocketArgument()), hex("00"));
    QCOMPARE(capture.texts(), QByteArrayList { "unhandled data type: 0" });
}

// The tests need no QApplication, since the codec runs without an event loop.
QTEST_APPLESS_MAIN(TestSocketArgumentCodec)
#include "tst_socketargumentcodec.moc"
