#pragma once

#include "HLVPrototype/Refinement/QwenPersistentServer.h"
#include "HLVPrototype/Refinement/QwenPreparationStatus.h"
#include "HLVPrototype/Refinement/QwenServerEnvironment.h"
#include "HLVPrototype/Core/SmartLocalModel.h"

#include <memory>
#include <vector>

namespace hlv {

// The process-wide owner of the local language-model servers, one per model. Activation keeps
// at most one model loaded. Callable from any thread; the pool's lock guards only its table
// and is never held while a server is started or stopped.
struct QwenServerPool {
    // The model's server, created idle (not started) when the table has none.
    static std::shared_ptr<QwenPersistentServer> server(SmartLocalModel model);
    // Makes the model's server the only one, stops all others, then starts it if needed.
    static void activate(SmartLocalModel model);
    // Empties the table and stops every server (asks, does not wait).
    static void shutdownAll();
    static QwenPreparationStatus preparationStatus(SmartLocalModel model);

    // The environment new servers get. By default the app's, with a scheduler on the main
    // thread; the composition root or a test may set another before servers are made.
    static void setEnvironment(std::shared_ptr<QwenServerEnvironment> environment);
    static std::shared_ptr<QwenServerEnvironment> environment();
    // The models that have a server now, in no particular order.
    static std::vector<SmartLocalModel> models();
};

} // namespace hlv
