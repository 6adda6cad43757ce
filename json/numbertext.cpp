#include "json/numbertext.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace minijson {
namespace detail {

namespace {

// The formatting buffer holds 256 bytes but is used only up to 255 including the NUL, so a
// formatted number keeps at most 254 characters (a "%f" of 1e300 has 308 and loses the rest).
constexpr int kFormatBufferSize = 256;
constexpr int kFormatLimit = kFormatBufferSize - 1;

locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

const char *skipBlanks(const char *p)
{
    while (isBlank(*p))
        ++p;
    return p;
}

// Reads an optional sign and decimal digits; false when there are no digits or the value
// leaves [minimum, maximum], where `value` then holds the nearer bound.
bool readInteger(const char *p, long long minimum, long long maximum, long long &value)
{
    p = skipBlanks(p);
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isDigit(*p)) {
        value = 0;
        return false;
    }
    const long long limit = negative ? -minimum : maximum;
    long long magnitude = 0;
    bool overflow = false;
    for (; isDigit(*p); ++p) {
        if (!overflow) {
            magnitude = magnitude * 10 + (*p - '0');
            overflow = magnitude > limit;
        }
    }
    if (overflow) {
        value = negative ? minimum : maximum;
        return false;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// The characters a stream takes for a floating-point value: sign, digits with at most one
// point, and an exponent.
std::string floatingPrefix(const char *p)
{
    std::string taken;
    p = skipBlanks(p);
    if (*p == '+' || *p == '-')
        taken += *p++;
    bool point = false;
    bool mantissa = false;
    for (;; ++p) {
        if (isDigit(*p)) {
            taken += *p;
            mantissa = true;
        } else if (*p == '.' && !point) {
            taken += '.';
            point = true;
        } else {
            break;
        }
    }
    if ((*p == 'e' || *p == 'E') && mantissa) {
        taken += 'e';
        ++p;
        if (*p == '+' || *p == '-')
            taken += *p++;
        while (isDigit(*p))
            taken += *p++;
    }
    return taken;
}

template <typename T>
T extractFloating(std::string_view text, T (*convert)(const char *, char **, locale_t))
{
    const std::string taken = floatingPrefix(std::string(text).c_str());
    if (taken.empty())
        return 0;
    char *end = nullptr;
    const T value = convert(taken.c_str(), &end, cLocale());
    if (end != taken.c_str() + taken.size() || std::isinf(value))
        return 0;
    return value;
}

std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *format, ...)
{
    char buffer[kFormatBufferSize];
    const locale_t previous = uselocale(cLocale());
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(buffer, kFormatLimit, format, arguments);
    va_end(arguments);
    uselocale(previous);
    if (written < 0)
        return std::string();
    return std::string(buffer, std::min(written, kFormatLimit - 1));
}

} // namespace

int textToIntClamped(std::string_view text)
{
    long long value = 0;
    readInteger(std::string(text).c_str(), INT_MIN, INT_MAX, value);
    return int(value);
}

double textToDouble(std::string_view text)
{
    return strtod_l(std::string(text).c_str(), nullptr, cLocale());
}

int extractInt(std::string_view text)
{
    long long value = 0;
    return readInteger(std::string(text).c_str(), INT_MIN, INT_MAX, value) ? int(value) : 0;
}

float extractFloat(std::string_view text)
{
    return extractFloating<float>(text, strtof_l);
}

double extractDouble(std::string_view text)
{
    return extractFloating<double>(text, strtod_l);
}

std::string formatInt(int value)
{
    return format("%d", value);
}

std::string formatDouble(double value)
{
    return format("%f", value);
}

} // namespace detail
} // namespace minijson
