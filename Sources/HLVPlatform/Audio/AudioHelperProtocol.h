#pragma once

// How the app and its audio helper speak. Commands go to the helper's standard input, one a
// line; the helper answers on its standard output in records: one kind byte, the payload's
// length as 4 bytes little-endian, the payload. Plain standard C++, shared by the helper, the
// app and the tests.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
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

// The commands, each with the id its answers carry:
//   ping ID            -> "pong ID"
//   open ID FRAMES     -> "ready ID RATE CHANNELS", then audio; "none ID server", "none ID microphone",
//                         or "failed ID"
//   close ID           -> "closed ID" once the sound server has let go of the recording stream
//   play ID NAME       -> "played ID" once the sound has started (or cannot)
//   devices ID         -> "devices ID COUNT" (input devices), or "devices ID server"
// and, unasked: "ended" (a capture ended on its own), "changed" (a server came, or its input
// devices or its default changed: what the devices question answers may be different now),
// "gone server" (the server went or was replaced) and "gone audio" (the audio layer lost the
// server while the server is there); after "gone" the helper ends.
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kPlay = "play";
inline constexpr std::string_view kDevices = "devices";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kPlayed = "played";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kChanged = "changed";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kWhyServer = "server";
inline constexpr std::string_view kWhyMicrophone = "microphone";
inline constexpr std::string_view kWhyAudioLayer = "audio";

// A command or an answer taken apart: its verb, the id it carries, the words after those.
struct Message {
    std::string verb; // empty: not a message of ours
    std::uint64_t id = 0;
    std::vector<std::string> words;
};

inline bool carriesId(std::string_view verb) {
    return verb != kEnded && verb != kChanged && verb != kGone;
}

inline Message parseMessage(std::string_view line) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos)
            break;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        parts.push_back(line.substr(start, end - start));
        at = end;
    }
    Message out;
    if (parts.empty())
        return out;
    std::size_t next = 1;
    if (carriesId(parts[0])) {
        if (parts.size() < 2)
            return out;
        const auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), out.id);
        if (error != std::errc() || end != parts[1].data() + parts[1].size())
            return out;
        next = 2;
    }
    out.verb = std::string(parts[0]);
    for (std::size_t i = next; i < parts.size(); ++i)
        out.words.emplace_back(parts[i]);
    return out;
}

// The line of a message: its verb, its id where it carries one, its words.
inline std::string formatMessage(std::string_view verb, std::uint64_t id,
                                 const std::vector<std::string>& words = {}) {
    std::string line(verb);
    if (carriesId(verb))
        line += ' ' + std::to_string(id);
    for (const std::string& word : words)
        line += ' ' + word;
    return line;
}

// The most channels an opened device may have; more is not the helper speaking.
inline constexpr int kMostChannels = 64;

// An answer of the helper, taken apart once: what it says and what it carries.
struct Answer {
    enum class Kind {
        pong,    // "pong ID"
        ready,   // "ready ID RATE CHANNELS": the device opened
        none,    // "none ID server|microphone": no server, or no input device
        failed,  // "failed ID": the device did not open
        closed,  // "closed ID"
        played,  // "played ID"
        devices, // "devices ID COUNT", or "devices ID server"
        ended,   // "ended", unasked
        changed, // "changed", unasked
        gone,    // "gone server|audio", unasked
    };
    enum class Why { unsaid, server, microphone, audioLayer };
    Kind kind = Kind::failed;
    std::uint64_t id = 0; // of the command answered; 0 for the unasked
    int rate = 0;         // ready: Hz
    int channels = 0;     // ready
    int count = 0;        // devices: input devices, when `why` is unsaid
    Why why = Why::unsaid;

    bool operator==(const Answer&) const = default;
    bool asked() const { return kind != Kind::ended && kind != Kind::changed && kind != Kind::gone; }
};

