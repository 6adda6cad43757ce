/*
 * Tests SocketTracker, a table in a named shared-memory segment in which processes register module
 * names and record which module each one waits on, so that a caller can find a wait cycle before
 * it makes a blocking call. Before each test, init builds a creator tracker that makes the
 * segment, and cleanup destroys it and unlinks the name. Tests attach more trackers as
 * non-creators, read the segment directly through RawTable to check its bytes, and capture the log
 * to compare exact messages and priorities. Cases that must survive a signal run in forked
 * children, and cases that need a second user are skipped unless run as root.
 */
#include "ipc/sockettracker.h"
#include "tests/logcapture.h"
#include "tests/runname.h"
#include "tests/sharedsegment.h"

#include <QCoreApplication>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every test run uses a segment of its own, so parallel runs and the real backend never meet.
QByteArray segmentName()
{
    return runname::of("tst_sockettracker_");
}

// The raw table as another process sees it, to check the layout that all processes share.
class RawTable
{
public:
    // Maps the table the way a separate process would; registrationLayout shows the layout:
    // 128-byte entries, each with a 32-byte name at offset 0, a 32-byte target at offset 32 and a
    // busy byte at offset 64.
    RawTable()
    {
        // Read-only open; on failure m_table stays null, so isValid() is false and the calling
        // test fails at its QVERIFY.
        const int fd = shm_open(segmentName().constData(), O_RDONLY, 0);
        if (fd == -1)
            return;
        // MAP_SHARED, so later writes by trackers in this process show through an existing view;
        // setBusy builds one RawTable and reads it after each call. Closing fd afterwards leaves
        // the mapping in place.
        void *mapped = mmap(nullptr, SocketTracker::SegmentSize, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (mapped != MAP_FAILED)
            m_table = static_cast<const char *>(mapped);
    }
    ~RawTable()
    {
        if (m_table)
            munmap(const_cast<char *>(m_table), SocketTracker::SegmentSize);
    }
    bool isValid() const { return m_table; }
    QByteArray entry(int index) const
    {
        // Entry index i starts at byte i * EntrySize, so with 128-byte entries index 2 starts at
        // byte 256; the index must lie inside the table.
        return QByteArray(m_table + index * SocketTracker::EntrySize, SocketTracker::EntrySize);
    }
    QByteArray name(int index) const { return field(index, 0); }
    QByteArray target(int index) const { return field(index, 32); }
    // Unlike target(), keeps the trailing zero bytes, so tests can check that the whole field was
    // cleared or terminated.
    QByteArray targetBytes(int index) const { return entry(index).mid(32, 32); }
    char busy(int index) const { return entry(index).at(64); }

private:
    // Returns the 32-byte field cut at its first NUL, or all 32 bytes when there is none; "b"
    // followed by 31 zeros gives "b".
    QByteArray field(int index, int offset) const
    {
        const QByteArray bytes = entry(index).mid(offset, 32);
        return bytes.left(bytes.indexOf('\0') == -1 ? 32 : bytes.indexOf('\0'));
    }
    const char *m_table = nullptr;
};

// A process of the backend attached under a module name.
std::unique_ptr<SocketTracker> attach(const char *name)
{
    // false marks a non-creator, which only opens the segment that the creator made under this
    // run's name.
    return std::make_unique<SocketTracker>(name, false, segmentName().constData());
}

// Waits for one byte on a pipe for at most msecs.
bool awaitByte(int fd, int msecs)
{
    pollfd ready { fd, POLLIN, 0 };
    char byte = 0;
    // False on timeout, poll error, end of file or a failed read, so a dead peer reads as "no
    // byte".
    return poll(&ready, 1, msecs) == 1 && read(fd, &byte, 1) == 1;
}

// A process of the backend, forked so that the test survives its crash: it attaches, lets the
// test act on the segment, then makes the tracker's calls around a blocking call.
class AttachedProcess
{
public:
    ~AttachedProcess()
    {
        // A child still running is killed and then reaped so that no zombie is left; makeCalls
        // sets m_pid to -1 once it has reaped the child itself.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : { m_attached[0], m_attached[1], m_go[0], m_go[1] })
            if (fd >= 0)
                close(fd);
    }

