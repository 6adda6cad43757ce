#ifndef TESTS_LOOPBACK_H
#define TESTS_LOOPBACK_H

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>

// 127.0.0.1 and a port, as the socket calls take them.
inline sockaddr_in loopback(quint16 port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

#endif
