// The fixtures of the simulated HKEY_LOCAL_MACHINE behind registry.hpp (Linux builds only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sv-platform/registry.hpp"

namespace sv::platform::machine_registry_sim {

struct Value {
    std::u16string name;
    RegType type = RegType::Sz;
    std::vector<std::uint8_t> data;  // as stored (strings as UTF-16LE, with or without a NUL)
};
struct Key {
    std::u16string path;  // from the root, parts joined by backslashes
    std::vector<Value> values;
};

// A REG_SZ value of the text (stored with its NUL) and a REG_DWORD value.
Value sz(std::u16string name, std::u16string text);
Value dword(std::u16string name, std::uint32_t value);

// The machine's keys, in enumeration order (subkeys enumerate in the order given).
void set_keys(std::vector<Key> keys);
void reset();
// Keys opened and not closed.
std::int64_t open_keys();

}  // namespace sv::platform::machine_registry_sim
