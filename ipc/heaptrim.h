#ifndef IPC_HEAPTRIM_H
#define IPC_HEAPTRIM_H

#include <QtGlobal>

// After a burst of big messages the process's resident memory should go back near its idle
// size. glibc keeps freed memory: small blocks (a long list's strings) stay in the heap, and
// after the first big block freed it serves big ones from the heap too. So once `bytes` of one
// message or buffer are at least BigBytes, the heap is trimmed shortly after, when that message
// has been handled and freed; small messages never pay for the trim, which walks the heap.
namespace HeapTrim {

constexpr qint64 BigBytes = 256 * 1024;
// Long enough for the calls of the message to run and free their values; restarted by every
// big message, so a burst is trimmed once, at its end.
constexpr int DelayMs = 200;

void afterBig(qint64 bytes);

} // namespace HeapTrim

#endif
