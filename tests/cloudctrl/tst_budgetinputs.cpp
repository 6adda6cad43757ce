// The inputs that scripts/budget.sh sends cloudctrl: each must be what its name says, read by
// our own JSON parser and call framework decoder as cloudctrl reads it, and fill its size
// without going beyond it; otherwise the budget run measures something else than it reports.
#include "tests/cloudctrl/budget/inputs.h"

#include "callwire/callprotocol.h"
#include "callwire/socketargumentcodec.h"
#include "json/entity.h"
#include "json/parser.h"

#include <QBitArray>
#include <QSet>
#include <QtEndian>
#include <QtTest>

#include <memory>

using namespace budget;

namespace {

// The parser hands back a raw pointer, which the unique_ptr now owns; callers check it for null
// before use.
std::unique_ptr<minijson::CEntity> parse(const QByteArray &frame)
{
    minijson::CParser parser;
    return std::unique_ptr<minijson::CEntity>(parser.Parse(frame.constData(), int(frame.size())));
}

// Objects nested in each other through the key "a", down to an empty one; 0 when a level
// holds something else.
int nesting(const minijson::CEntity &object)
{
    // Trace for {"a":{"a":{}}}: the loop goes down twice and ends on the empty object, which
    // returns 3. A level with two members, or an "a" that is not an object, gives 0.
    int levels = 1;
    const minijson::CEntity *inner = &object;
    while (inner->IsObject() && inner->Count() == 1) {
        inner = inner->Object().Member("a");
        if (!inner || !inner->IsObject())
            return 0;
        ++levels;
    }
    return inner->Count() == 0 ? levels : 0;
}

// The value after the call or subscription message's head, decoded as a service decodes it.
SocketArgument decodeValue(const QByteArray &message, int position, int *end)
{
    // readValueType reads the tag and moves position past it, then readValue reads the value of
    // that tag. On any failure the result is an empty SocketArgument and *end is left as the
    // caller set it.
    qint8 tag = 0;
    SocketArgument value;
    if (readValueType(message.constData(), int(message.size()), position, tag) != Decoded
        || readValue(message.constData(), int(message.size()), position, tag, value) != Decoded)
        return SocketArgument();
    *end = position;
    return value;
}

} // namespace

// These declarations let the enums be used as QTest data columns and with QFETCH.
Q_DECLARE_METATYPE(FrameShape)
Q_DECLARE_METATYPE(ValueShape)

class TestBudgetInputs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pingFrame_data();
    void pingFrame();
    void deepObjectsReachTheDepthLimit();
    void saveFrame();
    void callMessage_data();
    void callMessage();
    void subscriptionMessage();
    void scrambledKeysAreDistinct();
};

void TestBudgetInputs::pingFrame_data()
{
    QTest::addColumn<FrameShape>("shape");
    QTest::addColumn<qint64>("bytes");
    // The slack: what one more element of the shape would have taken.
    QTest::addColumn<int>("slack");
    // Each shape is tested at 64 KiB and at 1 MiB, giving row names such as "zeros, 1024 KiB".
    for (qint64 bytes : { qint64(64 * 1024), MiB }) {
        const QByteArray size = QByteArray::number(bytes / 1024) + " KiB";
        // One more "0," takes 2 bytes, and one more "[0,0]," takes 6 bytes.
        QTest::newRow("zeros, " + size) << FrameShape::Zeros << bytes << 2;
        QTest::newRow("pairs, " + size) << FrameShape::Pairs << bytes << 6;
        QTest::newRow("deep objects, " + size)
            << FrameShape::DeepObjects << bytes << DeepObjectNesting * 6 + 1;
        QTest::newRow("string, " + size) << FrameShape::String << bytes << 0;
        // A 4-character key takes 9 bytes with its quotes, ":0" and the comma.
        QTest::newRow("distinct keys, " + size) << FrameShape::DistinctKeys << bytes << 9;
    }
}

