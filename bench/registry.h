// The benchmark families of kestrel_bench, registered by main in the order
// they run: each capture benchmark next to its copy limit, the peers last.
#pragma once

namespace kestrel::bench {

void RegisterCapturePathBenchmarks();
void RegisterLockScalingBenchmarks();
void RegisterEndToEndBenchmarks();
void RegisterPeerBenchmarks();

}  // namespace kestrel::bench
