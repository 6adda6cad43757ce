#ifndef TESTS_FREEPORT_H
#define TESTS_FREEPORT_H

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

// A loopback port that nothing listens on right now, below the range the kernel hands out for
// port 0 and outgoing connections: a port from there could be taken by another test's listener
// or client between this probe and the test's own use of it. 0 if none was found.
inline quint16 freeLoopbackPort()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(20000, 32000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

#endif
