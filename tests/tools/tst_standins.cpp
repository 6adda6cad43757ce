// The stand-in peers of tools/ as the tests of cloudctrl and of other tools rely on them.
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "tests/cloudctrl/backend.h"
#include "tests/ipc/servicefixture.h"
#include "tests/logcapture.h"
#include "tests/otheruser.h"
#include "tests/runname.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

using backend::StartedProcess;
using backend::tool;

namespace {

// Receives the database's signals as cloudctrl's configuration cache and adaptor would.
class Receiver : public QObject
{
    Q_OBJECT

public:
    // Each slot appends one line in arrival order, so a test compares the whole sequence, order
    // included.
    QStringList received;

public Q_SLOTS:
    // The bool goes through arg as a number, so key a, value 2 and nothing more to come gives
    // "changed a=2 0".
    void configValueChanged(QString key, QString value, bool moreToCome)
    {
        received << QStringLiteral("changed %1=%2 %3").arg(key, value).arg(moreToCome);
    }
    // The list is joined with commas and no trailing one: the items "a" and "2" give "batch a,2".
    void configValueBatchUpdate(QStringList values)
    {
        received << QStringLiteral("batch ") + values.join(QLatin1Char(','));
    }
    void onLoadingBackupFinished() { received << QStringLiteral("backup"); }
};

} // namespace

class TestStandins : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void badArguments_data();
    void badArguments();
    void databaseSavesProjects();
    void databaseNeverWritesThroughALink_data();
    void databaseNeverWritesThroughALink();
    void databaseKeepsTheOldFileOnFailure_data();
    void databaseKeepsTheOldFileOnFailure();
    void databaseFileRights_data();
    void databaseFileRights();
    void databaseConfinedToTheSaveDirectory_data();
    void databaseConfinedToTheSaveDirectory();
    void databaseKeepsValuesAndSignalsChanges();
    void diagnosisPrintsAndEndsOnSigterm();
    void secondProcessLeavesTheLiveOneAlone_data();
    void secondProcessLeavesTheLiveOneAlone();
    void busyTable();

private:
    // True only after the process has printed its listening line, so a call made right afterwards
    // finds the socket; the && skips the wait when the start fails.
    bool startDatabase(StartedProcess &process);
    // cloudctrl's own setting, which the database reads too; empty removes it.
    void setSaveDirectory(const QString &folder);
    // Opens a fresh connection for each call and blocks until the reply, which is returned as it
    // came.
    SocketArgument save(const QString &path);
    QProcessEnvironment environment() const;

    // Made in initTestCase and released explicitly in cleanupTestCase.
    std::unique_ptr<OwnBusyTable> m_busyTable;
    // Holds the configuration home, the socket folder and values.conf for every test.
    QTemporaryDir m_dir;
};

void TestStandins::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QDir(m_dir.path()).mkpath("config/kelvo");
    QSettings(m_dir.filePath("config/kelvo/database.conf"), QSettings::IniFormat)
        .setValue("socketDir", m_dir.path());
    m_busyTable = std::make_unique<OwnBusyTable>(
        backend::segmentName(), "tst.standins", "com.vux.zoru.database");
    limitBlockingWaits();
}

void TestStandins::cleanupTestCase()
{
    m_busyTable.reset();
}

QProcessEnvironment TestStandins::environment() const
{
    // Only XDG_CONFIG_HOME is changed, so the tools read the configuration under m_dir/config and
    // not the user's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
    return environment;
}

bool TestStandins::startDatabase(StartedProcess &process)
{
    // values.conf stays in m_dir between tests; databaseKeepsValuesAndSignalsChanges removes it to
    // start from nothing.
    return process.start(tool("databaseservice"), { "--values", m_dir.filePath("values.conf") },
               environment())
        && process.waitForLine(QStringLiteral("listening as com.vux.zoru.database"));
}

void TestStandins::setSaveDirectory(const QString &folder)
{
    QSettings own(m_dir.filePath("config/kelvo/cloudctrl.conf"), QSettings::IniFormat);
    // The key is removed rather than stored empty, so the next test sees no setting at all.
    if (folder.isEmpty())
        own.remove("saveDirectory");
    else
        own.setValue("saveDirectory", folder);
}

