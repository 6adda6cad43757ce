#include "cloudctrl/cloudctrladaptor.h"
#include "cloudctrl/interface.h"
#include "ipc/peerservices.h"
#include "ipc/peertrust.h"
#include "ipc/permalog.h"
#include "ipc/sockettracker.h"
#include "logging/logging.h"
#include "websocket/random.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The module name in the busy table is the service name.
constexpr const char *ServiceName = "com.vux.zoru.cloudctrl";

// SIGINT arrives asynchronously; closing syslog or quitting the loop from the handler could
// deadlock, so the handler only writes a byte that the event loop picks up.
int g_sigintPipe[2] = { -1, -1 };

void onSignal(int signalNumber)
{
    if (signalNumber != SIGINT)
        return;
    const int savedErrno = errno;
    const char byte = 1;
    const ssize_t written = ::write(g_sigintPipe[1], &byte, 1);
    (void)written;
    errno = savedErrno;
}

void installSigintHandler(QCoreApplication &app)
{
    if (::pipe2(g_sigintPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        qFatal("cannot create the SIGINT pipe");
    auto *notifier = new QSocketNotifier(g_sigintPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier]() {
        char bytes[16];
        while (::read(g_sigintPipe[0], bytes, sizeof bytes) > 0) { }
        notifier->setEnabled(false);
        closeLogging();
        QCoreApplication::quit();
    });
    std::signal(SIGINT, onSignal);
}

// The crash counter: only plain decimal digits within 32 bits count; a sign, blanks or
// letters read as 0, as the start-up manager never writes them.
unsigned readCrashCounter(const QString &text)
{
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    bool ok = false;
    const unsigned counter = text.toUInt(&ok, 10);
    return ok ? counter : 0;
}

// A bound from the service's own settings; anything but a positive number gives the default.
int positiveSetting(const QSettings &settings, const char *key, int fallback)
{
    bool ok = false;
    const int value = settings.value(QLatin1String(key)).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("kelvo");
    QCoreApplication::setOrganizationDomain("kelvo.com");
    QCoreApplication::setApplicationName("cloudctrl");

    initLogging();
    installPermaLogForwarder();

    // Before anything can make a blocking call, which marks this module busy in the table.
    SocketTracker::setModuleName(ServiceName, false);
    // A mistake in the list of trusted users shows at start, not at the first refused peer.
    PeerTrust::loadTrustedUsers();

    std::srand(std::time(nullptr));
    seedRandom(quint32(std::time(nullptr)));

    const QString argument = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const unsigned crashCounter = readCrashCounter(argument);
    if (argc > 1 && crashCounter != 0)
        CDEBUG(Warning) << "restarted after crash. crash counter:" << argv[1];

    // Destroyed in reverse order when main returns: the adaptor first, as it releases its
    // database connection, then the cloud command object.
    cci::CloudInterface cloud;
    CloudCtrlAdaptor adaptor(&app, &cloud);

    installSigintHandler(app);

    if (crashCounter != 0)
        CDEBUG(Warning) << "restarted after crash. crash counter:" << crashCounter;

    CDEBUG(Perma) << "start" << crashCounter << int(getpid());

    QSettings own;
    adaptor.setConnectionLimit(
        positiveSetting(own, "callFramework/maxClients", SocketAdaptor::DefaultConnectionLimit));
    adaptor.setQueuedCallLimit(positiveSetting(
        own, "callFramework/maxQueuedCalls", SocketAdaptor::DefaultQueuedCallLimit));
    adaptor.setMessageSizeLimit(
        positiveSetting(own, "callFramework/maxMessageBytes", CloudCtrlAdaptor::MessageSizeLimit));
    const int budgetMiB = positiveSetting(
        own, cci::CommandMemoryBudgetKey, int(cci::CommandMemory::DefaultBudgetMiB));
    cloud.connection().commandMemory().setBudget(qint64(budgetMiB) * 1024 * 1024);

    // A failed listen leaves the service running without calls; the start-up manager notices.
    const SocketSettings socket = SocketSettings::read();
    if (socket.socketType == 1) {
        const quint16 port
            = quint16(own.value(QStringLiteral("port"), QStringLiteral("0")).toUInt());
        adaptor.listenTcp(socket.socketDir, port);
    } else {
        adaptor.listenLocal(socket.socketDir);
    }

    return app.exec();
}
