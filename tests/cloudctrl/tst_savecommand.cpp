// The "saveAndShutdown" handler in this process, with the stand-in database service as a
// process of its own, a pgrep of the test's own that prints what each case needs (or the real
// one, limited to this test's children), and kill() replaced in this program so that a process
// id of 0 or below reaches no process even when the handler is wrong.
#include "backend.h"
#include "cloudctrl/cloudctrladaptor.h"
#include "cloudctrl/interface.h"
#include "ipc/sockettracker.h"
#include "testendpoint.h"
#include "tests/ipc/servicefixture.h"
#include "tests/logcapture.h"
#include "tests/otheruser.h"
#include "json/entity.h"
#include "json/parser.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

using backend::StartedProcess;

namespace {

struct KillCall
{
    pid_t pid;
    int signalNumber;
};

QList<KillCall> &killCalls()
{
    static QList<KillCall> calls;
    return calls;
}

} // namespace

// Every kill() of this program, Qt's included, comes here. Only a single process is ever
// signalled for real; 0 and negative ids (a group, or every process) are recorded only.
extern "C" int kill(pid_t pid, int signalNumber) noexcept
{
    killCalls().append({ pid, signalNumber });
    if (pid <= 0)
        return 0;
    return int(::syscall(SYS_kill, pid, signalNumber));
}

namespace {

QSharedPointer<cci::Command> saveCommand(const QString &path)
{
    const QByteArray text
        = "{ \"id\": 9, \"type\": \"saveAndShutdown\", \"payload\": { \"path\": \"" + path.toUtf8()
        + "\" } }";
    minijson::CParser parser;
    auto command = QSharedPointer<cci::Command>::create();
    command->id = 9;
    command->payload = QSharedPointer<minijson::CEntity>(parser.Parse(text.constData()));
    command->time = QDateTime::currentDateTime();
    command->handler = cci::saveAndShutdownHandler;
    return command;
}

const QByteArray Success = "{ \"id\": 9, \"type\": \"response\" }";
const QByteArray Failure = "{ \"id\": 9, \"type\": \"response\",\"errorCode\": 1 }";

// Ends a program by its own id once the test is done with it, also after a failed check.
struct EndProgram
{
    void operator()(QProcess *program) const
    {
        program->kill();
        program->waitForFinished(backend::WaitMs);
        delete program;
    }
};

// The service's side of a save in this process: the stand-in database, a cloud endpoint and the
// adaptor, at run stage 128 and, when connected, 0 before it.
struct SaveSetup
{
    StartedProcess database { "database" };
    TestEndpoint endpoint;
    cci::CloudInterface cloud;
    std::unique_ptr<CloudCtrlAdaptor> adaptor;
};

} // namespace

class TestSaveCommand : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void save_data();
    void save();
    void otherUsersDecoysAreNotStopped_data();
    void otherUsersDecoysAreNotStopped();
    void savePaths_data();
    void savePaths();

private:
    void start(SaveSetup &setup, bool connected, const QString &saveReply);
    // Runs the handler with `bin` first in PATH, or with no pgrep at all for an empty `bin`;
    // every kill() it made.
    QList<KillCall> runHandler(SaveSetup &setup, const QString &bin, const QString &project);

    std::unique_ptr<OwnBusyTable> m_busyTable;
    QTemporaryDir m_dir;
    QByteArray m_path;
    // Programs that another user may run: this test's own folder is closed to that user.
    QTemporaryDir m_programs;
};