SocketArgument TestStandins::save(const QString &path)
{
    SocketInterface database(0, "com.vux.zoru.database", m_dir.path());
    return database.call(
        SocketInterface::Blocking, "saveProjectToFile", SocketArgument(QFile::encodeName(path)));
}

// Each row gives one tool one invalid input; badArguments expects the same usage failure from all
// of them.
void TestStandins::badArguments_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("database: unknown option") << "databaseservice" << QStringList { "--bogus" };
    QTest::newRow("database: socket type")
        << "databaseservice" << QStringList { "--socket-type", "udp" };
    QTest::newRow("database: save reply")
        << "databaseservice" << QStringList { "--save-reply", "maybe" };
    QTest::newRow("diagnosis: stray argument") << "zoru_diagnosis" << QStringList { "now" };
    QTest::newRow("busy table: segment with a slash")
        << "busytable" << QStringList { "--segment", "a/b" };
    // A module name of 32 characters.
    QTest::newRow("busy table: module name too long")
        << "busytable" << QStringList { "--module", QString(32, 'm') };
    // No --service option at all.
    QTest::newRow("manager: no service") << "startupmanager" << QStringList();
    QTest::newRow("manager: service not a program")
        << "startupmanager" << QStringList { "--service", "/nonexistent/cloudctrl" };
    QTest::newRow("manager: stages")
        << "startupmanager" << QStringList { "--service", CLOUDCTRL_PATH, "--stages", "0,x" };
    QTest::newRow("manager: negative restarts")
        << "startupmanager" << QStringList { "--service", CLOUDCTRL_PATH, "--max-restarts", "-1" };
    QTest::newRow("manager: environment without value")
        << "startupmanager" << QStringList { "--service", CLOUDCTRL_PATH, "--service-env", "X" };
    // 70000 is above 65535, the largest TCP port.
    QTest::newRow("connector: port") << "cloudconnector" << QStringList { "--port", "70000" };
    QTest::newRow("connector: delay") << "cloudconnector" << QStringList { "--delay", "-5" };
}

void TestStandins::badArguments()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    StartedProcess process("tool");
    // tool takes a char pointer, hence the Latin-1 conversion.
    QVERIFY(process.start(tool(program.toLatin1().constData()), arguments, environment()));
    QVERIFY(process.waitForFinished());
    // A normal exit with code 2, nothing on standard output and some text on standard error, so a
    // usage error cannot pass for a crash or a signal.
    QCOMPARE(process.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.process().exitCode(), 2);
    QCOMPARE(process.standardOutput(), QByteArray());
    QVERIFY2(!process.standardError().isEmpty(), "no error text");
}

void TestStandins::databaseSavesProjects()
{
    StartedProcess process("database");
    QVERIFY(startDatabase(process));
    SocketInterface database(0, "com.vux.zoru.database", m_dir.path());
    QVERIFY(database.isConnected());

    const QString path = m_dir.filePath("project.json");
    // The path travels as local 8-bit bytes.
    SocketArgument saved = database.call(
        SocketInterface::Blocking, "saveProjectToFile", SocketArgument(path.toLocal8Bit()));
    QCOMPARE(saved.type(), Bool);
    QVERIFY(saved.toBool());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("project").toString(),
        QStringLiteral("stand-in project"));

    // A missing parent folder still gets a Bool reply, false, rather than no reply or another
    // type.
    saved = database.call(SocketInterface::Blocking, "saveProjectToFile",
        SocketArgument(m_dir.filePath("no-such-dir/project.json").toLocal8Bit()));
    QCOMPARE(saved.type(), Bool);
    QVERIFY(!saved.toBool());
}

namespace {

// An unreadable file yields a marker text, so it fails a comparison with expected bytes, empty
// ones included, instead of matching them.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot read)");
}

