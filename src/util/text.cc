/*
 * Decodes, trims, repairs, lower-cases and shortens text, and formats values into strings.
 * TrimSpace, ToValidUtf8 and UnicodeLower walk their input with DecodeUtf8 and move on by the
 * length it reports, which is at least 1, so they finish on broken input too.
 * StripTerminalEscapes, Excerpt and AsciiLower work on raw bytes instead. Nothing is kept between
 * calls. TrimSpace returns a view into the caller's bytes, which must outlive it.
 */
#include "util/text.h"

#include <cstdarg>
#include <cstdio>

namespace quenvar {
namespace {

// The -1 of a failed decode reaches the default and gives false, so an ill-formed byte stops a
// trim.
bool IsSpaceRune(int r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// r must be a code point, not the -1 of a failed decode, which would pass the first test. U+044F
// goes out as 0xC0 | 0x11 and 0x80 | 0x0F, the bytes D1 8F.
void AppendUtf8(std::string* out, int r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

// Reads s[i] unchecked, so i must be below s.size().
int DecodeUtf8(std::string_view s, size_t i, size_t* len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t need;
  int r;
  // Bounds for the first continuation byte alone: raising lo after E0 and F0 refuses overlong
  // forms, and lowering hi after F4 refuses anything past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1; r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (i + need >= s.size()) return -1;  // truncated sequence
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // *len is still 1 here, so the caller goes on at the next byte, which may start a character of
    // its own.
    if (b < l || b > h) return -1;
    // E2 80 A6 gives 0x2, then 0x80, then 0x2026.
    r = (r << 6) | (b & 0x3F);
  }
  *len = need + 1;
  return r;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    int r = DecodeUtf8(s, start, &len);
    if (!IsSpaceRune(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last sequence: step back over continuation bytes.
    size_t k = end - 1;
    size_t back = 0;
    while (k > start && back < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) {
      --k;
      ++back;
    }
    size_t len;
    int r = DecodeUtf8(s, k, &len);
    // With an "a" and a stray 0x80 at the end, k steps back to the "a", whose length of 1 does not
    // reach end; the stray byte then counts as ill-formed and stays.
    if (k + len != end) {  // the tail byte is not the end of a valid sequence
      r = -1;
      k = end - 1;
    }
    if (!IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeUtf8(s, i, &len);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string UnicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeUtf8(s, i, &len);
    if (r < 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    int lower = r;
    // The excluded 0xD7 is the multiplication sign, no letter. From 0x4C1 to 0x4CE the capitals
    // are odd, in the other paired ranges even: 0x4C1 becomes 0x4C2, but 0x460 becomes 0x461.
    if (r >= 'A' && r <= 'Z') lower = r + 32;
    else if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) lower = r + 32;           // Latin-1
    else if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) lower = r + 32;         // Greek
    else if (r >= 0x410 && r <= 0x42F) lower = r + 32;                       // А..Я
    else if (r >= 0x400 && r <= 0x40F) lower = r + 80;                       // Ѐ..Џ (Ё)
    else if (r == 0x4C0) lower = 0x4CF;                                      // palochka
    else if (((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) ||
              (r >= 0x4D0 && r <= 0x52F)) && r % 2 == 0)
      lower = r + 1;                                                         // paired Cyrillic
    else if (r >= 0x4C1 && r <= 0x4CE && r % 2 == 1) lower = r + 1;
    if (lower == r) {
      out.append(s.substr(i, len));
    } else {
      AppendUtf8(&out, lower);
    }
    i += len;
  }
  return out;
}

std::string StripTerminalEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '[') {
      // CSI: parameters and intermediates up to a final byte in @..~.
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
      // Leaves i on the final byte, which the loop's ++i then passes. An unfinished sequence has j
      // at s.size(), so the rest of the text is dropped.
      i = j;
    } else {
      // ESC, intermediates in space../, then one final byte.
      size_t j = i + 1;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
      i = j < s.size() ? j : s.size();
    }
  }
  return out;
}

std::string Excerpt(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[cut] is the first byte left out, and it exists because s is longer than max_bytes. If it is
  // a continuation byte, the cut splits a character: 61 D1 8F with max_bytes 2 steps back to 1 and
  // keeps the 61. The ellipsis comes on top of max_bytes.
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character they belong
  // to (three at most: a longer run is no character to keep whole).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) {
    --cut;
  }
  return std::string(s.substr(0, cut)) + "\u2026";
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = StringVPrintf(format, ap);
  va_end(ap);
  return out;
}

std::string StringVPrintf(const char* format, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  // This pass only measures and uses up ap, hence the copy for the second one. A negative n, a
  // formatting error, gives an empty string.
  int n = std::vsnprintf(nullptr, 0, format, ap);
  std::string out;
  if (n > 0) {
    // One byte more for the NUL that vsnprintf writes, cut off again below.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, or a byte from 0x80 up could give a negative index after the shift.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace quenvar
