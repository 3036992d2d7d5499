#include "tests/support/scratch_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrel::test {

std::filesystem::path ScratchPath(const std::string& Leaf) {
    const ::testing::TestInfo* Test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string Name = "kestrel-" + std::to_string(getpid()) + "-" +
                       (Test ? std::string(Test->test_suite_name()) + "." + Test->name() : "scratch") + "-" + Leaf;
    // Parameterized tests are named Suite/Test/N.
    for (char& Character : Name) {
        if (Character == '/') Character = '_';
    }
    return std::filesystem::path(::testing::TempDir()) / Name;
}

}  // namespace kestrel::test
