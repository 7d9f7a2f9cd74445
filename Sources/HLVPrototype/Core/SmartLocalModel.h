#pragma once

#include "HLVPrototype/Core/RawValues.h"

#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace hlv {

// The local language models Smart Local refinement can run.
enum class SmartLocalModel { qwen06, qwen17, qwen4, gemma4E2B };

// Listed in catalogue order, which is also allCases<SmartLocalModel>().
template <> struct RawValues<SmartLocalModel> {
    static constexpr std::pair<SmartLocalModel, const char*> table[] = {
        {SmartLocalModel::gemma4E2B, "gemma4E2B"},
        {SmartLocalModel::qwen06, "qwen06"},
        {SmartLocalModel::qwen17, "qwen17"},
        {SmartLocalModel::qwen4, "qwen4"},
    };
};

struct SmartLocalModelInfo {
    const char* folder;
    const char* file;
    std::int64_t minimumSize; // a usable file is strictly larger
    bool inVerifiedCoreStore; // shipped by the complete edition
};

const SmartLocalModelInfo& info(SmartLocalModel model);
// Lets a test install real model files of a few kilobytes; none restores the real bound. Call
// it before anything reads the table.
void setMinimumSizeForTesting(SmartLocalModel model, std::optional<std::int64_t> size);
QString title(SmartLocalModel model);
// The model's name alone, without the label the picker adds ("Gemma 4 E2B Q4"): what a sentence names.
QString name(SmartLocalModel model);
// The download size as the cards and status lines show it ("805 MB").
QString sizeLabel(SmartLocalModel model);

// Selected first, then installed ones, then catalogue order.
std::vector<SmartLocalModel> orderedForDisplay(SmartLocalModel selected,
                                               const QSet<SmartLocalModel>& installed);

inline size_t qHash(SmartLocalModel model, size_t seed = 0) {
    return ::qHash(static_cast<int>(model), seed);
}

} // namespace hlv
