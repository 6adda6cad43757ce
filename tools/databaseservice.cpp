// Stand-in for the database service com.vux.zoru.database: saves a small project file, keeps
// configuration values in a file, sends their change signals and, on request, the signal of a
// finished backup. Prints every call, answer, subscription and signal it sends.
//   databaseservice [--socket-dir DIR] [--socket-type local|tcp] [--values FILE]
//                   [--save-reply bool|text]
// Remotely callable:
//   bool saveProjectToFile(QByteArray path)  writes the project file, for its owner alone; false
//                                           if it cannot. As a careful database: a new file
//                                           renamed into place, never written through a link
//                                           at the name; with cloudctrl's "saveDirectory" set,
//                                           only below it and through no link at all
//   QString getConfigValue(QString key)
//   void setConfigValue(QString key, QString value, bool flag)  "configValueChanged" on a change
//   void requestConfigBatch()  sends "configValueBatchUpdate" with every key and value
//   void loadBackup()  sends "onLoadingBackupFinished"
#include "ipc/openbeneath.h"
#include "ipc/peerservices.h"
#include "ipc/socketadaptor.h"
#include "ipc/socketinterface.h"
#include "tools/standin.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Another process may take the temporary name we picked between the pick and the open; after
// this many such clashes something is wrong with the folder.
constexpr int TemporaryNameTries = 100;

// All of the bytes, whatever the kernel takes at a time; false on the first failure.
bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// The key of cloudctrl's own settings that confines the cloud's saves to one folder. The
// database reads the operator's one setting too rather than a copy in its own file: the two
// could drift apart, and a copy left empty would leave the database unconfined.
const char SaveDirectoryKey[] = "saveDirectory";

QByteArray saveDirectory()
{
    const QString folder = QSettings(QStringLiteral("kelvo"), QStringLiteral("cloudctrl"))
                               .value(QLatin1String(SaveDirectoryKey))
                               .toString();
    return folder.isEmpty() ? QByteArray() : QFile::encodeName(QDir::cleanPath(folder));
}

// The folder that the file `path` goes into, opened for the *at() calls, and the file's name
// in it; -1 with the reason in `why`. With a save directory set, the folder is opened beneath
// it without following any link: cloudctrl checked the path, but a folder on the way may be
// swapped for a link after its check. Without one, as any program opens a path.
int openSaveFolder(const QByteArray &path, QByteArray *name, QString *why)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder
        = slash < 0 ? QByteArray(".") : (slash == 0 ? QByteArray("/") : path.left(slash));
    *name = path.mid(slash + 1);
    if (name->isEmpty() || *name == "." || *name == ".." || path.contains('\0')) {
        *why = QStringLiteral("the path names no file");
        return -1;
    }
    const QByteArray confined = saveDirectory();
    if (confined.isEmpty()) {
        const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return dir;
    }
    const QByteArray prefix = confined.endsWith('/') ? confined : confined + '/';
    if (!confined.startsWith('/') || !path.startsWith(prefix)) {
        *why = QStringLiteral("the path is not inside the save directory %1")
                   .arg(QFile::decodeName(confined));
        return -1;
    }
    // The operator's own setting may lead through links; what the cloud adds to it may not.
    const QByteArray below
        = slash > prefix.size() ? path.mid(prefix.size(), slash - prefix.size()) : QByteArray();
    const int top = ::open(confined.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int dir = top < 0 ? -1 : OpenBeneath::open(top, below, O_RDONLY);
    if (dir < 0) {
        *why = errno == ELOOP ? QStringLiteral("a folder of the path is a symbolic link")
            : errno == EINVAL ? QStringLiteral("the path has an empty, \".\" or \"..\" segment")
                              : QString::fromLocal8Bit(std::strerror(errno));
    }
    if (top >= 0)
        ::close(top);
    return dir;
}

