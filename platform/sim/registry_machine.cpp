// The simulated HKEY_LOCAL_MACHINE: read-only keys from fixtures, kept in memory.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "sv-platform/machine_registry_sim.hpp"
#include "sv-platform/registry.hpp"
#include "registry_names.hpp"

namespace sv::platform {
namespace {

bool same(std::u16string_view a, std::u16string_view b) { return sim_registry::same_name(a, b); }

// The mutex guards all the other members. Handles map to path text rather than to a Key pointer,
// so set_keys can swap the keys under an open handle, which then finds whatever has that path now.
struct Machine {
    std::mutex mutex;
    std::vector<machine_registry_sim::Key> keys;
    std::map<std::uint64_t, std::u16string> open;
    // reset leaves this counter alone, so a handle from before a reset does not match one given
    // out later.
    std::uint64_t next = 0x4000;
};

Machine& machine() {
    static Machine m;
    return m;
}

const machine_registry_sim::Key* find_key(const Machine& m, std::u16string_view path) {
    for (const auto& k : m.keys) {
        if (same(k.path, path)) return &k;
    }
    return nullptr;
}

// Accepts direct children only: under "A", "A\B" passes, while "A\B\C" has a further backslash and
// "ABC" lacks the separator. The length test comes first, so that path[parent.size()] is in range
// and the child's name is not empty.
bool is_child(std::u16string_view parent, std::u16string_view path) {
    if (path.size() <= parent.size() + 1 || !same(path.substr(0, parent.size()), parent) ||
        path[parent.size()] != u'\\')
        return false;
    return path.substr(parent.size() + 1).find(u'\\') == std::u16string_view::npos;
}

}  // namespace

// The unnamed number is ignored, so it does not limit what a handle can read.
RegStatus machine_open_key(std::u16string_view sub_key, std::uint32_t, RegKey* key) {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    if (key == nullptr) return kErrorInvalidParameter;
    // The key must be listed itself; a parent that occurs only inside longer paths is not found.
    if (find_key(m, sub_key) == nullptr) return kErrorFileNotFound;
    key->id = m.next++;
    m.open[key->id] = std::u16string(sub_key);
    return kErrorSuccess;
}

// Children come in the order of the fixture list. A caller counts index up from 0 until
// kErrorNoMoreItems.
RegStatus machine_enum_key(RegKey key, std::uint32_t index, char16_t* name, std::uint32_t* chars) {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    const auto it = m.open.find(key.id);
    if (it == m.open.end()) return kErrorInvalidHandle;
    if (name == nullptr || chars == nullptr) return kErrorInvalidParameter;
    std::uint32_t seen = 0;
    for (const auto& k : m.keys) {
        if (!is_child(it->second, k.path)) continue;
        // With index 1, the first child compares 0 and is passed over, and the second compares 1
        // and is returned.
        if (seen++ != index) continue;
        const std::u16string_view leaf = std::u16string_view(k.path).substr(it->second.size() + 1);
        // On entry chars is the room including the terminator, on return the length without it:
        // "Foo" needs 4 and reports 3. If the room is too small, both outputs stay untouched.
        if (leaf.size() + 1 > *chars) return kErrorMoreData;
        std::copy(leaf.begin(), leaf.end(), name);
        name[leaf.size()] = 0;
        *chars = static_cast<std::uint32_t>(leaf.size());
        return kErrorSuccess;
    }
    return kErrorNoMoreItems;
}

RegStatus machine_get_value(RegKey key, std::u16string_view sub_key, std::u16string_view value_name,
                            std::uint32_t flags, RegType* type, void* data, std::uint32_t* data_size) {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    const auto it = m.open.find(key.id);
    if (it == m.open.end()) return kErrorInvalidHandle;
    std::u16string path = it->second;
    // sub_key is relative to the opened key: "A" with "B" looks for "A\B".
    if (!sub_key.empty()) path += u"\\" + std::u16string(sub_key);
    const machine_registry_sim::Key* k = find_key(m, path);
    if (k == nullptr) return kErrorFileNotFound;
    const auto v =
        std::find_if(k->values.begin(), k->values.end(), [&](const auto& x) { return same(x.name, value_name); });
    if (v == k->values.end()) return kErrorFileNotFound;
    if ((sim_registry::filter_bit(v->type) & flags) == 0) return kErrorUnsupportedType;
    std::vector<std::uint8_t> bytes = v->data;
    // Strings come back terminated, as RegGetValueW guarantees.
    if (v->type == RegType::Sz && (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0)) {
        // Padding to a whole unit first keeps the terminator aligned: 3 bytes become 4, then 6.
        if (bytes.size() % 2 != 0) bytes.push_back(0);
        bytes.push_back(0);
        bytes.push_back(0);
    }
    // Written before the size tests, so the caller learns the type even when kErrorMoreData comes
    // back.
    if (type != nullptr) *type = v->type;
    if (data_size == nullptr) return kErrorInvalidParameter;
    const auto needed = static_cast<std::uint32_t>(bytes.size());
    if (data == nullptr) {
        *data_size = needed;
        return kErrorSuccess;
    }
    if (*data_size < needed) {
        *data_size = needed;
        return kErrorMoreData;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *data_size = needed;
    return kErrorSuccess;
}

RegStatus machine_close_key(RegKey key) {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    return m.open.erase(key.id) == 1 ? kErrorSuccess : kErrorInvalidHandle;
}

namespace machine_registry_sim {

// Stores the low byte of each unit first and includes the terminator: "A" becomes 41 00 00 00.
Value sz(std::u16string name, std::u16string text) {
    Value v{std::move(name), RegType::Sz, {}};
    for (char16_t c : text) {
        v.data.push_back(static_cast<std::uint8_t>(c & 0xFF));
        v.data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
Value dword(std::u16string name, std::uint32_t value) {
    Value v{std::move(name), RegType::Dword, {}};
    for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return v;
}

// Replaces the whole list instead of adding to it. Open handles are kept.
void set_keys(std::vector<Key> keys) {
    std::lock_guard lock(machine().mutex);
    machine().keys = std::move(keys);
}

// Drops the handles too, so a later call with one gets kErrorInvalidHandle.
void reset() {
    std::lock_guard lock(machine().mutex);
    machine().keys.clear();
    machine().open.clear();
}

// A count above zero after all work is done shows a handle that was not closed.
std::int64_t open_keys() {
    std::lock_guard lock(machine().mutex);
    return static_cast<std::int64_t>(machine().open.size());
}

}  // namespace machine_registry_sim
}  // namespace sv::platform
