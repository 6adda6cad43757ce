/*
 * Reads a "TYPE:VALUE" command-line argument into a SocketArgument, the inverse of format in
 * valueprint.cpp. parse splits at the first colon and looks the prefix up in Prefixes. The entry's
 * Form chooses the reader: hex or plain text inline, parseNumber for integers and doubles,
 * parseInts and parseStrings for lists, parseId for identifiers and parseMap for the maps. Each
 * reader either stores a value and returns true or writes a message into error and returns false,
 * leaving value untouched. Integers of every width go through parseInteger, which checks the
 * target type's range before any narrowing cast.
 */
#include "tools/zctl/valuetext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <limits>

namespace ValueText {

namespace {

// How the text after the colon is read; several prefixes share one form and differ only in the
// target type.
enum class Form { Text, Hex, Number, Bool, Ints, Strings, Id, Map };

struct TypePrefix
{
    const char *prefix;
    ValueType type;
    Form form;
};

// The short prefixes are what values are printed with; the long words are what JSON output
// calls the types, accepted so that either can be typed.
const TypePrefix Prefixes[] = {
    { "s", String16, Form::Text },
    { "string16", String16, Form::Text },
    { "b8", String8, Form::Text },
    { "string8", String8, Form::Text },
    { "hex", String8, Form::Hex },
    { "i8", Int8, Form::Number },
    { "int8", Int8, Form::Number },
    { "i16", Int16, Form::Number },
    { "int16", Int16, Form::Number },
    { "i32", Int32, Form::Number },
    { "int32", Int32, Form::Number },
    { "i64", Int64, Form::Number },
    { "int64", Int64, Form::Number },
    { "u8", UInt8, Form::Number },
    { "uint8", UInt8, Form::Number },
    { "u16", UInt16, Form::Number },
    { "uint16", UInt16, Form::Number },
    { "u32", UInt32, Form::Number },
    { "uint32", UInt32, Form::Number },
    { "u64", UInt64, Form::Number },
    { "uint64", UInt64, Form::Number },
    { "bool", Bool, Form::Bool },
    { "double", Double, Form::Number },
    { "ints", IntList, Form::Ints },
    { "intlist", IntList, Form::Ints },
    { "strings", StringList, Form::Strings },
    { "stringlist", StringList, Form::Strings },
    { "id", InternalIdValue, Form::Id },
    { "internalid", InternalIdValue, Form::Id },
    { "smap", StringMap, Form::Map },
    { "stringmap", StringMap, Form::Map },
    { "vmap", VariantMap, Form::Map },
    { "variantmap", VariantMap, Form::Map },
};

// Indexed by tag.
// The wire's Double has an 11-bit exponent: from 2^1023 on a value would arrive changed.
constexpr int MaxDoubleExponent = 1023;

// An integer type's bounds, with min signed and max unsigned so that the uint64 maximum fits.
struct IntegerRange
{
    qint64 min;
    quint64 max;
};

// Types without a case, UInt64 among them, get the full unsigned 64-bit range.
IntegerRange rangeOf(ValueType type)
{
    switch (type) {
    case Int8:
        return { std::numeric_limits<qint8>::min(), quint64(std::numeric_limits<qint8>::max()) };
    case Int16:
        return { std::numeric_limits<qint16>::min(), quint64(std::numeric_limits<qint16>::max()) };
    case Int32:
        return { std::numeric_limits<qint32>::min(), quint64(std::numeric_limits<qint32>::max()) };
    case Int64:
        return { std::numeric_limits<qint64>::min(), quint64(std::numeric_limits<qint64>::max()) };
    case UInt8:
        return { 0, std::numeric_limits<quint8>::max() };
    case UInt16:
        return { 0, std::numeric_limits<quint16>::max() };
    case UInt32:
        return { 0, std::numeric_limits<quint32>::max() };
    default:
        return { 0, std::numeric_limits<quint64>::max() };
    }
}

// Decimal, or hexadecimal after "0x"; an optional leading "-".
bool parseInteger(
    ValueType type, QByteArray text, qint64 *signedValue, quint64 *unsignedValue, QString *error)
{
    // Kept for the error messages, since the sign and the "0x" are stripped from text below.
    const QByteArray original = text;
    const bool negative = text.startsWith('-');
    if (negative)
        text.remove(0, 1);
    int base = 10;
    if (text.startsWith("0x") || text.startsWith("0X")) {
        base = 16;
        text.remove(0, 2);
    }
    // An empty remainder, as left by "-", "0x" or an empty argument, fails here. So do blanks, a
    // "+" sign, and hex letters without "0x".
    bool digitsOnly = !text.isEmpty();
    for (const char c : std::as_const(text)) {
        const bool digit = (c >= '0' && c <= '9')
            || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        digitsOnly = digitsOnly && digit;
    }
    if (!digitsOnly) {
        *error = QStringLiteral("\"%1\" is not a whole number").arg(QString::fromUtf8(original));
        return false;
    }
    bool ok = false;
    // The magnitude is read without its sign, which is applied only after the range check; the
    // int64 minimum has no positive int64 counterpart and needs this.
    const quint64 magnitude = text.toULongLong(&ok, base);
    const IntegerRange range = rangeOf(type);
    // -min as unsigned, without overflowing at the int64 minimum.
    const quint64 negativeLimit = quint64(-(range.min + 1)) + 1;
    // Digits that overflow 64 bits are out of every range.
    bool fits = ok && magnitude <= range.max;
    // A minus sign replaces the upper-bound check with the lower one. Example for Int8: "-128"
    // gives magnitude 128 and negativeLimit 127 + 1 = 128, so it fits, while "-129" does not.
    // Unsigned types accept only "-0".
    if (ok && negative)
        fits = range.min < 0 ? magnitude <= negativeLimit : magnitude == 0;
    if (!fits) {
        *error = QStringLiteral("%1 is out of range for %2 (%3 to %4)")
                     .arg(QString::fromUtf8(original), QLatin1String(typeWord(type)))
                     .arg(range.min)
                     .arg(range.max);
        return false;
    }
    // Negating magnitude - 1 and then subtracting 1 turns 2^63 into the int64 minimum without
    // overflowing. A negative always gives an unsigned result of 0, since "-0" is the only
    // negative that passes for unsigned types.
    if (negative) {
        *signedValue = magnitude == 0 ? 0 : -qint64(magnitude - 1) - 1;
        *unsignedValue = 0;
    } else {
        *signedValue = qint64(magnitude);
        *unsignedValue = magnitude;
    }
    return true;
}

bool parseNumber(ValueType type, const QByteArray &text, SocketArgument *value, QString *error)
{
    if (type == Double) {
        bool ok = false;
        const double number = text.trimmed() == text ? text.toDouble(&ok) : 0;
        if (!ok || !std::isfinite(number)) {
            *error = QStringLiteral("\"%1\" is not a number").arg(QString::fromUtf8(text));
            return false;
        }
        int exponent = 0;
        // frexp gives e with number = m * 2^e and 0.5 <= |m| < 1. So 2^1022 gives e = 1023 and
        // passes, while 2^1023 gives e = 1024 and is refused; zero gives 0.
        std::frexp(number, &exponent);
        if (exponent > MaxDoubleExponent) {
            *error = QStringLiteral("%1 is too large for the wire's double (below 2^1023)")
                         .arg(QString::fromUtf8(text));
            return false;
        }
        *value = SocketArgument(number);
        return true;
    }
    qint64 s = 0;
    quint64 u = 0;
    if (!parseInteger(type, text, &s, &u, error))
        return false;
    // parseInteger has already checked the range, so these narrowing casts keep the value; signed
    // types take s and unsigned types take u.
    switch (type) {
    case Int8:
        *value = SocketArgument(qint8(s));
        break;
    case Int16:
        *value = SocketArgument(short(s));
        break;
    case Int32:
        *value = SocketArgument(int(s));
        break;
    case Int64:
        *value = SocketArgument(qint64(s));
        break;
    case UInt8:
        *value = SocketArgument(quint8(u));
        break;
    case UInt16:
        *value = SocketArgument(ushort(u));
        break;
    case UInt32:
        *value = SocketArgument(uint(u));
        break;
    default:
        *value = SocketArgument(quint64(u));
        break;
    }
    return true;
}

bool parseJsonArray(const QByteArray &text, QJsonArray *array, QString *error)
{
    QJsonParseError parseError;
    // The whole text must be one JSON array; trailing characters or an object are refused.
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        *error = QStringLiteral("\"%1\" is not a JSON array").arg(QString::fromUtf8(text));
        return false;
    }
    *array = document.array();
    return true;
}

bool parseInts(const QByteArray &text, SocketArgument *value, QString *error)
{
    QList<int> list;
    // Text starting with "[" is read as JSON; empty text leaves the list empty; anything else is
    // read in comma form.
    if (text.startsWith('[')) {
        QJsonArray array;
        if (!parseJsonArray(text, &array, error))
            return false;
        for (const QJsonValue element : std::as_const(array)) {
            // JSON numbers are all doubles, so 1e3 is read as 1000, while 2.5 or 3e10 is refused.
            // The 0.5 default matters only for non-numbers, which isDouble already rejects.
            const double number = element.toDouble(0.5);
            if (!element.isDouble() || number != std::floor(number)
                || number < std::numeric_limits<int>::min()
                || number > std::numeric_limits<int>::max()) {
                *error = QStringLiteral("the elements of an int list are whole numbers that fit "
                                        "int32");
                return false;
            }
            list.append(int(number));
        }
    } else if (!text.isEmpty()) {
        // In comma form each element must be a whole int32 on its own, so "1,,2", "1, 2" and a
        // trailing comma fail in parseInteger; hex elements such as "0x10" are accepted.
        for (const QByteArray &element : text.split(',')) {
            qint64 s = 0;
            quint64 u = 0;
            if (!parseInteger(Int32, element, &s, &u, error))
                return false;
            list.append(int(s));
        }
    }
    *value = SocketArgument(list);
    return true;
}

bool parseStrings(const QByteArray &text, SocketArgument *value, QString *error)
{
    QStringList list;
    // In comma form an element cannot contain a comma, and the first one cannot begin with "[";
    // such lists must be typed as JSON, as formatBody prints them.
    if (text.startsWith('[')) {
        QJsonArray array;
        if (!parseJsonArray(text, &array, error))
            return false;
        for (const QJsonValue element : std::as_const(array)) {
            if (!element.isString()) {
                *error = QStringLiteral("the elements of a string list are JSON strings");
                return false;
            }
            list.append(element.toString());
        }
    } else if (!text.isEmpty()) {
        // Comma form has no escapes: "a,,b" gives three elements, the middle one empty.
        for (const QByteArray &element : text.split(','))
            list.append(QString::fromUtf8(element));
    }
    *value = SocketArgument(list);
    return true;
}

bool parseId(const QByteArray &text, SocketArgument *value, QString *error)
{
    // Parsing never fails outright: it cuts numbers to 8 bits and reads unknown kinds as
    // something else. An identifier whose fields give back the text typed is the one meant.
    const InternalId id(text);
    const InternalId copy(id);
    // The comparison ignores case, so hexadecimal digits typed in either case are accepted.
    if (id.componentType() == 255 || copy.toByteArray().compare(text, Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("\"%1\" is not an identifier: 12 hexadecimal digits, then "
                                "/chNNNN or /pmNNNN, then /pmNNNN, /idpNNNN, /odpNNNN, /scNNNN or "
                                "/fnNNNN; numbers in hexadecimal up to 00FF")
                     .arg(QString::fromUtf8(text));
        return false;
    }
    *value = SocketArgument(id);
    return true;
}

bool parseMap(ValueType type, const QByteArray &text, SocketArgument *value, QString *error)
{
    QJsonParseError parseError;
    // Only a whole JSON object is accepted; "{}" gives an empty map.
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = QStringLiteral("\"%1\" is not a JSON object").arg(QString::fromUtf8(text));
        return false;
    }
    const QJsonObject object = document.object();
    StringMapPayload strings;
    QVariantMap variants;
    // Both maps are filled in the same pass, and the type asked for picks one of them at the end.
    for (auto entry = object.constBegin(); entry != object.constEnd(); ++entry) {
        // The wire carries only text as the values of a variant map.
        if (!entry.value().isString()) {
            *error = QStringLiteral("the value of \"%1\" is not a JSON string; map values are "
                                    "strings")
                         .arg(entry.key());
            return false;
        }
        strings.insert(entry.key(), entry.value().toString());
        variants.insert(entry.key(), entry.value().toString());
    }
    *value = type == StringMap ? SocketArgument(strings) : SocketArgument(variants);
    return true;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

bool parse(const QByteArray &argument, SocketArgument *value, QString *error)
{
    // Only the first colon separates, so the value may contain colons: "s:a:b" is the string
    // "a:b".
    const int colon = argument.indexOf(':');
    if (colon < 0) {
        *error = QStringLiteral("no type: write TYPE:VALUE, for example s:text or i32:5");
        return false;
    }
    const QByteArray prefix = argument.left(colon);
    const QByteArray text = argument.mid(colon + 1);
    for (const TypePrefix &entry : Prefixes) {
        // Prefixes are compared exactly and case-sensitively, so "I32:5" is an unknown type.
        if (prefix != entry.prefix)
            continue;
        switch (entry.form) {
        case Form::Text:
            *value = entry.type == String16 ? SocketArgument(QString::fromUtf8(text))
                                            : SocketArgument(text);
            return true;
        case Form::Hex: {
            // An empty text counts as even, so "hex:" gives an empty byte array; "hex:00ff" gives
            // the two bytes 00 and ff.
            bool valid = text.size() % 2 == 0;
            for (const char c : text)
                valid = valid && isHexDigit(c);
            if (!valid) {
                *error = QStringLiteral("\"%1\" is not an even number of hexadecimal digits")
                             .arg(QString::fromUtf8(text));
                return false;
            }
            *value = SocketArgument(QByteArray::fromHex(text));
            return true;
        }
        case Form::Number:
            return parseNumber(entry.type, text, value, error);
        case Form::Bool:
            // Only these four spellings are accepted; "True" and "yes" are refused.
            if (text == "true" || text == "1" || text == "false" || text == "0") {
                *value = SocketArgument(text == "true" || text == "1");
                return true;
            }
            *error
                = QStringLiteral("\"%1\" is not true, false, 1 or 0").arg(QString::fromUtf8(text));
            return false;
        case Form::Ints:
            return parseInts(text, value, error);
        case Form::Strings:
            return parseStrings(text, value, error);
        case Form::Id:
            return parseId(text, value, error);
        case Form::Map:
            return parseMap(entry.type, text, value, error);
        }
    }
    *error = QStringLiteral("unknown type \"%1\"").arg(QString::fromUtf8(prefix));
    return false;
}

} // namespace ValueText
