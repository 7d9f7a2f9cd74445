#pragma once

#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Speech/TranscriptionProvider.h"

#include "../Refinement/FakeRefinementProvider.h"

#include <QByteArray>
#include <QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace hlv::test {

// A speech provider that answers from a script, one entry per request, and records every
// request. With a gate, each request waits until the test lets it go.
class FakeTranscriptionProvider final : public TranscriptionProvider {
public:
    using Reply = std::variant<QString, HLVError>;
    using Script = std::function<Reply(int call, const CapturedAudio& audio)>;

    explicit FakeTranscriptionProvider(Script script) : m_script(std::move(script)) {}

    QString providerID() const override { return QStringLiteral("fake-speech"); }

    QCoro::Task<TranscriptionResult> transcribe(CapturedAudio audio,
                                                std::optional<QString> language) override {
        const int call = static_cast<int>(requests.size());
        requests.push_back(audio.pcm16LE);
        languages.push_back(language);
        if (gate)
            co_await gate->wait();
        const Reply reply = m_script(call, audio);
        if (const auto* error = std::get_if<HLVError>(&reply))
            throw *error;
        co_return TranscriptionResult{std::get<QString>(reply), providerID(), 0};
    }

    std::vector<QByteArray> requests;
    std::vector<std::optional<QString>> languages;
    Gate* gate = nullptr;

private:
    Script m_script;
};

// Runs a task without waiting for it, keeping its outcome for the test to look at.
template <class T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;

    // The code of the HLVError it ended with, if it ended with one.
    std::optional<HLVError::Code> errorCode() const {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const HLVError& e) {
            return e.code();
        } catch (...) {
            return std::nullopt;
        }
    }
};

template <class T> QCoro::Task<void> startInto(QCoro::Task<T> task, Outcome<T>& outcome) {
    try {
        outcome.value = co_await std::move(task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.done = true;
}

} // namespace hlv::test
