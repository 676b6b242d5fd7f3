// The kovrant command: decompresses compressed files. All the work is in the library.
#include "apps/kovrant/command.hpp"

int main(int argc, char** argv) { kovrant::command_main(argc, argv); }
