// Opening a folder below another without following links: the kernel's way and the walk that
// stands in for it where the kernel has no openat2 must judge every path alike.
#include "ipc/openbeneath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using OpenBeneath::Resolver;

Q_DECLARE_METATYPE(OpenBeneath::Resolver)

namespace {

// The folders a/b/c below the root; a link replaces the segment at `link` (0 to 2), leading to
// a folder of the same shape inside the root or outside of it.
bool makeTree(const QTemporaryDir &top, int link, bool inside)
{
    QDir dir(top.path());
    if (!dir.mkpath(QStringLiteral("root/a/b/c")) || !dir.mkpath(QStringLiteral("root/in/b/c"))
        || !dir.mkpath(QStringLiteral("outside/a/b/c")))
        return false;
    if (link < 0)
        return true;
    const QStringList segments { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") };
    const QString at = top.filePath(QStringLiteral("root/") + segments.mid(0, link + 1).join('/'));
    const QString target = QDir::cleanPath(inside
            ? top.filePath(QStringLiteral("root/in/") + segments.mid(1, link).join('/'))
            : top.filePath(QStringLiteral("outside/") + segments.mid(0, link + 1).join('/')));
    return QDir(at).removeRecursively() && QFile::link(target, at);
}

ino_t inode(const QString &path)
{
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

} // namespace

class TestOpenBeneath : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void open_data();
    void open();
};

void TestOpenBeneath::open_data()
{
    QTest::addColumn<Resolver>("resolver");
    QTest::addColumn<int>("link"); // the segment of a/b/c that is a link, or -1
    QTest::addColumn<bool>("inside"); // where the link leads
    QTest::addColumn<QString>("extra"); // "file" or "fifo": a/x is one
    QTest::addColumn<QByteArray>("relative");
    QTest::addColumn<int>("error"); // 0: opened; the folder is root/ + relative

    for (const Resolver resolver : { Resolver::Kernel, Resolver::Walk }) {
        const char *how = resolver == Resolver::Kernel ? "kernel" : "walk";
        const auto row = [how](const char *name) {
            return &QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(how, name)));
        };
        *row("three folders") << resolver << -1 << false << QString() << QByteArray("a/b/c") << 0;
        *row("the root itself") << resolver << -1 << false << QString() << QByteArray() << 0;
        for (int link = 0; link < 3; ++link) {
            for (const bool inside : { false, true }) {
                const QString name = QStringLiteral("link at folder %1 of 3, to a folder %2")
                                         .arg(link + 1)
                                         .arg(inside ? "inside" : "outside");
                *row(qPrintable(name))
                    << resolver << link << inside << QString() << QByteArray("a/b/c") << ELOOP;
            }
        }
        *row("a file on the way") << resolver << -1 << false << QStringLiteral("file")
                                  << QByteArray("a/x/c") << ENOTDIR;
        // Opening a FIFO to look at it would wait for a writer that never comes.
        *row("a FIFO at the end, never opened")
            << resolver << -1 << false << QStringLiteral("fifo") << QByteArray("a/x") << ENOTDIR;
        *row("a missing folder") << resolver << -1 << false << QString() << QByteArray("a/no/c")
                                 << ENOENT;
        *row("\"..\" that stays inside")
            << resolver << -1 << false << QString() << QByteArray("a/../a") << EINVAL;
        *row("\".\"") << resolver << -1 << false << QString() << QByteArray("a/./b") << EINVAL;
        *row("doubled slash") << resolver << -1 << false << QString() << QByteArray("a//b")
                              << EINVAL;
        // The kernel takes no more in one call; the walk must not split megabytes either.
        QByteArray tooLong;
        while (tooLong.size() <= PATH_MAX)
            tooLong += "a/";
        *row("longer than a path may be")
            << resolver << -1 << false << QString() << tooLong.chopped(1) << ENAMETOOLONG;
        *row("leading slash") << resolver << -1 << false << QString() << QByteArray("/a") << EINVAL;
    }
}

void TestOpenBeneath::open()
{
    QFETCH(Resolver, resolver);
    QFETCH(int, link);
    QFETCH(bool, inside);
    QFETCH(QString, extra);
    QFETCH(QByteArray, relative);
    QFETCH(int, error);

    QTemporaryDir top;
    QVERIFY(top.isValid());
    QVERIFY(makeTree(top, link, inside));
    const QByteArray x = QFile::encodeName(top.filePath(QStringLiteral("root/a/x")));
    if (extra == QLatin1String("file"))
        QVERIFY(QFile(QFile::decodeName(x)).open(QIODevice::WriteOnly));
    else if (extra == QLatin1String("fifo"))
        QVERIFY(::mkfifo(x.constData(), 0600) == 0);

    const int root = ::open(QFile::encodeName(top.filePath(QStringLiteral("root"))).constData(),
        O_PATH | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(root >= 0);
    // A fault that opens the FIFO blocks: it ends the test within seconds instead.
    ::alarm(10);
    errno = 0;
    const int folder = OpenBeneath::open(root, relative, O_RDONLY, resolver);
    const int failure = errno;
    ::alarm(0);
    ::close(root);
    if (error != 0) {
        if (folder >= 0)
            ::close(folder);
        QCOMPARE(folder, -1);
        QCOMPARE(std::strerror(failure), std::strerror(error));
        return;
    }
    QVERIFY2(folder >= 0, std::strerror(failure));
    struct stat opened
    {
    };
    QCOMPARE(::fstat(folder, &opened), 0);
    // Opened as the caller asked, not as the walk looks at segments: a folder that can be
    // read and synced, not a mere place.
    QVERIFY(!(::fcntl(folder, F_GETFL) & O_PATH));
    QVERIFY(::fcntl(folder, F_GETFD) & FD_CLOEXEC);
    ::close(folder);
    const QString expected = top.filePath(QStringLiteral("root/") + QString::fromUtf8(relative));
    QCOMPARE(opened.st_ino, inode(expected));
}

QTEST_GUILESS_MAIN(TestOpenBeneath)
#include "tst_openbeneath.moc"