    bool attach(const QByteArray &segment)
    {
        // m_attached carries "ready" from child to test, m_go carries "go" from test to child.
        if (pipe(m_attached) != 0 || pipe(m_go) != 0)
            return false;
        // Taken before fork so that the child can tell whether its parent is still this test.
        const pid_t test = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            setsid();
            // The child dies with the test; the getppid check covers a parent that died before
            // prctl took effect.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != test)
                _exit(126);
            // QtTest's crash handler would print a stack trace for the crash that is looked for.
            signal(SIGBUS, SIG_DFL);
            // Logging is silenced in the child.
            setLogSink([](int, const char *) {});
            SocketTracker tracker("a", false, segment.constData());
            // Exit codes 125 and 126 mark setup failures; only a run of all three calls exits with
            // 0.
            if (write(m_attached[1], "a", 1) != 1 || !awaitByte(m_go[0], 10000))
                _exit(125);
            // Each call reads the table after the test had the chance to change the segment.
            tracker.isBusy("b");
            tracker.canSafelyCall("b");
            tracker.setBusy(true, "b");
            _exit(0);
        }
        // True only if the fork worked and the child reported that it attached within 10 s.
        return m_pid > 0 && awaitByte(m_attached[0], 10000);
    }
    // The raw wait status once the calls are made, or -1 when it does not end in time.
    int makeCalls()
    {
        if (write(m_go[1], "g", 1) != 1)
            return -1;
        // 1000 slices of 10 ms give the 10 s limit that the test's failure message states.
        for (int slice = 0; slice < 1000; ++slice) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // Already reaped, so the destructor must not kill or wait for this pid again.
                m_pid = -1;
                return status;
            }
            usleep(10 * 1000);
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_attached[2] = { -1, -1 };
    int m_go[2] = { -1, -1 };
};

} // namespace

class TestSocketTracker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void registrationLayout();
    void moduleNameLength_data();
    void moduleNameLength();
    void fullTableAndReRegistration();
    void onlyTheCreatorRegisters();
    void staleBusyEntryAfterRestart();
    void moduleWithoutEntry();
    void setBusy();
    void isBusyOfUnknownModule();
    void canSafelyCall_data();
    void canSafelyCall();
    void nonCreatorBeforeCreator();
    void untrustedSegment_data();
    void untrustedSegment();
    void tableShrunkByTheOtherUserWhoMadeIt();
    void creatorsSegmentIsClosedToOthers();
    void creatorReplacesOldSegmentAndRemovesItAtEnd();
    void instanceBeforeModuleNameAborts();
    void moduleNameIsSetOnce();

private:
    // Made anew by init for each test; tests may reset it to start without a segment.
    std::unique_ptr<SocketTracker> m_creator;
};

void TestSocketTracker::init()
{
    // true makes this tracker the creator of the segment.
    m_creator = std::make_unique<SocketTracker>("creator", true, segmentName().constData());
    QVERIFY(m_creator->hasTable());
}

void TestSocketTracker::cleanup()
{
    m_creator.reset();
    // Resetting first lets the creator's destructor run; the unlink then also removes segments
    // that a test made with sharedsegment and no creator owns.
    shm_unlink(segmentName().constData());
}

void TestSocketTracker::registrationLayout()
{
    // Registration fills entries in order, so these land in entries 0 and 1.
    m_creator->registerModule("com.vux.zoru.database");
    m_creator->registerModule("com.vux.zoru.cloudctrl");

    RawTable raw;
    QVERIFY(raw.isValid());
    // Entry 0 must hold only the name and zeros: no busy flag and no target.
    QByteArray expected(128, '\0');
    expected.replace(0, 21, "com.vux.zoru.database");
    QCOMPARE(raw.entry(0), expected);
    QCOMPARE(raw.name(1), QByteArray("com.vux.zoru.cloudctrl"));
    // An unused entry is all zero bytes.
    QCOMPARE(raw.entry(2), QByteArray(128, '\0'));
}

void TestSocketTracker::moduleNameLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("found");

    // A 32-byte field with a NUL terminator holds at most 31 characters, so a 32-character name is
    // stored cut and lookup by the full name fails.
    QTest::newRow("31 characters are kept whole") << 31 << true;
    QTest::newRow("32 characters are cut to 31") << 32 << false;
}

