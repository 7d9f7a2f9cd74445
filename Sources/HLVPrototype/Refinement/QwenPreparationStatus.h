#pragma once

namespace hlv {

// The start-up state of one local language-model server, as the settings window shows it.
enum class QwenPreparationStatus { idle, preparing, ready, failed };

} // namespace hlv
