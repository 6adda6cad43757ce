// The Wireshark dissector of tools/wireshark run by tshark over captures built from messages
// that our own writers encode: text2pcap wraps the bytes in fake TCP segments, tshark decodes
// them to PDML, and every message, value and skipped byte is checked against what was written.
#include "callwire/callprotocol.h"
#include "tests/ownsession.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <signal.h>

namespace {

// tshark loads its dissectors and the Lua script first: seconds on a busy machine.
constexpr int ToolTimeoutMs = 120000;
// Ports the capture's fake TCP headers carry; no dissector of tshark claims them.
constexpr int ClientPort = 47011;
constexpr int ServicePort = 47012;
// A live capture is proven running by probe connections to the captured port, this many, each
// given this long to show up; its packets come in batches at least this often.
constexpr int CaptureProbes = 20;
constexpr int CaptureProbeMs = 1000;

// One item the dissector shows: a message, or bytes it skipped.
struct DecodedValue
{
    int tag = -1;
    QString label; // "Value 1 (int32): -5"
    QString text;
    QByteArray bytes;
};

struct DecodedItem
{
    bool skipped = false;
    QMap<QString, QString> fields; // direct fields of the item: name -> shown value
    QByteArray bytes; // the whole message (from its signature field) or the skipped bytes
    QList<DecodedValue> values;
    QStringList texts; // the text of every value, nested ones before the map that holds them
    QStringList experts;
};

struct Capture
{
    QList<DecodedItem> items;
    // Malformed-packet marks: those of the dissector's own "broken value" items, and any other
    // (an exception in the dissector, a Lua error, a bound tshark checks).
    int brokenMarks = 0;
    int malformed = 0;
    QByteArray output; // stdout and stderr, for the "Lua Error" check and failure messages
    QString xmlError; // where the PDML ended early or is no XML
};

// What the test wrote, in stream order.
struct Expected
{
    bool skipped = false;
    QByteArray bytes; // the whole message, or up to where it breaks
    int kind = -1;
    int callId = -1;
    int success = -1;
    QByteArray name;
    QList<QByteArray> values; // tag and body of each value, as written
    QList<QByteArray> nested; // where maps nest: every value, inner ones before their map
    QString expert; // for a broken message: the reason the dissector must give
};

QByteArray encoded(const SocketArgument &value)
{
    QByteArray bytes;
    appendValue(bytes, value);
    return bytes;
}

// The value a receiver of ours decodes from the bytes: what the dissector's text must match.
SocketArgument received(const QByteArray &bytes)
{
    int position = 0;
    qint8 tag = 0;
    SocketArgument value;
    if (readValueType(bytes.constData(), int(bytes.size()), position, tag) != Decoded
        || readValue(bytes.constData(), int(bytes.size()), position, tag, value) != Decoded
        || position != bytes.size())
        qWarning("test data: not one whole value: %s", bytes.toHex().constData());
    return value;
}

QByteArray string8Body(const QByteArray &bytes)
{
    QByteArray out;
    appendInt32(out, qint32(bytes.size()));
    return out + bytes;
}

// A VariantMap holding other values than strings, which our writers never send but a receiver
// decodes: entries of key and tagged value, in key order.
QByteArray nestedMap(const QList<QPair<QByteArray, QByteArray>> &entries)
{
    QByteArray bytes;
    appendInt8(bytes, qint8(VariantMap));
    appendInt32(bytes, qint32(entries.size()));
    for (const auto &entry : entries)
        bytes += string8Body(entry.first) + entry.second;
    return bytes;
}

Expected callMessage(
    MessageKind kind, quint16 callId, const QByteArray &name, const QList<SocketArgument> &values)
{
    MessageBuffer writer;
    writeCallMessage(writer, kind, callId, name, values.constData(), int(values.size()));
    Expected e;
    e.bytes = writer.bytes;
    e.kind = kind;
    e.callId = kind == CallWithReply ? callId : -1;
    e.name = name;
    for (const SocketArgument &value : values)
        e.values << encoded(value);
    return e;
}

Expected returnMessage(quint16 callId, bool success, const SocketArgument &value = {})
{
    MessageBuffer writer;
    writeReturnValueMessage(writer, callId, success, value);
    Expected e;
    e.bytes = writer.bytes;
    e.kind = ReturnValue;
    e.callId = callId;
    e.success = success ? 1 : 0;
    if (success && value.isValid())
        e.values << encoded(value);
    return e;
}

// The two messages that carry one text and no call id: a subscription and a client's name.
Expected textMessage(
    bool (*write)(MessageSink &, const QByteArray &), int kind, const QByteArray &text)
{
    MessageBuffer writer;
    write(writer, text);
    Expected e;
    e.bytes = writer.bytes;
    e.kind = kind;
    e.values << encoded(SocketArgument(text));
    return e;
}

Expected subscriptionMessage(const QByteArray &signature)
{
    return textMessage(writeSignalSubscriptionMessage, SignalSubscription, signature);
}

Expected clientNameMessage(const QByteArray &name)
{
    return textMessage(writeClientNameMessage, ClientName, name);
}

Expected signalMessage(const QByteArray &name, const QList<SocketArgument> &values)
{
    Expected e;
    e.bytes = signalEmissionMessage(name, values.constData(), int(values.size()));
    e.kind = SignalEmission;
    e.name = name;
    for (const SocketArgument &value : values)
        e.values << encoded(value);
    return e;
}

// A signal emission assembled from raw values, for what our writers never produce.
Expected rawSignalMessage(const QByteArray &name, const QList<QByteArray> &values)
{
    Expected e = signalMessage(name, {});
    e.bytes.chop(1);
    for (const QByteArray &value : values)
        e.bytes += value;
    appendUInt8(e.bytes, 0);
    e.values = values;
    return e;
}

// A message up to the byte where a value breaks: the good values, then the bytes of the broken
// value before that byte. The bytes from there on are what the dissector skips.
Expected brokenMessage(const QByteArray &name, const QList<SocketArgument> &good,
    const QByteArray &beforeBreak, const QString &reason)
{
    Expected e = signalMessage(name, good);
    e.bytes.chop(1);
    e.bytes += beforeBreak;
    e.expert = reason;
    return e;
}

Expected skipped(const QByteArray &bytes)
{
    Expected e;
    e.skipped = true;
    e.bytes = bytes;
    return e;
}

// The byte streams of one TCP connection, cut into segments, and what they carry. Segments go
// from the client to the service until the stream turns to the other direction.
class Stream
{
public:
    enum Direction { ToService, ToClient };

