// The kestrel tool's commands. Each takes the arguments after its name and
// returns the process's exit code.
#pragma once

#include <string>
#include <vector>

namespace kestrel::tool {

using Arguments = std::vector<std::string>;

int RunDemo(const Arguments& Args);
int RunReplay(const Arguments& Args);
int RunLive(const Arguments& Args);

}  // namespace kestrel::tool
