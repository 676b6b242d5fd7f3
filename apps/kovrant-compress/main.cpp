// The kovrant-compress command: compresses one FITS image. All work is in the library.
#include <cstdio>
#include <exception>

#include "apps/common/signals.hpp"
#include "apps/kovrant-compress/compress_command.hpp"

int main(int argc, char** argv) {
    kovrant::install_signal_cleanup();
    kovrant::Log log;
    try {
        kovrant::run_compress_command(argc, argv, log);
        return 0;
    } catch (const kovrant::Error& e) {
        kovrant::report_compress_error(log, e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovrant-compress: %s\n", e.what());
    }
    return 255;
}
