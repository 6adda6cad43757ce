#ifndef ZCTL_VALUETEXT_H
#define ZCTL_VALUETEXT_H

#include "callwire/socketargument.h"

#include <QByteArray>
#include <QString>

// The framework's values on the command line. An argument names its type before a colon
// ("i32:-5", "s:text"), because the service finds its slot by the types of the values; a
// value is printed in the same form, so that what one call prints can be passed to the next.
namespace ValueText {

// false with the reason in error when the text is not a value of the type it names.
bool parse(const QByteArray &argument, SocketArgument *value, QString *error);

// "i32:-5"; an invalid value gives an empty text.
QByteArray format(const SocketArgument &value);

// One JSON object: {"type":"int32","value":-5}; a byte array that is not UTF-8 carries "hex"
// instead of "value".
QByteArray formatJson(const SocketArgument &value);

// The type's word in JSON output and in the long form of arguments ("int32", "stringmap").
const char *typeWord(ValueType type);

// A JSON string literal.
QByteArray jsonString(const QString &text);

} // namespace ValueText

#endif
