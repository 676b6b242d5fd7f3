// A C++17 program using the installed library through find_package(kovrant): decompresses
// a file to the FITS bytes the command writes and catches kovrant::Error for a file cut short.
// Usage: consumer_cxx FILE.H SECONDS OUT.fit; prints the library's version.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <kovrant/kovrant.hpp>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    kovrant::DecompressOptions options;
    options.output_format = "fits";
    options.now = static_cast<std::time_t>(std::strtoll(argv[2], nullptr, 10));
    const std::vector<std::uint8_t> bytes = kovrant::decompress_to_bytes(file, options);
    std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));

    const std::vector<std::uint8_t> cut(file.begin(), file.end() - 20);
    try {
        kovrant::Decoder decoder;
        decoder.set_source(cut);
        const kovrant_header header = decoder.read_header();
        std::vector<std::int32_t> pixels(static_cast<std::size_t>(header.rows) * static_cast<std::size_t>(header.cols));
        decoder.decode(pixels.data(), static_cast<std::size_t>(header.cols));
        std::cerr << "the cut file decoded\n";
        return 1;
    } catch (const kovrant::Error& e) {
        if (e.code() != kovrant::ErrorCode::truncated || e.text() != "input_bit: unexpected end-of-file\n") {
            std::cerr << "unexpected failure: " << e.what();
            return 1;
        }
    }
    try {
        (void)kovrant::decompress_image(cut);
        return 1;
    } catch (const kovrant::Error& e) {
        if (e.code() != kovrant::ErrorCode::truncated) return 1;
    }
    std::cout << kovrant_version() << "\n";
    return 0;
}
