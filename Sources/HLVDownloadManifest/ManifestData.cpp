/*
 * Checks the approved-downloads JSON and turns it into the tables the manifest serves.
 * ManifestData::parse() runs parseOrThrow(), whose helpers throw ParseError at the first problem,
 * and hands the message back as a plain string. buildManifestTables() then joins base address,
 * repository, revision and path into each download address. It does no checks of its own and
 * depends on what parsing has established: paths that need no quoting, and a revision for every
 * repository in use. Missing sizes and digests are accepted here and reported separately by
 * unpinnedEntries().
 */
#include "HLVDownloadManifest/ManifestData.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace hlv {
namespace {

using nlohmann::json;

bool isHexLower(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isPathCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '/';
}

// Letters, digits, ".", "-", "_" and "/" only, no empty, "." or ".." component: the text goes
// into an address unquoted and, for the speech model, below the model folder.
bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || !std::all_of(path.begin(), path.end(), isPathCharacter))
        return false;
    std::size_t start = 0;
    // The comparison includes the end of the text so that a trailing slash is caught: "a/b/"
    // yields "a", "b" and then an empty part at position 4, which is refused. For "a/b" the loop
    // stops after "b".
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool isRepositoryName(std::string_view name) {
    // Exactly one slash, with both sides non-empty by the path check: "account/name" passes,
    // "name" and "a/b/c" do not.
    return isSafeRelativePath(name) && std::count(name.begin(), name.end(), '/') == 1;
}

bool isRevisionText(std::string_view revision) {
    // A revision becomes part of the address path, so it obeys the path rules; a branch name
    // containing a slash is allowed.
    return isSafeRelativePath(revision);
}

// Carries a message from the parsing helpers up to ManifestData::parse(), which catches it, so it
// does not reach callers.
struct ParseError {
    std::string text;
};

std::string requireString(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw ParseError{where + ": \"" + key + "\" must be a string"};
    return it->get<std::string>();
}

// Reads one file entry of either list. Optional files must name their own identifier and
// repository; for speech files the identifier is the fixed prefix plus the path, and the
// repository is the one given for the whole model. `where` only opens the error messages.
ManifestFileRecord parseFile(const json& entry, const std::string& where, bool needsIdentifier,
                             const std::string& defaultRepository) {
    if (!entry.is_object())
        throw ParseError{where + ": must be an object"};
    ManifestFileRecord record;
    record.path = requireString(entry, "path", where);
    if (!isSafeRelativePath(record.path))
        throw ParseError{where + ": path \"" + record.path + "\" has characters or parts not allowed"};
    if (needsIdentifier) {
        record.identifier = requireString(entry, "identifier", where);
        if (record.identifier.empty())
            throw ParseError{where + ": empty identifier"};
        record.repository = requireString(entry, "repository", where);
    } else {
        record.identifier = std::string(kSpeechModelIdentifierPrefix) + record.path;
        record.repository = defaultRepository;
    }
    if (!isRepositoryName(record.repository))
        throw ParseError{where + ": repository \"" + record.repository + "\" is not account/name"};
    // A null counts the same as an absent key: the field stays unset, and unpinnedEntries() lists
    // the record.
    if (const auto it = entry.find("size"); it != entry.end() && !it->is_null()) {
        // A size written as 12.0 is refused too, because the JSON library stores it as a
        // floating-point number.
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
            throw ParseError{where + ": size must be a whole number of bytes"};
        record.size = it->get<std::int64_t>();
    }
    if (const auto it = entry.find("sha256"); it != entry.end() && !it->is_null()) {
        if (!it->is_string() || !isLowercaseSha256(it->get<std::string>()))
            throw ParseError{where + ": sha256 must be 64 lower-case hexadecimal characters"};
        record.sha256 = it->get<std::string>();
    }
    return record;
}

