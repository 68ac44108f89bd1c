// Forwards the process entry to quillmoor_invoke and returns its exit code.
int quillmoor_invoke(int argc, char** argv);

int main(int argc, char** argv) { return quillmoor_invoke(argc, argv); }
