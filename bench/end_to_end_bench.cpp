// Placeholder removed when the end-to-end benchmark lands.
#include "bench/registry.h"
namespace kestrel::bench {
void RegisterEndToEndBenchmarks() {}
void RegisterPeerBenchmarks() {}
}  // namespace kestrel::bench
