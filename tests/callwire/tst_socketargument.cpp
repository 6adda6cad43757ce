/*
 * Tests SocketArgument, a value that carries a type tag and one payload from a fixed set of types,
 * using Qt Test's data-driven slots. Each `_data` slot builds a table of rows, and its paired slot
 * reads the columns with QFETCH. The areas checked are: typed accessors and the error they log on
 * a type mismatch; the tag, type name and size of each type; rebuilding an empty payload from a
 * type name; conversion to QVariant together with the debug dump; and the raw pointer exposed
 * through QGenericArgument. Logged text is inspected through LogCapture. It is compared by body
 * alone, or against a full header from errorLine when the row knows the source line.
 */
#include "callwire/socketargument.h"

#include "tests/logcapture.h"

#include <QtTest>

#include <functional>

using Accessor = std::function<QString(const SocketArgument &)>;
// Accessor and SocketArgument must be declared as metatypes so that QTest::addColumn can store
// values of these types in the data table and QFETCH can copy them back out.
Q_DECLARE_METATYPE(Accessor)
Q_DECLARE_METATYPE(SocketArgument)

namespace {

// Builds the exact text an error line must have: the header logHeader produces for the Error
// level, the fixed file name and the given line, followed by the body. accessors calls it only for
// rows whose logLine is 0 or more.
QByteArray errorLine(int line, const QByteArray &body)
{
    return QByteArray::fromStdString(logHeader(Error, "ipc/socketargument.cpp", line)) + body;
}

// Returns size letters cycling a to z, so size 28 gives the alphabet followed by "ab". Because the
// output is deterministic, a row can call it again to build the expected dump.
QString longText(int size)
{
    QString text;
    for (int i = 0; i < size; ++i)
        text += QChar(u'a' + i % 26);
    return text;
}

} // namespace

// Qt Test pairs each `foo_data` slot with the slot `foo`, and runs `foo` once for each row the
// data slot adds.
class TestSocketArgument : public QObject
{
    Q_OBJECT

private slots:
    void accessors_data();
    void accessors();
    void names_data();
    void names();
    void setTypeFromName_data();
    void setTypeFromName();
    void conversions_data();
    void conversions();
    void genericArgumentPointsAtThePayload();
    void copyOfIdentifierRecomputesItsText();
    void clearReleasesThePayload();
};

