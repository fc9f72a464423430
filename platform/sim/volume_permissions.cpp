// The simulated volumes without permissions of file_io_sim.hpp: a list of folders, compared
// by their absolute, normal form.
#include <mutex>
#include <vector>

#include "sv-platform/file_io_sim.hpp"

namespace sv::platform::file_io_sim {
namespace {

// Keeps a process-wide, mutex-guarded list of folders and answers whether a path lies outside all
// of them. Folders are normalised when added and paths when asked about, so both sides compare
// alike. Entries stay until reset empties the list.
struct Volumes {
    std::mutex mutex;
    std::vector<std::filesystem::path> without_permissions;
};

Volumes& volumes() {
    static Volumes v;
    return v;
}

std::filesystem::path normal(const std::filesystem::path& path) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    // If no absolute form can be made, the path is normalised as given.
    return (absolute.empty() ? path : absolute).lexically_normal();
}

// Compares whole components, so "/a/bc" is not below "/a/b", while a folder counts as below
// itself.
bool below(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the trailing separator of "dir/"
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

void add_volume_without_permissions(const std::filesystem::path& folder) {
    Volumes& v = volumes();
    std::lock_guard lock(v.mutex);
    v.without_permissions.push_back(normal(folder));
}

void reset() {
    Volumes& v = volumes();
    std::lock_guard lock(v.mutex);
    v.without_permissions.clear();
}

bool volume_keeps_permissions(const std::filesystem::path& path) {
    const std::filesystem::path p = normal(path);
    Volumes& v = volumes();
    std::lock_guard lock(v.mutex);
    for (const auto& folder : v.without_permissions)
        if (below(p, folder)) return false;
    return true;
}

}  // namespace sv::platform::file_io_sim
