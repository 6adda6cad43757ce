#include "cloudctrl/savepath.h"

#include "ipc/openbeneath.h"

#include <QByteArrayView>
#include <QList>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace cci {

namespace {

bool isControl(char c)
{
    return quint8(c) < 0x20 || c == 0x7f;
}

// Calls `segment` with each part of an absolute path between slashes, the one after the last
// slash included, until it returns false.
template <typename Visit> void forEachSegment(QByteArrayView path, Visit segment)
{
    qsizetype start = 1;
    while (start <= path.size()) {
        qsizetype end = path.indexOf('/', start);
        if (end < 0)
            end = path.size();
        if (!segment(path.sliced(start, end - start)))
            return;
        start = end + 1;
    }
}

// A folder below the save directory that is a link may lead anywhere, and the database
// service, which runs as root, would write there. The operator's setting itself may lead
// through links. What cannot be looked at here (a folder that does not exist yet, or that this
// process may not enter) is left to the database service, which opens the folders beneath the
// save directory through no link either.
QByteArray linkRefusal(const QByteArray &directory, const QByteArray &below)
{
    const int top = ::open(directory.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return QByteArray();
    const int folder = OpenBeneath::open(top, below, O_PATH);
    const bool link = folder < 0 && errno == ELOOP;
    if (folder >= 0)
        ::close(folder);
    ::close(top);
    return link ? QByteArray("a folder of the path is a symbolic link") : QByteArray();
}

} // namespace

const char SaveDirectoryKey[] = "saveDirectory";

QByteArray savePathRefusal(const QByteArray &path, const QByteArray &directory)
{
    // A line feed or an escape in a file name misleads whoever reads a listing or a log of it,
    // and a NUL would end the name early further down.
    for (const char c : path)
        if (isControl(c))
            return "the path holds a control character";
    // Relative to whatever folder the database service runs in.
    if (!path.startsWith('/'))
        return "the path is not absolute";

    QByteArray refusal;
    qsizetype segments = 0;
    // ".." climbs out of any folder the path seems to be in; "." and "" are refused along with
    // it, so that one spelling names one file.
    forEachSegment(path, [&](QByteArrayView segment) {
        ++segments;
        if (segment.isEmpty())
            refusal = "the path has an empty segment";
        else if (segment == ".")
            refusal = "the path has a \".\" segment";
        else if (segment == "..")
            refusal = "the path has a \"..\" segment";
        return refusal.isEmpty();
    });
    if (!refusal.isEmpty() || directory.isEmpty())
        return refusal;

    // The setting is the operator's: doubled and trailing slashes in it are forgiven, but a
    // folder that cannot be compared segment by segment confines nothing, so every save fails.
    QList<QByteArrayView> folder;
    bool usable = directory.startsWith('/');
    forEachSegment(directory, [&](QByteArrayView segment) {
        if (segment == "." || segment == "..")
            usable = false;
        else if (!segment.isEmpty())
            folder.append(segment);
        return usable;
    });
    if (!usable)
        return QByteArray("the setting ") + SaveDirectoryKey
            + " is not an absolute path without \".\" or \"..\" segments";

    // Segment by segment, so that "/srv/save" does not take in "/srv/saveX/file"; and below
    // the folder, never the folder itself.
    qsizetype matched = 0;
    qsizetype belowStart = 0;
    bool inside = segments > folder.size();
    forEachSegment(path, [&](QByteArrayView segment) {
        if (matched == folder.size()) {
            belowStart = segment.data() - path.constData();
            return false;
        }
        inside = inside && segment == folder.at(matched++);
        return inside;
    });
    if (!inside)
        return "the path is not inside the save directory";
    // The folders between the save directory and the file.
    const qsizetype lastSlash = path.lastIndexOf('/');
    const QByteArray below
        = lastSlash > belowStart ? path.mid(belowStart, lastSlash - belowStart) : QByteArray();
    return linkRefusal(directory, below);
}

} // namespace cci
