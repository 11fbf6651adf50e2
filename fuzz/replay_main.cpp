// SPDX-License-Identifier: MIT
// Runs a fuzz target once over each file named on the command line (or each
// file in a named directory), without libFuzzer, so that tests can replay the
// seed corpus and the saved crashers in any build.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    int runs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        std::error_code err;
        if (std::filesystem::is_directory(arg, err)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg, err)) {
                if (!entry.is_regular_file()) continue;
                ok = replay_file(entry.path()) && ok;
                ++runs;
            }
        } else {
            ok = replay_file(arg) && ok;
            ++runs;
        }
    }
    std::printf("replay: %d inputs\n", runs);
    return ok ? 0 : 1;
}
