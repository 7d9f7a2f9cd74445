#pragma once

// What a bundle's root folder holds. Plain C++: the installer includes it too.

#include <array>
#include <string>
#include <string_view>
#include <vector>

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

// The first of a folder's entries that is not a bundle's own, or "" when there is none. A folder
// that holds anything else is not replaced by an update: it may be a shared folder such as
// ~/.local that a bundle was copied into.
inline std::string foreignEntry(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (!isRootEntry(name))
            return name;
    }
    return {};
}

// Whether a folder holding these entries is a whole bundle and nothing else.
inline bool isWholeBundle(const std::vector<std::string>& names) {
    const auto holds = [&](std::string_view wanted) {
        for (const std::string& name : names) {
            if (name == wanted)
                return true;
        }
        return false;
    };
    return foreignEntry(names).empty() && holds("Info.json") && holds("bin");
}

} // namespace hlv::bundle_layout
