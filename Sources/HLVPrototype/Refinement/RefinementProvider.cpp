/*
 * Returns the text unchanged and ignores the stop token.
 */
#include "HLVPrototype/Refinement/RefinementProvider.h"

namespace hlv {

QCoro::Task<QString> DisabledRefinementProvider::refine(QString text, std::stop_token) {
    co_return text;
}

} // namespace hlv
