/*
 * Adapts the updater's admission gate to the interface recordings use: a token goes out as text
 * and comes back as text to be finished.
 */
#include "HLVPrototype/UpdateWiring.h"

#include "HLVPrototype/Dictation/Capture/CaptureAdmissionGate.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"

namespace hlv {

namespace {

class UpdateGateCaptureAdmission final : public CaptureAdmissionGate {
public:
    explicit UpdateGateCaptureAdmission(UpdateAdmissionGate& gate) : m_gate(gate) {}
    std::optional<QString> beginCapture() override {
        const auto token = m_gate.begin(UpdateAdmissionGate::Activity::capture);
        if (!token)
            return std::nullopt;
        // QUuid::fromString in finish() also reads the form without braces, so the same token
        // comes back.
        return token->toString(QUuid::WithoutBraces);
    }
    void finish(const QString& token) override { m_gate.finish(QUuid::fromString(token)); }

private:
    UpdateAdmissionGate& m_gate;
};

} // namespace

UpdateWiring::UpdateWiring(DirectUpdaterManager::Collaborators collaborators)
    : m_updater(DirectUpdaterManager::make(std::move(collaborators))) {
    if (m_updater)
        m_captureAdmission = std::make_unique<UpdateGateCaptureAdmission>(m_updater->gate());
}

// Defined where CaptureAdmissionGate is complete, as unique_ptr needs to delete it; the adapter
// goes before the updater whose gate it refers to.
UpdateWiring::~UpdateWiring() = default;

} // namespace hlv
