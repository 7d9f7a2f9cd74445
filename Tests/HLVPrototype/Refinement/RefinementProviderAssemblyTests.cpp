/*
 * Checks which refinement provider the assembly builds for a recording's settings: a disabled one,
 * a bounded local model, or a router by language. The harness passes in a factory, a shared SAGE
 * provider and a readiness question, and records how each is used. Tests then compare the
 * providers found inside the result with the recorded ones by pointer, and check that routes which
 * don't need a model or the readiness answer never ask for it.
 */
#include "HLVPrototype/Refinement/RefinementProviderAssembly.h"

#include "HLVPrototype/Refinement/AutomaticLanguageRefinementProvider.h"
#include "HLVPrototype/Refinement/BoundedRefinementProvider.h"

#include "FakeRefinementProvider.h"

#include <gtest/gtest.h>

using namespace hlv;
using hlv::test::FakeRefinementProvider;

namespace {

// Must outlive the assembly it hands out and any copy of its callbacks, because they capture this
// and write to the counters and lists here.
struct Harness {
    std::vector<SmartLocalModel> madeFor;
    std::vector<RefinementProviderPtr> made;
    RefinementProviderPtr sage =
        std::make_shared<FakeRefinementProvider>(u"sage-fredt5-distilled-95m-onnx-int8"_qs);
    // Read when the question is asked, not when the assembly is built, so a test can change it
    // between calls to make.
    bool sageReady = true;
    int readyAsked = 0;

    RefinementProviderAssembly assembly() {
        return RefinementProviderAssembly(
            [this](SmartLocalModel model) {
                madeFor.push_back(model);
                made.push_back(std::make_shared<FakeRefinementProvider>(u"local"_qs));
                // Keeping the pointer in made lets a test prove that the provider inside the
                // result is this very object.
                return made.back();
            },
            sage,
            [this] {
                ++readyAsked;
                return sageReady;
            },
            Cld2LanguageRecognizer::shared());
    }
};

// Gives null both for a null provider and for one without the bounding wrapper, so comparing the
// result with a real provider also proves that the wrapper is there.
RefinementProviderPtr baseOf(const RefinementProviderPtr& p) {
    auto bounded = std::dynamic_pointer_cast<BoundedRefinementProvider>(p);
    return bounded ? bounded->base() : nullptr;
}

} // namespace

TEST(RefinementProviderAssembly, SmartFormattingOffIsDisabledWhateverTheRouting) {
    for (auto routing : {SmartRefinementRoutingMode::automaticByLanguage,
                         SmartRefinementRoutingMode::selectedMultilingualModel}) {
        Harness h;
        // The leading false switches formatting off. The model is still given, and the empty
        // madeFor shows that it is not built.
        const auto provider = h.assembly().make({false, routing, SmartLocalModel::qwen4});
        ASSERT_TRUE(std::dynamic_pointer_cast<DisabledRefinementProvider>(provider));
        EXPECT_EQ(provider->providerID(), u"disabled"_qs);
        EXPECT_TRUE(h.madeFor.empty());
        EXPECT_EQ(h.readyAsked, 0);
    }
}

TEST(RefinementProviderAssembly, SelectedModelIsTheBoundedLocalProvider) {
    Harness h;
    // The assembly is a temporary that is gone after this statement, so the provider must be
    // usable without it.
    const auto provider = h.assembly().make(
        {true, SmartRefinementRoutingMode::selectedMultilingualModel, SmartLocalModel::qwen17});
    EXPECT_EQ(h.madeFor, std::vector<SmartLocalModel>{SmartLocalModel::qwen17});
    EXPECT_EQ(baseOf(provider), h.made.front());
    EXPECT_EQ(h.readyAsked, 0);
}

TEST(RefinementProviderAssembly, AutomaticRoutingFillsSlotsAndAsksForSageEachTime) {
    Harness h;
    const auto assembly = h.assembly();
    // One assembly serves all three rounds. Going from ready to not ready and back shows that
    // neither answer is remembered: the Russian slot is filled, empty, then filled again.
    for (bool ready : {true, false, true}) {
        h.sageReady = ready;
        const auto provider = assembly.make(
            {true, SmartRefinementRoutingMode::automaticByLanguage, SmartLocalModel::gemma4E2B});
        auto router = std::dynamic_pointer_cast<AutomaticLanguageRefinementProvider>(provider);
        ASSERT_TRUE(router);
        EXPECT_EQ(router->providerID(), u"automatic-language-routing-v1"_qs);
        EXPECT_EQ(router->english(), nullptr);
        // The latest local provider is expected each round, so reusing the one from an earlier
        // round would fail here.
        EXPECT_EQ(baseOf(router->multilingual()), h.made.back());
        if (ready)
            EXPECT_EQ(baseOf(router->russian()), h.sage); // the shared SAGE provider, bounded
        else
            EXPECT_EQ(router->russian(), nullptr);
    }
    EXPECT_EQ(h.readyAsked, 3);
    EXPECT_EQ(h.made.size(), 3u); // a fresh local provider per recording
}
