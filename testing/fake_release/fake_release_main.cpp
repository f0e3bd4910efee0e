// A release stand-in for the self-update tests on Windows, which starts only its own programs (a
// shell script is not one): built once exiting 0 and once exiting 1 when asked `--version`, as
// the smoke test asks; anything else exits 2.
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "--version") return 2;
  return PELLOX_FAKE_RELEASE_EXIT;
}
