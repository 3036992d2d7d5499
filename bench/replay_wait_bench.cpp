// What waiting costs: `kestrel replay` of 200,000 stream frames with one wait
// request always outstanding (wait=0, one request per frame) against one
// request every 100 frames (wait=100). The frames are generated into a
// classic pcap once; each run is the tool itself, so the figures are the
// command's own, start to summary. Reported: the wall and CPU time of each
// run (the CPU time from the child's resource usage, which a busy machine
// disturbs less) and their ratios.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/registry.h"
#include "machine/traffic/frames.h"

extern char** environ;

namespace kestrel::bench {
namespace {

#ifdef KESTREL_BENCH_TOOL
constexpr std::uint32_t Frames = 200'000;
constexpr std::size_t PayloadLength = 64;
const char* const Stream = "192.168.10.2:50000";  // the frames' source and destination port

void Put32(std::FILE* Out, std::uint32_t Value) { std::fwrite(&Value, 4, 1, Out); }
void Put16(std::FILE* Out, std::uint16_t Value) { std::fwrite(&Value, 2, 1, Out); }

// Writes the frames as a classic little-endian pcap (Ethernet); false when it cannot.
bool WriteCapture(const std::string& Path) {
    std::FILE* Out = std::fopen(Path.c_str(), "wb");
    if (!Out) return false;
    Put32(Out, 0xA1B2C3D4);
    Put16(Out, 2);
    Put16(Out, 4);
    Put32(Out, 0);
    Put32(Out, 0);
    Put32(Out, 65535);
    Put32(Out, 1);  // Ethernet
    machine::UdpFrame Frame;  // 192.168.10.2 -> 192.168.10.1:50000
    for (std::uint32_t I = 0; I < Frames; ++I) {
        Frame.Payload = machine::PatternPayload(PayloadLength, I);
        std::vector<std::uint8_t> Bytes = Frame.Build();
        Put32(Out, I / 1000);
        Put32(Out, I % 1000 * 1000);
        Put32(Out, static_cast<std::uint32_t>(Bytes.size()));
        Put32(Out, static_cast<std::uint32_t>(Bytes.size()));
        std::fwrite(Bytes.data(), 1, Bytes.size(), Out);
    }
    return std::fclose(Out) == 0;
}

struct Measured {
    double WallSeconds = 0;
    double CpuSeconds = 0;  // user + system of the tool
    std::string Output;     // its standard output
    bool Ok = false;
};

// Runs `kestrel replay CAPTURE --stream SOURCE:PORT,wait=K`.
Measured RunReplay(const std::string& Capture, unsigned WaitEvery) {
    Measured Result;
    const std::string Spec = std::string(Stream) + ",wait=" + std::to_string(WaitEvery);
    const char* Arguments[] = {KESTREL_BENCH_TOOL, "replay", Capture.c_str(), "--stream", Spec.c_str(), nullptr};
    int Pipe[2];
    if (pipe(Pipe) != 0) return Result;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
    pid_t Child;
    const auto Start = std::chrono::steady_clock::now();
    int Spawned = posix_spawn(&Child, KESTREL_BENCH_TOOL, &Actions, nullptr, const_cast<char**>(Arguments), environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(Pipe[1]);
    if (Spawned != 0) {
        close(Pipe[0]);
        return Result;
    }
    char Chunk[256];
    for (ssize_t Got; (Got = read(Pipe[0], Chunk, sizeof Chunk)) > 0;) Result.Output.append(Chunk, Got);
    close(Pipe[0]);
    int Status = 0;
    rusage Usage{};
    wait4(Child, &Status, 0, &Usage);
    Result.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    auto Seconds = [](const timeval& T) { return T.tv_sec + T.tv_usec / 1e6; };
    Result.CpuSeconds = Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
    Result.Ok = WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    return Result;
}

void ReplayWaitCost(benchmark::State& State) {
    std::string Template = (std::filesystem::temp_directory_path() / "kestrel-bench-replay-XXXXXX").string();
    int Fd = mkstemp(Template.data());
    if (Fd < 0) {
        State.SkipWithError("cannot create the capture file");
        return;
    }
    close(Fd);
    const std::string Capture = Template;
    if (!WriteCapture(Capture)) {
        std::remove(Capture.c_str());
        State.SkipWithError("cannot write the capture file");
        return;
    }
    const std::string Expected = "session=1 stored=" + std::to_string(Frames) + " ";
    for (auto _ : State) {
        Measured Batched = RunReplay(Capture, 100);
        Measured PerFrame = RunReplay(Capture, 0);
        for (const Measured* Run : {&Batched, &PerFrame}) {
            if (!Run->Ok || Run->Output.find(Expected) == std::string::npos) {
                std::remove(Capture.c_str());
                State.SkipWithError(("kestrel replay did not store every frame: " + Run->Output).c_str());
                return;
            }
        }
        State.SetIterationTime(PerFrame.WallSeconds);
        State.counters["wait0_s"] = PerFrame.WallSeconds;
        State.counters["wait100_s"] = Batched.WallSeconds;
        State.counters["wall_ratio"] = PerFrame.WallSeconds / Batched.WallSeconds;
        State.counters["wait0_cpu_s"] = PerFrame.CpuSeconds;
        State.counters["wait100_cpu_s"] = Batched.CpuSeconds;
        State.counters["cpu_ratio"] = PerFrame.CpuSeconds / Batched.CpuSeconds;
        // What one wait request adds to a frame, in CPU time.
        State.counters["us_per_wait"] = (PerFrame.CpuSeconds - Batched.CpuSeconds) / Frames * 1e6;
    }
    std::remove(Capture.c_str());
}
#endif

}  // namespace

void RegisterReplayBenchmarks() {
#ifdef KESTREL_BENCH_TOOL
    benchmark::RegisterBenchmark("replay/wait0-vs-wait100/frames:200000", ReplayWaitCost)
        ->Iterations(1)
        ->Repetitions(1)  // two runs of the tool, half a minute or more: once is enough
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
}

}  // namespace kestrel::bench