void TestSaveCommand::initTestCase()
{
    QVERIFY(m_dir.isValid());
    useSettingsIn(m_dir);
    // The service's own settings, as its main() names them.
    QCoreApplication::setOrganizationName("kelvo");
    QCoreApplication::setApplicationName("cloudctrl");
    m_busyTable = std::make_unique<OwnBusyTable>(
        backend::segmentName(), "com.vux.zoru.cloudctrl", "com.vux.zoru.database");
    limitBlockingWaits();

    // The handler finds pgrep through PATH: ours first, or none at all.
    QDir(m_dir.path()).mkpath("bin");
    QDir(m_dir.path()).mkpath("nothing");
    QFile pgrep(m_dir.filePath("bin/pgrep"));
    QVERIFY(pgrep.open(QIODevice::WriteOnly));
    pgrep.write(
        QStringLiteral("#!/bin/sh\n"
                       "printf '%s\\n' \"$*\" >> '%1'\n"
                       "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '%2'\n")
            .arg(m_dir.filePath("pgrep.calls"), m_dir.filePath("pgrep.out"))
            .toUtf8());
    pgrep.close();
    QVERIFY(pgrep.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_path = qgetenv("PATH");

    // The real pgrep, shown only this test's children, so that the diagnosis service of
    // another test or of the machine is never stopped.
    QDir(m_dir.path()).mkpath("children");
    const QString realPgrep = QStandardPaths::findExecutable("pgrep");
    QFile children(m_dir.filePath("children/pgrep"));
    QVERIFY(!realPgrep.isEmpty());
    QVERIFY(children.open(QIODevice::WriteOnly));
    children.write(QStringLiteral("#!/bin/sh\nexec '%1' -P %2 \"$@\"\n")
                       .arg(realPgrep)
                       .arg(::getpid())
                       .toUtf8());
    children.close();
    QVERIFY(children.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // A process's name is the name of the file it was started from, so links to sleep play
    // a diagnosis service and look-alikes of it.
    QVERIFY(m_programs.isValid());
    QVERIFY(QFile::setPermissions(m_programs.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther
            | QFile::ReadGroup | QFile::ExeGroup));
    const QString sleep = QStandardPaths::findExecutable("sleep");
    QVERIFY(!sleep.isEmpty());
    for (const char *name : { "zoru_diagnosis", "xzoru_diagnosis" })
        QVERIFY(QFile::link(sleep, m_programs.filePath(name)));
}

void TestSaveCommand::cleanupTestCase()
{
    qputenv("PATH", m_path);
    m_busyTable.reset();
}

void TestSaveCommand::cleanup()
{
    QSettings(m_dir.filePath("config/kelvo/cloudctrl.conf"), QSettings::IniFormat)
        .remove("saveDirectory");
}

void TestSaveCommand::start(SaveSetup &setup, bool connected, const QString &saveReply)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
    QVERIFY(setup.database.start(backend::tool("databaseservice"),
        { "--values", m_dir.filePath("values.conf"), "--save-reply", saveReply }, environment));
    QVERIFY(setup.database.waitForLine(QStringLiteral("listening as com.vux.zoru.database")));

    QVERIFY(setup.endpoint.listen());
    setup.cloud.connection().setEndpoint(setup.endpoint.url());
    setup.adaptor = std::make_unique<CloudCtrlAdaptor>(nullptr, &setup.cloud);
    if (connected)
        setup.adaptor->run(0);
    setup.adaptor->run(128);
    QTRY_VERIFY_WITH_TIMEOUT(setup.cloud.connection().isOpen(), backend::WaitMs);
}

QList<KillCall> TestSaveCommand::runHandler(
    SaveSetup &setup, const QString &bin, const QString &project)
{
    qputenv("PATH",
        (bin.isEmpty() ? m_dir.filePath("nothing") : bin + ":" + QString::fromLocal8Bit(m_path))
            .toLocal8Bit());
    killCalls().clear();
    const QSharedPointer<cci::Command> command = saveCommand(project);
    command->handler(setup.cloud.connection(), command);
    qputenv("PATH", m_path);
    return killCalls();
}

void TestSaveCommand::save_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("saveReply");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("pgrepFound");
    QTest::addColumn<QString>("pgrepOutput"); // %1 and %2: two processes of the test's own
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QList<int>>("stopped"); // which of the two processes get SIGTERM
    QTest::addColumn<bool>("pgrepRuns");
    QTest::addColumn<QList<QByteArray>>("log");

    const QList<QByteArray> none;
    QTest::newRow("one diagnosis process") << true << "bool"
                                           << "project.json" << true << "%1\n"
                                           << Success << QList<int> { 0 } << true << none;
    QTest::newRow("two processes: only the first") << true << "bool"
                                                   << "project.json" << true << "%1\n%2\n"
                                                   << Success << QList<int> { 0 } << true << none;
    QTest::newRow("empty lines before the id") << true << "bool"
                                               << "project.json" << true << "\n\n%2\n%1\n"
                                               << Success << QList<int> { 1 } << true << none;
    QTest::newRow("no process") << true << "bool"
                                << "project.json" << true << "" << Failure << QList<int>() << true
                                << none;
    QTest::newRow("process id 0 would be our own group") << true << "bool"
                                                         << "project.json" << true << "0\n%1\n"
                                                         << Failure << QList<int>() << true << none;
    QTest::newRow("process id -1 would be every process")
        << true << "bool"
        << "project.json" << true << "-1\n"
        << Failure << QList<int>() << true << none;
    QTest::newRow("negative id of a group") << true << "bool"
                                            << "project.json" << true << "-%1\n"
                                            << Failure << QList<int>() << true << none;
    QTest::newRow("not a number") << true << "bool"
                                  << "project.json" << true << "%1x\n"
                                  << Failure << QList<int>() << true << none;
    QTest::newRow("blank before the id") << true << "bool"
                                         << "project.json" << true << " %1\n"
                                         << Failure << QList<int>() << true << none;
    QTest::newRow("pgrep cannot run") << true << "bool"
                                      << "project.json" << false << "%1\n"
                                      << Failure << QList<int>() << false << none;
    QTest::newRow("database answers false") << true << "bool"
                                            << "no-such-dir/project.json" << true << "%1\n"
                                            << Failure << QList<int>() << false << none;
    QTest::newRow("answer is a String16, not a Bool")
        << true << "text"
        << "project.json" << true << "%1\n"
        << Failure << QList<int>() << false
        << QList<QByteArray> { "type is not bool - returning default value type= 1 " };
    QTest::newRow("before stage 0") << false << "bool"
                                    << "project.json" << true << "%1\n"
                                    << Failure << QList<int>() << false << none;
}

