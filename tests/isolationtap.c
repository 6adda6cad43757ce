/* Preloaded into a cloudctrl under test so that it runs beside other tests and a real backend
 * without touching their shared names:
 *   ISOLATIONTAP_SEGMENT     the busy table's shared-memory segment "zoru_sockettracker" is
 *                            opened and removed under this name instead;
 *   ISOLATIONTAP_CLOUD_PORT  a connection to the cloud endpoint 127.0.0.1:8080 goes to this
 *                            loopback port instead.
 * Everything else passes through unchanged. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>

static const char SegmentName[] = "zoru_sockettracker";
static const unsigned short CloudPort = 8080;

static const char *segmentFor(const char *name)
{
    const char *replacement = getenv("ISOLATIONTAP_SEGMENT");
    const char *bare = name && name[0] == '/' ? name + 1 : name;
    if (replacement && *replacement && bare && strcmp(bare, SegmentName) == 0)
        return replacement;
    return name;
}

int shm_open(const char *name, int flags, mode_t mode)
{
    int (*real)(const char *, int, mode_t)
        = (int (*)(const char *, int, mode_t))dlsym(RTLD_NEXT, "shm_open");
    return real(segmentFor(name), flags, mode);
}

int shm_unlink(const char *name)
{
    int (*real)(const char *) = (int (*)(const char *))dlsym(RTLD_NEXT, "shm_unlink");
    return real(segmentFor(name));
}

static unsigned short replacementPort(void)
{
    const char *text = getenv("ISOLATIONTAP_CLOUD_PORT");
    if (!text || !*text)
        return 0;
    char *end = NULL;
    const long port = strtol(text, &end, 10);
    return *end == '\0' && port > 0 && port < 65536 ? (unsigned short)port : 0;
}

int connect(int fd, const struct sockaddr *address, socklen_t length)
{
    int (*real)(int, const struct sockaddr *, socklen_t)
        = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    const unsigned short port = replacementPort();
    if (port && address && address->sa_family == AF_INET
        && length >= (socklen_t)sizeof(struct sockaddr_in)) {
        struct sockaddr_in v4;
        memcpy(&v4, address, sizeof v4);
        if (v4.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && v4.sin_port == htons(CloudPort)) {
            v4.sin_port = htons(port);
            return real(fd, (const struct sockaddr *)&v4, sizeof v4);
        }
    }
    if (port && address && address->sa_family == AF_INET6
        && length >= (socklen_t)sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 v6;
        memcpy(&v6, address, sizeof v6);
        static const unsigned char mappedLoopback[16]
            = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 };
        if (memcmp(&v6.sin6_addr, mappedLoopback, 16) == 0 && v6.sin6_port == htons(CloudPort)) {
            v6.sin6_port = htons(port);
            return real(fd, (const struct sockaddr *)&v6, sizeof v6);
        }
    }
    return real(fd, address, length);
}
