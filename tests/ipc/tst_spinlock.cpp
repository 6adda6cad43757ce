#include "ipc/spinlock.h"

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
};

void TestSpinLock::heldLockIsNotTakenTwice()
{
    SpinLock lock;
    QVERIFY(!lock.isLocked());
    {
        SpinLockGuard guard(lock, "call: ", "run");
        QVERIFY(lock.isLocked());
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
    for (int i = 0; i < written.size(); i += 4)
        QCOMPARE(written.mid(i, 4), QByteArray(4, written.at(i)));
}

QTEST_GUILESS_MAIN(TestSpinLock)
#include "tst_spinlock.moc"
