// Text helpers shared by messages: printf-style formatting and quoting.
#pragma once

#include <string>
#include <string_view>

namespace util {

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A string in double quotes the way the messages' "%q" shows it: a backslash
// before '"' and '\\', \a \b \f \n \r \t \v for those controls, \xNN for other
// bytes below 0x20, 0x7f and invalid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable code points; printable UTF-8 kept as is.
std::string Quote(std::string_view s);

// s without the ASCII white space (blank, \t, \n, \v, \f, \r) at its ends.
std::string_view TrimSpace(std::string_view s);

// `s` with each control byte (below 0x20, and 0x7f) written as Quote writes
// it (\n, \a, \x1b, ...) and every other byte as it is: text that came
// from a package, shown on a terminal, can neither drive the terminal nor
// begin a line of its own.
std::string EscapeControls(std::string_view s);
// The same in place; a text without control bytes, the usual case, is left
// as it is, with no copy.
void EscapeControlsInPlace(std::string* s);

}  // namespace util