void TestSaveCommand::save()
{
    QFETCH(bool, connected);
    QFETCH(QString, saveReply);
    QFETCH(QString, file);
    QFETCH(bool, pgrepFound);
    QFETCH(QString, pgrepOutput);
    QFETCH(QByteArray, response);
    QFETCH(QList<int>, stopped);
    QFETCH(bool, pgrepRuns);
    QFETCH(QList<QByteArray>, log);

    SaveSetup setup;
    start(setup, connected, saveReply);
    if (QTest::currentTestFailed())
        return;

    // Two processes to be stopped, or not.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    StartedProcess first("sleep"), second("sleep");
    QVERIFY(first.start("sleep", { "600" }, environment));
    QVERIFY(second.start("sleep", { "600" }, environment));
    // Kept here: QProcess forgets the id once it has seen the process end.
    const QList<pid_t> pids { pid_t(first.pid()), pid_t(second.pid()) };
    QFile output(m_dir.filePath("pgrep.out"));
    QVERIFY(output.open(QIODevice::WriteOnly | QIODevice::Truncate));
    output.write(QString(pgrepOutput)
                     .replace("%1", QString::number(pids.at(0)))
                     .replace("%2", QString::number(pids.at(1)))
                     .toLatin1());
    output.close();
    QFile::remove(m_dir.filePath("pgrep.calls"));
    const QString project = m_dir.filePath(file);
    QFile::remove(project);

    LogCapture capture;
    const QList<KillCall> calls
        = runHandler(setup, pgrepFound ? m_dir.filePath("bin") : QString(), project);
    TestEndpoint &endpoint = setup.endpoint;
    QTRY_VERIFY_WITH_TIMEOUT(!endpoint.texts().isEmpty(), backend::WaitMs);
    QCOMPARE(endpoint.texts(), QList<QByteArray> { response });
    QList<QByteArray> bodies;
    for (const QByteArray &line : capture.texts())
        bodies << logBody(line);
    QCOMPARE(bodies, log);

    QList<pid_t> signalled;
    for (const KillCall &call : calls) {
        QVERIFY2(
            call.pid > 0, qPrintable(QString("kill(%1, %2)").arg(call.pid).arg(call.signalNumber)));
        QCOMPARE(call.signalNumber, SIGTERM);
        signalled << call.pid;
    }
    QList<pid_t> expected;
    for (const int index : stopped)
        expected << pids.at(index);
    QCOMPARE(signalled, expected);
    for (const int index : stopped)
        QVERIFY((index == 0 ? first : second).waitForFinished());

    QCOMPARE(QFile::exists(m_dir.filePath("pgrep.calls")), pgrepRuns);
    if (pgrepRuns) {
        QFile calls(m_dir.filePath("pgrep.calls"));
        QVERIFY(calls.open(QIODevice::ReadOnly));
        QCOMPARE(calls.readAll(), "-x -u " + QByteArray::number(::geteuid()) + " zoru_diagnosis\n");
    }
    if (!connected)
        QVERIFY(!setup.database.hasLine("saveProjectToFile"));
    else if (file == QLatin1String("project.json"))
        QVERIFY(QFile::exists(project));
}

