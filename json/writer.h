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

// How a log line that quotes a peer's text shows one character of a string or key that the
// writer itself does not escape and that is not printable ASCII: returns how many bytes of
// `text` (`size` of them, at least 1) it takes, at least 1, and writes its escape (at most
// kMaxQuoteSize bytes) to `escape` with its size to `escapeSize`, or 0 there where the bytes go
// out as they are. The log layer above knows what is safe to show.
using QuoteCharacter = size_t (*)(const char *text, size_t size, char *escape, size_t *escapeSize);
constexpr size_t kMaxQuoteSize = 16;

// What ToBoundedString() writes: the layout of ToString(), at most `budget` bytes of it.
struct BoundedOptions
{
    bool pretty = true;
    std::string unit = "  ";
    int depth = 0;
    size_t budget = 0;
    // Set for a log line (the text is no longer JSON then).
    QuoteCharacter quote = nullptr;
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
