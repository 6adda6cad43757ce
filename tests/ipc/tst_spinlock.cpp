/*
 * Exercises SpinLock and its scope guard: a held lock refuses tryLock, a blocked waiter goes on
 * once the holder unlocks, two threads writing under the lock never interleave their pieces, and a
 * lock taken twice by one thread ends the process once the wait limit passes. The last case runs
 * this same binary as a child. Main checks TEST_SPINLOCK_DEADLOCK before creating the application
 * and, when it is set, deadlocks on purpose instead of running the tests.
 */
#include "ipc/spinlock.h"
#include "tests/ownsession.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <thread>

class TestSpinLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void heldLockIsNotTakenTwice();
    void waiterGetsTheLockOnceReleased();
    void writersDoNotInterleave();
    void waitLimitEndsADeadLock();
};

void TestSpinLock::heldLockIsNotTakenTwice()
{
    SpinLock lock;
    QVERIFY(!lock.isLocked());
    {
        SpinLockGuard guard(lock, "call: ", "run");
        QVERIFY(lock.isLocked());
        // tryLock fails even on the thread that already holds the lock, so the lock is not
        // recursive.
        QVERIFY(!lock.tryLock());
    }
    QVERIFY(!lock.isLocked());
    QVERIFY(lock.tryLock());
    lock.unlock();
}

void TestSpinLock::waiterGetsTheLockOnceReleased()
{
    SpinLock lock;
    lock.lock("holder");
    std::atomic<bool> taken { false };
    std::thread waiter([&] {
        SpinLockGuard guard(lock, "waiter");
        taken = true;
    });
    // The waiter sleeps 20 ms between tries; it must still be waiting after several of them.
    QTest::qSleep(100);
    QVERIFY(!taken);
    lock.unlock();
    waiter.join();
    QVERIFY(taken);
    QVERIFY(!lock.isLocked());
}

void TestSpinLock::writersDoNotInterleave()
{
    // Two writers append their pieces under the lock; a piece of one never lands between the
    // pieces of the other.
    SpinLock lock;
    QByteArray written;
    // Two threads times 50 messages times 4 pieces give 400 bytes; yielding between pieces lets
    // the other thread cut in if the lock did not keep it out.
    auto writer = [&](char mark) {
        for (int message = 0; message < 50; ++message) {
            SpinLockGuard guard(lock, "writer");
            for (int piece = 0; piece < 4; ++piece) {
                written += mark;
                std::this_thread::yield();
            }
        }
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();

    QCOMPARE(written.size(), 400);
    // Every four-byte block starting at a multiple of four must be a single mark repeated.
    for (int i = 0; i < written.size(); i += 4)
        QCOMPARE(written.mid(i, 4), QByteArray(4, written.at(i)));
}

void TestSpinLock::waitLimitEndsADeadLock()
{
    // The tests' guard against hanging: a lock taken twice must end the child, not keep it.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TEST_SPINLOCK_DEADLOCK", "1");
    child.setProcessEnvironment(environment);
    useOwnSession(child);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    // The child must end as a crash, with the limit's message on its error output, and well inside
    // 20 s even though up to 30 s are allowed here.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QVERIFY(child.readAllStandardError().contains("SpinLock, again: waited more than 200 ms"));
    QVERIFY(clock.elapsed() < 20000);
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("TEST_SPINLOCK_DEADLOCK")) {
        // The 200 ms limit keeps the deliberate deadlock short; the second lock call on the same
        // thread can never get the lock.
        SpinLock::setWaitLimit(200);
        SpinLock lock;
        lock.lock("first");
        lock.lock("again");
        return 0;
    }
    QCoreApplication application(argc, argv);
    TestSpinLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_spinlock.moc"
