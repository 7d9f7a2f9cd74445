/*
 * Keeps the table of local models and the strings shown for them. The table is looked up by the
 * numeric value of the enum through a mutable copy, so a test can change a size bound while the
 * constant rows keep the real one. The strings come from switches over the same enum, and the
 * picker's order is computed from the selection, the installed set and the catalogue order.
 */
#include "HLVPrototype/Core/SmartLocalModel.h"

#include <algorithm>

namespace hlv {

namespace {

// Rows follow the declaration order of the enum, not the catalogue order of RawValues: gemma4E2B
// is 3 as a number, so it is the fourth row here although the catalogue lists it first. A row out
// of place would give a model another one's file and size bound.
constexpr SmartLocalModelInfo kInfos[] = {
    {"Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", 500'000'000, true},
    {"Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", 1'500'000'000, false},
    {"Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", 2'000'000'000, false},
    {"Gemma-4-E2B-GGUF", "gemma-4-E2B-it-Q4_0.gguf", 2'800'000'000, true},
};

// The copy is made on the first call and lists its rows by hand, so a new model needs an entry
// here as well as in kInfos; otherwise its index runs past the end.
SmartLocalModelInfo& currentInfo(SmartLocalModel model) {
    static SmartLocalModelInfo infos[] = {kInfos[0], kInfos[1], kInfos[2], kInfos[3]};
    return infos[static_cast<int>(model)];
}

} // namespace

const SmartLocalModelInfo& info(SmartLocalModel model) {
    return currentInfo(model);
}

void setMinimumSizeForTesting(SmartLocalModel model, std::optional<std::int64_t> size) {
    // The fallback reads kInfos, which earlier overrides never touch, so an empty size restores
    // the real bound after several changes.
    currentInfo(model).minimumSize = size.value_or(kInfos[static_cast<int>(model)].minimumSize);
}

QString sizeLabel(SmartLocalModel model) {
    switch (model) {
    case SmartLocalModel::qwen06:
        return QStringLiteral("805 MB");
    case SmartLocalModel::qwen17:
        return QStringLiteral("1.83 GB");
    case SmartLocalModel::qwen4:
        return QStringLiteral("~2.5 GB");
    case SmartLocalModel::gemma4E2B:
        return QStringLiteral("2.84 GB");
    }
    return {};
}

QString title(SmartLocalModel model) {
    switch (model) {
    case SmartLocalModel::qwen06:
        return QStringLiteral("Qwen3 0.6B Q8 \u00B7 Fast baseline");
    case SmartLocalModel::qwen17:
        return QStringLiteral("Qwen3 1.7B Q8 \u00B7 Balanced");
    case SmartLocalModel::qwen4:
        return QStringLiteral("Qwen3 4B Q4 \u00B7 Best quality");
    case SmartLocalModel::gemma4E2B:
        return QStringLiteral("Gemma 4 E2B Q4 \u00B7 Recommended");
    }
    return {};
}

QString name(SmartLocalModel model) {
    switch (model) {
    case SmartLocalModel::qwen06:
        return QStringLiteral("Qwen3 0.6B Q8");
    case SmartLocalModel::qwen17:
        return QStringLiteral("Qwen3 1.7B Q8");
    case SmartLocalModel::qwen4:
        return QStringLiteral("Qwen3 4B Q4");
    case SmartLocalModel::gemma4E2B:
        return QStringLiteral("Gemma 4 E2B Q4");
    }
    return {};
}

std::vector<SmartLocalModel> orderedForDisplay(SmartLocalModel selected,
                                               const QSet<SmartLocalModel>& installed) {
    std::vector<SmartLocalModel> models = allCases<SmartLocalModel>();
    // Tuples compare from left to right, so the position decides only between models equal in the
    // first two fields. With qwen4 selected and only qwen06 installed, the ranks are qwen4
    // (0,1,3), qwen06 (1,0,1), gemma4E2B (1,1,0) and qwen17 (1,1,2), which is the resulting order.
    const auto rank = [&](SmartLocalModel m) {
        const auto& cases = allCases<SmartLocalModel>();
        const int position = static_cast<int>(std::find(cases.begin(), cases.end(), m) - cases.begin());
        return std::tuple(m == selected ? 0 : 1, installed.contains(m) ? 0 : 1, position);
    };
    std::stable_sort(models.begin(), models.end(), [&](auto a, auto b) { return rank(a) < rank(b); });
    return models;
}

} // namespace hlv
