// Stand-in for one of the agent's tools: writes where it ran, its arguments and its
// environment to "args.out" in its working folder, then exits as asked.
//   exit N: exit code N;  signal N: dies of signal N.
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
  if (argc >= 3 && std::strcmp(argv[1], "signal") == 0) raise(std::atoi(argv[2]));
  return 0;
}
