#pragma once

// What a bundle's root folder holds. Plain C++: the installer includes it too.

#include <array>
#include <string_view>

namespace hlv::bundle_layout {

// An empty file every bundle carries at its root; a folder without it is not ours to replace.
inline constexpr std::string_view markerFileName = ".halvane-bundle";

// Every entry a bundle's root may hold.
inline constexpr std::array<std::string_view, 5> rootEntries{
    "Info.json", "bin", "XPCServices", "Resources", markerFileName,
};

inline bool isRootEntry(std::string_view name) {
    for (const std::string_view entry : rootEntries) {
        if (entry == name)
            return true;
    }
    return false;
}

} // namespace hlv::bundle_layout