void TestSaveCommand::otherUsersDecoysAreNotStopped_data()
{
    QTest::addColumn<QStringList>("processes"); // "own:NAME" or "other:NAME", in start order
    QTest::addColumn<int>("stopped"); // the index of the one that gets SIGTERM, or -1
    QTest::addColumn<QByteArray>("response");

    QTest::newRow("another user's process whose name holds the name")
        << QStringList { "other:xzoru_diagnosis" } << -1 << Failure;
    QTest::newRow("another user's process of the same name")
        << QStringList { "other:zoru_diagnosis" } << -1 << Failure;
    QTest::newRow("own process whose name holds the name")
        << QStringList { "own:xzoru_diagnosis" } << -1 << Failure;
    QTest::newRow("decoys started before the own diagnosis process") << QStringList {
        "other:zoru_diagnosis", "other:xzoru_diagnosis", "own:xzoru_diagnosis", "own:zoru_diagnosis"
    } << 3 << Success;
}

// Regression: pgrep looked for any process whose name contained the diagnosis service's, of
// any user, and the first one it listed got root's SIGTERM: another user's decoy was stopped,
// the diagnosis service went on, and the cloud was told that all went well.
void TestSaveCommand::otherUsersDecoysAreNotStopped()
{
    SKIP_UNLESS_ROOT();
    QFETCH(QStringList, processes);
    QFETCH(int, stopped);
    QFETCH(QByteArray, response);

    SaveSetup setup;
    start(setup, true, "bool");
    if (QTest::currentTestFailed())
        return;

    std::vector<std::unique_ptr<QProcess, EndProgram>> started;
    QList<pid_t> pids;
    for (const QString &process : processes) {
        const QString user = process.section(':', 0, 0);
        const QString name = process.section(':', 1);
        started.emplace_back(new QProcess);
        QProcess &program = *started.back();
        if (user == QLatin1String("other"))
            otheruser::startAs(program);
        else
            useOwnSession(program);
        program.start(m_programs.filePath(name), { "600" });
        QVERIFY(program.waitForStarted(backend::StartMs));
        pids << pid_t(program.processId());
        // As the row means it: the process runs under that name and as that user.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pids.last()));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        QCOMPARE(comm.readAll().trimmed(), name.toLatin1());
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1").arg(pids.last())).ownerId(),
            user == QLatin1String("other") ? otheruser::Uid : ::geteuid());
    }

    const QList<KillCall> calls
        = runHandler(setup, m_dir.filePath("children"), m_dir.filePath("project.json"));
    QTRY_VERIFY_WITH_TIMEOUT(!setup.endpoint.texts().isEmpty(), backend::WaitMs);
    QCOMPARE(setup.endpoint.texts(), QList<QByteArray> { response });
    QList<pid_t> signalled;
    for (const KillCall &call : calls)
        signalled << call.pid;
    QCOMPARE(signalled, stopped < 0 ? QList<pid_t>() : QList<pid_t> { pids.at(stopped) });
    if (stopped >= 0) {
        QCOMPARE(calls.first().signalNumber, SIGTERM);
        // The wait for the response may have seen it end already.
        QProcess &diagnosis = *started.at(size_t(stopped));
        QVERIFY(diagnosis.state() == QProcess::NotRunning
            || diagnosis.waitForFinished(backend::WaitMs));
    }
}

