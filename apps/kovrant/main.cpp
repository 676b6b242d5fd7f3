// The kovrant command: decompresses one compressed file. All the work is in the library.
#include "apps/kovrant/run.hpp"

int main(int argc, char** argv) { return kovrant::command_main(argc, argv); }
