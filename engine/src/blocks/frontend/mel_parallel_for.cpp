#include "blocks/frontend/mel_parallel_for.h"

#include "base/threads.h"

namespace auralis {

// The engine's parallel-for has exactly the contract the front end needs.
void mel_parallel_for(int32_t n, const std::function<void(int32_t worker)>& body) { parallel_for(n, body); }

}  // namespace auralis