    // Appends to the current segment; cuts are offsets into these bytes where a new segment
    // begins.
    void add(const QString &row, const Expected &item, const QList<int> &cuts = {})
    {
        int from = 0;
        for (int cut : cuts) {
            m_segments.last().bytes += item.bytes.mid(from, cut - from);
            endSegment();
            from = cut;
        }
        m_segments.last().bytes += item.bytes.mid(from);
        m_rows << qMakePair(row, item);
    }
    // Bytes that show up as no item of their own (the tail of a broken message is one skipped
    // item with what follows).
    void addBytes(const QByteArray &bytes) { m_segments.last().bytes += bytes; }
    void endSegment() { m_segments << Segment { m_segments.last().direction, {} }; }
    // Later segments go the other way, with the TCP sequence of that direction.
    void turn(Direction direction) { m_segments << Segment { direction, {} }; }

    const QList<QPair<QString, Expected>> &rows() const { return m_rows; }
    // text2pcap's input (with -D): each segment as offset lines of hexadecimal bytes, the first
    // one marked I (client to service) or O (service to client).
    QByteArray hexDump() const
    {
        QByteArray out;
        for (const Segment &segment : m_segments) {
            const char *direction = segment.direction == ToService ? "I " : "O ";
            for (int i = 0; i < segment.bytes.size(); i += 16)
                out += QByteArray(i ? "" : direction)
                    + QByteArray::number(i, 16).rightJustified(6, '0') + ' '
                    + segment.bytes.mid(i, 16).toHex(' ') + '\n';
        }
        return out;
    }

private:
    struct Segment
    {
        Direction direction;
        QByteArray bytes;
    };
    QList<Segment> m_segments { Segment { ToService, {} } };
    QList<QPair<QString, Expected>> m_rows;
};

QList<SocketArgument> everyType()
{
    const InternalId id = InternalId::makeChannelIdp(0xABCD, 0xEF012345u, 3, 16);
    QVariantMap variants { { QStringLiteral("a"), QStringLiteral("x") },
        { QStringLiteral("bytes"), QByteArray("raw") } };
    return { SocketArgument(QStringLiteral("caf\u00e9")), SocketArgument(QByteArray("\x00\xff", 2)),
        SocketArgument(qint8(-128)), SocketArgument(short(-300)), SocketArgument(int(-5)),
        SocketArgument(qint64(-1234567890123LL)), SocketArgument(quint8(255)),
        SocketArgument(ushort(258)), SocketArgument(uint(4000000000u)),
        SocketArgument(quint64(18446744073709551615ULL)), SocketArgument(true),
        SocketArgument(QList<int> { 1, -2, 2147483647 }),
        SocketArgument(QStringList { QStringLiteral("one"), QStringLiteral("two\nlines") }),
        SocketArgument(id), SocketArgument(-2.5),
        SocketArgument(StringMapPayload {
            { QStringLiteral("b"), QStringLiteral("2") }, { QStringLiteral("a"), QString() } }),
        SocketArgument(variants) };
}

Stream captureStream()
{
    Stream s;
    // Ends in the first three bytes of a marker, which the search must not take for one.
    s.add(QStringLiteral("garbage before the first marker"),
        skipped(QByteArray("junk\x45\xbf\xd7", 7)));
    s.add(QStringLiteral("call with reply"),
        callMessage(
            CallWithReply, 7, "getConfigValue", { SocketArgument(QStringLiteral("lang")) }));
    s.endSegment();
    s.add(QStringLiteral("call without reply"),
        callMessage(CallWithoutReply, 0, "setConfigValue",
            { SocketArgument(QStringLiteral("lang")), SocketArgument(QStringLiteral("de")),
                SocketArgument(true) }));
    s.endSegment();
    s.add(QStringLiteral("return value"),
        returnMessage(7, true, SocketArgument(QStringLiteral("de"))));
    s.add(QStringLiteral("failure reply"), returnMessage(8, false));
    s.add(QStringLiteral("reply without value"), returnMessage(65535, true));
    s.endSegment();
    // Split in the marker, in a name and inside a value: three segments.
    const Expected every = signalMessage("everyType", everyType());
    s.add(QStringLiteral("signal with every type, over three segments"), every,
        { 2, int(every.bytes.size() / 2) });
    s.endSegment();
    // Longer than its segments: TCP is asked for the missing bytes that the length announces.
    // The log text shortens it to its first and last 64 characters.
    QString text;
    for (int i = 0; i < 7000; ++i)
        text += QStringLiteral("%1\u00e9").arg(i % 10);
    const Expected longText = callMessage(CallWithoutReply, 0, "longText",
        { SocketArgument(text), SocketArgument(QByteArray(30000, 'x')) });
    s.add(QStringLiteral("long values over four segments"), longText, { 20, 9000, 20000 });
    s.endSegment();
    QList<SocketArgument> ten;
    for (int i = 0; i < 10; ++i)
        ten << (i % 2 ? SocketArgument(i * 1000) : SocketArgument(1.0 / (i + 3)));
    s.add(
        QStringLiteral("call with ten values"), callMessage(CallWithReply, 300, "tenValues", ten));
    s.endSegment();
    // Three messages in one segment.
    s.add(QStringLiteral("client name"), clientNameMessage("zctl"));
    s.add(QStringLiteral("signal subscription"),
        subscriptionMessage("configValueChanged(QString,QString,bool)"));
    s.add(QStringLiteral("call without values"), callMessage(CallWithReply, 9, "zctl.ping", {}));
    s.endSegment();
    QByteArray deep;
    appendDouble(deep, 0.1);
    const QByteArray inner = nestedMap(
        { { "n", encoded(SocketArgument(int(42))) }, { "x", QByteArray(1, char(Double)) + deep } });
    const QByteArray outer
        = nestedMap({ { "inner", inner }, { "s", encoded(SocketArgument(QByteArray("text"))) },
            { "z", nestedMap({ { "deeper", nestedMap({}) } }) } });
    Expected nested = rawSignalMessage("nested", { outer });
    nested.nested = { encoded(SocketArgument(int(42))), QByteArray(1, char(Double)) + deep, inner,
        encoded(SocketArgument(QByteArray("text"))), nestedMap({}),
        nestedMap({ { "deeper", nestedMap({}) } }), outer };
    s.add(QStringLiteral("nested variant maps"), nested);
    s.endSegment();
    // Kinds without a constructor arrive only from the wire.
    const char dic[InternalId::WireSize] = { 10, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 7, 0 };
    const char unnamed[InternalId::WireSize] = { 9, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 7, 1 };
    s.add(QStringLiteral("identifiers of every form"),
        signalMessage("ids",
            { SocketArgument(InternalId()), SocketArgument(InternalId::fromWire(dic)),
                SocketArgument(InternalId::fromWire(unnamed)),
                SocketArgument(InternalId::makePm(0x0001, 0x00000002u, 0xff)) }));
    s.endSegment();
    // A tag above 17 in the second value; a whole message follows the skipped rest.
    s.add(QStringLiteral("invalid tag"),
        brokenMessage(
            "badTag", { SocketArgument(1) }, {}, QStringLiteral("invalid value type 32")));
    s.add(QStringLiteral("rest of the broken message skipped"), skipped(QByteArray("\x20rest", 5)));
    s.add(QStringLiteral("message after a broken one"), clientNameMessage("after"));
    s.endSegment();
    QByteArray negative;
    appendInt8(negative, qint8(String8));
    appendInt32(negative, -1);
    s.add(QStringLiteral("negative string length"),
        brokenMessage("badLength", {}, negative.left(1), QStringLiteral("negative length -1")));
    s.add(QStringLiteral("length field skipped"), skipped(negative.mid(1)));
    s.add(QStringLiteral("message after a negative length"), returnMessage(1, true));
    s.endSegment();
    const QByteArray badNested = nestedMap({ { "k", QByteArray("\xf0", 1) } });
    s.add(QStringLiteral("invalid tag inside a map"),
        brokenMessage(
            "badNested", {}, badNested.chopped(1), QStringLiteral("invalid value type -16")));
    s.add(QStringLiteral("map rest skipped"), skipped(badNested.right(1)));
    s.endSegment();
    // A segment that ends in a marker's first bytes keeps them for the next one.
    s.add(QStringLiteral("reply before a marker split 3|1"), returnMessage(2, true));
    s.add(QStringLiteral("marker split 3|1"), clientNameMessage("three"), { 3 });
    s.endSegment();
    s.add(QStringLiteral("marker split 1|3"), clientNameMessage("one"), { 1 });
    s.endSegment();

    // Big values whose end lies inside a segment, followed by a field of one byte or by the
    // next message in the same segment. The last message of a direction has no later segment
    // that could bring what TCP was asked to wait for.
    const QString big(100000, QLatin1Char('v'));
    const Expected bigSignal = signalMessage("bigText", { SocketArgument(big) });
    s.add(QStringLiteral("big value before the end of values, a message after it"), bigSignal,
        { 12, 40000 });
    s.add(QStringLiteral("message after a big value in its segment"), clientNameMessage("next"));
    s.endSegment();
    const Expected bigCall = callMessage(CallWithoutReply, 0, "setConfigValue",
        { SocketArgument(QStringLiteral("language")), SocketArgument(big), SocketArgument(true) });
    s.add(QStringLiteral("big value before a bool, last to the service"), bigCall, { 20, 40000 });

    s.turn(Stream::ToClient);
    // Cut where loopback's segments end.
    const Expected bigChange = signalMessage("configValueChanged",
        { SocketArgument(QStringLiteral("language")), SocketArgument(big), SocketArgument(false) });
    s.add(QStringLiteral("big value before a bool, a message after it"), bigChange, { 65000 });
    s.add(QStringLiteral("message after a big signal in its segment"),
        signalMessage("after", { SocketArgument(4) }));
    s.endSegment();
    // Nothing follows a return value: no closing byte is to be waited for.
    s.add(QStringLiteral("big return value, last to the client"),
        returnMessage(3, true, SocketArgument(big)), { 10, 50000 });
    return s;
}

// Reads the zorucall items of tshark's PDML, in the order of the stream.
Capture parsePdml(const QByteArray &pdml)
{
    Capture d;
    QXmlStreamReader xml(pdml);
    int depth = 0;
    int itemDepth = -1;
    int valueDepth = -1;
    // tshark adds a mark after an expert item of the malformed group, beside it.
    bool ownMarkNext = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            if (depth == itemDepth)
                itemDepth = -1;
            if (depth == valueDepth)
                valueDepth = -1;
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        const QXmlStreamAttributes a = xml.attributes();
        const QString name = a.value(QLatin1String("name")).toString();
        if (xml.name() == QLatin1String("proto")) {
            if (name == QLatin1String("_ws.malformed")) {
                ++(ownMarkNext ? d.brokenMarks : d.malformed);
                ownMarkNext = false;
            }
            if (name == QLatin1String("zorucall")) {
                d.items << DecodedItem();
                itemDepth = depth;
            }
            continue;
        }
        if (itemDepth < 0)
            continue;
        DecodedItem &item = d.items.last();
        const QString show = a.value(QLatin1String("show")).toString();
        const QByteArray bytes = QByteArray::fromHex(a.value(QLatin1String("value")).toLatin1());
        if (name == QLatin1String("_ws.expert.message"))
            item.experts << show;
        if (name == QLatin1String("zorucall.broken"))
            ownMarkNext = true;
        if (name == QLatin1String("zorucall.value.text"))
            item.texts << show;
        if (depth == itemDepth + 1) {
            item.fields.insert(name, show);
            if (name == QLatin1String("zorucall.value")) {
                item.values << DecodedValue();
                item.values.last().label = a.value(QLatin1String("showname")).toString();
                valueDepth = depth;
            } else if (name == QLatin1String("zorucall.signature")
                || name == QLatin1String("zorucall.skipped")) {
                item.skipped = name == QLatin1String("zorucall.skipped");
                item.bytes = bytes;
            }
        } else if (depth == valueDepth + 1 && valueDepth == itemDepth + 1) {
            if (name == QLatin1String("zorucall.value.type"))
                item.values.last().tag = show.toInt();
            if (name == QLatin1String("zorucall.value.text")) {
                item.values.last().text = show;
                item.values.last().bytes = bytes;
            }
        }
    }
    if (xml.hasError())
        d.xmlError = xml.errorString();
    return d;
}

} // namespace

