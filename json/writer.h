#ifndef JSON_WRITER_H
#define JSON_WRITER_H

#include "json/entity.h"

#include <string>

namespace minijson {

// Writes entities to files with fixed settings: indented by default, each level by `unit`,
// starting at `depth`.
class CWriter
{
public:
    CWriter(const std::string &unit, int depth);

    // Compact output when false; the unit is still written before every member, so compact
    // output without indentation wants an empty unit.
    void SetPretty(bool pretty);

    void WriteToFile(const char *path, const CEntity &entity) const;
    void WriteToFile(const std::string &path, const CEntity &entity) const;

private:
    bool m_pretty = true;
    std::string m_unit;
    int m_depth;
};

// The content of a JSON string for the text, as the writer escapes it: only backspace, tab,
// line feed, form feed, carriage return, quote, slash and backslash are escaped.
std::string EscapeString(const std::string &text);

} // namespace minijson

#endif
