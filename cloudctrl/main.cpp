#include "cloudctrl/cloudctrladaptor.h"
#include "cloudctrl/interface.h"
#include "ipc/configcache.h"
#include "ipc/peerservices.h"
#include "ipc/peertrust.h"
#include "ipc/permalog.h"
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "logging/logging.h"
#include "websocket/random.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The module name in the busy table is the service name.
constexpr const char *ServiceName = "com.vux.zoru.cloudctrl";

const char HelpText[] = R"help(Usage: cloudctrl [CRASHCOUNTER]
       cloudctrl --help | --version

The cloud command service of the home-automation controller's backend, served as
com.vux.zoru.cloudctrl. The backend's start-up manager starts it and drives it through
run stages. CRASHCOUNTER is how often the service crashed before; the start-up manager
passes it when it starts the service again after a crash. Any other argument reads as 0.

The service logs to syslog and writes nothing to standard output; SIGINT or SIGTERM end
it. "man cloudctrl" describes its settings.

Options:
  --help      show this help and exit
  --version   show the version and exit

Exit status:
  0  ended by quit(), SIGINT or SIGTERM
  1  another process already serves com.vux.zoru.cloudctrl; it was left alone
)help";

// The only output of the program on standard output, and only for these two arguments: the
// crash counter is the one argument the start-up manager passes, and never looks like them.
bool printForOption(const char *argument)
{
    if (std::strcmp(argument, "--help") == 0)
        std::fputs(HelpText, stdout);
    else if (std::strcmp(argument, "--version") == 0)
        std::fputs("cloudctrl " CLOUDCTRL_VERSION "\n", stdout);
    else
        return false;
    return true;
}

// SIGINT, and SIGTERM that service managers send, arrive asynchronously; closing syslog or
// quitting the loop from the handler could deadlock, so the handler only writes a byte that
// the event loop picks up.
int g_stopPipe[2] = { -1, -1 };

void onSignal(int signalNumber)
{
    if (signalNumber != SIGINT && signalNumber != SIGTERM)
        return;
    const int savedErrno = errno;
    const char byte = 1;
    const ssize_t written = ::write(g_stopPipe[1], &byte, 1);
    (void)written;
    errno = savedErrno;
}

void installStopHandler(QCoreApplication &app)
{
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        qFatal("cannot create the pipe of the stop signals");
    auto *notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier]() {
        char bytes[16];
        while (::read(g_stopPipe[0], bytes, sizeof bytes) > 0) { }
        notifier->setEnabled(false);
        closeLogging();
        QCoreApplication::quit();
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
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
    if (argc > 1 && printForOption(argv[1]))
        return 0;

    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("kelvo");
    QCoreApplication::setOrganizationDomain("kelvo.com");
    QCoreApplication::setApplicationName("cloudctrl");

    initLogging();
    installPermaLogForwarder();

    // A second process under the service's name would take the name from the first, which
    // would run on unreachable: it ends before it registers, logs its start or listens.
    const SocketSettings socket = SocketSettings::read();
    if (SocketAdaptor::alreadyServed(socket.socketType, socket.socketDir, ServiceName))
        return 1;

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

    installStopHandler(app);

    if (crashCounter != 0)
        CDEBUG(Warning) << "restarted after crash. crash counter:" << crashCounter;

    // The service's own connections to its peers take what its callers may send: the first of
    // them opens with the start line.
    QSettings own;
    const int messageSizeLimit
        = positiveSetting(own, "callFramework/maxMessageBytes", CloudCtrlAdaptor::MessageSizeLimit);
    SocketInterface::setMessageSizeLimit(messageSizeLimit);

    CDEBUG(Perma) << "start" << crashCounter << int(getpid());

    adaptor.setConnectionLimit(
        positiveSetting(own, "callFramework/maxClients", SocketAdaptor::DefaultConnectionLimit));
    adaptor.setQueuedCallLimit(positiveSetting(
        own, "callFramework/maxQueuedCalls", SocketAdaptor::DefaultQueuedCallLimit));
    adaptor.setMessageSizeLimit(messageSizeLimit);
    const int budgetMiB = positiveSetting(
        own, cci::CommandMemoryBudgetKey, int(cci::CommandMemory::DefaultBudgetMiB));
    cloud.connection().commandMemory().setBudget(qint64(budgetMiB) * 1024 * 1024);
    ConfigCache::instance()->setLimits(
        positiveSetting(own, "configCache/maxBytes", int(ConfigCache::DefaultMaxBytes)),
        positiveSetting(own, "configCache/maxEntries", ConfigCache::DefaultMaxEntries));
    cloud.connection().webSocket().setMaxUnsentBytes(
        positiveSetting(own, "websocket/maxUnsentBytes", int(WebSocket::DefaultMaxUnsentBytes)));

    // A failed listen leaves the service running without calls; the start-up manager notices.
    // Only a process that took the name since the look above ends this one.
    const quint16 port = quint16(own.value(QStringLiteral("port"), QStringLiteral("0")).toUInt());
    const bool listening = socket.socketType == 1 ? adaptor.listenTcp(socket.socketDir, port)
                                                  : adaptor.listenLocal(socket.socketDir);
    if (!listening && adaptor.foundServed())
        return 1;

    return app.exec();
}
