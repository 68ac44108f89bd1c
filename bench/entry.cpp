// The process entry of every benchmark program. Kept apart because the
// command layer's namespace `main` cannot share a file with the function.
#include <cstdio>

int bench_main(int argc, char** argv);

int main(int argc, char** argv) {
  // Line by line, so a long benchmark shows its figures as they come and in
  // order with its messages, also when its output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return bench_main(argc, argv);
}
