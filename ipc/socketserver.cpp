#include "ipc/socketserver.h"

#include "ipc/peertrust.h"
#include "logging/logging.h"

#include <QFile>
#include <QPointer>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Queued connections the kernel keeps for us, as Qt's own local server asks for.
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

} // namespace

LocalServer::LocalServer()
{
    m_acceptRetry.setSingleShot(true);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
        onAcceptable();
    });
}

LocalServer::~LocalServer()
{
    close();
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
    m_descriptor = descriptor;
    m_path = path;
    m_device = file.st_dev;
    m_inode = file.st_ino;
    m_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LocalServer::onAcceptable);
    return true;
}

void LocalServer::close()
{
    m_acceptRetry.stop();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_descriptor < 0)
        return;
    ::close(m_descriptor);
    m_descriptor = -1;
    // A later run, or anyone the folder lets, may have taken the name since: theirs stays.
    struct stat current
    {
    };
    if (::lstat(m_path.constData(), &current) == 0 && current.st_dev == m_device
        && current.st_ino == m_inode)
        ::unlink(m_path.constData());
    m_path.clear();
}

void LocalServer::onAcceptable()
{
    const int descriptor = ::accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return;
        // Out of descriptors or memory: the connection waits in the kernel's queue and the
        // notifier would fire at once again; pause, and say so once until an accept works.
        if (!m_acceptFailing)
            CDEBUG(Error) << "cannot accept connections on" << m_path.constData() << ":"
                          << std::strerror(errno) << "- trying again";
        m_acceptFailing = true;
        m_notifier->setEnabled(false);
        m_acceptRetry.start(AcceptRetryMs);
        return;
    }
    m_acceptFailing = false;
    if (!PeerTrust::checkPeer(descriptor, QString())) {
        ::close(descriptor);
        return;
    }
    // Our child, as a Qt server's accepted sockets are its children.
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState)) {
        delete socket;
        ::close(descriptor);
        return;
    }
    m_accepted.append(socket);
    emit newConnection();
}

Socket *LocalServer::nextPendingConnection()
{
    if (m_accepted.isEmpty())
        return nullptr;
    QLocalSocket *socket = m_accepted.takeFirst();
    auto *wrapper = new LocalSocket(socket, false);
    releaseWhenDone(socket, wrapper, QLocalSocket::UnconnectedState);
    return wrapper;
}

TcpServer::TcpServer()
    : m_server(this)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SocketServer::newConnection);
}

bool TcpServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server.listen(address, port);
}

quint16 TcpServer::serverPort() const
{
    return m_server.serverPort();
}

Socket *TcpServer::nextPendingConnection()
{
    QTcpSocket *socket = m_server.nextPendingConnection();
    if (!socket)
        return nullptr;
    // Any local user may connect to a loopback port.
    if (!PeerTrust::checkPeer(int(socket->socketDescriptor()), QString())) {
        socket->abort();
        socket->deleteLater();
        return nullptr;
    }
    auto *wrapper = new TcpSocket(socket, false);
    releaseWhenDone(socket, wrapper, QAbstractSocket::UnconnectedState);
    return wrapper;
}
