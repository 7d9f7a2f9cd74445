#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QSet>

namespace hlv {

class UserDefaults;

// The optional downloads the user asked for that have not finished or been cancelled, kept in
// the user defaults so that the next launch resumes them.
struct OptionalModelDownloadIntent {
    OptionalModelDownloadIntent() = delete;

    static constexpr const char* kModelsKey = "model.optional-qwen.download-requested";
    static constexpr const char* kSageKey = "model.sage.download-requested";

    // The stored raw values that name a model; anything else is ignored.
    static QSet<SmartLocalModel> models(const UserDefaults& defaults);
    // Adds or removes the model and stores the set as raw values in ascending order.
    static void set(SmartLocalModel model, bool requested, UserDefaults& defaults);

    static bool sageRequested(const UserDefaults& defaults);
    static void setSage(bool requested, UserDefaults& defaults);
};

} // namespace hlv