// Adds two rows for each typed accessor. The first uses a value of the accessor's own type and
// must return the payload without logging. The second uses a value of another type and must return
// that type's default while logging exactly one error. Four list and map rows follow; their source
// line is not pinned.
void TestSocketArgument::accessors_data()
{
    QTest::addColumn<Accessor>("accessor");
    QTest::addColumn<SocketArgument>("value");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QByteArray>("logText");
    // The source line the log line must show; -1 where none is fixed.
    QTest::addColumn<int>("logLine");

    // matchingResult is what the accessor returns for the matching value, and defaultResult is
    // what it returns on a mismatch. word is the type word inside the error text, and line is the
    // source line the error header must show.
    struct Row
    {
        const char *name;
        Accessor accessor;
        SocketArgument matching;
        const char *matchingResult;
        const char *defaultResult;
        const char *word;
        int line;
    };
    // The lambdas take `auto &` so that every accessor fits the single Accessor signature
    // returning QString. toBool goes through QString::number, so true becomes "1" and false
    // becomes "0".
    const Row rows[] = {
        { "toInt8", [](auto &v) { return QString::number(v.toInt8()); }, qint8(-128), "-128", "0",
            "int8", 146 },
        { "toUInt8", [](auto &v) { return QString::number(v.toUInt8()); }, quint8(255), "255", "0",
            "uint8", 155 },
        { "toInt16", [](auto &v) { return QString::number(v.toInt16()); }, short(-2), "-2", "0",
            "int16", 163 },
        { "toUInt16", [](auto &v) { return QString::number(v.toUInt16()); }, ushort(65535), "65535",
            "0", "uint16", 171 },
        { "toInt32", [](auto &v) { return QString::number(v.toInt32()); }, 7, "7", "0", "int32",
            179 },
        { "toUInt32", [](auto &v) { return QString::number(v.toUInt32()); }, 7u, "7", "0", "uint32",
            187 },
        { "toInt64", [](auto &v) { return QString::number(v.toInt64()); }, qint64(-1), "-1", "0",
            "int64", 195 },
        { "toUInt64", [](auto &v) { return QString::number(v.toUInt64()); }, quint64(1), "1", "0",
            "uint64", 203 },
        { "toBool", [](auto &v) { return QString::number(v.toBool()); }, true, "1", "0", "bool",
            211 },
        { "string8Data", [](auto &v) { return QString::fromLatin1(v.string8Data()); },
            QByteArray("ab"), "ab", "", "string8", 227 },
        { "toString16", [](auto &v) { return v.toString16(); }, QString("x"), "x", "", "string16",
            235 },
        { "toString8", [](auto &v) { return QString::fromLatin1(v.toString8()); }, QByteArray("y"),
            "y", "", "string8", 244 },
        { "toInternalId",
            [](auto &v) { return QString::fromLatin1(v.toInternalId().toByteArray()); },
            InternalId(1, 2), "000100000002", "", "internalid", 253 },
        { "toDouble", [](auto &v) { return QString::number(v.toDouble()); }, 2.5, "2.5", "0",
            "double", 263 },
    };
    for (const Row &row : rows) {
        // An empty QByteArray in the log column means nothing may be logged, and -1 skips the
        // header check.
        QTest::addRow("%s on its own type", row.name)
            << row.accessor << row.matching << QString(row.matchingResult) << QByteArray() << -1;
        // Every accessor on a String16 value, toString16 on an Int32 one.
        const SocketArgument other
            = row.matching.type() == String16 ? SocketArgument(1) : SocketArgument(QString("s"));
        // The expected body ends with the mismatched value's tag and a trailing blank. For the
        // String16 value this gives "type is not int8 - returning default value type= 1 ", since
        // names_data pins QString to tag 1.
        QTest::addRow("%s on another type", row.name)
            << row.accessor << other << QString(row.defaultResult)
            << QByteArray("type is not " + QByteArray(row.word)
                   + " - returning default value type= " + QByteArray::number(other.type()) + " ")
            << row.line;
    }

    // The accessors without a fixed line: still no other payload read as theirs.
    QTest::newRow("toIntList on a StringList")
        << Accessor([](auto &v) { return QString::number(v.toIntList().size()); })
        << SocketArgument(QStringList { "a" }) << QString("0")
        << QByteArray("type is not intlist - returning default value type= 13 ") << -1;
    // The list rows and the map rows each pair neighbouring types, so a list or map payload cannot
    // be read as its sibling. The hard-coded tags are the ones names_data gives the value passed
    // in: StringList 13, IntList 12, VariantMap 17, StringMap 16.
    QTest::newRow("toStringList on an IntList")
        << Accessor([](auto &v) { return QString::number(v.toStringList().size()); })
        << SocketArgument(QList<int> { 1 }) << QString("0")
        << QByteArray("type is not stringlist - returning default value type= 12 ") << -1;
    QTest::newRow("toStringMap on a VariantMap")
        << Accessor([](auto &v) { return QString::number(v.toStringMap().size()); })
        << SocketArgument(QVariantMap { { "a", 1 } }) << QString("0")
        << QByteArray("type is not stringmap - returning default value type= 17 ") << -1;
    QTest::newRow("toVariantMap on a StringMap")
        << Accessor([](auto &v) { return QString::number(v.toVariantMap().size()); })
        << SocketArgument(StringMapPayload { { "a", "b" } }) << QString("0")
        << QByteArray("type is not variantmap - returning default value type= 16 ") << -1;
}

// Runs one accessor row. The debug dump is taken before and after the read and must match, so a
// mismatched read must neither convert nor clear the stored payload.
void TestSocketArgument::accessors()
{
    QFETCH(Accessor, accessor);
    QFETCH(SocketArgument, value);
    QFETCH(QString, result);
    QFETCH(QByteArray, logText);
    QFETCH(int, logLine);

    LogCapture capture;
    const QString before = value.toDebugString();
    QCOMPARE(accessor(value), result);
    QCOMPARE(value.toDebugString(), before);
    // An empty expected text means the call must log no line at all.
    if (logText.isEmpty()) {
        QVERIFY(capture.lines().isEmpty());
        return;
    }
    // A mismatch must produce exactly one line, with the syslog priority LOG_USER | LOG_ERR.
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().first().priority, LOG_USER | LOG_ERR);
    // logBody strips the header, so every mismatch row checks the body, and only rows with a known
    // line also compare the whole line.
    QCOMPARE(logBody(capture.lines().first().text), logText);
    if (logLine >= 0)
        QCOMPARE(capture.lines().first().text, errorLine(logLine, logText));
}