void TestSaveCommand::savePaths_data()
{
    QTest::addColumn<QString>("directory"); // the setting "saveDirectory"; %1 is a folder of ours
    QTest::addColumn<QString>("path"); // as the cloud sends it, inside a JSON string
    QTest::addColumn<QByteArray>("refusal"); // what the log line says, or empty: accepted
    QTest::addColumn<QByteArray>("logged"); // the path as the log line quotes it, if not as sent
    QTest::addColumn<QStringList>("links"); // "AT TARGET" pairs, made for the row

    QTest::newRow("absolute path")
        << QString() << "%1/project.json" << QByteArray() << QByteArray() << QStringList();
    QTest::newRow("dots inside a name")
        << QString() << "%1/..project.json." << QByteArray() << QByteArray() << QStringList();
    QTest::newRow("multi-byte character")
        << QString() << "%1/projekt-\u00e4.json" << QByteArray() << QByteArray() << QStringList();
    QTest::newRow("relative path")
        << QString() << "project.json" << QByteArray("the path is not absolute") << QByteArray()
        << QStringList();
    QTest::newRow("\"..\" up into another folder")
        << QString() << "%1/sock/../rootonly/shadow" << QByteArray("the path has a \"..\" segment")
        << QByteArray() << QStringList();
    QTest::newRow("\"..\" at the end")
        << QString() << "%1/.." << QByteArray("the path has a \"..\" segment") << QByteArray()
        << QStringList();
    QTest::newRow("\".\" segment")
        << QString() << "%1/./project.json" << QByteArray("the path has a \".\" segment")
        << QByteArray() << QStringList();
    QTest::newRow("doubled slash")
        << QString() << "%1//project.json" << QByteArray("the path has an empty segment")
        << QByteArray() << QStringList();
    QTest::newRow("trailing slash names no file")
        << QString() << "%1/save/" << QByteArray("the path has an empty segment") << QByteArray()
        << QStringList();
    QTest::newRow("the root") << QString() << "/" << QByteArray("the path has an empty segment")
                              << QByteArray() << QStringList();
    QTest::newRow("line feed") << QString() << "%1/a\\nb"
                               << QByteArray("the path holds a control character")
                               << QByteArray("%1/a\\x0ab") << QStringList();
    QTest::newRow("escape") << QString() << "%1/a\\u001bb"
                            << QByteArray("the path holds a control character")
                            << QByteArray("%1/a\\x1bb") << QStringList();
    QTest::newRow("NUL") << QString() << "%1/a\\u0000b"
                         << QByteArray("the path holds a control character")
                         << QByteArray("%1/a\\x00b") << QStringList();
    QTest::newRow("delete") << QString() << "%1/a\x7f"
                            << QByteArray("the path holds a control character")
                            << QByteArray("%1/a\\x7f") << QStringList();

    const QByteArray outside = "the path is not inside the save directory";
    const QString save = "%1/save";
    QTest::newRow("inside the save directory")
        << save << "%1/save/project.json" << QByteArray() << QByteArray() << QStringList();
    QTest::newRow("inside, setting with a trailing slash")
        << QString("%1/save/") << "%1/save/project.json" << QByteArray() << QByteArray()
        << QStringList();
    QTest::newRow("below the save directory")
        << save << "%1/save/deeper/project.json" << QByteArray() << QByteArray() << QStringList();
    QTest::newRow("sibling whose name starts with the directory's")
        << save << "%1/saveX/project.json" << outside << QByteArray() << QStringList();
    QTest::newRow("the save directory itself")
        << save << "%1/save" << outside << QByteArray() << QStringList();
    QTest::newRow("its parent") << save << "%1/project.json" << outside << QByteArray()
                                << QStringList();
    QTest::newRow("\"..\" out of the save directory")
        << save << "%1/save/../project.json" << QByteArray("the path has a \"..\" segment")
        << QByteArray() << QStringList();
    QTest::newRow("relative setting refuses every path")
        << QString("save") << "%1/save/project.json"
        << QByteArray("the setting saveDirectory is not an absolute path without \".\" or \"..\" "
                      "segments")
        << QByteArray() << QStringList();

    // The folders of the path below the save directory, as they are on the disk.
    const QByteArray link = "a folder of the path is a symbolic link";
    QTest::newRow("a folder below the save directory links outside")
        << save << "%1/save/out/project.json" << link << QByteArray()
        << QStringList { "%1/save/out %1/elsewhere" };
    QTest::newRow("a folder deeper below links outside")
        << save << "%1/save/deeper/out/project.json" << link << QByteArray()
        << QStringList { "%1/save/deeper/out %1/elsewhere" };
    QTest::newRow("a folder links to another one inside")
        << save << "%1/save/in/project.json" << link << QByteArray()
        << QStringList { "%1/save/in %1/save/deeper" };
    QTest::newRow("a link at the file's name: the database replaces it")
        << save << "%1/save/named.json" << QByteArray() << QByteArray()
        << QStringList { "%1/save/named.json %1/elsewhere/named.json" };
    QTest::newRow("the setting itself leads through a link")
        << QString("%1/savelink") << "%1/savelink/project.json" << QByteArray() << QByteArray()
        << QStringList { "%1/savelink %1/save" };
    QTest::newRow("a folder that does not exist: the database answers")
        << save << "%1/save/none/project.json" << QByteArray() << QByteArray() << QStringList();
}

