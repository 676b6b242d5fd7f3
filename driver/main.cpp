// The kovrant command: decompresses one file. All work is in the library.
#include "driver/run.hpp"

int main(int argc, char** argv) { return kovrant::command_main(argc, argv); }
