#ifndef CLOUDCTRL_SAVEPATH_H
#define CLOUDCTRL_SAVEPATH_H

#include <QByteArray>

namespace cci {

// The key of the service's own settings that confines the save command to one folder; empty or
// missing: any absolute path.
extern const char SaveDirectoryKey[];

// Why the save command must not hand the cloud's `path` to the database service, or an empty
// text when it may. The path must be absolute, free of control characters and of empty, "."
// and ".." segments (a trailing "/" makes an empty one: it names no file); with a non-empty
// `directory` it must also lie below that folder, segment by segment, and none of the folders
// of it below `directory` that exist may be a symbolic link.
QByteArray savePathRefusal(const QByteArray &path, const QByteArray &directory);

} // namespace cci

#endif
