// Build step: checks the approved-downloads data file and writes it, with the model hub's base
// address, into a source file of the manifest library.
#include "HLVDownloadManifest/ManifestData.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>

namespace {

// The returned 1 becomes main()'s exit status, which marks the build step as failed.
int fail(const std::string& message) {
    std::cerr << "approved downloads: " << message << '\n';
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string input, output, baseAddress;
    bool requirePinned = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that comes last without its value matches none of the branches and ends as an
        // unknown argument. A repeated option keeps its last value.
        if (arg == "--require-pinned")
            requirePinned = true;
        else if (arg == "--input" && i + 1 < argc)
            input = argv[++i];
        else if (arg == "--output" && i + 1 < argc)
            output = argv[++i];
        else if (arg == "--base-address" && i + 1 < argc)
            baseAddress = argv[++i];
        else
            return fail("unknown argument " + arg);
    }
    if (input.empty() || output.empty())
        return fail("usage: --input FILE --output FILE --base-address URL [--require-pinned]");
    // The address is later written unescaped into a string literal; the characters this check
    // admits include no quote or backslash. An omitted address is empty and fails here too.
    if (!hlv::isWellFormedBaseAddress(baseAddress))
        return fail("the model hub base address \"" + baseAddress +
                    "\" must be an http(s) address ending with a slash");

    std::ifstream in(input, std::ios::binary);
    if (!in)
        return fail("cannot read " + input);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    // The library parses the same text with the same function at run time, so an error in the data
    // stops the build instead of the program.
    const auto parsed = hlv::ManifestData::parse(text);
    if (const auto* error = std::get_if<std::string>(&parsed))
        return fail(input + ": " + *error);
    if (requirePinned) {
        const auto unpinned = std::get<hlv::ManifestData>(parsed).unpinnedEntries();
        if (!unpinned.empty()) {
            std::string list;
            // All unpinned entries are gathered first, so one run shows the complete list.
            for (const auto& entry : unpinned)
                list += "\n  " + entry;
            return fail("this configuration ships only pinned downloads; run tools/pin-manifest. Unpinned:" +
                        list);
        }
    }
    const std::string delimiter = "HLVAPPROVED";
    // The text is embedded as a raw string literal, which ends at a bracket, the delimiter and a
    // quote. That sequence inside the data would cut the literal short.
    if (text.find(")" + delimiter + "\"") != std::string::npos)
        return fail("the data file contains the text delimiter");

    // Written under a temporary name and renamed at the end, so a failed run does not leave half a
    // source file under the output's name.
    std::ofstream out(output + ".tmp", std::ios::binary | std::ios::trunc);
    // The extern declarations matter: a const array at namespace scope is otherwise private to its
    // source file, and the library could not link to it.
    out << "// Generated from " << input << "; edit that file instead.\n"
        << "namespace hlv {\n"
        << "extern const char kCompiledApprovedDownloads[];\n"
        << "extern const char kCompiledModelHubBaseAddress[];\n"
        << "const char kCompiledApprovedDownloads[] = R\"" << delimiter << "(" << text << ")" << delimiter
        << "\";\n"
        << "const char kCompiledModelHubBaseAddress[] = \"" << baseAddress << "\";\n"
        << "} // namespace hlv\n";
    // Closing flushes the last bytes, so a full disk may only show now. The stream is tested after
    // that, and the rename happens only if everything was written.
    out.close();
    if (!out || std::rename((output + ".tmp").c_str(), output.c_str()) != 0)
        return fail("cannot write " + output);
    return 0;
}
