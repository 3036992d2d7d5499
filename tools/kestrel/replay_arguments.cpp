#include "tools/kestrel/replay_arguments.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrel::tool {

bool TakeValue(const std::vector<std::string>& Args, std::size_t& At, const std::string& Name, std::string& Value) {
    const std::string& Arg = Args[At];
    if (Arg == Name) {
        if (At + 1 >= Args.size()) throw UsageError(Name + " needs a value");
        Value = Args[At + 1];
        At += 2;
        return true;
    }
    if (Arg.size() > Name.size() && Arg.compare(0, Name.size(), Name) == 0 && Arg[Name.size()] == '=') {
        Value = Arg.substr(Name.size() + 1);
        At += 1;
        return true;
    }
    return false;
}

std::size_t ParsePositive(const std::string& Option, const std::string& Text) {
    std::size_t Value = 0;
    auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || Value == 0) {
        throw UsageError(Option + " '" + Text + "': expected a whole number greater than 0");
    }
    return Value;
}

double ParseSeconds(const std::string& Option, const std::string& Text) {
    // As kestrel demo reads its --duration: sscanf, and nothing may follow the number.
    double Value = 0;
    char Tail = 0;
    if (std::sscanf(Text.c_str(), "%lf%c", &Value, &Tail) != 1 || !std::isfinite(Value) || Value <= 0 ||
        Value > 1e9) {
        throw UsageError(Option + " '" + Text + "': expected seconds, more than 0 (such as 10 or 0.5)");
    }
    return Value;
}

bool TakeRunOption(const std::vector<std::string>& Args, std::size_t& At, RunOptions& Options) {
    std::string Value;
    if (TakeValue(Args, At, "--stream", Value)) {
        try {
            Options.Streams.push_back(ParseStreamSpec(Value));
        } catch (const std::invalid_argument& Bad) {
            throw UsageError(Bad.what());
        }
        return true;
    }
    if (TakeValue(Args, At, "--passed", Value)) {
        if (Value.empty()) throw UsageError("--passed needs a file name");
        Options.PassedFile = Value;
        return true;
    }
    if (TakeValue(Args, At, "--split", Value)) {
        Options.SplitBytes = ParsePositive("--split", Value);
        return true;
    }
    if (TakeValue(Args, At, "--save-images", Value)) {
        if (Value.empty()) throw UsageError("--save-images needs a directory");
        Options.ImagesDirectory = Value;
        return true;
    }
    return false;
}

std::string RunOptionsHelp() {
    return StreamSpecHelp() +
           "  --passed FILE        pcap (Ethernet) of every frame indicated up to the protocols, in order\n"
           "  --split BYTES        spread each frame over MDLs of BYTES bytes (the last shorter);\n"
           "                       default: one MDL per frame\n"
           "  --save-images DIR    reassemble GVSP from each payload-mode session and write every complete\n"
           "                       8- or 16-bit monochrome image as DIR/sessionI-imageNNNNNN-blockID.png\n"
           "Standard output: one line `session=I stored=S ranges=R` per --stream (S slots handed out,\n"
           "R wait requests answered), then `frames=F passed=P consumed=C` (frames indicated, passed up\n"
           "to the protocols, returned to the adapter by the filter). Refused setup requests, records\n"
           "cut by the snap length and, for each session that did not store every frame of its stream,\n"
           "how many and why (slot too small, no mapping, ring full, frame shorter than its UDP length)\n"
           "go to standard error.\n";
}

}  // namespace kestrel::tool
