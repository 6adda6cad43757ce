#ifndef CLOUDCTRL_LOGEXCERPT_H
#define CLOUDCTRL_LOGEXCERPT_H

#include <QByteArray>

namespace minijson {
class CEntity;
}

namespace cci {

// The most of a received entity's text that one log line quotes. A command is a few hundred
// bytes; a frame of deeply nested empty containers, whose indentation grows with every level,
// would otherwise make hundreds of megabytes of log text out of a few hundred kilobytes.
constexpr qsizetype LogExcerptSize = 4096;

// The entity's text as log lines show it: indented, two blanks a step, from depth 0, as the
// JSON writer writes it, except that the control bytes the writer leaves in strings and keys
// are written as \xNN (escapeControlBytes); the line breaks and blanks of the indentation are
// the line's own. Longer than limit, it is cut at a character boundary at or before limit and
// followed by a note of how many bytes were left out. The text past the cut is counted, never
// built.
QByteArray logExcerpt(const minijson::CEntity &entity, qsizetype limit = LogExcerptSize);

// A received text, such as a command's type, with its control bytes written as \xNN, then cut
// and noted in the same way; limit and note count the bytes of the escaped text.
QByteArray logExcerpt(const QByteArray &text, qsizetype limit = LogExcerptSize);

} // namespace cci

#endif
