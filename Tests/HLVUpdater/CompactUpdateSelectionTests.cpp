/*
 * Checks with two tables how a build number is read from text and which candidate, if any, is
 * preferred for a compact channel. An index comes back only when the caller is eligible, has a
 * channel, and a candidate on exactly that channel carries the highest build; otherwise the result
 * is nullopt.
 */
#include "HLVUpdatePolicy/CompactUpdateSelection.h"

#include <gtest/gtest.h>

#include <limits>

namespace hlv {
namespace {

using Candidate = CompactUpdateSelection::Candidate;

struct BuildCase {
    QString text;
    std::optional<std::uint64_t> expected;
};

TEST(CompactUpdateSelection, ReadsBuildNumbers) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // One sign is accepted, but a minus only before zeros. Overflow is judged by value and not by
    // length: leading zeros before 2^64 - 1 still read, while one more than that gives nullopt.
    const BuildCase cases[] = {
        {"121", 121},
        {"+121", 121},
        {"-0", 0},
        {"-000", 0},
        {"0042", 42},
        {"-1", std::nullopt},
        {"1.2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"1e3", std::nullopt},
        {"١٢٣", std::nullopt}, // digits, but not ASCII
        {"18446744073709551615", max},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"000018446744073709551615", max},
    };
    for (const BuildCase& c : cases)
        EXPECT_EQ(CompactUpdateSelection::buildNumber(c.text), c.expected) << c.text.toStdString();
}

struct SelectionCase {
    const char* name;
    std::vector<Candidate> candidates;
    std::optional<QString> compactChannel;
    bool eligible;
    std::optional<std::size_t> expected;
};

TEST(CompactUpdateSelection, PrefersTheCompactItemOnlyWhenItCarriesTheNewestBuild) {
    // Gives "models-ab12". The letters matter for "caseDiffers", where "MODELS-AB12" must not
    // match.
    const QString models = QStringLiteral("models-") + QString::number(0xab12, 16);
    const std::vector<Candidate> sameBuild{{"120", std::nullopt}, {"120", models}};
    // In "firstOfTwoCompact", "+120" and "120" are the same build, so the earlier index 1 wins
    // over 2. In "unreadableBeside", one version that cannot be read is enough to prefer nothing.
    const SelectionCase cases[] = {
        {"noChannel", sameBuild, std::nullopt, true, std::nullopt},
        {"notEligible", sameBuild, models, false, std::nullopt},
        {"empty", {}, models, true, std::nullopt},
        {"sameBuild", sameBuild, models, true, 1},
        {"newerFull", {{"121", std::nullopt}, {"120", models}}, models, true, std::nullopt},
        {"firstOfTwoCompact", {{"119", models}, {"+120", models}, {"120", models}}, models, true, 1},
        {"unreadableBeside", {{"120", models}, {"1.2", std::nullopt}}, models, true, std::nullopt},
        {"caseDiffers", {{"120", models.toUpper()}, {"119", models}}, models, true, std::nullopt},
        {"otherChannel", {{"120", QStringLiteral("beta")}}, models, true, std::nullopt},
        {"zeroBuild", {{"-0", models}}, models, true, 0},
    };
    for (const SelectionCase& c : cases)
        EXPECT_EQ(CompactUpdateSelection::preferredIndex(c.candidates, c.compactChannel, c.eligible),
                  c.expected)
            << c.name;
}

} // namespace
} // namespace hlv