namespace detail {

struct AnswerWord {
    Answer::Kind kind;
    std::string_view verb;
};
inline constexpr AnswerWord kAnswerVerbs[] = {
    {Answer::Kind::pong, kPong},       {Answer::Kind::ready, kReady},   {Answer::Kind::none, kNone},
    {Answer::Kind::failed, kFailed},   {Answer::Kind::closed, kClosed}, {Answer::Kind::played, kPlayed},
    {Answer::Kind::devices, kDevices}, {Answer::Kind::ended, kEnded},   {Answer::Kind::changed, kChanged},
    {Answer::Kind::gone, kGone},
};
struct WhyWord {
    Answer::Why why;
    std::string_view word;
};
inline constexpr WhyWord kWhyWords[] = {
    {Answer::Why::server, kWhyServer},
    {Answer::Why::microphone, kWhyMicrophone},
    {Answer::Why::audioLayer, kWhyAudioLayer},
};

inline std::optional<int> number(std::string_view word, int least, int most) {
    int value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || value < least || value > most)
        return std::nullopt;
    return value;
}

inline Answer::Why why(std::string_view word) {
    for (const WhyWord& each : kWhyWords)
        if (each.word == word)
            return each.why;
    return Answer::Why::unsaid;
}

} // namespace detail

// The answer a line of the helper gives; none when the line is not one of ours.
inline std::optional<Answer> parseAnswer(std::string_view line) {
    const Message message = parseMessage(line);
    const auto* verb =
        std::find_if(std::begin(detail::kAnswerVerbs), std::end(detail::kAnswerVerbs),
                     [&](const detail::AnswerWord& each) { return each.verb == message.verb; });
    if (message.verb.empty() || verb == std::end(detail::kAnswerVerbs))
        return std::nullopt;
    Answer answer{.kind = verb->kind, .id = message.id};
    const std::vector<std::string>& words = message.words;
    switch (answer.kind) {
    case Answer::Kind::ready: {
        const auto rate = words.size() == 2 ? detail::number(words[0], 1, 1 << 24) : std::nullopt;
        const auto channels = words.size() == 2 ? detail::number(words[1], 1, kMostChannels) : std::nullopt;
        if (!rate || !channels)
            return std::nullopt;
        answer.rate = *rate;
        answer.channels = *channels;
        return answer;
    }
    case Answer::Kind::none:
    case Answer::Kind::gone:
        if (words.size() != 1)
            return std::nullopt;
        answer.why = detail::why(words[0]);
        // No server or no microphone at an open; the server or the audio layer gone.
        if (answer.why == Answer::Why::unsaid ||
            answer.why ==
                (answer.kind == Answer::Kind::none ? Answer::Why::audioLayer : Answer::Why::microphone))
            return std::nullopt;
        return answer;
    case Answer::Kind::devices: {
        if (words.size() != 1)
            return std::nullopt;
        if (detail::why(words[0]) == Answer::Why::server) {
            answer.why = Answer::Why::server;
            return answer;
        }
        const auto count = detail::number(words[0], 0, 1 << 20);
        if (!count)
            return std::nullopt;
        answer.count = *count;
        return answer;
    }
    default:
        return words.empty() ? std::optional<Answer>(answer) : std::nullopt;
    }
}

// The line of an answer, as parseAnswer reads it.
inline std::string formatAnswer(const Answer& answer) {
    std::string_view verb;
    for (const detail::AnswerWord& each : detail::kAnswerVerbs)
        if (each.kind == answer.kind)
            verb = each.verb;
    std::vector<std::string> words;
    switch (answer.kind) {
    case Answer::Kind::ready:
        words = {std::to_string(answer.rate), std::to_string(answer.channels)};
        break;
    case Answer::Kind::devices:
        if (answer.why != Answer::Why::server) {
            words = {std::to_string(answer.count)};
            break;
        }
        [[fallthrough]];
    case Answer::Kind::none:
    case Answer::Kind::gone:
        for (const detail::WhyWord& each : detail::kWhyWords)
            if (each.why == answer.why)
                words = {std::string(each.word)};
        break;
    default:
        break;
    }
    return formatMessage(verb, answer.id, words);
}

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
