/*
 * Turns a SocketArgument into the command-line text that parse in valuetext.cpp reads back, and
 * into a one-object JSON description. format takes the short prefix from ShortPrefixes by the
 * value's tag and appends formatBody's text. Byte arrays that would not print as themselves get a
 * "hex:" prefix instead. formatJson takes the tag's word from TypeWords and reuses formatBody
 * wherever that text is already valid JSON; otherwise it builds JSON strings, lists and maps
 * through jsonString and jsonVariant. Both tables are indexed by tag, so their order must follow
 * the ValueType enumeration.
 */
#include "tools/zctl/valuetext.h"

#include <QLocale>
#include <QVariant>

namespace ValueText {

namespace {

// Indexed by tag: the prefixes values are printed with, and the types' words in JSON.
const char *const ShortPrefixes[] = { "", "s", "b8", "i8", "i16", "i32", "i64", "u8", "u16", "u32",
    "u64", "bool", "ints", "strings", "id", "double", "smap", "vmap" };
const char *const TypeWords[] = { "", "string16", "string8", "int8", "int16", "int32", "int64",
    "uint8", "uint16", "uint32", "uint64", "bool", "intlist", "stringlist", "internalid", "double",
    "stringmap", "variantmap" };
// Each table needs exactly one entry per tag from 0 to LastValueType, so a type added to the
// enumeration without extending both arrays stops the build here.
static_assert(sizeof(ShortPrefixes) / sizeof(*ShortPrefixes) == LastValueType + 1);
static_assert(sizeof(TypeWords) / sizeof(*TypeWords) == LastValueType + 1);

// Text that prints as itself on one line.
bool isPrintableUtf8(const QByteArray &bytes)
{
    // Decoding and re-encoding catches invalid UTF-8: a byte such as a lone 0xff comes back as a
    // replacement character and no longer compares equal.
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes)
        return false;
    // Control characters, newline and tab among them, and DEL would break the single printed line,
    // so they force the hex form.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QByteArray number(double value)
{
    // The shortest form gives the fewest digits that read back as the same double, so 0.1 prints
    // as "0.1".
    return QString::number(value, 'g', QLocale::FloatingPointShortest).toLatin1();
}

QByteArray jsonVariant(const QVariant &value)
{
    // Covers the variant types that string lists and variant maps carry; any other type becomes
    // JSON null. Byte arrays are decoded as UTF-8 before quoting.
    switch (value.typeId()) {
    case QMetaType::QByteArray:
        return jsonString(QString::fromUtf8(value.toByteArray()));
    case QMetaType::QString:
        return jsonString(value.toString());
    case QMetaType::Bool:
        return value.toBool() ? "true" : "false";
    case QMetaType::Int:
    case QMetaType::LongLong:
        return QByteArray::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QByteArray::number(value.toULongLong());
    case QMetaType::Double:
        return number(value.toDouble());
    case QMetaType::QStringList: {
        QByteArray text = "[";
        const QStringList list = value.toStringList();
        for (int i = 0; i < list.size(); ++i)
            text += (i ? "," : "") + jsonString(list.at(i));
        return text + ']';
    }
    case QMetaType::QVariantMap: {
        QByteArray text = "{";
        const QVariantMap map = value.toMap();
        // Recursing through jsonVariant lets a nested variant map print as a nested JSON object;
        // keys come out in the map's sorted order.
        for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry)
            text += (entry == map.constBegin() ? "" : ",") + jsonString(entry.key()) + ':'
                + jsonVariant(entry.value());
        return text + '}';
    }
    default:
        return "null";
    }
}

QByteArray jsonStrings(const QStringList &list)
{
    return jsonVariant(QVariant(list));
}

QByteArray jsonStringMap(const StringMapPayload &map)
{
    QByteArray text = "{";
    // The same comma-before-all-but-the-first pattern as jsonVariant, but every value is already a
    // string and goes straight to jsonString.
    for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry)
        text += (entry == map.constBegin() ? "" : ",") + jsonString(entry.key()) + ':'
            + jsonString(entry.value());
    return text + '}';
}

