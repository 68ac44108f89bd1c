// The process entry of every benchmark program. Kept apart because the
// command layer's namespace `main` cannot share a file with the function.
int bench_main(int argc, char** argv);

int main(int argc, char** argv) { return bench_main(argc, argv); }
