#ifndef JSON_NUMBERTEXT_H
#define JSON_NUMBERTEXT_H

#include <string>
#include <string_view>

namespace minijson {
namespace detail {

// Numbers are kept as text and converted when read. Every conversion here uses the "C" locale:
// the process may run under a locale whose decimal separator is a comma (Qt sets the locale
// from the environment), and JSON numbers always use a point.

// As strtol with base 10, clamped to the 32-bit range.
int textToIntClamped(std::string_view text);
// As strtod.
double textToDouble(std::string_view text);

// As reading the text with a std::istringstream into the value's type: the longest prefix
// that has the shape of such a number is converted; no such prefix, or a value outside the
// type's range, gives 0.
int extractInt(std::string_view text);
float extractFloat(std::string_view text);
double extractDouble(std::string_view text);

// "%d" and "%f"; a text longer than 254 characters keeps its first 254.
std::string formatInt(int value);
std::string formatDouble(double value);

} // namespace detail
} // namespace minijson

#endif