// Puts `content` at `path` in one step: the bytes go to a new file of our own in the same
// folder, which is renamed onto the name once they are on the disk. Readers see the old file or
// the new one, never a part; on any failure the old file stays and the new one is removed. A
// link at the name is replaced, never followed: the name may be in a folder that other users
// write to, and a link there would have us write wherever it points. The file holds every
// configuration value, a cloud token among them: it is created for its owner alone.
bool replaceFile(const QByteArray &path, const QByteArray &content, QString *why)
{
    QByteArray name;
    const int dir = openSaveFolder(path, &name, why);
    if (dir < 0)
        return false;

    QByteArray temporary;
    int fd = -1;
    for (int i = 0; i < TemporaryNameTries && fd < 0; ++i) {
        temporary = ".saving-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd = ::openat(
            dir, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(dir);
        return false;
    }

    // A file of our own that is replaced keeps who may read it; one that someone else put at
    // the name (in a shared folder, open to all) gives its rights to nobody.
    bool ok = true;
    struct stat old;
    if (::fstatat(dir, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)
        && old.st_uid == ::geteuid())
        ok = ::fchmod(fd, old.st_mode & 0777) == 0;
    ok = ok && writeAll(fd, content.constData(), size_t(content.size())) && ::fsync(fd) == 0;
    // close() reports what a network file system noticed late; fsync() does not always.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dir, temporary.constData(), dir, name.constData()) == 0;
    if (ok)
        ::fsync(dir); // the rename on the disk; the new file is in place whatever this says
    else {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::unlinkat(dir, temporary.constData(), 0);
    }
    ::close(dir);
    return ok;
}

class DatabaseStandin : public SocketAdaptor
{
    Q_OBJECT

public:
    // Subscriptions arrive inside the framework's read handler, which has no hook; looking at
    // the clients this often shows them in time for a person reading along.
    static constexpr int SubscriptionPollMs = 50;

    explicit DatabaseStandin(const QString &valuesFile)
        : m_values(valuesFile, QSettings::IniFormat)
    {
        connect(&m_pollTimer, &QTimer::timeout, this, &DatabaseStandin::onPollTimeout);
        m_pollTimer.start(SubscriptionPollMs);
    }

    QString serviceName() const override { return QLatin1String(DatabaseService::Name); }

public Q_SLOTS:
    bool saveProjectToFile(QByteArray path)
    {
        const bool saved = writeProject(path);
        standin::print(QStringLiteral("saveProjectToFile(%1) -> %2")
                           .arg(quoted(QString::fromLocal8Bit(path)),
                               saved ? QStringLiteral("true") : QStringLiteral("false")));
        return saved;
    }

    QString getConfigValue(QString key)
    {
        const QString value = m_values.value(key).toString();
        standin::print(QStringLiteral("getConfigValue(%1) -> %2").arg(quoted(key), quoted(value)));
        return value;
    }

    void setConfigValue(QString key, QString value, bool flag)
    {
        const bool known = m_values.contains(key);
        const bool changed = !known || m_values.value(key).toString() != value;
        standin::print(QStringLiteral("setConfigValue(%1, %2, %3)%4")
                           .arg(quoted(key), quoted(value),
                               flag ? QStringLiteral("true") : QStringLiteral("false"),
                               changed ? QString() : QStringLiteral(": unchanged")));
        if (!changed)
            return;
        m_values.setValue(key, value);
        m_values.sync();
        send("configValueChanged", SocketArgument(key), SocketArgument(value),
            SocketArgument(false));
    }

    void requestConfigBatch()
    {
        QStringList pairs;
        for (const QString &key : m_values.allKeys())
            pairs << key << m_values.value(key).toString();
        standin::print(QStringLiteral("requestConfigBatch(): %1 values").arg(pairs.size() / 2));
        send("configValueBatchUpdate", SocketArgument(pairs));
    }