void TestSocketTracker::moduleNameLength()
{
    QFETCH(int, length);
    QFETCH(bool, found);
    QByteArray name;
    // Letters cycle from a to z, so 31 characters give the alphabet followed by "abcde".
    for (int i = 0; i < length; ++i)
        name += char('a' + i % 26);

    m_creator->registerModule(name.constData());
    RawTable raw;
    QCOMPARE(raw.name(0), name.left(31));

    LogCapture capture;
    auto module = attach(name.constData());
    auto other = attach("other");
    // A name without an entry reads as busy, so isBusy is true exactly when the name was cut.
    QCOMPARE(other->isBusy(name.constData()), !found);
    if (found) {
        QVERIFY(capture.lines().count() == 1); // only "other" has no entry
    } else {
        QVERIFY(logBodies(capture).contains(name + " module entry not found in shared map "));
        QVERIFY(logBodies(capture).contains("entry for " + name + " not found, faking busy "));
    }
}

void TestSocketTracker::fullTableAndReRegistration()
{
    // 32 registrations, module0 to module31, fill every entry.
    for (int i = 0; i < 32; ++i)
        m_creator->registerModule(QByteArray("module" + QByteArray::number(i)).constData());

    LogCapture capture;
    // Re-registering both the first and the last name is caught, so the duplicate check scans to
    // the final slot; latecomer finds no free slot.
    m_creator->registerModule("module31");
    m_creator->registerModule("module0");
    m_creator->registerModule("latecomer");
    QCOMPARE(logBodies(capture),
        QList<QByteArray>({ "ignoring attempt to re-register known module module31 ",
            "ignoring attempt to re-register known module module0 ",
            "unable to register module latecomer because the table is full " }));
    // Re-registration is a warning, a full table an error.
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_WARNING);
    QCOMPARE(capture.lines().at(2).priority, LOG_USER | LOG_ERR);

    // The last entry is found like every other.
    auto last = attach("module31");
    // module31 marks its own entry busy; observer finding it shows that lookup reaches the last
    // slot.
    last->setBusy(true, "module0");
    QVERIFY(attach("observer")->isBusy("module31"));
}

void TestSocketTracker::onlyTheCreatorRegisters()
{
    m_creator->registerModule("a");
    auto module = attach("a");
    LogCapture capture;
    module->registerModule("b");
    // The refusal is logged under the caller's own name, and entry 1 stays empty.
    QCOMPARE(logBodies(capture), QList<QByteArray>({ "a attempted to add a module " }));
    QCOMPARE(RawTable().name(1), QByteArray());
}

void TestSocketTracker::staleBusyEntryAfterRestart()
{
    m_creator->registerModule("a");
    // The temporary tracker is destroyed at the end of this statement, and the busy flag and
    // target it set stay in the table.
    attach("a")->setBusy(true, "b"); // the process ends while busy
    QCOMPARE(RawTable().busy(0), char(1));
    QCOMPARE(RawTable().target(0), QByteArray("b"));

    // Both go: a target left behind would show a wait that no longer exists.
    auto restarted = attach("a");
    QCOMPARE(RawTable().busy(0), char(0));
    QCOMPARE(RawTable().targetBytes(0), QByteArray(32, '\0'));
    QVERIFY(!restarted->isBusy());
}

void TestSocketTracker::moduleWithoutEntry()
{
    LogCapture capture;
    auto stranger = attach("stranger");
    // With no entry of its own, isBusy() answers false and logs an error; setBusy changes nothing.
    QVERIFY(!stranger->isBusy());
    stranger->setBusy(true, "a");
    QCOMPARE(logBodies(capture),
        QList<QByteArray>({ "stranger module entry not found in shared map ",
            "could not find myself, claiming to be non-busy ",
            "could not set busy state to 1 , entry for stranger missing " }));
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_WARNING);
    QCOMPARE(capture.lines().at(1).priority, LOG_USER | LOG_ERR);
}

void TestSocketTracker::setBusy()
{
    m_creator->registerModule("a");
    auto module = attach("a");
    RawTable raw;

    LogCapture capture;
    // A first busy call on a free entry logs nothing.
    module->setBusy(true, "com.vux.zoru.database");
    QVERIFY(module->isBusy());
    QCOMPARE(raw.busy(0), char(1));
    QCOMPARE(raw.target(0), QByteArray("com.vux.zoru.database"));
    QVERIFY(capture.lines().isEmpty());

    // Twice busy: logged, and the new target still replaces the old one.
    module->setBusy(true, "b");
    QCOMPARE(raw.target(0), QByteArray("b"));
    QCOMPARE(raw.targetBytes(0), QByteArray("b") + QByteArray(31, '\0'));

    // Without a target the entry still says that the module waits.
    module->setBusy(true);
    QCOMPARE(raw.target(0), QByteArray("UNKNOWN"));

    // A target of more than 31 characters is cut, and the field stays terminated.
    module->setBusy(true, QByteArray(40, 'x').constData());
    QCOMPARE(raw.targetBytes(0), QByteArray(31, 'x') + '\0');

    module->setBusy(false);
    QCOMPARE(raw.busy(0), char(0));
    QCOMPARE(raw.targetBytes(0), QByteArray(32, '\0'));
    // A second false is logged as a repeat of state 0, as a repeated true is for state 1.
    module->setBusy(false);

    // Each repeated state is logged before any other message of the same call, hence the order
    // here.
    QCOMPARE(logBodies(capture),
        QList<QByteArray>({ "a called setBusy with already-set state 1 ",
            "a called setBusy with already-set state 1 ", "attempted to set isBusy without target ",
            "a called setBusy with already-set state 1 ",
            "a called setBusy with already-set state 0 " }));
}

