// Every recorded sample stream decodes to exactly its recorded output, in every format,
// with and without smoothing: in-process with a fixed clock, and through the real
// executable to a pipe and to a file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/decompression.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

struct Expected {
    std::string stream;  // file name under tests/data/samples
    std::string run;     // "default", "raw", ..., with "-s" for smoothing
    std::string format;  // the format the output is in
    std::size_t bytes;
    std::string sha256;
};

std::vector<Expected> expected_outputs() {
    std::ifstream f(test::data_dir() / "samples" / "expected.tsv");
    std::vector<Expected> rows;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Expected e;
        fields >> e.stream >> e.run >> e.format >> e.bytes >> e.sha256;
        rows.push_back(e);
    }
    return rows;
}

// The command-line options of a run key: "-o fmt" unless default, "-s" for a -s suffix.
std::vector<std::string> options_of(const std::string& run) {
    std::vector<std::string> options;
    std::string base = run;
    if (base.size() > 2 && base.substr(base.size() - 2) == "-s") {
        options.push_back("-s");
        base.resize(base.size() - 2);
    }
    if (base != "default") {
        options.push_back("-o");
        options.push_back(base);
    }
    return options;
}

TEST(samples, every_stream_decodes_in_process_to_its_recorded_output) {
    test::use_utc();
    const auto rows = expected_outputs();
    ASSERT_GE(rows.size(), 400u);
    for (const auto& e : rows) {
        Bytes file = test::read_file(test::data_dir() / "samples" / e.stream);
        InputStream in = memory_input(file);
        Bytes out_bytes;
        OutputStream out = memory_output(out_bytes);
        Decompression d;
        d.now = test::fixed_time_utc;
        for (const auto& o : options_of(e.run)) {
            if (o == "-s") d.smooth = true;
            else if (o != "-o") d.output_format = o;
        }
        decompress(in, out, d);
        EXPECT_EQ(d.output_format, e.format) << e.stream << " " << e.run;
        EXPECT_EQ(out_bytes.size(), e.bytes) << e.stream << " " << e.run;
        EXPECT_EQ(test::sha256_hex(out_bytes), e.sha256) << e.stream << " " << e.run;
    }
}

TEST(samples, the_executable_writes_the_recorded_outputs_to_a_pipe_and_to_a_file) {
    test::TempDir dir;
    for (const auto& e : expected_outputs()) {
        const fs::path stream = test::data_dir() / "samples" / e.stream;
        std::vector<std::string> args = {"kovrant"};
        for (const auto& o : options_of(e.run)) args.push_back(o);

        // Standard input to standard output, through pipes.
        std::vector<std::string> piped = args;
        test::RunResult r = test::run_program(test::kovrant_exe(), piped, dir.path, test::read_file(stream));
        ASSERT_EQ(r.exit_status, 0) << e.stream << " " << e.run << ": " << r.err;
        EXPECT_TRUE(test::normalize_comment_time(r.out)) << e.stream;
        EXPECT_EQ(test::sha256_hex(r.out), e.sha256) << "pipe " << e.stream << " " << e.run;

        // A named input and a named output file.
        std::vector<std::string> named = args;
        named.insert(named.end(), {"-n", "out", stream.string()});
        r = test::run_program(test::kovrant_exe(), named, dir.path);
        ASSERT_EQ(r.exit_status, 0) << e.stream << " " << e.run << ": " << r.err;
        Bytes written = test::read_file(dir / "out");
        EXPECT_TRUE(test::normalize_comment_time(written)) << e.stream;
        EXPECT_EQ(test::sha256_hex(written), e.sha256) << "file " << e.stream << " " << e.run;
    }
}

}  // namespace
}  // namespace kovrant
