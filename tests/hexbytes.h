#ifndef TESTS_HEXBYTES_H
#define TESTS_HEXBYTES_H

#include <QByteArray>

// Bytes spelled in hex; spaces (like any non-hex character) are skipped, so that a test can
// group the bytes of a message by field.
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

#endif