void TestBudgetInputs::pingFrame()
{
    QFETCH(FrameShape, shape);
    QFETCH(qint64, bytes);
    QFETCH(int, slack);

    const QByteArray frame = budget::pingFrame(42, shape, bytes);
    // The frame may not exceed the requested size, and it may fall short by less than one element.
    QVERIFY(frame.size() <= bytes);
    QVERIFY2(frame.size() + slack >= bytes, QByteArray::number(frame.size()).constData());

    const auto root = parse(frame);
    QVERIFY(root && root->IsObject());
    QCOMPARE(root->Object().IntMember("id", 0), 42);
    QCOMPARE(root->Object().StringMember("type", std::string()), std::string("ping"));
    const minijson::CEntity *payload = root->Object().Member("payload");
    QVERIFY(payload);
    switch (shape) {
    case FrameShape::Zeros:
        QVERIFY(payload->IsArray());
        // Each zero with its comma takes 2 bytes, so a frame that is mostly payload holds well
        // over bytes/3 elements.
        QVERIFY(payload->Count() > bytes / 3);
        QVERIFY(payload->Array().EntityAtIndex(payload->Count() - 1).IsNumber());
        break;
    case FrameShape::Pairs:
        QVERIFY(payload->IsArray());
        QVERIFY(payload->Count() > bytes / 7);
        QCOMPARE(payload->Array().EntityAtIndex(payload->Count() - 1).Count(), 2);
        break;
    case FrameShape::DeepObjects:
        QVERIFY(payload->IsArray());
        QVERIFY(payload->Count() > 1);
        QCOMPARE(nesting(payload->Array().EntityAtIndex(payload->Count() - 1)), DeepObjectNesting);
        break;
    case FrameShape::String:
        QVERIFY(payload->IsString());
        // The id, the type and the quoting around the string take fewer than 64 bytes.
        QVERIFY(qint64(payload->StringValue().size()) > bytes - 64);
        break;
    case FrameShape::DistinctKeys: {
        QVERIFY(payload->IsObject());
        // Every key is written as "key":0, so the count of that text is the number of members
        // written. The parser must find the same number, and each key only once.
        const qsizetype members = frame.count("\":0");
        QCOMPARE(qsizetype(payload->Count()), members);
        QSet<std::string> keys;
        for (int i = 0; i < payload->Count(); ++i)
            keys.insert(payload->Object().MemberNameByIndex(i));
        QCOMPARE(qsizetype(keys.size()), members);
        break;
    }
    }
}

void TestBudgetInputs::deepObjectsReachTheDepthLimit()
{
    // The command object and the payload array around the deep objects.
    QCOMPARE(DeepObjectNesting + 2, minijson::CParser::kMaxDepth);
}

void TestBudgetInputs::saveFrame()
{
    const qint64 bytes = 64 * 1024;
    const QByteArray frame = budget::saveFrame(7, "/tmp/save", bytes);
    // The save frame is padded exactly to the size, unlike the ping shapes.
    QCOMPARE(frame.size(), bytes);
    const auto root = parse(frame);
    QVERIFY(root && root->IsObject());
    QCOMPARE(root->Object().StringMember("type", std::string()), std::string("saveAndShutdown"));
    const minijson::CObject *payload = root->Object().ObjectMember("payload");
    QVERIFY(payload);
    const QByteArray path = QByteArray::fromStdString(payload->StringMember("path", std::string()));
    QVERIFY(path.startsWith("/tmp/save/x"));
    // Three slashes mean that the long name is one file directly in the save folder, with no
    // subfolders.
    QCOMPARE(path.count('/'), 3);
    QVERIFY(path.size() > bytes - 100);
}

