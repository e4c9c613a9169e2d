// Text helpers shared by every layer: Unicode white space, UTF-8 repair, case.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace quenvar {

// Removes leading and trailing Unicode white space (the set that Unicode calls
// White_Space, as used by the rest of the system).
std::string_view TrimSpace(std::string_view s);

// Replaces every byte that is not part of a well-formed UTF-8 sequence by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns its code point and sets *len to its
// length. An ill-formed byte yields -1 with *len = 1.
int DecodeUtf8(std::string_view s, size_t i, size_t* len);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);

// Lower-cases ASCII, Latin-1, Greek and Cyrillic capitals; other text is kept.
std::string UnicodeLower(std::string_view s);

// Removes terminal control sequences (ESC [ ... final byte, and other ESC
// pairs) that programs write to colour their output.
std::string StripTerminalEscapes(std::string_view s);

// s itself when it has at most max_bytes bytes; otherwise its first max_bytes
// bytes or fewer, cut before a character that would not fit whole, followed by
// "…". For quoting outside text in a message.
std::string Excerpt(std::string_view s, size_t max_bytes);

// printf into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringVPrintf(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// The bytes as lower-case hexadecimal, two digits each.
std::string Hex(std::string_view bytes);

}  // namespace quenvar
