#ifndef JSON_PARSER_H
#define JSON_PARSER_H

#include "json/entity.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace minijson {

// A lenient recursive-descent parser: the text must hold exactly one object or array, but keys
// need no opening quote, a comma may stand before a closing bracket, and numbers are taken as
// runs of digits, points and a leading minus without further checks. Errors are thrown as
// CParseErrorException, file errors as CIOException.
class CParser
{
public:
    // Arrays and objects nested deeper than this are refused: the descent is recursive and its
    // input comes from the network. (Destruction, Clone and the writer walk a tree of any depth
    // without recursion.)
    static constexpr int kMaxDepth = 512;

    static constexpr std::size_t kNoBudget = SIZE_MAX;

    CParser();
    virtual ~CParser();

    // A negative size means the text ends at its first NUL byte. The caller owns the root, an
    // object or an array.
    CEntity *Parse(const char *text, int size = -1);
    CEntity *ParseFile(const char *path);
    CEntity *ParseFile(const std::string &path);

    // The most memory that a parse may take, in bytes: the tree it builds (as MemoryUsage
    // counts it) and the parser's stacks of the containers still open. A text that needs more
    // is refused with CMemoryBudgetException as soon as the budget is reached, and what was
    // built is freed. The text itself, and one string of it while its escapes are undone,
    // count outside. The default is kNoBudget.
    void SetMemoryBudget(std::size_t bytes);
    std::size_t MemoryBudget() const;

private:
    const char *m_text = nullptr;
    int m_length = 0;
    int m_position = 0;
    std::size_t m_budget = kNoBudget;
};

} // namespace minijson

#endif
