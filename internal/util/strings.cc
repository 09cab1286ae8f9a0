/*
 * Formats and quotes text for messages. Sprintf measures the output with one vsnprintf pass and
 * writes it with a second. Quote decodes UTF-8 rune by rune, keeps printable runes as their
 * original bytes, and escapes everything else. IsPrintable combines an ASCII test, the kHidden
 * table and the C library's C.UTF-8 tables. EscapeControls works on bytes alone, and its in-place
 * form copies only when a control byte is found.
 */
#include "internal/util/strings.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "internal/util/utf8.h"
#include "internal/util/word_scan.h"

namespace util {

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The measuring pass consumes ap, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out;
  // When n is zero (empty output) or negative (a format error), the result is "".
  if (n > 0) {
    // One extra byte for the NUL that vsnprintf writes, cut off afterwards. For example, "<%s|%d>"
    // with 5000 x's and -3 gives n = 5005 and a buffer of 5006.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

namespace {

struct Range {
  char32_t lo, hi;
};

// Spaces other than U+0020, format characters and private use: the C
// library counts them printable, but a quoted message must show them as
// escapes so that an invisible character in a name cannot pass unseen.
constexpr Range kHidden[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // 0x80 through 0x9F are the C1 controls, so they are never printable.
  if (r < 0xA0) return false;
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  // Unassigned code points are not printable; the C library's Unicode
  // tables know which those are.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string* out, uint32_t v, int digits) {
  // Most significant nibble first. v = 0x1b with 2 digits gives "1b"; U+F0000 with 8 digits gives
  // "000f0000".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

// The escape of a control byte (below 0x20, or 0x7f): the usual letter
// where C has one, else \xNN.
void AppendControlEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  *out += "\\x";
  AppendHex(out, c, 2);
}

bool IsControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Runs of plain bytes are appended whole, not byte by byte.
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsControl(s[i])) continue;
    out.append(s.substr(plain, i - plain));
    AppendControlEscape(&out, static_cast<unsigned char>(s[i]));
    plain = i + 1;
  }
  // This appends the plain bytes after the last control, or the whole string when there was none.
  out.append(s.substr(plain));
  return out;
}

void EscapeControlsInPlace(std::string* s) {
  const char* p = s->data();
  const char* const end = p + s->size();
  // The word loop only skips ahead. It stops at the first eight-byte block its checks flag, and
  // std::any_of then checks byte by byte from there to the end, which also covers a tail shorter
  // than eight bytes.
  for (; end - p >= 8; p += 8) {
    const uint64_t w = LoadWord(p);
    if (AnyByteBelow(w, 0x20) || AnyByteIs(w, 0x7F)) break;
  }
  // The whole string is rebuilt from its start, not from p.
  if (std::any_of(p, end, IsControl)) *s = EscapeControls(*s);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    // An invalid byte is escaped alone and decoding resumes at the next byte. So a cut-off
    // sequence like E2 82 becomes "\xe2\x82".
    if (r.invalid) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    std::string_view bytes = s.substr(i, r.width);
    i += r.width;
    char32_t c = r.rune;
    // Both characters are printable ASCII, so they must be handled before the printable check.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (IsPrintable(c)) {
      out += bytes;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendControlEscape(&out, static_cast<unsigned char>(c));
    } else if (c < 0x10000) {
      out += "\\u";
      AppendHex(&out, c, 4);
    } else {
      out += "\\U";
      AppendHex(&out, c, 8);
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // '\t' through '\r' is 0x09 to 0x0D: tab, newline, vertical tab, form feed and carriage return.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace util