void TestSocketTracker::isBusyOfUnknownModule()
{
    m_creator->registerModule("a");
    auto module = attach("a");
    LogCapture capture;
    // An unknown module is reported busy, with a warning.
    QVERIFY(module->isBusy("nobody"));
    QCOMPARE(logBodies(capture), QList<QByteArray>({ "entry for nobody not found, faking busy " }));
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_WARNING);
}

void TestSocketTracker::canSafelyCall_data()
{
    // Every module is registered; "busy" lists who waits for whom. The caller is "a".
    QTest::addColumn<QStringList>("busy");
    QTest::addColumn<QByteArray>("callee");
    QTest::addColumn<QStringList>("chain");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("callee not busy")
        << QStringList() << QByteArray("b") << QStringList() << QByteArray();
    // A non-empty chain means the call is not safe: it lists the modules after the callee, up to
    // and including the caller; an empty list means no cycle back to the caller was found.
    QTest::newRow("callee waits for the caller")
        << QStringList { "b>a" } << QByteArray("b") << QStringList { "a" } << QByteArray();
    QTest::newRow("cycle over three modules") << QStringList { "b>c", "c>a" } << QByteArray("b")
                                              << QStringList { "c", "a" } << QByteArray();
    QTest::newRow("chain ends at a module that is not busy")
        << QStringList { "b>c", "c>d" } << QByteArray("b") << QStringList() << QByteArray();
    // The message names the callee where the walk started, not the missing module.
    QTest::newRow("chain leads to a module without entry")
        << QStringList { "b>c", "c>ghost" } << QByteArray("b") << QStringList()
        << QByteArray("canSafelyCall got a nullptr entry while looking at b ");
    QTest::newRow("callee without entry")
        << QStringList() << QByteArray("ghost") << QStringList()
        << QByteArray("canSafelyCall got a nullptr entry while looking at ghost ");
    // b, c and d wait on each other without reaching a, so the walk stops at its iteration limit
    // and reports no chain.
    QTest::newRow("cycle that does not reach the caller")
        << QStringList { "b>c", "c>d", "d>b" } << QByteArray("b") << QStringList()
        << QByteArray("canSafelyCall aborted due to iteration limit while looking at b ");
}

void TestSocketTracker::canSafelyCall()
{
    QFETCH(QStringList, busy);
    QFETCH(QByteArray, callee);
    QFETCH(QStringList, chain);
    QFETCH(QByteArray, logged);

    std::vector<std::unique_ptr<SocketTracker>> modules;
    for (const char *name : { "a", "b", "c", "d" }) {
        m_creator->registerModule(name);
        modules.push_back(attach(name));
    }
    for (const QString &link : busy) {
        const QStringList ends = link.split('>');
        // The first letter picks the tracker: "c" - 'a' gives index 2, which holds module "c"
        // since modules were attached in the order a, b, c, d.
        const int index = ends.at(0).at(0).toLatin1() - 'a';
        modules.at(index)->setBusy(true, ends.at(1).toLatin1().constData());
    }

    LogCapture capture;
    // modules.at(0) is "a", the caller in every row.
    QCOMPARE(modules.at(0)->canSafelyCall(callee.constData()), chain);
    QCOMPARE(
        logBodies(capture), logged.isEmpty() ? QList<QByteArray>() : QList<QByteArray> { logged });
}

