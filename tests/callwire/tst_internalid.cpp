/*
 * Checks InternalId's edge cases: parsing its text form, the fields it keeps, the text it
 * rebuilds, conversion between kinds, ordering, hashing and the data-stream form. Each row
 * computes a string through a std::function, mostly with describe, which prints every field and
 * the text form, so one expected string shows the whole state of the identifiers involved. Rows
 * that must log also give the lines expected from ipc/internalid.cpp. The test slot captures the
 * log around each row and compares its texts, and it checks that every captured line is an error
 * at LOG_USER.
 */
#include "callwire/internalid.h"

#include "tests/logcapture.h"

#include <QtTest>

#include <functional>

using Compute = std::function<QByteArray()>;
Q_DECLARE_METATYPE(Compute)

namespace {

// Upper-case hex padded with zeros to the given width, which is how the expected strings spell
// serialHigh (4 digits) and serialLow (8 digits).
QByteArray hexNumber(quint32 value, int digits)
{
    return QByteArray::number(value, 16).toUpper().rightJustified(digits, '0');
}

// Every field and the text form, so one expected string shows what a row is about.
QByteArray describe(const InternalId &id)
{
    return "kind " + QByteArray::number(id.componentType()) + " serial "
        + hexNumber(id.serialHigh(), 4) + " " + hexNumber(id.serialLow(), 8) + " ch "
        + QByteArray::number(id.channel()) + " sub " + QByteArray::number(id.subIndex()) + " mode "
        + QByteArray::number(id.mode()) + " text " + id.toByteArray();
}

// An expected log line: the header that logHeader makes for an Error line at the given place in
// ipc/internalid.cpp, then the body.
QByteArray errorLine(int line, const QByteArray &body)
{
    return QByteArray::fromStdString(logHeader(Error, "ipc/internalid.cpp", line)) + body;
}

// The data-stream form is the only way to an identifier with another mode.
InternalId withMode(const InternalId &id, quint8 mode)
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << id;
    }
    // The data-stream row shows the stream form is ten bytes, ending with the mode (0 there);
    // overwriting that last byte and reading the bytes back gives the same identifier with another
    // mode.
    bytes[9] = char(mode);
    QDataStream in(bytes);
    InternalId result;
    in >> result;
    return result;
}

// The serial used by most rows; its text form is High as four hex digits followed by Low as eight,
// ABCDEF012345.
const quint16 High = 0xABCD;
const quint32 Low = 0xEF012345;

} // namespace

class TestInternalId : public QObject
{
    Q_OBJECT

private slots:
    void edgeCases_data();
    void edgeCases();
};