// Regression: the path the cloud chose went to the database unchanged, so that ".." or a
// relative path had the database, which runs as root, replace files anywhere.
void TestSaveCommand::savePaths()
{
    QFETCH(QString, directory);
    QFETCH(QString, path);
    QFETCH(QByteArray, refusal);
    QFETCH(QByteArray, logged);
    QFETCH(QStringList, links);

    QDir(m_dir.path()).mkpath("save/deeper");
    QDir(m_dir.path()).mkpath("elsewhere");
    QStringList made;
    const auto removeLinks = qScopeGuard([&made] {
        for (const QString &at : made)
            QFile::remove(at);
    });
    for (const QString &pair : links) {
        const QString at = pair.section(' ', 0, 0).replace("%1", m_dir.path());
        QVERIFY(QFile::link(pair.section(' ', 1, 1).replace("%1", m_dir.path()), at));
        made << at;
    }
    if (!directory.isEmpty())
        QSettings(m_dir.filePath("config/kelvo/cloudctrl.conf"), QSettings::IniFormat)
            .setValue("saveDirectory", QString(directory).replace("%1", m_dir.path()));
    QDir(m_dir.path()).mkpath("save");

    SaveSetup setup;
    start(setup, true, "bool");
    if (QTest::currentTestFailed())
        return;

    LogCapture capture;
    const QString sent = QString(path).replace("%1", m_dir.path());
    runHandler(setup, QString(), sent);
    QTRY_VERIFY_WITH_TIMEOUT(!setup.endpoint.texts().isEmpty(), backend::WaitMs);
    // Without pgrep even an accepted path ends in the error response.
    QCOMPARE(setup.endpoint.texts(), QList<QByteArray> { Failure });
    if (refusal.isEmpty()) {
        QVERIFY(setup.database.waitForLine(QStringLiteral("saveProjectToFile\\(")));
        QCOMPARE(logBodies(capture), QList<QByteArray>());
        return;
    }
    QVERIFY(!setup.database.hasLine(QStringLiteral("saveProjectToFile")));
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_WARNING);
    QCOMPARE(logBody(capture.lines().at(0).text),
        "Save refused (" + refusal + "): "
            + (logged.isEmpty() ? sent.toUtf8() : logged.replace("%1", m_dir.path().toUtf8()))
            + " ");
}

QTEST_GUILESS_MAIN(TestSaveCommand)
#include "tst_savecommand.moc"
