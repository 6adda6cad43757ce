#ifndef TESTS_REPEATEDTEXT_H
#define TESTS_REPEATEDTEXT_H

#include <QByteArray>

// `piece` repeated between `head` and `tail` up to about `size` bytes, without the last
// piece's trailing comma: JSON texts of a chosen size for the memory budget's tests.
inline QByteArray repeated(
    const QByteArray &head, const QByteArray &piece, const QByteArray &tail, qsizetype size)
{
    QByteArray body = piece.repeated((size - head.size() - tail.size()) / piece.size());
    if (body.endsWith(','))
        body.chop(1);
    return head + body + tail;
}

#endif
