#include "ipc/socketserver.h"

#include "ipc/descriptorsocket.h"
#include "ipc/peertrust.h"
#include "logging/logging.h"

#include <QFile>
#include <QPointer>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// Queued connections the kernel keeps for us, as Qt's own servers ask for.
constexpr int ListenBacklog = 50;
// A taken temporary name is someone else's file; a few fresh names get past any planted ones.
constexpr int BindAttempts = 16;
// ".tmp" and six random letters.
constexpr size_t TemporarySuffixLength = 10;

QByteArray temporarySuffix()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix(".tmp");
    for (int i = 0; i < 6; ++i)
        suffix.append(letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))]);
    return suffix;
}

// An accepted Qt socket is a child of the Qt server, and its wrapper leaves it alone, so a
// long-running service would keep one dead socket per client that ever connected. Release it
// once its wrapper is gone and its peer has left, whichever comes last.
template <typename QtSocket, typename State>
void releaseWhenDone(QtSocket *socket, Socket *wrapper, State unconnected)
{
    QPointer<Socket> guard(wrapper);
    QObject::connect(wrapper, &QObject::destroyed, socket, [socket, unconnected] {
        if (socket->state() == unconnected)
            socket->deleteLater();
    });
    QObject::connect(socket, &QtSocket::disconnected, socket, [socket, guard] {
        if (!guard)
            socket->deleteLater();
    });
}

quint16 boundPort(int descriptor)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
}

} // namespace

NameLock::NameLock(const QString &folder)
{
    m_descriptor
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_descriptor < 0)
        return; // listening there fails too, with its own line
    QElapsedTimer waited;
    waited.start();
    while (::flock(m_descriptor, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= WaitMs) {
            CDEBUG(Warning) << "socket folder" << folder
                            << "stays locked by another process; taking the name without the "
                               "lock";
            ::close(m_descriptor);
            m_descriptor = -1;
            return;
        }
        const timespec pause { 0, RetryMs * 1000L * 1000L };
        ::nanosleep(&pause, nullptr);
    }
}

NameLock::~NameLock()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

SocketServer::SocketServer()
{
    m_acceptRetry.setSingleShot(true);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
        onAcceptable();
    });
}

SocketServer::~SocketServer()
{
    closeListener();
}

void SocketServer::serve(int descriptor, const QString &where)
{
    closeListener();
    m_listener = descriptor;
    m_where = where;
    m_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketServer::onAcceptable);
}

void SocketServer::closeListener()
{
    m_acceptRetry.stop();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
}

void SocketServer::onAcceptable()
{
    if (m_listener < 0)
        return;
    const int descriptor = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return;
        // Out of descriptors or memory: the connection waits in the kernel's queue, and the
        // notifier would fire again at once.
        if (!m_lastAcceptFailureLog.isValid()
            || m_lastAcceptFailureLog.elapsed() >= AcceptLogIntervalMs) {
            m_lastAcceptFailureLog.start();
            CDEBUG(Error) << QStringLiteral("cannot accept connections on %1: %2 - trying again")
                                 .arg(m_where, QString::fromLocal8Bit(std::strerror(errno)));
        }
        m_notifier->setEnabled(false);
        m_acceptRetry.start(AcceptRetryMs);
        return;
    }
    if (!PeerTrust::checkPeer(descriptor, QString()) || !adopt(descriptor)) {
        ::close(descriptor);
        return;
    }
    emit newConnection();
}

LocalServer::LocalServer(Serving serving)
    : m_serving(serving)
{ }

LocalServer::~LocalServer()
{
    close();
    qDeleteAll(m_adopted);
}