void TestInternalId::edgeCases_data()
{
    QTest::addColumn<Compute>("compute");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QByteArrayList>("logLines");

    // parse builds from text and copyOf copies. The rows show that a copy's text comes from the
    // stored fields, not from the parsed text, which shows what parsing really kept.
    const auto parse = [](const char *text) { return InternalId(QByteArray(text)); };
    const auto copyOf = [](const InternalId &id) { return InternalId(id); };
    const auto flag = [](bool value) { return QByteArray(value ? "true" : "false"); };

    QTest::newRow("default has an empty text form")
        << Compute([] { return describe(InternalId()); })
        << QByteArray("kind 255 serial 0000 00000000 ch 0 sub 0 mode 0 text ") << QByteArrayList();
    QTest::newRow("device from the serial parts")
        << Compute([] { return describe(InternalId(High, Low)); })
        << QByteArray("kind 1 serial ABCD EF012345 ch 0 sub 0 mode 0 text ABCDEF012345")
        << QByteArrayList();
    // Numbers in the text form are hex: sub-index 16 is written idp0010, and channel 3 is ch0003.
    QTest::newRow("channel idp from the serial")
        << Compute([] { return describe(InternalId::makeChannelIdp(High, Low, 3, 16)); })
        << QByteArray("kind 5 serial ABCD EF012345 ch 3 sub 16 mode 0 text "
                      "ABCDEF012345/ch0003/idp0010")
        << QByteArrayList();
    QTest::newRow("parsed idp equals the constructed one")
        << Compute([=] {
               const InternalId parsed = parse("ABCDEF012345/ch0003/idp0010");
               return describe(parsed) + " equal "
                   + flag(parsed == InternalId::makeChannelIdp(High, Low, 3, 16));
           })
        << QByteArray("kind 5 serial ABCD EF012345 ch 3 sub 16 mode 0 text "
                      "ABCDEF012345/ch0003/idp0010 equal true")
        << QByteArrayList();
    QTest::newRow("lower case stays until copied")
        << Compute([=] {
               // The parsed identifier keeps the text it was given, in lower case, while its
               // copy's text is rebuilt in upper case from the same fields.
               const InternalId parsed = parse("abcdef012345/ch0001");
               return describe(parsed) + " | " + copyOf(parsed).toByteArray();
           })
        << QByteArray("kind 2 serial ABCD EF012345 ch 1 sub 0 mode 0 text "
                      "abcdef012345/ch0001 | ABCDEF012345/ch0001")
        << QByteArrayList();
    // Eleven digits are one short of the twelve that High and Low take. Every field keeps its
    // default, the text is kept as given, and one error is logged.
    QTest::newRow("11 bytes are too short")
        << Compute([=] { return describe(parse("ABCDEF01234")); })
        << QByteArray("kind 255 serial 0000 00000000 ch 0 sub 0 mode 0 text ABCDEF01234")
        << QByteArrayList { errorLine(
               338, "Tried to construct an InternalId from to small string:  ABCDEF01234 ") };
    // An unknown third part still has its channel and sub-index read, but the kind stays 255 and
    // an error is logged.
    QTest::newRow("unknown third part")
        << Compute([=] { return describe(parse("ABCDEF012345/ch0001/zz0002")); })
        << QByteArray("kind 255 serial ABCD EF012345 ch 1 sub 2 mode 0 text "
                      "ABCDEF012345/ch0001/zz0002")
        << QByteArrayList { errorLine(395, "unknown component type ABCDEF012345/ch0001/zz0002 ") };
    QTest::newRow("channel above 255 keeps its low byte")
        << Compute([=] {
               // ch0100 is 256 in hex. Only its low byte, 0, is stored, so the parsed text keeps
               // ch0100 while the copy reads ch0000.
               const InternalId parsed = parse("ABCDEF012345/ch0100");
               return describe(parsed) + " | " + copyOf(parsed).toByteArray();
           })
        << QByteArray("kind 2 serial ABCD EF012345 ch 0 sub 0 mode 0 text "
                      "ABCDEF012345/ch0100 | ABCDEF012345/ch0000")
        << QByteArrayList();
    // dic gives kind 3, the kind that makePm also gives in the toChannelId row below.
    QTest::newRow("dic parses as pm")
        << Compute([=] { return describe(parse("ABCDEF012345/dic0001")); })
        << QByteArray("kind 3 serial ABCD EF012345 ch 0 sub 0 mode 0 text "
                      "ABCDEF012345/dic0001")
        << QByteArrayList();
    QTest::newRow("sub-index of idp starts after three letters, of fn after two")
        << Compute([=] {
               // odp0011 gives sub-index 17 and fn0012 gives 18: the digits are read after a
               // three-letter prefix in one case and a two-letter prefix in the other.
               return describe(parse("ABCDEF012345/ch0002/odp0011")) + " | "
                   + describe(parse("ABCDEF012345/ch0002/fn0012"));
           })
        << QByteArray("kind 6 serial ABCD EF012345 ch 2 sub 17 mode 0 text "
                      "ABCDEF012345/ch0002/odp0011 | kind 8 serial ABCD EF012345 ch 2 sub "
                      "18 mode 0 text ABCDEF012345/ch0002/fn0012")
        << QByteArrayList();
    // A fourth part leaves the kind invalid and the channel and sub-index at 0, unlike the unknown
    // third part above, and it logs nothing.
    QTest::newRow("four parts are invalid")
        << Compute([=] { return describe(parse("ABCDEF012345/ch0001/pm0002/x")); })
        << QByteArray("kind 255 serial ABCD EF012345 ch 0 sub 0 mode 0 text "
                      "ABCDEF012345/ch0001/pm0002/x")
        << QByteArrayList();
    QTest::newRow("mode 2 masks the serial but not the device text")
        << Compute([] {
               // In mode 2 the text form shows serialLow as X digits, while the fields and
               // deviceText keep the real serial.
               const InternalId masked = withMode(InternalId::makeChannel(High, Low, 1), 2);
               return describe(masked) + " | " + masked.deviceText();
           })
        << QByteArray("kind 2 serial ABCD EF012345 ch 1 sub 0 mode 2 text "
                      "ABCDXXXXXXXX/ch0001 | ABCDEF012345")
        << QByteArrayList();
    QTest::newRow("kind without a name logs and keeps the serial")
        << Compute([] {
               // An unknown kind (9) still logs an error, and the text form is then the bare
               // serial, without a component part.
               const char wire[InternalId::WireSize] = { 9, 1, 0, 2, 0, 0, 0, 3, 4 };
               return describe(InternalId::fromWire(wire));
           })
        << QByteArray("kind 9 serial 0001 00000002 ch 3 sub 4 mode 0 text 000100000002")
        << QByteArrayList { errorLine(480, "unknown component type 9 ") };
    QTest::newRow("component texts") << Compute([] {
        // A Dic built from wire bytes has an empty component text, shown between the brackets. A
        // device's component text is its serial, and numbers take four hex digits, so odp 255 is
        // odp00FF.
        const char dic[InternalId::WireSize] = { InternalId::Dic, 0, 0, 0, 0, 0, 0, 1, 0 };
        return InternalId(High, Low).componentText() + " "
            + InternalId::makePm(High, Low, 7).componentText() + " "
            + InternalId::makeChannelOdp(High, Low, 1, 255).componentText() + " ["
            + InternalId::fromWire(dic).componentText() + "]";
    }) << QByteArray("ABCDEF012345 pm0007 odp00FF []")
                                     << QByteArrayList();
    QTest::newRow("toChannelId refuses a device, keeps serial and channel of an odp")
        << Compute([=] {
               // out starts as a pm, so a refused conversion can be told apart: from a device,
               // toChannelId returns false and leaves out as it was.
               InternalId out = InternalId::makePm(1, 2, 3);
               const bool fromDevice = InternalId(High, Low).toChannelId(out);
               const InternalId before = out;
               // From an odp, toChannelId keeps the serial and the channel and drops the
               // sub-index, giving kind 2.
               const bool fromOdp = InternalId::makeChannelOdp(High, Low, 4, 5).toChannelId(out);
               return flag(fromDevice) + " " + describe(before) + " | " + flag(fromOdp) + " "
                   + describe(out);
           })
        << QByteArray("false kind 3 serial 0001 00000002 ch 3 sub 0 mode 0 text "
                      "000100000002/pm0003 | true kind 2 serial ABCD EF012345 ch 4 sub 0 "
                      "mode 0 text ABCDEF012345/ch0004")
        << QByteArrayList();
    QTest::newRow("toDeviceId refuses only the invalid kind")
        << Compute([=] {
               InternalId out;
               const bool fromInvalid = InternalId().toDeviceId(out);
               const bool fromIdp
                   = withMode(InternalId::makeChannelIdp(High, Low, 4, 5), 7).toDeviceId(out);
               return flag(fromInvalid) + " " + flag(fromIdp) + " " + describe(out);
           })
        << QByteArray("false true kind 1 serial ABCD EF012345 ch 0 sub 0 mode 7 text "
                      "ABCDEF012345")
        << QByteArrayList();
    QTest::newRow("from any identifier keeps serial and mode")
        << Compute([] {
               // The base is a channel pm with sub-index 9 in mode 5, so the first three results
               // can be checked against which of its fields they carry over.
               const InternalId base = withMode(InternalId::makeChannelPm(High, Low, 1, 9), 5);
               return describe(InternalId::makeChannel(base, 6)) + " | "
                   + describe(InternalId::makeChannel(withMode(InternalId(High, Low), 5), 6))
                   + " | " + describe(InternalId::makeChannelIdp(base, 2, 3)) + " | "
                   + describe(InternalId::makeChannelOdp(base, 4));
           })
        << QByteArray("kind 2 serial ABCD EF012345 ch 6 sub 9 mode 5 text ABCDEF012345/ch0006"
                      " | kind 2 serial ABCD EF012345 ch 6 sub 0 mode 5 text "
                      "ABCDEF012345/ch0006 | kind 5 serial ABCD EF012345 ch 2 sub 3 mode 5 "
                      "text ABCDEF012345/ch0002/idp0003 | kind 6 serial ABCD EF012345 ch 1 "
                      "sub 4 mode 0 text ABCDEF012345/ch0001/odp0004")
        << QByteArrayList();
    QTest::newRow("belongsTo in its order of tests") << Compute([=] {
        const InternalId device(High, Low);
        const InternalId channel = InternalId::makeChannel(High, Low, 1);
        const InternalId idp = InternalId::makeChannelIdp(High, Low, 1, 2);
        // The eight flags, in order: an idp belongs to its device, its channel and itself. A
        // device does not belong to its channel, nor a channel to its idp. The idp does not belong
        // to another channel, to an odp with the same numbers, or to its device in another mode.
        return flag(idp.belongsTo(device)) + flag(idp.belongsTo(channel)) + flag(idp.belongsTo(idp))
            + flag(device.belongsTo(channel)) + flag(channel.belongsTo(idp))
            + flag(idp.belongsTo(InternalId::makeChannel(High, Low, 2)))
            + flag(idp.belongsTo(InternalId::makeChannelOdp(High, Low, 1, 2)))
            + flag(idp.belongsTo(withMode(device, 2)));
    }) << QByteArray("truetruetruefalsefalsefalsefalsefalse")
                                                     << QByteArrayList();
    // Matched in order with the expected flags. Upper-case text, four hex digits after ch (chFFFF
    // too) and an empty middle part pass. Lower case, the prefix chan, five digits and the empty
    // string fail.
    const QByteArrayList validity { "ABCDEF012345/ch0001", "abcdef012345", "ABCDEF012345/chan0001",
        "ABCDEF012345/ch12345", "ABCDEF012345/chFFFF", "", "ABCDEF012345//ch1" };
    QTest::newRow("isValidText") << Compute([=] {
        QByteArray result;
        for (const QByteArray &text : validity)
            result += flag(InternalId::isValidText(text)) + " ";
        return result;
    }) << QByteArray("true false false false true false true ")
                                 << QByteArrayList();
    QTest::newRow("ordering compares serialLow first") << Compute([=] {
        // a has the larger serialHigh but the smaller serialLow, and a < b holds, so serialLow is
        // compared first.
        const InternalId a = parse("000100000001");
        const InternalId b = parse("000000000002");
        return flag(a < b) + " " + flag(b > a) + " " + flag(b < a) + " " + flag(a != b);
    }) << QByteArray("true true false true") << QByteArrayList();
    QTest::newRow("data stream form is 10 bytes and marks the text stale")
        << Compute([] {
               QByteArray bytes;
               QDataStream out(&bytes, QIODevice::WriteOnly);
               out << InternalId::makeChannelIdp(High, Low, 3, 16);
               // The target starts from parsed text, which the stream read must replace: the
               // expected text is the one rebuilt from the fields read.
               InternalId read(QByteArray("000000000001"));
               QDataStream in(bytes);
               in >> read;
               // The ten stream bytes in hex come before the description of what was read back.
               return bytes.toHex() + " " + describe(read);
           })
        << QByteArray("abcdef01234505031000 kind 5 serial ABCD EF012345 ch 3 sub 16 mode 0 "
                      "text ABCDEF012345/ch0003/idp0010")
        << QByteArrayList();
    QTest::newRow("hash mixes channel and sub-index into serialLow") << Compute([] {
        // With serialLow 0x10, channel 3 and sub-index 16, the expected hash is 10030010 in hex.
        // Each of the three shows in it as its own byte, and serialHigh ABCD does not show at all.
        return QByteArray::number(
            quint64(qHash(InternalId::makeChannelIdp(High, 0x10, 3, 16))), 16);
    }) << QByteArray("10030010") << QByteArrayList();
}

void TestInternalId::edgeCases()
{
    QFETCH(Compute, compute);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArrayList, logLines);

    // A capture for this row alone, so only the lines this row's compute logs are compared.
    LogCapture capture;
    QCOMPARE(compute(), expected);
    QCOMPARE(capture.texts(), logLines);
    // Every line logged in these rows must be an error at the LOG_USER facility.
    for (const LogCapture::Line &line : capture.lines())
        QCOMPARE(line.priority, LOG_USER | LOG_ERR);
}

QTEST_APPLESS_MAIN(TestInternalId)
#include "tst_internalid.moc"
