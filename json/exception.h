#ifndef JSON_EXCEPTION_H
#define JSON_EXCEPTION_H

#include <cstdarg>
#include <cstddef>
#include <string>

namespace minijson {

// Every failure of the library is thrown as one of these, by value; callers read `message`.
class CException
{
public:
    explicit CException(const char *format, ...) __attribute__((format(printf, 2, 3)));
    virtual ~CException();

    std::string message;

protected:
    CException() = default;
    void format(const char *format, va_list arguments);
};

// Opening, reading or writing a file failed.
class CIOException : public CException
{
public:
    explicit CIOException(const char *format, ...) __attribute__((format(printf, 2, 3)));
    ~CIOException() override;
};

// The text handed to the parser is not acceptable; `line`, `column` and `context` point a reader
// at the spot, or stay -1, -1 and empty when the spot lies past the last byte.
class CParseErrorException : public CException
{
public:
    CParseErrorException(const char *text, int length, int position, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
    ~CParseErrorException() override;

    int position = 0;
    int line = -1;
    int column = -1;
    std::string context;

protected:
    // Fills line and column, and the context if asked, from the text and the position.
    void locate(const char *text, int length, bool withContext);
};

// The tree would have taken more memory than the parser's budget; `position`, `line` and
// `column` say where the parse stopped, `context` stays empty, and nothing of the tree is left.
class CMemoryBudgetException : public CParseErrorException
{
public:
    CMemoryBudgetException(const char *text, int length, int position, std::size_t budget);
    ~CMemoryBudgetException() override;

    std::size_t budget;
};

} // namespace minijson

#endif
