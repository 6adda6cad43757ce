// Stand-in for a syslog daemon on machines that have none: receives datagrams on a Unix
// socket (by default /dev/log, only when nothing is there yet) and prints them readably.
//   syslogsink [--socket PATH] [--filter TEXT] [--stamp]
// --stamp starts each line with the time and "syslog:", as the stand-in peers print theirs.
// Ends on SIGINT or SIGTERM and removes the socket file it created.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

const char *severityName(int severity)
{
    static const char *const names[]
        = { "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug" };
    return names[severity & 7];
}

// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" -> "ident[pid] severity: text"
std::string format(const char *datagram, size_t size)
{
    std::string text(datagram, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    int priority = 6;
    if (text.size() > 2 && text[0] == '<') {
        const size_t close = text.find('>');
        if (close != std::string::npos && close < 5) {
            priority = std::atoi(text.c_str() + 1);
            text.erase(0, close + 1);
        }
    }
    // The 15-character BSD time stamp and its blank.
    if (text.size() > 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':')
        text.erase(0, 16);
    const size_t colon = text.find(": ");
    std::string ident = colon == std::string::npos ? std::string() : text.substr(0, colon);
    std::string message = colon == std::string::npos ? text : text.substr(colon + 2);
    return ident + " " + severityName(priority) + ": " + message;
}

std::string stamp()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03ld syslog: ", now.tv_nsec / 1000000);
    return text;
}

int usage()
{
    std::fprintf(stderr, "usage: syslogsink [--socket PATH] [--filter TEXT] [--stamp]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    std::string path = "/dev/log";
    std::string filter;
    bool stamped = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--socket" && i + 1 < argc)
            path = argv[++i];
        else if (argument == "--filter" && i + 1 < argc)
            filter = argv[++i];
        else if (argument == "--stamp")
            stamped = true;
        else
            return usage();
    }

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "syslogsink: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::strcpy(address.sun_path, path.c_str());

    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0) {
        std::fprintf(stderr, "syslogsink: %s exists already; a syslog daemon may be running\n",
            path.c_str());
        return 1;
    }

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(
            stderr, "syslogsink: cannot bind %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    ::chmod(path.c_str(), 0666);

    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Syslog datagrams are at most a few KiB; longer ones are cut by the kernel, not by us.
    static char buffer[65536];
    while (!g_stop) {
        pollfd poller { fd, POLLIN, 0 };
        if (::poll(&poller, 1, 500) <= 0)
            continue;
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
        if (size <= 0)
            continue;
        const std::string line = format(buffer, size_t(size));
        if (filter.empty() || line.find(filter) != std::string::npos)
            std::printf("%s%s\n", stamped ? stamp().c_str() : "", line.c_str());
    }
    ::close(fd);
    ::unlink(path.c_str());
    return 0;
}