    void loadBackup()
    {
        standin::print(QStringLiteral("loadBackup()"));
        send("onLoadingBackupFinished");
    }

private Q_SLOTS:
    void onPollTimeout()
    {
        QSet<QByteArray> now;
        for (SocketConnection *connection : connections())
            now.unite(connection->receiveState().subscriptions);
        if (connections().size() != m_clients) {
            m_clients = int(connections().size());
            standin::print(QStringLiteral("%1 client(s) connected").arg(m_clients));
        }
        for (const QByteArray &signature : now)
            if (!m_subscriptions.contains(signature))
                standin::print(
                    QStringLiteral("subscribed: %1").arg(QString::fromLatin1(signature)));
        m_subscriptions = now;
    }

protected:
    void send(const QByteArray &name, const SocketArgument &value0 = SocketArgument(),
        const SocketArgument &value1 = SocketArgument(),
        const SocketArgument &value2 = SocketArgument())
    {
        onPollTimeout(); // so the output shows a subscription before the signal that uses it
        int subscribers = 0;
        for (SocketConnection *connection : connections())
            for (const QByteArray &signature : connection->receiveState().subscriptions)
                if (signature.startsWith(name + '('))
                    ++subscribers;
        emitSignal(name, value0, value1, value2);
        standin::print(QStringLiteral("signal %1 sent to %2 subscriber(s)")
                           .arg(QString::fromLatin1(name))
                           .arg(subscribers));
    }

    bool writeProject(const QByteArray &path)
    {
        QJsonObject values;
        for (const QString &key : m_values.allKeys())
            values.insert(key, m_values.value(key).toString());
        QJsonObject project;
        project.insert(QStringLiteral("project"), QStringLiteral("stand-in project"));
        project.insert(
            QStringLiteral("saved"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
        project.insert(QStringLiteral("configuration"), values);
        QString why;
        const bool written = replaceFile(path, QJsonDocument(project).toJson(), &why);
        if (!written)
            standin::print(QStringLiteral("cannot save the project: %1").arg(why));
        return written;
    }

private:
    QSettings m_values;
    QTimer m_pollTimer;
    QSet<QByteArray> m_subscriptions;
    int m_clients = 0;
};

// Answers the save with a text instead of a Bool, as a faulty database might; the derived
// class's slot is found before the base's.
class TextReplyDatabaseStandin : public DatabaseStandin
{
    Q_OBJECT

public:
    using DatabaseStandin::DatabaseStandin;

public Q_SLOTS:
    QString saveProjectToFile(QByteArray path)
    {
        const bool saved = writeProject(path);
        standin::print(QStringLiteral("saveProjectToFile(%1) -> \"saved\" (a text, not a Bool)")
                           .arg(quoted(QString::fromLocal8Bit(path))));
        return saved ? QStringLiteral("saved") : QString();
    }
};

QString defaultValuesFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QLatin1String("/kelvo/database-values.conf");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    standin::setUp(
        "database", parser, QStringLiteral("Stand-in database service com.vux.zoru.database."));
    standin::addSocketOptions(parser);
    parser.addOption({ "values",
        "File of the configuration values (default: kelvo/database-values.conf in the "
        "settings directory).",
        "FILE" });
    parser.addOption({ "save-reply",
        "bool: saveProjectToFile answers true or false (default); text: it answers a text.", "KIND",
        "bool" });
    int exitCode = 0;
    SocketSettings settings;
    if (!standin::parseWithSockets(parser, app, settings, exitCode))
        return exitCode;
    const QString reply = parser.value("save-reply");
    if (reply != QLatin1String("bool") && reply != QLatin1String("text"))
        return standin::usageError(
            QStringLiteral("--save-reply must be bool or text, not \"%1\"").arg(reply));
    const QString valuesFile
        = parser.isSet("values") ? parser.value("values") : defaultValuesFile();
    if (valuesFile.isEmpty())
        return standin::usageError(QStringLiteral("--values names no file"));
    QDir().mkpath(QFileInfo(valuesFile).absolutePath());

    std::unique_ptr<DatabaseStandin> service(reply == QLatin1String("text")
            ? new TextReplyDatabaseStandin(valuesFile)
            : new DatabaseStandin(valuesFile));
    if (!standin::listen(*service, settings, exitCode))
        return exitCode;
    standin::print(QStringLiteral("listening as %1 in %2 (%3), values in %4")
                       .arg(service->serviceName(), settings.socketDir,
                           standin::socketTypeName(settings), valuesFile));
    standin::onStopSignals(&app, [](int) { QCoreApplication::quit(); });
    const int result = app.exec();
    standin::print(QStringLiteral("ending"));
    return result;
}

#include "databaseservice.moc"