// Pins the numeric tag, typeName, the name genericArgument reports and size for each type. For the
// scalar rows, size equals sizeof of the type; for the lists and maps it equals the element count
// (3, 2, 1, 2).
void TestSocketArgument::names_data()
{
    QTest::addColumn<SocketArgument>("value");
    QTest::addColumn<int>("tag");
    QTest::addColumn<QByteArray>("typeName");
    QTest::addColumn<QByteArray>("genericName");
    QTest::addColumn<int>("size");

    // A default-constructed value has tag 0, an empty type name and size 0.
    QTest::newRow("invalid") << SocketArgument() << 0 << QByteArray("") << QByteArray() << 0;
    QTest::newRow("string16") << SocketArgument(QString("abc")) << 1 << QByteArray("QString")
                              << QByteArray("QString") << 8;
    QTest::newRow("string8") << SocketArgument("abc") << 2 << QByteArray("QByteArray")
                             << QByteArray("QByteArray") << 3;
    // For fixed-width integers the two names differ: typeName gives the meta-object spelling such
    // as "char", while genericArgument gives "qint8".
    QTest::newRow("int8") << SocketArgument(qint8(1)) << 3 << QByteArray("char")
                          << QByteArray("qint8") << 1;
    QTest::newRow("int16") << SocketArgument(short(1)) << 4 << QByteArray("short")
                           << QByteArray("qint16") << 2;
    QTest::newRow("int32") << SocketArgument(1) << 5 << QByteArray("int") << QByteArray("int") << 4;
    QTest::newRow("int64") << SocketArgument(qint64(1)) << 6 << QByteArray("qlonglong")
                           << QByteArray("qint64") << 8;
    QTest::newRow("uint8") << SocketArgument(quint8(1)) << 7 << QByteArray("uchar")
                           << QByteArray("quint8") << 1;
    QTest::newRow("uint16") << SocketArgument(ushort(1)) << 8 << QByteArray("ushort")
                            << QByteArray("quint16") << 2;
    QTest::newRow("uint32") << SocketArgument(1u) << 9 << QByteArray("uint") << QByteArray("uint")
                            << 4;
    QTest::newRow("uint64") << SocketArgument(quint64(1)) << 10 << QByteArray("qulonglong")
                            << QByteArray("quint64") << 8;
    QTest::newRow("bool") << SocketArgument(false) << 11 << QByteArray("bool") << QByteArray("bool")
                          << 1;
    QTest::newRow("int list") << SocketArgument(QList<int> { 1, 2, 3 }) << 12
                              << QByteArray("QList<int>") << QByteArray("QList<int>") << 3;
    QTest::newRow("string list") << SocketArgument(QStringList { "a", "b" }) << 13
                                 << QByteArray("QStringList") << QByteArray("QStringList") << 2;
    QTest::newRow("internal id") << SocketArgument(InternalId()) << 14 << QByteArray("InternalId")
                                 << QByteArray("InternalId") << 9;
    QTest::newRow("double") << SocketArgument(1.5) << 15 << QByteArray("double")
                            << QByteArray("double") << 8;
    // The string map's typeName uses the normalized spelling without a blank, while the name from
    // genericArgument is bracketed and contains a blank.
    QTest::newRow("string map") << SocketArgument(StringMapPayload { { "a", "b" } }) << 16
                                << QByteArray("QMap<QString,QString>")
                                << QByteArray("<QMap<QString, QString>>") << 1;
    QTest::newRow("variant map") << SocketArgument(QVariantMap { { "a", 1 }, { "b", 2 } }) << 17
                                 << QByteArray("QVariantMap") << QByteArray("QVariantMap") << 2;
}

// genericName is read from the QGenericArgument that genericArgument() returns, not from
// typeName().
void TestSocketArgument::names()
{
    QFETCH(SocketArgument, value);
    QFETCH(int, tag);
    QFETCH(QByteArray, typeName);
    QFETCH(QByteArray, genericName);
    QFETCH(int, size);

    QCOMPARE(int(value.type()), tag);
    QCOMPARE(QByteArray(value.typeName()), typeName);
    QCOMPARE(QByteArray(value.genericArgument().name()), genericName);
    QCOMPARE(value.size(), size);
}