Q_DECLARE_METATYPE(Expected)

class TestDissector : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void items_data();
    void items();
    void noErrorMarks();
    void portPreference_data();
    void portPreference();
    void liveCapture();

private:
    // Runs a program to its end; false with a message when it fails or hangs.
    bool run(const QString &program, const QStringList &args, QByteArray *out,
        QByteArray *err = nullptr);
    bool decode(const QString &capture, const QStringList &options, Capture *decoded);

    QTemporaryDir m_dir;
    QString m_tshark;
    QString m_capture;
    QList<QPair<QString, Expected>> m_rows;
    Capture m_decoded;
};

bool TestDissector::run(
    const QString &program, const QStringList &args, QByteArray *out, QByteArray *err)
{
    QProcess process;
    useOwnSession(process);
    process.start(program, args);
    const bool ended
        = process.waitForStarted(ToolTimeoutMs) && process.waitForFinished(ToolTimeoutMs);
    if (!ended) {
        process.kill();
        process.waitForFinished(ToolTimeoutMs);
    }
    *out = process.readAllStandardOutput();
    const QByteArray errors = process.readAllStandardError();
    if (err)
        *err = errors;
    if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(args.join(' ')),
            errors.constData());
        return false;
    }
    return true;
}

bool TestDissector::decode(const QString &capture, const QStringList &options, Capture *decoded)
{
    QByteArray out;
    QByteArray err;
    const QStringList args = QStringList { QStringLiteral("-n"), QStringLiteral("-r"), capture,
        QStringLiteral("-X"), QStringLiteral("lua_script:" DISSECTOR_PATH), QStringLiteral("-T"),
        QStringLiteral("pdml") }
        + options;
    const bool ok = run(m_tshark, args, &out, &err);
    *decoded = parsePdml(out);
    decoded->output = out + err;
    if (!decoded->xmlError.isEmpty())
        qWarning("PDML: %s", qPrintable(decoded->xmlError));
    return ok && decoded->xmlError.isEmpty();
}

