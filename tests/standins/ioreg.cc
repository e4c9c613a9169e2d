// Stands in for macOS's ioreg: prints $QUENVAR_IOREG_OUTPUT and exits with
// $QUENVAR_IOREG_EXIT (0 when unset).
#include <cstdio>
#include <cstdlib>

int main() {
  const char* out = std::getenv("QUENVAR_IOREG_OUTPUT");
  const char* code = std::getenv("QUENVAR_IOREG_EXIT");
  if (out != nullptr) std::fputs(out, stdout);
  return code != nullptr ? std::atoi(code) : 0;
}