// Each recognized name must set its tag and leave a default payload, which shows in the dump as
// nothing after the colon, as 0, or as false. Both spellings of the string-map name give tag 16
// and dump in the spaced form. An empty name gives tag 0, and so does "qint8", even though names
// reports "qint8" as the generic name of int8.
void TestSocketArgument::setTypeFromName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("tag");
    QTest::addColumn<QString>("dump");

    QTest::newRow("QString") << QByteArray("QString") << 1 << QString("QString:");
    QTest::newRow("QByteArray") << QByteArray("QByteArray") << 2 << QString("QByteArray:");
    QTest::newRow("char") << QByteArray("char") << 3 << QString("char:0");
    QTest::newRow("short") << QByteArray("short") << 4 << QString("short:0");
    QTest::newRow("int") << QByteArray("int") << 5 << QString("int:0");
    QTest::newRow("qlonglong") << QByteArray("qlonglong") << 6 << QString("qlonglong:0");
    QTest::newRow("uchar") << QByteArray("uchar") << 7 << QString("uchar:0");
    QTest::newRow("ushort") << QByteArray("ushort") << 8 << QString("ushort:0");
    QTest::newRow("uint") << QByteArray("uint") << 9 << QString("uint:0");
    QTest::newRow("qulonglong") << QByteArray("qulonglong") << 10 << QString("qulonglong:0");
    QTest::newRow("bool") << QByteArray("bool") << 11 << QString("bool:false");
    QTest::newRow("QList<int>") << QByteArray("QList<int>") << 12 << QString("QList<int>:");
    QTest::newRow("QStringList") << QByteArray("QStringList") << 13 << QString("QStringList:");
    QTest::newRow("InternalId") << QByteArray("InternalId") << 14 << QString("InternalId:");
    QTest::newRow("double") << QByteArray("double") << 15 << QString("double:0");
    QTest::newRow("map with blank")
        << QByteArray("QMap<QString, QString>") << 16 << QString("QMap<QString, QString>:");
    QTest::newRow("map as the meta-object system normalizes it")
        << QByteArray("QMap<QString,QString>") << 16 << QString("QMap<QString, QString>:");
    QTest::newRow("QVariantMap") << QByteArray("QVariantMap") << 17 << QString("QVariantMap:");
    QTest::newRow("void slot") << QByteArray("") << 0 << QString();
    QTest::newRow("unlisted name") << QByteArray("qint8") << 0 << QString();
}

// The value starts with a QString payload, so no dump containing "previous" shows that the old
// payload is replaced. data() must be null exactly when the resulting tag is 0.
void TestSocketArgument::setTypeFromName()
{
    QFETCH(QByteArray, name);
    QFETCH(int, tag);
    QFETCH(QString, dump);

    SocketArgument value(QString("previous"));
    value.setTypeFromName(name.constData());
    QCOMPARE(int(value.type()), tag);
    QCOMPARE(value.toDebugString(), dump);
    QCOMPARE(value.data() == nullptr, tag == 0);
}