void TestDissector::initTestCase()
{
#ifdef DISSECTOR_CROSS_BUILD
    QSKIP("tshark is a tool of the build machine; the dissector is tested by the native build");
#endif
    m_tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    const QString text2pcap = QStandardPaths::findExecutable(QStringLiteral("text2pcap"));
    if (m_tshark.isEmpty() || text2pcap.isEmpty())
        QSKIP("tshark or text2pcap is not installed (Debian package tshark; scripts/setup.sh "
              "installs it)");
    QVERIFY(m_dir.isValid());

    const Stream stream = captureStream();
    m_rows = stream.rows();
    const QString hexFile = m_dir.filePath(QStringLiteral("stream.txt"));
    QFile file(hexFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(stream.hexDump());
    file.close();
    m_capture = m_dir.filePath(QStringLiteral("stream.pcap"));
    QByteArray out;
    QVERIFY(run(text2pcap,
        { QStringLiteral("-q"), QStringLiteral("-D"), QStringLiteral("-4"),
            QStringLiteral("127.0.0.1,127.0.0.1"), QStringLiteral("-T"),
            QStringLiteral("%1,%2").arg(ClientPort).arg(ServicePort), hexFile, m_capture },
        &out));
    QVERIFY(decode(m_capture, {}, &m_decoded));
    QCOMPARE(m_decoded.items.size(), m_rows.size());
}

void TestDissector::items_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<Expected>("expected");
    for (int i = 0; i < m_rows.size(); ++i)
        QTest::newRow(qPrintable(m_rows.at(i).first)) << i << m_rows.at(i).second;
}

