#pragma once

// How the app and its audio helper speak. Commands go to the helper's standard input, one a
// line; the helper answers on its standard output in records: one kind byte, the payload's
// length as 4 bytes little-endian, the payload. Plain standard C++, shared by the helper, the
// app and the tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hlv::AudioHelperProtocol {

inline constexpr char kLineRecord = 'L';  // a line of text
inline constexpr char kAudioRecord = 'A'; // interleaved 32-bit float frames
inline constexpr std::size_t kHeaderBytes = 5;
// Lines are short and an audio record holds one buffer; anything longer is not the helper
// speaking.
inline constexpr std::uint32_t kLongestLine = 256;
inline constexpr std::uint32_t kLongestRecord = 8 * 1024 * 1024;
// A command is one line no longer than this.
inline constexpr std::size_t kLongestCommand = 256;

// The feedback sounds, each the name of a WAV file in the sounds folder.
inline constexpr const char* kStartSound = "Tink";
inline constexpr const char* kStopSound = "Pop";
inline constexpr std::array<const char*, 2> kSounds = {kStartSound, kStopSound};

// The header of a record of `kind` whose payload is `length` bytes.
inline std::array<char, kHeaderBytes> recordHeader(char kind, std::uint32_t length) {
    std::array<char, kHeaderBytes> header{kind};
    for (std::size_t i = 0; i < 4; ++i)
        header[1 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return header;
}

struct Record {
    char kind = 0;
    std::string_view payload; // a view into the bytes decoded
};

struct DecodedRecords {
    std::vector<Record> records;
    std::size_t consumed = 0; // the bytes of the whole records; the rest waits for more
    bool intact = true;       // false: what follows `consumed` is not a record of ours
};

// The whole records at the start of `bytes`, in order.
inline DecodedRecords decodeRecords(std::string_view bytes) {
    DecodedRecords out;
    while (bytes.size() - out.consumed >= kHeaderBytes) {
        const char* at = bytes.data() + out.consumed;
        const char kind = at[0];
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4; ++i)
            length |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[1 + i])) << (8 * i);
        if ((kind != kLineRecord && kind != kAudioRecord) || (kind == kLineRecord && length > kLongestLine) ||
            length > kLongestRecord) {
            out.intact = false;
            break;
        }
        if (bytes.size() - out.consumed - kHeaderBytes < length)
            break;
        out.records.push_back({kind, std::string_view(at + kHeaderBytes, length)});
        out.consumed += kHeaderBytes + length;
    }
    return out;
}

} // namespace hlv::AudioHelperProtocol
