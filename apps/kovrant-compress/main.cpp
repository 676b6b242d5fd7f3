// The kovrant-compress command: compresses one FITS image. All work is in the library.
#include <cstdio>
#include <exception>
#include <new>

#include "apps/common/signals.hpp"
#include "apps/kovrant-compress/compress_command.hpp"

int main(int argc, char** argv) {
    kovrant::install_signal_cleanup();
    kovrant::Log log;
    try {
        return kovrant::run_compress_command(argc, argv, log);
    } catch (const kovrant::Error& e) {
        kovrant::report_compress_error(log, e);
    } catch (const std::bad_alloc&) {
        // Allocations that an input can make large are checked where they happen; this is
        // the backstop for the small ones. No exception's own text reaches the user.
        kovrant::report_compress_error(log, kovrant::Error("kovrant-compress: insufficient memory\n"));
    } catch (const std::exception&) {
        kovrant::report_compress_error(log, kovrant::Error("kovrant-compress: internal error\n"));
    }
    return 255;
}
