#include "HLVInstall/JournalContents.h"

#include <stdio.h>

#include <algorithm>

namespace hlv::bundle_swap::detail {

namespace {

// One whole line (ended by a newline) from `at`; none when the text ends before its newline.
std::optional<std::string> wholeLine(const std::string& text, std::size_t& at) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

} // namespace

std::optional<JournalContents> parseJournal(const std::string& text) {
    std::size_t at = 0;
    const auto magic = wholeLine(text, at);
    const auto oldLine = wholeLine(text, at);
    const auto asideLine = wholeLine(text, at);
    if (!magic || *magic != kJournalMagic || !oldLine || !asideLine)
        return std::nullopt;
    JournalContents contents;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(oldLine->c_str(), "old %llu %llu%c", &device, &inode, &rest) != 2)
        return std::nullopt;
    contents.old = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    if (asideLine->rfind("aside /", 0) != 0)
        return std::nullopt;
    contents.aside = asideLine->substr(6);
    // Only a whole "settled" line keeps the new version; a line a crash cut short does not. A
    // quit the user or the session asked for ends a row of quits.
    while (const auto line = wholeLine(text, at)) {
        contents.settled = contents.settled || *line == "settled";
        contents.quits += *line == "quit" ? 1 : 0;
        contents.restoring = contents.restoring || *line == "restoring";
        long process = 0;
        if (std::sscanf(line->c_str(), "asked %ld%c", &process, &rest) == 1 && process > 0) {
            contents.quitAskedBy = static_cast<pid_t>(process);
            // One quit is one fact, however many note it.
            if (std::find(contents.quitsAskedOf.begin(), contents.quitsAskedOf.end(), contents.quitAskedBy) ==
                contents.quitsAskedOf.end())
                contents.quitsAskedOf.push_back(contents.quitAskedBy);
            contents.quits = 0;
        } else if (std::sscanf(line->c_str(), "instance %ld%c", &process, &rest) == 1 && process > 0) {
            contents.instance = static_cast<pid_t>(process);
        }
    }
    return contents;
}

} // namespace hlv::bundle_swap::detail