ManifestData parseOrThrow(std::string_view text) {
    // The last argument turns exceptions off: malformed text gives a discarded value, tested on
    // the next line.
    const json root = json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        throw ParseError{"the data file is not a JSON object"};
    ManifestData data;

    const auto repositories = root.find("repositories");
    if (repositories == root.end() || !repositories->is_object())
        throw ParseError{"\"repositories\" must be an object of repository -> revision"};
    for (const auto& [name, revision] : repositories->items()) {
        if (!isRepositoryName(name))
            throw ParseError{"repository \"" + name + "\" is not account/name"};
        if (!revision.is_string() || !isRevisionText(revision.get<std::string>()))
            throw ParseError{"repository \"" + name + "\": revision must be a branch name or a commit"};
        data.revisions[name] = revision.get<std::string>();
    }

    const auto speech = root.find("speechModel");
    if (speech == root.end() || !speech->is_object())
        throw ParseError{"\"speechModel\" must be an object"};
    data.speechRepository = requireString(*speech, "repository", "speechModel");
    const auto files = speech->find("files");
    // The speech model needs at least one file, whereas the optional list further down may be
    // empty.
    if (files == speech->end() || !files->is_array() || files->empty())
        throw ParseError{"speechModel: \"files\" must be a non-empty array"};
    // Messages count files from 1, so the first array element is "speechModel file 1".
    for (std::size_t i = 0; i < files->size(); ++i)
        data.speechFiles.push_back(parseFile((*files)[i], "speechModel file " + std::to_string(i + 1), false,
                                             data.speechRepository));

    const auto optional = root.find("optional");
    if (optional == root.end() || !optional->is_array())
        throw ParseError{"\"optional\" must be an array"};
    for (std::size_t i = 0; i < optional->size(); ++i)
        data.optionalFiles.push_back(
            parseFile((*optional)[i], "optional file " + std::to_string(i + 1), true, {}));

    // One set covers both lists, because HLVDownloadManifest::asset() searches them together and
    // returns the first match. As speech identifiers come from paths, a path listed twice is
    // caught here as well.
    std::set<std::string> identifiers;
    for (const auto* list : {&data.speechFiles, &data.optionalFiles}) {
        for (const auto& record : *list) {
            if (!identifiers.insert(record.identifier).second)
                throw ParseError{"identifier \"" + record.identifier + "\" is listed twice"};
            // buildManifestTables() looks revisions up with at(), which throws for an unknown key.
            // This check also covers the speech repository, since there is at least one speech
            // file and all of them use it.
            if (!data.revisions.contains(record.repository))
                throw ParseError{"\"" + record.identifier + "\": repository \"" + record.repository +
                                 "\" has no revision"};
        }
    }
    return data;
}

} // namespace

bool isCommitRevision(std::string_view text) {
    // Forty hexadecimal digits are a full Git SHA-1 commit name. Upper-case or shortened names
    // count as unpinned.
    return text.size() == 40 && std::all_of(text.begin(), text.end(), isHexLower);
}

bool isLowercaseSha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), isHexLower);
}

bool isWellFormedBaseAddress(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("https://"))
        rest = text.substr(8);
    else if (text.starts_with("http://"))
        rest = text.substr(7);
    else
        return false;
    // Repository names are appended directly, so the closing slash is required. A third slash
    // after the scheme would mean an empty host.
    if (rest.empty() || rest.front() == '/' || !text.ends_with('/'))
        return false;
    // The colon and square brackets allow a port and an IPv6 host. Queries, fragments, user names
    // and percent escapes are all refused.
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return isPathCharacter(c) || c == ':' || c == '[' || c == ']'; });
}

std::variant<ManifestData, std::string> ManifestData::parse(std::string_view json) {
    try {
        return parseOrThrow(json);
    } catch (const ParseError& error) {
        return error.text;
    } catch (const nlohmann::json::exception& error) {
        return std::string("the data file could not be read: ") + error.what();
    }
}

std::vector<std::string> ManifestData::unpinnedEntries() const {
    std::vector<std::string> result;
    // Every listed repository is examined, even one that no file uses.
    for (const auto& [name, revision] : revisions)
        if (!isCommitRevision(revision))
            result.push_back("repository " + name + " (revision \"" + revision + "\")");
    for (const auto* list : {&speechFiles, &optionalFiles})
        for (const auto& record : *list)
            if (!record.size || !record.sha256)
                result.push_back(record.identifier);
    return result;
}

ManifestTables buildManifestTables(const ManifestData& data, std::string_view baseAddress) {
    const auto entryFor = [&](const ManifestFileRecord& record, bool speech) {
        ApprovedModelDownload entry;
        entry.identifier = record.identifier;
        // Repository "a/b" at revision "main" with path "c.bin" adds
        // "a/b/resolve/main/c.bin?download=true" to the base address. Nothing is escaped, which
        // the character checks during parsing make possible.
        entry.url = std::string(baseAddress) + record.repository + "/resolve/" +
                    data.revisions.at(record.repository) + "/" + record.path + "?download=true";
        entry.sha256 = record.sha256.value_or(std::string());
        // Only speech files carry a relative path and a size into the tables. An unknown size
        // stays unset, which makes parakeetTotalByteCount() return 0.
        if (speech) {
            entry.relativePath = record.path;
            entry.byteCount = record.size;
        }
        return entry;
    };
    ManifestTables tables;
    tables.parakeetRevision = data.revisions.at(data.speechRepository);
    for (const auto& record : data.speechFiles)
        tables.parakeet.push_back(entryFor(record, true));
    for (const auto& record : data.optionalFiles)
        tables.optional.push_back(entryFor(record, false));
    // The combined list holds copies, speech files first, each part in the order of the data file.
    tables.all = tables.parakeet;
    tables.all.insert(tables.all.end(), tables.optional.begin(), tables.optional.end());
    return tables;
}

} // namespace hlv
