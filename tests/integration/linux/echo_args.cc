// Stand-in for one of the agent's tools: writes where it ran, its arguments and its
// environment to "args.out" in its working folder, then exits as asked.
//   exit N: exit code N;  signal N: dies of signal N;  say TEXT: TEXT on stdout, then on
//   stderr;  flood: a megabyte on stdout.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  std::FILE* f = std::fopen("args.out", "w");
  if (!f) return 100;
  char cwd[4096];
  std::fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
  for (int i = 1; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
  for (char** e = environ; *e; ++e) std::fprintf(f, "env=%s\n", *e);
  std::fprintf(f, "stdin=%s\n", isatty(0) ? "tty" : "other");
  std::fclose(f);
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "say") == 0) {
    std::printf("%s\n", argv[2]);
    std::fflush(stdout);
    std::fprintf(stderr, "err %s\n", argv[2]);
  }
  if (argc >= 2 && std::strcmp(argv[1], "flood") == 0) {
    static char block[4096];
    std::memset(block, 'x', sizeof block);
    for (int i = 0; i < 256; ++i) std::fwrite(block, 1, sizeof block, stdout);
  }
  if (argc >= 3 && std::strcmp(argv[1], "signal") == 0) raise(std::atoi(argv[2]));
  return 0;
}
