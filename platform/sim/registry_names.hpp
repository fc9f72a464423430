// What the simulated user and machine registries share: names compared without regard to
// ASCII letter case, as on Windows, and the RegGetValueW type filter bit of each type.
#pragma once

#include <string_view>

#include "sv-platform/registry.hpp"

namespace sv::platform::sim_registry {

inline char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

inline bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

inline std::uint32_t filter_bit(RegType t) {
    switch (t) {
        case RegType::None:
            return kRrfRtRegNone;
        case RegType::Sz:
            return kRrfRtRegSz;
        case RegType::ExpandSz:
            return kRrfRtRegExpandSz;
        case RegType::Binary:
            return kRrfRtRegBinary;
        case RegType::Dword:
            return kRrfRtRegDword;
        case RegType::MultiSz:
            return kRrfRtRegMultiSz;
        case RegType::Qword:
            return kRrfRtRegQword;
    }
    return 0;
}

}  // namespace sv::platform::sim_registry