void TestSocketTracker::nonCreatorBeforeCreator()
{
    // Destroying the creator removes its segment, as creatorReplacesOldSegmentAndRemovesItAtEnd
    // shows.
    m_creator.reset(); // no segment yet: the creator of the backend has not started
    LogCapture capture;
    auto early = attach("a");
    QVERIFY(!early->hasTable());
    QVERIFY(capture.contains("failed to map shared memory segment:"));

    capture.clear();
    // Each call without a table first logs that the segment is not available, then its usual
    // missing-entry message; the expected list below follows the calls one by one.
    QVERIFY(early->isBusy("b"));
    QCOMPARE(early->canSafelyCall("b"), QStringList());
    early->setBusy(true, "b");
    QVERIFY(!early->isBusy());
    early->registerModule("c");
    QCOMPARE(logBodies(capture),
        QList<QByteArray>({ "shared memory segment not available ",
            "entry for b not found, faking busy ", "shared memory segment not available ",
            "canSafelyCall got a nullptr entry while looking at b ",
            "shared memory segment not available ",
            "could not set busy state to 1 , entry for a missing ",
            "shared memory segment not available ",
            "could not find myself, claiming to be non-busy ",
            "shared memory segment not available " }));

    // The creator that starts later builds a table of its own; the early process stays without.
    m_creator = std::make_unique<SocketTracker>("creator", true, segmentName().constData());
    QVERIFY(m_creator->hasTable());
}

void TestSocketTracker::untrustedSegment_data()
{
    // Whoever may resize a mapped segment can shrink it and end the process at its next touch.
    QTest::addColumn<bool>("otherUser");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("names");
    QTest::addColumn<QByteArray>("reason"); // empty: the table is mapped

    // reason is the text that the single error line must contain; for segments of the other user
    // it names the owner's uid.
    QTest::newRow("other user's, open to all")
        << true << 0666 << 4096 << 1 << QByteArray("uid 65534");
    QTest::newRow("other user's, closed to others")
        << true << 0600 << 4096 << 1 << QByteArray("uid 65534");
    QTest::newRow("own, open to all") << false << 0666 << 4096 << 1 << QByteArray("mode 0666");
    QTest::newRow("own, readable by the group")
        << false << 0640 << 4096 << 1 << QByteArray("mode 0640");
    // The size must equal SocketTracker::SegmentSize, which the rows expect to be 4096.
    QTest::newRow("own, shorter than the table")
        << false << 0600 << 100 << 1 << QByteArray("100 bytes, not the table's 4096");
    QTest::newRow("own, longer than the table")
        << false << 0600 << 8192 << 1 << QByteArray("8192 bytes, not the table's 4096");
    // Another user may give a file of ours a second name in the shared folder: the table's name
    // would then stand for a file that is no table.
    QTest::newRow("own, of the table's size, with a second name (a hard link)")
        << false << 0600 << 4096 << 2 << QByteArray("2 names (hard links)");
    // Only an own segment with mode 0600, the exact size and one name is mapped.
    QTest::newRow("own, closed to others, of the table's size")
        << false << 0600 << 4096 << 1 << QByteArray();
}

void TestSocketTracker::untrustedSegment()
{
    QFETCH(bool, otherUser);
    QFETCH(int, mode);
    QFETCH(int, size);
    QFETCH(int, names);
    QFETCH(QByteArray, reason);
    if (otherUser)
        SKIP_UNLESS_ROOT();
    // Removes the creator's segment so that the one made below takes the name.
    m_creator.reset();
    const QByteArray name = segmentName();
    const QByteArray secondName = name + "_second";
    // Removes the second name even when a check fails; cleanup removes the first.
    const auto removeSecondName = qScopeGuard([&] { shm_unlink(secondName.constData()); });
    if (otherUser)
        QVERIFY(sharedsegment::asOtherUser([&] { return sharedsegment::make(name, mode, size); }));
    else
        QVERIFY(sharedsegment::make(name, mode, size));
    if (names > 1)
        QVERIFY(
            ::link(("/dev/shm/" + name).constData(), ("/dev/shm/" + secondName).constData()) == 0);

    LogCapture capture;
    auto module = attach("a");
    QCOMPARE(module->hasTable(), reason.isEmpty());
    if (!reason.isEmpty()) {
        // The refusal happens at attach and produces exactly one error line.
        QCOMPARE(capture.lines().size(), 1);
        QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_ERR);
        QVERIFY(capture.lines().at(0).text.contains("failed to map shared memory segment:"));
        QVERIFY2(capture.lines().at(0).text.contains(reason), capture.lines().at(0).text);
        capture.clear();
        // Without a table the tracker behaves as in nonCreatorBeforeCreator.
        QVERIFY(module->isBusy("b"));
        QVERIFY(capture.contains("shared memory segment not available"));
    }
}

