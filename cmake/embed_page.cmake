# Turns the control page into a C++ source file, filling in the page's settings.
# Without a policy version a script runs with the old variable syntax, which
# reads "@SITE_URL@" below as a reference to SITE_URL and replaces nothing.
cmake_minimum_required(VERSION 3.20)
file(READ ${INPUT} page_text)
string(REPLACE "@SITE_URL@" "${SITE_URL}" page_text "${page_text}")
string(REPLACE "@TELEGRAM_BOT_LINK@" "${BOT_LINK}" page_text "${page_text}")
string(REPLACE "@TELEGRAM_BOT_HANDLE@" "${BOT_HANDLE}" page_text "${page_text}")
file(WRITE ${OUTPUT}.txt "${page_text}")
file(READ ${OUTPUT}.txt hex HEX)
string(LENGTH "${hex}" hex_len)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
math(EXPR size "${hex_len} / 2")
file(WRITE ${OUTPUT}
  "// Generated from src/page/index.html; do not edit.\n"
  "#include <cstddef>\n#include <string_view>\n"
  "namespace quenvar {\n"
  "static const unsigned char kPageBytes[] = {${bytes} 0};\n"
  "std::string_view ControlPage() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kPageBytes), ${size});\n}\n"
  "}  // namespace quenvar\n")