// The text that follows the prefix in format; for numbers, bool, double and the maps it is also
// valid JSON, which formatJson relies on.
QByteArray formatBody(const SocketArgument &value)
{
    switch (value.type()) {
    case String16:
        return value.toString16().toUtf8();
    case String8:
        return value.toString8();
    case Int8:
        return QByteArray::number(value.toInt8());
    case Int16:
        return QByteArray::number(value.toInt16());
    case Int32:
        return QByteArray::number(value.toInt32());
    case Int64:
        return QByteArray::number(value.toInt64());
    case UInt8:
        return QByteArray::number(value.toUInt8());
    case UInt16:
        return QByteArray::number(value.toUInt16());
    case UInt32:
        return QByteArray::number(value.toUInt32());
    case UInt64:
        return QByteArray::number(value.toUInt64());
    case Bool:
        return value.toBool() ? "true" : "false";
    case IntList: {
        QByteArrayList numbers;
        // Int lists print as bare comma-separated decimals, so [1,-2] prints as "1,-2" and an
        // empty list as an empty body.
        for (const int element : value.toIntList())
            numbers.append(QByteArray::number(element));
        return numbers.join(',');
    }
    case StringList: {
        // The comma form where it reads back as the same list, the JSON form otherwise.
        const QStringList &list = value.toStringList();
        // A single empty string would print as an empty body, which parses back as an empty list;
        // a leading "[" would be read as JSON and a comma inside an element would split it. Those
        // lists, and the empty list, take the JSON form. Example: ["a","b"] prints "a,b", while
        // ["a,b"] and [""] print as JSON arrays.
        bool plain = !list.isEmpty() && !(list.size() == 1 && list.first().isEmpty())
            && !list.first().startsWith(QLatin1Char('['));
        for (const QString &element : list)
            plain = plain && !element.contains(QLatin1Char(','));
        return plain ? list.join(QLatin1Char(',')).toUtf8() : jsonStrings(list);
    }
    case InternalIdValue:
        return value.toInternalId().toByteArray();
    case Double:
        return number(value.toDouble());
    case StringMap:
        return jsonStringMap(value.toStringMap());
    case VariantMap:
        return jsonVariant(QVariant(value.toVariantMap()));
    // Invalid falls through to the empty text after the switch.
    case Invalid:
        break;
    }
    return QByteArray();
}

} // namespace

QByteArray format(const SocketArgument &value)
{
    if (!value.isValid())
        return QByteArray();
    // Only String8 is checked; every other type prints through formatBody. Example: the bytes 00
    // ff print as "hex:00ff", which parse reads back into the same two bytes.
    if (value.type() == String8 && !isPrintableUtf8(value.toString8()))
        return "hex:" + value.toString8().toHex();
    return ShortPrefixes[value.type()] + QByteArray(":") + formatBody(value);
}

QByteArray formatJson(const SocketArgument &value)
{
    // The prefix is built before the switch; the Invalid case discards it and returns a bare null.
    QByteArray text = "{\"type\":\"" + QByteArray(TypeWords[value.type()]) + "\",";
    switch (value.type()) {
    case String16:
        return text + "\"value\":" + jsonString(value.toString16()) + '}';
    case String8: {
        const QByteArray &bytes = value.toString8();
        // The same round-trip test as isPrintableUtf8 but without the control-character check,
        // because jsonString escapes those.
        if (QString::fromUtf8(bytes).toUtf8() != bytes)
            return text + "\"hex\":\"" + bytes.toHex() + "\"}";
        return text + "\"value\":" + jsonString(QString::fromUtf8(bytes)) + '}';
    }
    case IntList:
        // formatBody gives "1,-2" for an int list, so wrapping it in brackets makes a JSON array.
        return text + "\"value\":[" + formatBody(value) + "]}";
    case StringList:
        return text + "\"value\":" + jsonStrings(value.toStringList()) + '}';
    case InternalIdValue:
        // The identifier's text form is decoded as Latin-1 and quoted, as it is not a JSON literal
        // on its own.
        return text + "\"value\":" + jsonString(QString::fromLatin1(formatBody(value))) + '}';
    case Invalid:
        return "null";
    default:
        // Numbers, bool and the maps are JSON as they print.
        return text + "\"value\":" + formatBody(value) + '}';
    }
}

const char *typeWord(ValueType type)
{
    // No range check: type must be a tag from 0 to LastValueType.
    return TypeWords[type];
}

QByteArray jsonString(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out.toUtf8();
}

} // namespace ValueText