void TestSocketTracker::tableShrunkByTheOtherUserWhoMadeIt()
{
    // The segment has the other user's owner and mode 0666; the child's calls must end normally
    // after it is cut to 0 bytes, not die by SIGBUS.
    SKIP_UNLESS_ROOT();
    m_creator.reset();
    const QByteArray name = segmentName();
    QVERIFY(sharedsegment::asOtherUser([&] { return sharedsegment::make(name, 0666, 4096); }));

    AttachedProcess victim;
    QVERIFY(victim.attach(name));
    QVERIFY(sharedsegment::asOtherUser([&] { return sharedsegment::resize(name, 0); }));
    const int status = victim.makeCalls();
    // -1 means the child did not end within the 10 s of makeCalls.
    QVERIFY2(status != -1, "the attached process did not end within 10 s");
    QVERIFY2(!WIFSIGNALED(status),
        qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(status))));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestSocketTracker::creatorsSegmentIsClosedToOthers()
{
    const QByteArray name = segmentName();
    // When a second user is available, a segment it planted first must not stop the creator from
    // making one of its own.
    if (otheruser::canPlay()) {
        // One planted by the other user before the creator starts gives way to the creator's.
        m_creator.reset();
        QVERIFY(sharedsegment::asOtherUser([&] { return sharedsegment::make(name, 0666, 4096); }));
        m_creator = std::make_unique<SocketTracker>("creator", true, name.constData());
        QVERIFY(m_creator->hasTable());
    }

    const int fd = shm_open(name.constData(), O_RDONLY, 0);
    QVERIFY(fd != -1);
    struct stat status;
    QCOMPARE(fstat(fd, &status), 0);
    close(fd);
    // The creator's segment must belong to this user, be closed to others with mode 0600 and have
    // exactly the table's size.
    QCOMPARE(status.st_uid, geteuid());
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QCOMPARE(status.st_size, off_t(SocketTracker::SegmentSize));
    // Nobody else can shrink it under the processes that map it.
    if (otheruser::canPlay())
        QVERIFY(!sharedsegment::asOtherUser([&] { return sharedsegment::resize(name, 0); }));
}

void TestSocketTracker::creatorReplacesOldSegmentAndRemovesItAtEnd()
{
    m_creator->registerModule("a");
    auto oldView = attach("a");

    // A second creator while the first still lives puts a new object under the name.
    auto restarted = std::make_unique<SocketTracker>("creator", true, segmentName().constData());
    QVERIFY(restarted->hasTable());
    // Entry 0 is empty although "a" was registered in the old table.
    QCOMPARE(RawTable().name(0), QByteArray()); // a fresh, empty table
    // A process that still maps the old object keeps working on it, unseen by the others.
    oldView->setBusy(true, "b");
    // oldView still finds its own entry in the old object.
    QVERIFY(oldView->isBusy());

    restarted.reset();
    // Destroying a creator unlinks the name, so opening it fails.
    QCOMPARE(shm_open(segmentName().constData(), O_RDONLY, 0), -1);
}

void TestSocketTracker::instanceBeforeModuleNameAborts()
{
    // The abort ends only the child.
    const pid_t child = fork();
    QVERIFY(child != -1);
    if (child == 0) {
        // QtTest's crash handler would print a stack trace for the expected abort.
        signal(SIGABRT, SIG_DFL);
        setLogSink([](int, const char *) {});
        // Expected to abort: instance() is called before any module name is set.
        SocketTracker::instance();
        _exit(0);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGABRT);
}

void TestSocketTracker::moduleNameIsSetOnce()
{
    m_creator->registerModule("first");
    // Sets up the process-wide tracker as a non-creator on this run's segment.
    SocketTracker::setModuleName("first", false, segmentName().constData());
    SocketTracker *tracker = SocketTracker::instance();
    QCOMPARE(tracker->moduleName(), QByteArray("first"));

    LogCapture capture;
    // A second name, here through the QString overload, is logged and ignored.
    SocketTracker::setModuleName(QStringLiteral("second"));
    QCOMPARE(SocketTracker::instance(), tracker);
    QCOMPARE(tracker->moduleName(), QByteArray("first"));
    QCOMPARE(
        logBodies(capture), QList<QByteArray>({ "Attempted to reset the module name to second " }));
    // The test deletes the instance here, before cleanup resets the creator and unlinks the
    // segment.
    delete tracker;
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestSocketTracker)
#include "tst_sockettracker.moc"
