// Work spread over the processor's cores. Callers split their work so that every item's result depends
// only on its input, never on which thread ran it or when: the output is the same on every thread count.
#pragma once

#include <cstdint>
#include <functional>

namespace KCORE {

// Threads a parallel loop may use, the calling one included; 0 (the default) means one per hardware
// thread. Tests set it to compare results across thread counts.
void SetWorkerThreadCount(int count);
int GetWorkerThreadCount();

// Runs body(begin, end, worker) over [0, count) in pieces of about `grain` items, on up to
// GetWorkerThreadCount() threads; worker (0 to that count - 1) names per-thread scratch space. Returns
// once every piece is done. Small loops run on the calling thread alone.
void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t begin, int64_t end, int worker)>& body);

} // namespace KCORE