bool LocalServer::listen(const QString &name)
{
    close();
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Room for the temporary suffix and the terminating NUL.
    if (path.isEmpty() || size_t(path.size()) + TemporarySuffixLength >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return false;

    // Nobody else may connect, and so call quit(): the file is created without access for
    // others from the start, not restricted after a window.
    QByteArray temporary;
    bool bound = false;
    const mode_t previousMask = ::umask(0077);
    for (int attempt = 0; attempt < BindAttempts && !bound; ++attempt) {
        temporary = path + temporarySuffix();
        std::memcpy(address.sun_path, temporary.constData(), size_t(temporary.size()) + 1);
        bound
            = ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        // Another file of that name (planted or not) is never touched: try another name.
        if (!bound && errno != EADDRINUSE)
            break;
    }
    ::umask(previousMask);
    struct stat file
    {
    };
    if (!bound || ::listen(descriptor, ListenBacklog) != 0
        || ::lstat(temporary.constData(), &file) != 0
        || ::rename(temporary.constData(), path.constData()) != 0) {
        const int error = errno;
        if (bound)
            ::unlink(temporary.constData());
        ::close(descriptor);
        errno = error;
        return false;
    }
    m_path = path;
    m_device = file.st_dev;
    m_inode = file.st_ino;
    serve(descriptor, name);
    return true;
}

NameHolder LocalServer::holder(const QString &name)
{
    NameHolder holder;
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return holder;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return holder;
    const timeval wait { ProbeWaitMs / 1000, (ProbeWaitMs % 1000) * 1000 };
    ::setsockopt(probe, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        // The listener's credentials, as they were when it started listening; the
        // connection is closed unused, which the service takes as a client that left.
        ucred credentials {};
        socklen_t size = sizeof credentials;
        if (::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
            && size == sizeof credentials) {
            holder.answers = PeerTrust::isTrustedUser(credentials.uid);
            holder.pid = credentials.pid;
            holder.uid = credentials.uid;
        }
    } else if (errno == EAGAIN) {
        // A listener, alive but too busy to take one more: the file tells whose it is.
        struct stat file
        {
        };
        if (::lstat(path.constData(), &file) == 0 && S_ISSOCK(file.st_mode)) {
            holder.answers = PeerTrust::isTrustedUser(file.st_uid);
            holder.uid = file.st_uid;
        }
    }
    ::close(probe);
    return holder;
}

void LocalServer::close()
{
    if (listener() < 0)
        return;
    closeListener();
    // A later run, or anyone the folder lets, may have taken the name since: theirs stays.
    struct stat current
    {
    };
    if (::lstat(m_path.constData(), &current) == 0 && current.st_dev == m_device
        && current.st_ino == m_inode)
        ::unlink(m_path.constData());
    m_path.clear();
}

bool LocalServer::adopt(int descriptor)
{
    if (m_serving == Serving::Descriptor) {
        auto *socket = new DescriptorSocket(descriptor);
        // Nobody would take what it read before it is handed out.
        socket->setReadPaused(true);
        m_adopted.append(socket);
        return true;
    }
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState)) {
        delete socket;
        return false;
    }
    m_accepted.append(socket);
    return true;
}

Socket *LocalServer::nextPendingConnection()
{
    if (!m_adopted.isEmpty()) {
        Socket *socket = m_adopted.takeFirst();
        socket->setReadPaused(false);
        return socket;
    }
    if (m_accepted.isEmpty())
        return nullptr;
    QLocalSocket *socket = m_accepted.takeFirst();
    auto *wrapper = new LocalSocket(socket, false);
    releaseWhenDone(socket, wrapper, QLocalSocket::UnconnectedState);
    return wrapper;
}

TcpServer::TcpServer() = default;

bool TcpServer::listen(const QHostAddress &address, quint16 port)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *ipv4 = reinterpret_cast<sockaddr_in *>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        ipv4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *ipv4;
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&ipv6->sin6_addr, &bytes, sizeof bytes);
        length = sizeof *ipv6;
    } else {
        errno = EAFNOSUPPORT;
        return false;
    }
    const int descriptor
        = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return false;
    // A restarted service gets its port back although connections of its last run linger.
    const int reuse = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&storage), length) != 0
        || ::listen(descriptor, ListenBacklog) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return false;
    }
    serve(descriptor, QStringLiteral("port ") + QString::number(boundPort(descriptor)));
    return true;
}

NameHolder TcpServer::holder(const QString &portFile)
{
    NameHolder holder;
    quint16 port = 0;
    QString error;
    uid_t uid = 0;
    // A port file that clients would not believe names no holder either.
    if (PeerTrust::readPortFile(portFile, &port, &error)
        && PeerTrust::loopbackListenerUser(port, &uid)) {
        holder.answers = PeerTrust::isTrustedUser(uid);
        holder.uid = uid;
    }
    return holder;
}

quint16 TcpServer::serverPort() const
{
    return listener() < 0 ? 0 : boundPort(listener());
}

bool TcpServer::adopt(int descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return false;
    }
    m_accepted.append(socket);
    return true;
}

Socket *TcpServer::nextPendingConnection()
{
    if (m_accepted.isEmpty())
        return nullptr;
    QTcpSocket *socket = m_accepted.takeFirst();
    auto *wrapper = new TcpSocket(socket, false);
    releaseWhenDone(socket, wrapper, QAbstractSocket::UnconnectedState);
    return wrapper;
}