// Hidden and system entries are listed too, so any file a save leaves beside the target shows up.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// False for an unreadable file or one that is not JSON, since fromJson then gives an empty object
// and the field an empty string.
bool isProject(const QString &path)
{
    return QJsonDocument::fromJson(contents(path)).object().value("project").toString()
        == QStringLiteral("stand-in project");
}

} // namespace

void TestStandins::databaseNeverWritesThroughALink_data()
{
    QTest::addColumn<bool>("targetExists");

    QTest::newRow("link to a root-only file") << true;
    QTest::newRow("link to a new name in a root-only folder") << false;
}

// Regression: the stand-in followed a link at the file name, so another user who planted one in
// a shared sticky folder had the database, as root, replace or create files in a folder that
// only root may enter. The link itself is replaced now; where it points stays untouched.
void TestStandins::databaseNeverWritesThroughALink()
{
    // Needs root: the test makes a folder only root may enter and has a child create the link in
    // the shared folder.
    SKIP_UNLESS_ROOT();
    QFETCH(bool, targetExists);

    // Open to the other user down to the shared folder, as "/" is down to "/tmp".
    QTemporaryDir top;
    QVERIFY(top.isValid());
    // rwxr-xr-x, so the other user can pass through top to reach the shared folder.
    QVERIFY(QFile::setPermissions(top.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther));
    const QString shared = top.filePath("shared");
    const QString rootOnly = top.filePath("rootonly");
    QVERIFY(QDir().mkpath(shared) && otheruser::shareFolder(shared));
    QVERIFY(QDir().mkpath(rootOnly));
    // rwx------: only the owner, root, may enter rootOnly.
    QVERIFY(
        QFile::setPermissions(rootOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString target = rootOnly + "/shadow";
    // When the target exists it holds known bytes, checked after the save.
    if (targetExists) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("root's own\n");
    }

    const QString path = shared + "/project.json";
    const QByteArray from = QFile::encodeName(target);
    const QByteArray at = QFile::encodeName(path);
    // The link at the file name is made by this child, not by the test process.
    otheruser::Child planter;
    QVERIFY(
        planter.start([&]() { return ::symlink(from.constData(), at.constData()) == 0 ? 0 : 1; }));
    QCOMPARE(planter.wait(backend::WaitMs), 0);
    // The link must be in place before the database saves.
    QVERIFY(QFileInfo(path).isSymLink());

    StartedProcess process("database");
    QVERIFY(startDatabase(process));
    const SocketArgument saved = save(path);
    QCOMPARE(saved.type(), Bool);
    QVERIFY(saved.toBool());

    // rootOnly is untouched: only "shadow" when it existed, empty otherwise; a followed link would
    // have created or rewritten it.
    QCOMPARE(entries(rootOnly), targetExists ? QStringList { "shadow" } : QStringList());
    if (targetExists)
        QCOMPARE(contents(target), QByteArray("root's own\n"));
    const QFileInfo written(path);
    // The name now holds a regular file with the project, and the shared folder holds nothing
    // else.
    QVERIFY(!written.isSymLink());
    QVERIFY(written.isFile());
    QVERIFY(isProject(path));
    QCOMPARE(entries(shared), QStringList { "project.json" });
}

void TestStandins::databaseKeepsTheOldFileOnFailure_data()
{
    QTest::addColumn<bool>("folderAtTheName");

    // An old file sits at the name while the database may write only 16 bytes.
    QTest::newRow("the file system takes no more bytes") << false;
    // A folder stands at the name, so no file can take its place.
    QTest::newRow("a folder at the name") << true;
}

void TestStandins::databaseKeepsTheOldFileOnFailure()
{
    QFETCH(bool, folderAtTheName);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("project.json");
    if (folderAtTheName) {
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the old project\n");
    }

    StartedProcess process("database");
    // Past this size a write fails with EFBIG rather than end the process.
    constexpr rlim_t WritableBytes = 16;
    // SIG_IGN survives exec, so the database starts with SIGXFSZ ignored; the test process gets
    // its own handler back right after the start.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    const bool started = startDatabase(process);
    ::signal(SIGXFSZ, previous);
    QVERIFY(started);
    // The limit goes on the running database through its pid, after its listening line, so only
    // the save meets it; soft and hard limits are both 16.
    if (!folderAtTheName) {
        const rlimit limit { WritableBytes, WritableBytes };
        QCOMPARE(::prlimit(pid_t(process.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    }

    const SocketArgument saved = save(path);
    QCOMPARE(saved.type(), Bool);
    QVERIFY(!saved.toBool());
    // The old one as it was, and nothing left beside it.
    QCOMPARE(entries(folder.path()), QStringList { "project.json" });
    if (folderAtTheName)
        QVERIFY(QFileInfo(path).isDir());
    else
        QCOMPARE(contents(path), QByteArray("the old project\n"));
}

namespace {

// lstat reports a link's own mode, not its target's; the mask keeps the permission bits with
// setuid, setgid and sticky; 0 comes back when lstat fails, which matches no expected mode.
mode_t rights(const QString &path, uid_t *owner = nullptr)
{
    struct stat status
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    if (owner)
        *owner = status.st_uid;
    return status.st_mode & 07777;
}

} // namespace

void TestStandins::databaseFileRights_data()
{
    QTest::addColumn<QString>("before"); // "", "own" or "other": the file at the name
    QTest::addColumn<int>("mode"); // of the file before
    QTest::addColumn<int>("expected");

    // No file before, so the mode column is not used; the new file gets 0600.
    QTest::newRow("a new file, for its owner alone") << QString() << 0 << 0600;
    QTest::newRow("our own file keeps its rights") << "own" << 0640 << 0640;
    // A 0666 file owned by the other user is replaced by a 0600 one owned by the database's user,
    // checked below.
    QTest::newRow("another user's file at the name gives its rights to nobody")
        << "other" << 0666 << 0600;
}

// Regression: the project, which holds every configuration value and a cloud token among them,
// was created readable by all; and a file that another user put at the name in a shared folder
// handed its rights on to the saved one.
void TestStandins::databaseFileRights()
{
    QFETCH(QString, before);
    QFETCH(int, mode);
    QFETCH(int, expected);
    // Only this row needs root, for the chown.
    if (before == QLatin1String("other"))
        SKIP_UNLESS_ROOT();

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("project.json");
    const QByteArray encoded = QFile::encodeName(path);
    if (!before.isEmpty()) {
        // Creates an empty file; the temporary QFile closes it at the end of the statement.
        QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        // chmod sets the mode exactly, since the mode at creation depends on the umask.
        QCOMPARE(::chmod(encoded.constData(), mode_t(mode)), 0);
        if (before == QLatin1String("other"))
            QCOMPARE(::chown(encoded.constData(), otheruser::Uid, otheruser::Gid), 0);
    }

    StartedProcess process("database");
    QVERIFY(startDatabase(process));
    const SocketArgument saved = save(path);
    QCOMPARE(saved.type(), Bool);
    QVERIFY(saved.toBool());
    uid_t owner = 0;
    QCOMPARE(int(rights(path, &owner)), expected);
    // The saved file belongs to the test's effective user, which started the database.
    QCOMPARE(owner, ::geteuid());
    QVERIFY(isProject(path));
}

void TestStandins::databaseConfinedToTheSaveDirectory_data()
{
    QTest::addColumn<QString>("setting"); // %1: a folder of the row's own
    QTest::addColumn<QStringList>("links"); // "AT TARGET" pairs, made before the save
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("refusal"); // what the stand-in prints, or empty: saved

    // Every "%1" becomes the row's temporary folder through place().
    const QString save = QStringLiteral("%1/save");
    const QString link = QStringLiteral("a folder of the path is a symbolic link");
    QTest::newRow("in the save directory")
        << save << QStringList() << "%1/save/project.json" << QString();
    QTest::newRow("two folders below it")
        << save << QStringList() << "%1/save/a/b/project.json" << QString();
    QTest::newRow("outside") << save << QStringList() << "%1/outside/project.json"
                             << "the path is not inside the save directory";
    // "saveX" begins with the text "save" but is another folder, and the row expects a refusal.
    QTest::newRow("a sibling whose name starts with the folder's")
        << save << QStringList() << "%1/saveX/project.json"
        << "the path is not inside the save directory";
    // The ".." segment is refused as written, even though the path would lead outside.
    QTest::newRow("\"..\" out of it") << save << QStringList() << "%1/save/../outside/project.json"
                                      << "the path has an empty, \".\" or \"..\" segment";
    // The folder "a" is replaced by a link to outside/a, so the path would lead to outside/a/b.
    QTest::newRow("the first folder below it links outside")
        << save << QStringList { "%1/save/a %1/outside/a" } << "%1/save/a/b/project.json" << link;
    QTest::newRow("the second folder below it links outside")
        << save << QStringList { "%1/save/a/b %1/outside/a/b" } << "%1/save/a/b/project.json"
        << link;
    // A link is refused even when it leads to a folder inside the save directory.
    QTest::newRow("a folder links to another one inside")
        << save << QStringList { "%1/save/a %1/save/c" } << "%1/save/a/b/project.json" << link;
    // The link at the name points at outside/a/shadow; the save succeeds and shadow stays empty.
    QTest::newRow("a link at the name is replaced, not followed")
        << save << QStringList { "%1/save/project.json %1/outside/a/shadow" }
        << "%1/save/project.json" << QString();
    // A link within the setting itself is accepted.
    QTest::newRow("the setting itself leads through a link")
        << "%1/savelink" << QStringList { "%1/savelink %1/save" } << "%1/savelink/project.json"
        << QString();
}

// Regression: with the save directory set, a folder in the middle of the path that was a link
// had the database, as root, write wherever it led; cloudctrl checks the path first, but the
// folder can be swapped between its check and the write.
void TestStandins::databaseConfinedToTheSaveDirectory()
{
    QFETCH(QString, setting);
    QFETCH(QStringList, links);
    QFETCH(QString, path);
    QFETCH(QString, refusal);

    QTemporaryDir top;
    QVERIFY(top.isValid());
    // The text is taken by value, so the row's own strings stay unchanged.
    const auto place = [&top](QString text) { return text.replace("%1", top.path()); };
    // save/c/b exists so that the link to save/c in one row leads to a real folder b.
    for (const char *folder : { "save/a/b", "save/c/b", "outside/a/b" })
        QVERIFY(QDir(top.path()).mkpath(folder));
    QVERIFY(QFile(top.filePath("outside/a/shadow")).open(QIODevice::WriteOnly));
    for (const QString &pair : links) {
        // Section 0 is the text before the first space, AT; section 1 is TARGET.
        const QString at = place(pair.section(' ', 0, 0));
        // QFile::link fails when an entry exists at the name, so the folder made above is removed
        // first.
        if (QFileInfo(at).isDir())
            QVERIFY(QDir(at).removeRecursively());
        QVERIFY(QFile::link(place(pair.section(' ', 1, 1)), at));
    }
    setSaveDirectory(place(setting));
    // The setting is removed on every way out, failed checks included, so later tests run with no
    // save directory.
    const auto restore = qScopeGuard([this] { setSaveDirectory(QString()); });

    StartedProcess process("database");
    QVERIFY(startDatabase(process));
    const SocketArgument saved = save(place(path));
    QCOMPARE(saved.type(), Bool);
    // The reply is true exactly when the row expects no refusal.
    QCOMPARE(saved.toBool(), refusal.isEmpty());
    // Nothing reached the folder outside, whatever led there.
    QCOMPARE(entries(top.filePath("outside/a")), (QStringList { "b", "shadow" }));
    QCOMPARE(entries(top.filePath("outside/a/b")), QStringList());
    QCOMPARE(contents(top.filePath("outside/a/shadow")), QByteArray());
    if (!refusal.isEmpty()) {
        // waitForLine takes a regular expression, and the refusal texts hold dots and quotes,
        // hence the escape.
        QVERIFY(process.waitForLine(
            QStringLiteral("cannot save the project: ") + QRegularExpression::escape(refusal)));
        return;
    }
    const QFileInfo written(place(path));
    QVERIFY(written.isFile() && !written.isSymLink());
    QVERIFY(isProject(place(path)));
    // A saved file is regular, not a link, holds the project and has mode 0600.
    QCOMPARE(int(rights(place(path))), 0600);
}

void TestStandins::databaseKeepsValuesAndSignalsChanges()
{
    // Starts with no stored value for "a", whatever earlier tests saved.
    QFile::remove(m_dir.filePath("values.conf"));
    {
        StartedProcess process("database");
        QVERIFY(startDatabase(process));
        SocketInterface database(0, "com.vux.zoru.database", m_dir.path());
        Receiver receiver;
        // Each signal is connected by its signature text to the slot of the same signature.
        QVERIFY(database.connectSignal("configValueChanged(QString, QString, bool)", &receiver,
            "configValueChanged(QString, QString, bool)"));
        QVERIFY(database.connectSignal("configValueBatchUpdate(QStringList)", &receiver,
            "configValueBatchUpdate(QStringList)"));
        QVERIFY(database.connectSignal(
            "onLoadingBackupFinished()", &receiver, "onLoadingBackupFinished()"));

        // A value that does not change sends no signal.
        for (const char *value : { "1", "1", "2" })
            database.call(SocketInterface::Blocking, "setConfigValue", SocketArgument(QString("a")),
                SocketArgument(QString(value)), SocketArgument(true));
        database.call(SocketInterface::Blocking, "requestConfigBatch");
        database.call(SocketInterface::Blocking, "loadBackup");
        // The signals arrive asynchronously, so the comparison is retried while the event loop
        // runs, for up to WaitMs.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.received,
            (QStringList { "changed a=1 0", "changed a=2 0", "batch a,2", "backup" }),
            backend::WaitMs);
    }
    // The values outlive the process.
    StartedProcess process("database");
    QVERIFY(startDatabase(process));
    SocketInterface database(0, "com.vux.zoru.database", m_dir.path());
    const SocketArgument value
        = database.call(SocketInterface::Blocking, "getConfigValue", SocketArgument(QString("a")));
    // The stored value comes back as String16 text.
    QCOMPARE(value.type(), String16);
    QCOMPARE(value.toString16(), QStringLiteral("2"));
}

void TestStandins::diagnosisPrintsAndEndsOnSigterm()
{
    StartedProcess process("diagnosis");
    QVERIFY(process.start(tool("zoru_diagnosis"), {}, environment()));
    QVERIFY(process.waitForLine(QStringLiteral("listening as com.vux.zoru.diagnosis")));
    // The save command finds it by this name.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(process.pid()));
    QVERIFY(comm.open(QIODevice::ReadOnly));
    QCOMPARE(comm.readAll().trimmed(), QByteArray("zoru_diagnosis"));

    SocketInterface diagnosis(0, "com.vux.zoru.diagnosis", m_dir.path());
    diagnosis.call(SocketInterface::NonBlocking, "ping",
        SocketArgument(QString("com.vux.zoru.cloudctrl")), SocketArgument(128));
    diagnosis.call(SocketInterface::NonBlocking, "permaLog", SocketArgument("cloudctrl line"));
    // The $ requires the line to end right after the expected text.
    QVERIFY(
        process.waitForLine(QStringLiteral("ping from com.vux.zoru.cloudctrl, run stage 128$")));
    QVERIFY(process.waitForLine(QStringLiteral("permaLog: cloudctrl line$")));

    process.signal(SIGTERM);
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.process().exitCode(), 0);
}

void TestStandins::secondProcessLeavesTheLiveOneAlone_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("socketType");

    const QList<QPair<QString, QString>> standins {
        { "databaseservice", "com.vux.zoru.database" },
        { "zoru_diagnosis", "com.vux.zoru.diagnosis" },
    };
    for (const auto &[program, service] : standins)
        for (const QString type : { "local", "tcp" })
            QTest::newRow(qPrintable(service + ", " + type)) << program << service << type;
}

// Regression: a second stand-in took the name from the first, which ran on unreachable.
void TestStandins::secondProcessLeavesTheLiveOneAlone()
{
    QFETCH(QString, program);
    QFETCH(QString, service);
    QFETCH(QString, socketType);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QStringList arguments { "--socket-dir", folder.path(), "--socket-type", socketType,
        "--values", folder.filePath("values.conf") };
    const QStringList used
        = program == QLatin1String("databaseservice") ? arguments : arguments.mid(0, 4);
    StartedProcess first("first");
    QVERIFY(first.start(tool(program.toLatin1().constData()), used, environment()));
    QVERIFY(first.waitForLine(QStringLiteral("listening as ") + service));
    // A local socket is a file named after the service; for TCP the file carries ".port" after the
    // name.
    const QString name
        = folder.filePath(service + (socketType == QLatin1String("tcp") ? ".port" : ""));
    struct stat before
    {
    };
    QCOMPARE(::lstat(QFile::encodeName(name).constData(), &before), 0);
    const QByteArray content = contents(name);

    StartedProcess second("second");
    QVERIFY(second.start(tool(program.toLatin1().constData()), used, environment()));
    QVERIFY(second.waitForFinished());
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    // Code 1, not the usage code 2, with a single line naming the service on standard error.
    QCOMPARE(second.process().exitCode(), 1);
    QCOMPARE(second.standardOutput(), QByteArray());
    const QList<QByteArray> lines = second.standardError().trimmed().split('\n');
    QCOMPARE(lines.size(), 1);
    QVERIFY2(
        lines.first().contains(("not serving " + service).toUtf8()), lines.first().constData());

    // The live one's file as it was: neither replaced nor rewritten.
    struct stat after
    {
    };
    QCOMPARE(::lstat(QFile::encodeName(name).constData(), &after), 0);
    // The same inode means the file was not replaced; the same change time means its content and
    // metadata were not touched either.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    QCOMPARE(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    QCOMPARE(contents(name), content);
    // 1 for TCP and 0 for a local socket, as the row's socket type says.
    SocketInterface client(socketType == QLatin1String("tcp") ? 1 : 0, service, folder.path());
    QVERIFY(client.isConnected());
    QVERIFY(first.isRunning());
}

void TestStandins::busyTable()
{
    const QByteArray segment = runname::of("tst_standins_table_");
    StartedProcess process("busytable");
    QVERIFY(process.start(tool("busytable"),
        { "--segment", QString::fromLatin1(segment), "--module", "tst.extra", "--watch" },
        environment()));
    // A regular expression: ".*" stands for the segment name in the printed line.
    QVERIFY(process.waitForLine(QStringLiteral("created the busy table .* with 5 module")));

    {
        // As the database module would mark itself during a blocking call.
        LogCapture capture;
        SocketTracker database("com.vux.zoru.database", false, segment.constData());
        // The database tracker finds the table made by the busytable process, and no module is
        // marked busy yet.
        QVERIFY(database.hasTable());
        QVERIFY(!database.isBusy("com.vux.zoru.cloudctrl"));
        QVERIFY(!database.isBusy("tst.extra"));
        // Nothing was logged while the tracker attached to the table.
        QCOMPARE(capture.texts(), QList<QByteArray>());
        // The watching busytable process prints each change of the table, which the next waits
        // match.
        database.setBusy(true, "com.vux.zoru.diagnosis");
        QVERIFY(
            process.waitForLine(QStringLiteral("com\\.vux\\.zoru\\.database waits in a blocking "
                                               "call to com\\.vux\\.zoru\\.diagnosis$")));
        database.setBusy(false);
        QVERIFY(
            process.waitForLine(QStringLiteral("com\\.vux\\.zoru\\.database is no longer busy$")));
    }

    // SIGTERM ends the creator with code 0.
    process.signal(SIGTERM);
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.process().exitCode(), 0);
    // The table is gone with its creator.
    const int fd = shm_open(segment.constData(), O_RDONLY, 0);
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestStandins)
#include "tst_standins.moc"
