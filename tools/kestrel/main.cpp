// kestrel: the KESTREL driver at work in the simulated machine.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "tools/kestrel/commands.h"

namespace {

struct Command {
    const char* Name;
    int (*Run)(const kestrel::tool::Arguments&);
    const char* Summary;
};

// One line per command.
const Command Commands[] = {
    {"demo", kestrel::tool::RunDemo, "a synthetic GigE Vision camera captured through the driver (the main job)"},
    {"replay", kestrel::tool::RunReplay, "a capture file (pcap or pcapng) run through the driver, deterministically"},
    {"live", kestrel::tool::RunLive, "frames of a Linux interface (libpcap) indicated through the driver as they arrive"},
};

void Usage(std::FILE* Out) {
    std::fprintf(Out, "usage: kestrel COMMAND [ARGS]...   (kestrel COMMAND --help for its options)\n\n");
    for (const Command& Each : Commands) std::fprintf(Out, "  %-8s %s\n", Each.Name, Each.Summary);
}

}  // namespace

int main(int Argc, char** Argv) {
    if (Argc < 2 || std::strcmp(Argv[1], "--help") == 0 || std::strcmp(Argv[1], "-h") == 0) {
        Usage(Argc < 2 ? stderr : stdout);
        return Argc < 2 ? 2 : 0;
    }
    for (const Command& Each : Commands) {
        if (std::strcmp(Argv[1], Each.Name) != 0) continue;
        try {
            return Each.Run(kestrel::tool::Arguments(Argv + 2, Argv + Argc));
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "kestrel %s: not enough memory\n", Each.Name);
            return 1;
        } catch (const std::exception& Failure) {
            std::fprintf(stderr, "kestrel %s: %s\n", Each.Name, Failure.what());
            return 1;
        }
    }
    std::fprintf(stderr, "kestrel: unknown command '%s'\n", Argv[1]);
    Usage(stderr);
    return 2;
}
