// Writing seed files for the fuzzers' corpora (the seed-corpus programs, run by hand).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sv::fuzz {

inline int seeds_written = 0;

// The corpus folder named on the command line; none, after the usage line, otherwise.
inline const char* seed_folder(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return nullptr;
    }
    return argv[1];
}

inline void save_seed(const char* dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = std::string(dir) + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        ++seeds_written;
    }
}

}  // namespace sv::fuzz