void TestDissector::items()
{
    QFETCH(int, index);
    QFETCH(Expected, expected);
    const DecodedItem &item = m_decoded.items.at(index);

    QCOMPARE(item.skipped, expected.skipped);
    if (expected.skipped) {
        QCOMPARE(item.bytes.toHex(), expected.bytes.toHex());
        QVERIFY2(item.experts.contains(
                     QStringLiteral("%1 bytes before a marker skipped").arg(expected.bytes.size())),
            qPrintable(item.experts.join('|')));
        return;
    }

    const auto field = [&item](const char *name) {
        return item.fields.value(QLatin1String("zorucall.") + QLatin1String(name));
    };
    QCOMPARE(field("kind"), QString::number(expected.kind));
    QCOMPARE(field("callid"), expected.callId < 0 ? QString() : QString::number(expected.callId));
    QCOMPARE(
        field("success"), expected.success < 0 ? QString() : QString::number(expected.success));
    if (expected.kind != ReturnValue && expected.kind != SignalSubscription
        && expected.kind != ClientName)
        QCOMPARE(field("name"), QString::fromLatin1(expected.name));

    if (!expected.expert.isEmpty()) {
        QVERIFY2(item.experts.contains(expected.expert), qPrintable(item.experts.join('|')));
        // Values before the broken one are still shown.
        QCOMPARE(item.values.size(), expected.values.size() + 1);
        for (int i = 0; i < expected.values.size(); ++i)
            QCOMPARE(item.values.at(i).bytes.toHex(), expected.values.at(i).toHex());
        return;
    }
    QVERIFY2(item.experts.isEmpty(), qPrintable(item.experts.join('|')));

    QList<SocketArgument> values;
    QCOMPARE(item.values.size(), expected.values.size());
    for (int i = 0; i < expected.values.size(); ++i) {
        const SocketArgument value = received(expected.values.at(i));
        values << value;
        const DecodedValue &shown = item.values.at(i);
        QCOMPARE(shown.tag, int(value.type()));
        QCOMPARE(shown.bytes.toHex(), expected.values.at(i).toHex());
        QCOMPARE(shown.text, value.toDebugString());
        // The log text has 6 digits; the label has every digit that the wire carries.
        if (value.type() == Double)
            QCOMPARE(
                QString::number(shown.label.section(QStringLiteral("): "), 1).toDouble(), 'g', 17),
                QString::number(value.toDouble(), 'g', 17));
    }
    if (!expected.nested.isEmpty()) {
        QStringList texts;
        for (const QByteArray &bytes : std::as_const(expected.nested))
            texts << received(bytes).toDebugString();
        QCOMPARE(item.texts, texts);
    }
    // Calls and signals carry the whole message in their signature item.
    if (!expected.name.isEmpty()) {
        QCOMPARE(item.bytes.toHex(), expected.bytes.toHex());
        QCOMPARE(field("signature"),
            QString::fromLatin1(
                buildSignature(expected.name, values.constData(), int(values.size()))));
    }
}

