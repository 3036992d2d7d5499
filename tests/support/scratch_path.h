// A path under the test temporary directory that no other test, and no other
// run of the same test in another process or build, uses at the same time:
// ctest runs tests in parallel, each in a process of its own.
#pragma once

#include <filesystem>
#include <string>

namespace kestrel::test {

// TempDir()/kestrel-<pid>-<suite>.<test>-<Leaf>
std::filesystem::path ScratchPath(const std::string& Leaf);

}  // namespace kestrel::test
