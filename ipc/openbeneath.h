#ifndef IPC_OPENBENEATH_H
#define IPC_OPENBENEATH_H

#include <QByteArray>

// Opening a folder below another one without following any symbolic link on the way and
// without leaving it. A folder that a file is written into on a peer's word (the cloud names
// where the project is saved) may hold folders that someone swaps for links between a check
// and the write; resolving every segment without links leaves no such window.
namespace OpenBeneath {

// How the segments are resolved: by the kernel in one step (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS), which falls back to the walk on a kernel or a sandbox without it, or
// by a walk of one segment at a time that follows no link. The walk is chosen by tests.
enum class Resolver { Kernel, Walk };

// Opens the folder `relative` below the folder `root` (a descriptor) with the open flags
// `flags` (O_DIRECTORY and O_CLOEXEC are added): its segments are separated by single slashes,
// without a leading one; empty opens `root` itself again. Returns the descriptor, or -1 with
// errno: ELOOP when a segment is a symbolic link, ENOTDIR when it is no folder, EINVAL for an
// empty, "." or ".." segment, or what opening a segment failed with (ENOENT, EACCES, ...).
int open(int root, const QByteArray &relative, int flags, Resolver resolver = Resolver::Kernel);

} // namespace OpenBeneath

#endif
