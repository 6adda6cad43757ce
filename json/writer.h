#ifndef JSON_WRITER_H
#define JSON_WRITER_H

#include "json/entity.h"

#include <cstdint>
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

// What ToBoundedString() writes: the layout of ToString(), at most `budget` bytes of it.
struct BoundedOptions
{
    bool pretty = true;
    std::string unit = "  ";
    int depth = 0;
    size_t budget = 0;
    // Bytes below 0x20 and 0x7F that the writer lets through are written \xNN, for a log line
    // that quotes a peer's text (no longer JSON then).
    bool hexControlBytes = false;
};

// The entity's text as ToString() writes it, up to options.budget bytes, cut back to a
// character boundary; `total` gets the size of the whole text, which is counted, not built.
std::string ToBoundedString(
    const CEntity &entity, const BoundedOptions &options, std::uint64_t *total);

// The content of a JSON string for the text, as the writer escapes it: only backspace, tab,
// line feed, form feed, carriage return, quote, slash and backslash are escaped.
std::string EscapeString(const std::string &text);

} // namespace minijson

#endif
