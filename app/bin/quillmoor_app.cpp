// The executable quillmoor-app. Everything it does is in entry.cpp.
int quillmoor_main(int argc, char** argv);

int main(int argc, char** argv) { return quillmoor_main(argc, argv); }
