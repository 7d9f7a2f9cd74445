#pragma once

// What a bundle's folder holds. Plain C++: the installer includes it too.
//
// Every bundle carries, at its root, a marker file that lists every file and folder the bundle
// brought (written when the bundle is built):
//
//   halvane-bundle-files 1
//   Info.json
//   bin/
//   bin/HLVPrototype
//   ...
//
// one path a line, relative to the root, a folder with a trailing slash, the marker itself not
// listed. An update replaces a folder only when it carries such a list and holds nothing else:
// anything the list does not name belongs to the user.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace hlv::bundle_layout {

inline constexpr std::string_view markerFileName = ".halvane-bundle";
inline constexpr std::string_view fileListHeader = "halvane-bundle-files 1";
// A marker larger than this is not one of ours.
inline constexpr std::size_t maximumFileListBytes = 4 << 20;

// The paths a bundle's marker lists: files as they are, folders with a trailing slash.
using FileList = std::set<std::string, std::less<>>;

// The list a marker holds; none for an empty marker (made before bundles listed their files) or
// anything that is not a list. Every path must be relative and plain (no "", "." or "..").
inline std::optional<FileList> parseFileList(std::string_view text) {
    const auto lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos || text.substr(0, lineEnd) != fileListHeader)
        return std::nullopt;
    FileList list;
    std::string_view rest = text.substr(lineEnd + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt; // every line ends: a list cut short is no list
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        std::string_view path = line;
        if (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        if (path.empty() || path.front() == '/' || path == markerFileName)
            return std::nullopt;
        for (std::size_t start = 0;;) {
            const auto slash = path.find('/', start);
            const std::string_view part = path.substr(start, slash - start);
            if (part.empty() || part == "." || part == "..")
                return std::nullopt;
            if (slash == std::string_view::npos)
                break;
            start = slash + 1;
        }
        list.emplace(line);
    }
    return list;
}

} // namespace hlv::bundle_layout
