#include "json/exception.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace minijson {

namespace {

// Messages are formatted into a buffer of this size, terminating NUL included; longer ones are
// cut, which keeps a key of megabytes from turning into a message of megabytes.
constexpr int kMessageBufferSize = 16384;

// Lines shown before the line of the error, and after it, in the context excerpt.
constexpr int kContextLinesBefore = 2;
constexpr int kContextLinesAfter = 2;

} // namespace

CException::CException(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    this->format(format, arguments);
    va_end(arguments);
}

CException::~CException() = default;

void CException::format(const char *format, va_list arguments)
{
    char buffer[kMessageBufferSize];
    const int written = vsnprintf(buffer, sizeof buffer, format, arguments);
    if (written < 0)
        message.clear();
    else
        message.assign(buffer, std::min(written, kMessageBufferSize - 1));
}

CIOException::CIOException(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    this->format(format, arguments);
    va_end(arguments);
}

CIOException::~CIOException() = default;

CParseErrorException::CParseErrorException(
    const char *text, int length, int position, const char *format, ...)
    : position(position)
{
    va_list arguments;
    va_start(arguments, format);
    this->format(format, arguments);
    va_end(arguments);
    locate(text, length, true);
}

void CParseErrorException::locate(const char *text, int length, bool withContext)
{
    if (text == nullptr || position < 0 || position >= length)
        return;

    int lineStart = 0;
    line = 1;
    for (const char *newline = static_cast<const char *>(memchr(text, '\n', position));
         newline != nullptr; newline
         = static_cast<const char *>(memchr(newline + 1, '\n', position - (newline + 1 - text)))) {
        ++line;
        lineStart = int(newline + 1 - text);
    }
    column = position - lineStart + 1;
    if (!withContext)
        return;

    // The excerpt starts kContextLinesBefore lines above the error line, where there are such.
    int excerptStart = lineStart;
    for (int i = 0; i < kContextLinesBefore && excerptStart > 0; ++i) {
        excerptStart -= 1; // onto the '\n' that ends the previous line
        while (excerptStart > 0 && text[excerptStart - 1] != '\n')
            --excerptStart;
    }
    auto lineEnd = [&](int from) {
        const void *newline = memchr(text + from, '\n', length - from);
        return newline ? int(static_cast<const char *>(newline) - text) + 1 : length;
    };
    const int errorLineEnd = lineEnd(lineStart);
    int excerptEnd = errorLineEnd;
    for (int i = 0; i < kContextLinesAfter && excerptEnd < length; ++i)
        excerptEnd = lineEnd(excerptEnd);

    // The excerpt and the blanks before the caret each come close to the length, so their sum
    // needs more than an int for a text over 1 GiB.
    context.reserve(size_t(excerptEnd - excerptStart) + size_t(column) + 2);
    context.append(text + excerptStart, size_t(errorLineEnd - excerptStart));
    context.append(size_t(column - 1), ' ');
    context.append("^\n");
    context.append(text + errorLineEnd, size_t(excerptEnd - errorLineEnd));
}

CParseErrorException::~CParseErrorException() = default;

CMemoryBudgetException::CMemoryBudgetException(
    const char *text, int length, int position, std::size_t budget)
    : CParseErrorException(
        nullptr, length, position, "Tree would exceed the memory budget of %zu bytes", budget)
    , budget(budget)
{
    // Without the context: for a text of one long line it is as long as the text, and a parse
    // refused for its memory must not take that much more.
    locate(text, length, false);
}

CMemoryBudgetException::~CMemoryBudgetException() = default;

} // namespace minijson