void TestDissector::noErrorMarks()
{
    QCOMPARE(m_decoded.malformed, 0);
    int broken = 0;
    for (const auto &row : std::as_const(m_rows))
        broken += row.second.expert.isEmpty() ? 0 : 1;
    QCOMPARE(m_decoded.brokenMarks, broken);
    QVERIFY2(!m_decoded.output.contains("Lua Error"), m_decoded.output.constData());
    QVERIFY2(!m_decoded.output.contains("Dissector bug"), m_decoded.output.constData());
}

void TestDissector::portPreference_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("decoded");
    const QStringList noHeuristic { QStringLiteral("--disable-heuristic"),
        QStringLiteral("zorucall_tcp") };
    QTest::newRow("heuristic off, no port") << noHeuristic << false;
    QTest::newRow("heuristic off, service port") << noHeuristic
            + QStringList { QStringLiteral("-o"),
                  QStringLiteral("zorucall.tcp_ports:%1").arg(ServicePort) }
                                                 << true;
    QTest::newRow("heuristic off, port range") << noHeuristic
            + QStringList { QStringLiteral("-o"),
                  QStringLiteral("zorucall.tcp_ports:1000-2000,%1-%2")
                      .arg(ClientPort)
                      .arg(ServicePort) } << true;
}

void TestDissector::portPreference()
{
    QFETCH(QStringList, options);
    QFETCH(bool, decoded);
    Capture result;
    QVERIFY(decode(m_capture, options, &result));
    if (!decoded) {
        QCOMPARE(result.items.size(), 0);
        return;
    }
    QCOMPARE(result.items.size(), m_decoded.items.size());
    for (int i = 0; i < result.items.size(); ++i) {
        QCOMPARE(result.items.at(i).fields, m_decoded.items.at(i).fields);
        QCOMPARE(result.items.at(i).bytes, m_decoded.items.at(i).bytes);
    }
}

