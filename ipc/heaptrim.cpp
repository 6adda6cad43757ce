#include "ipc/heaptrim.h"

#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace HeapTrim {

void afterBig(qint64 bytes)
{
    if (bytes < BigBytes)
        return;
    // One timer for the process; it lives as long as the event loop that runs it.
    static QTimer *timer = [] {
        auto *t = new QTimer;
        t->setSingleShot(true);
        QObject::connect(t, &QTimer::timeout, [] {
#ifdef __GLIBC__
            malloc_trim(0);
#endif
        });
        return t;
    }();
    timer->start(DelayMs);
}

} // namespace HeapTrim
