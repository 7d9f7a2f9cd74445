/*
 * Checks the two steps a recognised text goes through: an awaited refinement by a provider, then a
 * clean-up that removes fillers and afterwards applies the user's vocabulary. The table runs both
 * steps on the same input with different replies and settings and compares the text after each
 * step. A last test drops the pipeline while its refinement is still waiting at a gate, to show
 * that the running task does not depend on the pipeline object.
 */
#include "HLVPrototype/Refinement/TranscriptPipeline.h"

#include "FakeRefinementProvider.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

using namespace hlv;
using test::FakeRefinementProvider;

namespace {

using Reply = FakeRefinementProvider::Reply;

// The reply is captured by value, since the fake keeps the function after this call has returned.
std::shared_ptr<FakeRefinementProvider> answering(Reply reply) {
    return std::make_shared<FakeRefinementProvider>(QStringLiteral("fake"),
                                                    [reply](const QString&, int) { return reply; });
}

} // namespace

// Each row gives the text after refinement and the text after clean-up. With both settings on, "um
// k8s is up" first loses its filler and then becomes "Kubernetes is up".
TEST(TranscriptPipeline, RefinesThenRemovesFillersThenAppliesTheVocabulary) {
    struct Case {
        const char* name;
        QString recognised;
        Reply reply;
        TranscriptPipeline::Cleanup cleanup;
        QString refined;
        QString delivered;
    };
    // The double space is deliberate test data: where a refinement is blank, fails or is
    // cancelled, the result must equal this text with its spacing untouched.
    const QString recognised = u"um so k8s is  up"_qs;
    const Case cases[] = {
        {"refinedOnly",
         recognised,
         Reply(u"Um, so k8s is up."_qs),
         {},
         u"Um, so k8s is up."_qs,
         u"Um, so k8s is up."_qs},
        {"blankRefinementKeepsTheRecognisedText",
         recognised,
         Reply(u" \n\t "_qs),
         {},
         recognised,
         recognised},
        {"failedRefinementKeepsTheRecognisedText",
         recognised,
         Reply(HLVError::smartRefinementFailed()),
         {},
         recognised,
         recognised},
        {"cancelledRefinementKeepsTheRecognisedText",
         recognised,
         Reply(FakeRefinementProvider::Cancel{}),
         {},
         recognised,
         recognised},
        {"fillersGoFromTheRefinedText",
         recognised,
         Reply(u"Um, so k8s is up."_qs),
         {true, {}},
         u"Um, so k8s is up."_qs,
         u"So k8s is up."_qs},
        {"vocabularyWithoutFillerRemoval",
         recognised,
         Reply(u"Um, so k8s is up."_qs),
         {false, u"k8s = Kubernetes"_qs},
         u"Um, so k8s is up."_qs,
         u"Um, so Kubernetes is up."_qs},
        {"fillersThenVocabulary",
         recognised,
         Reply(u"um k8s is up"_qs),
         {true, u"k8s = Kubernetes"_qs},
         u"um k8s is up"_qs,
         u"Kubernetes is up"_qs},
        // The written form is the user's own: fillers in it are not removed afterwards.
        {"writtenFormIsNotCleaned",
         u"yep sure"_qs,
         Reply(u"yep sure"_qs),
         {true, u"yep = you know"_qs},
         u"yep sure"_qs,
         u"you know sure"_qs},
        {"textOfOnlyFillersStays", u"um uh"_qs, Reply(u"um uh"_qs), {true, {}}, u"um uh"_qs, u"um uh"_qs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refinement = answering(c.reply);
        const TranscriptPipeline pipeline(refinement, c.cleanup);
        const QString refined = test::await(pipeline.refine(c.recognised));
        EXPECT_EQ(refined, c.refined);
        // One call with the recognised text as it was: neither fillers nor vocabulary are applied
        // before the provider sees it.
        EXPECT_EQ(refinement->calls, QStringList{c.recognised});
        EXPECT_EQ(pipeline.clean(refined), c.delivered);
        // The clean-up settings alone must give the same text as the pipeline built with them.
        EXPECT_EQ(c.cleanup.apply(refined), c.delivered);
    }
}

TEST(TranscriptPipeline, TheRefinementOutlivesAPipelineDroppedWhileItRuns) {
    test::Gate gate;
    auto refinement = std::make_shared<FakeRefinementProvider>();
    refinement->gate = &gate;
    auto pipeline = std::make_shared<const TranscriptPipeline>(refinement, TranscriptPipeline::Cleanup{});
    std::optional<QString> refined;
    // The lambda captures nothing and takes references to locals of the test, which stay alive
    // until the coroutine has ended.
    auto run = [](std::shared_ptr<const TranscriptPipeline>& held,
                  std::optional<QString>& out) -> QCoro::Task<void> {
        QCoro::Task<QString> task = held->refine(u"words"_qs);
        // Drops the last reference to the pipeline after refine() has started and before its
        // result is awaited, so the rest of the task runs without it.
        held.reset();
        out = co_await task;
    };
    auto task = run(pipeline, refined);
    // The test gives up its own reference too, leaving the provider to be kept alive by the
    // running refinement.
    refinement.reset();
    // One waiter proves that the provider was reached and is suspended; otherwise the pipeline
    // would not have been dropped in mid-run.
    ASSERT_EQ(gate.waiting(), 1u);
    EXPECT_FALSE(pipeline);
    gate.releaseOne();
    EXPECT_EQ(refined, u"WORDS"_qs);
}