// A program of the test that ends with it, also when a check fails on the way.
class OwnProcess : public QProcess
{
public:
    OwnProcess() { useOwnSession(*this); }
    ~OwnProcess() override { stop(); }
    void stop()
    {
        if (state() == NotRunning)
            return;
        kill();
        waitForFinished(ToolTimeoutMs);
    }
    // Waits for a text on one of its channels; false when it ends or the time is up first.
    bool waitForText(ProcessChannel channel, const QByteArray &text)
    {
        if (!waitForStarted(ToolTimeoutMs))
            return false;
        setReadChannel(channel);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ToolTimeoutMs) {
            m_seen += readAll();
            if (m_seen.contains(text))
                return true;
            if (state() != Running)
                return false;
            waitForReadyRead(100);
        }
        return false;
    }
    QByteArray seen() const { return m_seen; }

private:
    QByteArray m_seen;
};

// zctl calls the stand-in database over loopback TCP while tshark captures the service's port:
// real traffic, decoded without a skipped byte, a broken value or a malformed mark.
void TestDissector::liveCapture()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));

    OwnProcess database;
    database.setProcessEnvironment(environment);
    database.start(QStringLiteral(DATABASESERVICE_PATH),
        { QStringLiteral("--socket-dir"), dir.path(), QStringLiteral("--socket-type"),
            QStringLiteral("tcp"), QStringLiteral("--values"),
            dir.filePath(QStringLiteral("values.conf")) });
    QVERIFY(database.waitForText(QProcess::StandardOutput, "listening"));
    QFile portFile(dir.filePath(QStringLiteral("com.vux.zoru.database.port")));
    QVERIFY(portFile.open(QIODevice::ReadOnly));
    const QByteArray port = portFile.readAll().trimmed();

    // tshark decodes as it captures (-l flushes each packet's PDML): probe connections show
    // when the capture runs, and the test waits for the messages it expects, since the capture
    // hands packets on in batches and an interrupt drops what it still holds.
    OwnProcess capturer;
    capturer.start(m_tshark,
        { QStringLiteral("-n"), QStringLiteral("-l"), QStringLiteral("-i"), QStringLiteral("lo"),
            QStringLiteral("-f"), QStringLiteral("tcp port ") + QString::fromLatin1(port),
            QStringLiteral("-X"), QStringLiteral("lua_script:" DISSECTOR_PATH),
            QStringLiteral("-T"), QStringLiteral("pdml") });
    if (!capturer.waitForText(QProcess::StandardError, "Capturing on")) {
        capturer.stop();
        QSKIP(qPrintable(QStringLiteral("capturing on lo is not allowed here: ")
            + QString::fromLocal8Bit(capturer.seen() + capturer.readAll()).trimmed()));
    }
    QByteArray pdml;
    capturer.setReadChannel(QProcess::StandardOutput);
    for (int probe = 0; probe < CaptureProbes && !pdml.contains("<packet>"); ++probe) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port.toUInt()));
        socket.waitForConnected(ToolTimeoutMs);
        socket.abort();
        capturer.waitForReadyRead(CaptureProbeMs);
        pdml += capturer.readAll();
    }
    QVERIFY2(pdml.contains("<packet>"), "the capture saw none of the probe connections");

    const auto zctl = [&](const QStringList &args, QByteArray *out) {
        OwnProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(ZCTL_PATH),
            QStringList { QStringLiteral("--socket-dir"), dir.path(), QStringLiteral("--tcp"),
                QStringLiteral("call"), QStringLiteral("database") }
                + args);
        const bool ended = process.waitForFinished(ToolTimeoutMs);
        *out = process.readAllStandardOutput();
        return ended && process.exitCode() == 0;
    };
    QByteArray out;
    QVERIFY(zctl({ QStringLiteral("setConfigValue"), QStringLiteral("s:language"),
                     QStringLiteral("s:de"), QStringLiteral("bool:true") },
        &out));
    QVERIFY(zctl({ QStringLiteral("getConfigValue"), QStringLiteral("s:language") }, &out));
    QCOMPARE(out, QByteArray("s:de\n"));

    const int expectedMessages = 4;
    QElapsedTimer clock;
    clock.start();
    while (parsePdml(pdml).items.size() < expectedMessages && clock.elapsed() < ToolTimeoutMs
        && capturer.state() == QProcess::Running) {
        capturer.waitForReadyRead(CaptureProbeMs);
        pdml += capturer.readAll();
    }
    if (capturer.processId() > 0)
        ::kill(pid_t(capturer.processId()), SIGINT);
    QVERIFY(capturer.waitForFinished(ToolTimeoutMs));
    database.stop();
    pdml += capturer.readAllStandardOutput();

    Capture decoded = parsePdml(pdml);
    decoded.output = pdml + capturer.readAllStandardError();
    QVERIFY2(decoded.xmlError.isEmpty(), qPrintable(decoded.xmlError));
    QCOMPARE(decoded.malformed, 0);
    QCOMPARE(decoded.brokenMarks, 0);
    QVERIFY2(!decoded.output.contains("Lua Error"), decoded.output.constData());
    QStringList messages;
    for (const DecodedItem &item : std::as_const(decoded.items)) {
        QVERIFY2(item.experts.isEmpty(), qPrintable(item.experts.join('|')));
        QStringList texts;
        for (const DecodedValue &value : item.values)
            texts << value.text;
        messages << item.fields.value(QStringLiteral("zorucall.kind")) + QLatin1Char(' ')
                + item.fields.value(QStringLiteral("zorucall.signature")) + QLatin1Char(' ')
                + texts.join(QLatin1Char(' '));
    }
    QCOMPARE(messages,
        QStringList({ QStringLiteral("0 setConfigValue(QString,QString,bool) QString:language "
                                     "QString:de bool:true"),
            QStringLiteral("3  "), QStringLiteral("0 getConfigValue(QString) QString:language"),
            QStringLiteral("3  QString:de") }));
}

QTEST_GUILESS_MAIN(TestDissector)
#include "tst_dissector.moc"