// Numeric rows pin the variant's type. int8 -1 becomes int -1 and uint8 255 becomes int 255, but
// uint32 stays uint. IntList, InternalId and the string map give an invalid QVariant yet still
// have a dump.
void TestSocketArgument::conversions_data()
{
    QTest::addColumn<SocketArgument>("value");
    QTest::addColumn<QVariant>("variant");
    QTest::addColumn<QString>("dump");

    QTest::newRow("string16") << SocketArgument(QString("h\u00e9")) << QVariant(QString("h\u00e9"))
                              << QString("QString:h\u00e9");
    // Text of 127 characters is dumped whole. The 200-character row is dumped as its first 64 and
    // last 64 characters joined by "...".
    QTest::newRow("string16 of 127 characters whole") << SocketArgument(
        longText(127)) << QVariant(longText(127)) << QString("QString:" + longText(127));
    QTest::newRow("string16 of 200 characters by its ends")
        << SocketArgument(longText(200)) << QVariant(longText(200))
        << QString("QString:" + longText(200).left(64) + "..." + longText(200).right(64));
    // An 8-bit string dumps as hex, so the bytes 0x00 and 0xff become "00ff".
    QTest::newRow("string8") << SocketArgument(QByteArray("\x00\xff", 2))
                             << QVariant(QByteArray("\x00\xff", 2)) << QString("QByteArray:00ff");
    QTest::newRow("int8 sign-extended")
        << SocketArgument(qint8(-1)) << QVariant(int(-1)) << QString("char:-1");
    QTest::newRow("int16 sign-extended")
        << SocketArgument(short(-300)) << QVariant(int(-300)) << QString("short:-300");
    QTest::newRow("int32") << SocketArgument(5) << QVariant(5) << QString("int:5");
    QTest::newRow("int64") << SocketArgument(qint64(-5000000000))
                           << QVariant(qlonglong(-5000000000)) << QString("qlonglong:-5000000000");
    QTest::newRow("uint8 zero-extended")
        << SocketArgument(quint8(255)) << QVariant(int(255)) << QString("uchar:255");
    QTest::newRow("uint16 zero-extended")
        << SocketArgument(ushort(65535)) << QVariant(int(65535)) << QString("ushort:65535");
    QTest::newRow("uint32") << SocketArgument(4294967295u) << QVariant(uint(4294967295u))
                            << QString("uint:4294967295");
    QTest::newRow("uint64") << SocketArgument(quint64(18446744073709551615ull))
                            << QVariant(qulonglong(18446744073709551615ull))
                            << QString("qulonglong:18446744073709551615");
    QTest::newRow("bool") << SocketArgument(true) << QVariant(true) << QString("bool:true");
    QTest::newRow("int list without variant")
        << SocketArgument(QList<int> { 1, 2 }) << QVariant() << QString("QList<int>:1 2 ");
    // Each list element is quoted and escaped, a newline turns into the two characters \n, and
    // every element, the empty one included, is followed by a blank.
    QTest::newRow("string list with newline")
        << SocketArgument(QStringList { "a\nb", "" }) << QVariant(QStringList { "a\nb", "" })
        << QString("QStringList:\"a\\nb\" \"\" ");
    QTest::newRow("internal id without variant")
        << SocketArgument(InternalId::makeChannel(0xABCD, 0xEF012345, 1)) << QVariant()
        << QString("InternalId:ABCDEF012345/ch0001");
    // 1234567.0 dumps with six significant digits as "1.23457e+06".
    QTest::newRow("double") << SocketArgument(1234567.0) << QVariant(1234567.0)
                            << QString("double:1.23457e+06");
    // The entries are dumped in key order, a before b, even though b is listed first, and each
    // entry ends with a comma.
    QTest::newRow("string map without variant")
        << SocketArgument(StringMapPayload { { "b", "2" }, { "a", "b" } }) << QVariant()
        << QString("QMap<QString, QString>:a:b,b:2,");
    QTest::newRow("variant map") << SocketArgument(QVariantMap { { "k", 3 } })
                                 << QVariant(QVariantMap { { "k", 3 } })
                                 << QString("QVariantMap:k:3,");
    // An invalid value converts to a null QVariant and dumps as an empty string.
    QTest::newRow("invalid") << SocketArgument() << QVariant() << QString();
}

// The metatypes are compared first because QVariant equality compares numbers across types.
// Without this check a row could pass with the right number stored in the wrong type.
void TestSocketArgument::conversions()
{
    QFETCH(SocketArgument, value);
    QFETCH(QVariant, variant);
    QFETCH(QString, dump);

    const QVariant actual = value.toVariant();
    QCOMPARE(actual.metaType(), variant.metaType());
    QCOMPARE(actual, variant);
    QCOMPARE(value.toDebugString(), dump);
}

// The QGenericArgument points at the stored payload rather than a copy. Writing 43 through data()
// must therefore change what toInt32 returns. An invalid value must give both a null name and null
// data.
void TestSocketArgument::genericArgumentPointsAtThePayload()
{
    SocketArgument value(42);
    const QGenericArgument argument = value.genericArgument();
    QCOMPARE(*static_cast<const int *>(argument.data()), 42);
    *static_cast<int *>(value.data()) = 43;
    QCOMPARE(value.toInt32(), 43);

    const QGenericArgument none = SocketArgument().genericArgument();
    QVERIFY(!none.name());
    QVERIFY(!none.data());
}

void TestSocketArgument::copyOfIdentifierRecomputesItsText()
{
    // The value holds a copy, so not even the first one keeps the parsed lower-case text.
    const SocketArgument parsed(InternalId(QByteArray("abcdef012345/ch0001")));
    // Copy construction of an InternalId-carrying value must keep the identifier intact. Both the
    // source and the copy dump it upper-cased, although it was parsed from lower-case text.
    const SocketArgument copy = parsed;
    QCOMPARE(parsed.toDebugString(), QString("InternalId:ABCDEF012345/ch0001"));
    QCOMPARE(copy.toDebugString(), QString("InternalId:ABCDEF012345/ch0001"));
}

// After clear the value must match a default-constructed one: tag Invalid, size 0 and no payload
// pointer.
void TestSocketArgument::clearReleasesThePayload()
{
    SocketArgument value(QStringList { "a" });
    value.clear();
    QCOMPARE(value.type(), Invalid);
    QCOMPARE(value.size(), 0);
    QVERIFY(!value.data());
}

// Every slot here runs without a QCoreApplication or QApplication instance.
QTEST_APPLESS_MAIN(TestSocketArgument)
#include "tst_socketargument.moc"
