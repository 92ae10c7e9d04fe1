// The library the needy stand-in plug-in links to: its constructor notes who loaded it, as a
// user's library put in its place would run its own code at load time.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int corvane_test_netstat_answer() { return 42; }

__attribute__((constructor)) static void loaded() {
  if (const char* marker = std::getenv("CORVANE_TEST_LIBRARY_MARKER"))
    if (FILE* f = std::fopen(marker, "a")) {
      std::fprintf(f, "loaded as uid %u\n", static_cast<unsigned>(::geteuid()));
      std::fclose(f);
    }
}