void TestBudgetInputs::callMessage_data()
{
    QTest::addColumn<ValueShape>("shape");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("slack");
    QTest::newRow("String8") << ValueShape::String8 << int(String8) << 0;
    QTest::newRow("StringList") << ValueShape::StringList << int(StringList) << 5;
    QTest::newRow("StringMap") << ValueShape::StringMap << int(StringMap) << 13;
}

void TestBudgetInputs::callMessage()
{
    QFETCH(ValueShape, shape);
    QFETCH(int, type);
    QFETCH(int, slack);

    const qint64 bytes = 256 * 1024;
    const QByteArray message = budget::callMessage(9, shape, bytes);
    QVERIFY(message.size() <= bytes);
    QVERIFY(message.size() + slack >= bytes);
    const QByteArray head = QByteArray::fromHex("45bfd7a3"
                                                "00"
                                                "0900")
        + CalledMethod + '\0';
    // Comparing as hex makes a mismatch print as readable digits.
    QCOMPARE(message.left(head.size()).toHex(), head.toHex());

    int end = 0;
    // The value begins right after the fixed head. Its tag byte comes first, which is why the
    // count below is read one byte further on.
    const SocketArgument value = decodeValue(message, int(head.size()), &end);
    QCOMPARE(int(value.type()), type);
    // The tag 0 that ends the values, and nothing after it.
    QCOMPARE(end, int(message.size()) - 1);
    QCOMPARE(message.back(), '\0');
    // Every element counted in the message arrived: distinct keys, each list element.
    const qint32 count = qFromLittleEndian<qint32>(message.constData() + head.size() + 1);
    switch (shape) {
    case ValueShape::String8:
        QCOMPARE(value.toString8().size(), count);
        break;
    case ValueShape::StringList:
        QCOMPARE(value.toStringList().size(), count);
        QCOMPARE(value.toStringList().constLast(), QStringLiteral("x"));
        break;
    case ValueShape::StringMap:
        QCOMPARE(value.toStringMap().size(), count);
        break;
    }
}

void TestBudgetInputs::subscriptionMessage()
{
    const qint64 bytes = 64 * 1024;
    const QByteArray message = budget::subscriptionMessage(bytes);
    // A subscription message is padded exactly to the size, and the signature string runs to its
    // last byte. Unlike a call message, no closing tag follows, as the end check shows.
    QCOMPARE(message.size(), bytes);
    QCOMPARE(message.left(5).toHex(), QByteArray("45bfd7a304"));
    int end = 0;
    const SocketArgument signature = decodeValue(message, 5, &end);
    QCOMPARE(signature.type(), String8);
    QCOMPARE(end, int(message.size()));
    QVERIFY(signature.toString8().endsWith("xx()"));
}

void TestBudgetInputs::scrambledKeysAreDistinct()
{
    // As many keys as the biggest input takes, a map call of 60 MiB at 13 bytes an entry; each
    // key read back as its number in the key space and marked.
    const qint64 used = 60 * MiB / 13;
    // The loop reads key.at(0) as the lowest base-62 digit. For example "1000" gives 1 and "0001"
    // gives 1 × 62³ = 238328.
    static const QByteArray digits
        = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // One bit per possible key value; a bit that is already set means that two indexes produced
    // the same key.
    QBitArray seen(KeySpace);
    QByteArray key;
    // 60 MiB / 13 gives 4839581 indexes, checked one by one.
    for (qint64 index = 0; index < used; ++index) {
        key.clear();
        appendScrambledKey(key, index);
        QCOMPARE(key.size(), 4);
        qint64 value = 0;
        for (int digit = 3; digit >= 0; --digit)
            value = value * 62 + digits.indexOf(key.at(digit));
        if (seen.testBit(value))
            QFAIL(qPrintable(QStringLiteral("key %1 repeats at index %2")
                                 .arg(QString::fromLatin1(key))
                                 .arg(index)));
        seen.setBit(value);
    }
}

QTEST_GUILESS_MAIN(TestBudgetInputs)
#include "tst_budgetinputs.moc"
