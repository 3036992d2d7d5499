#include "tests/stress/run_record.h"

namespace kestrel::stress {

void FailureLog::Add(std::string Failure) {
    std::lock_guard Guard(Lock);
    ++Total;
    if (Found.size() < KeptInFull) Found.push_back(std::move(Failure));
}

std::vector<std::string> FailureLog::Failures() const {
    std::lock_guard Guard(Lock);
    return Found;
}

std::size_t FailureLog::Count() const {
    std::lock_guard Guard(Lock);
    return Total;
}

}  // namespace kestrel::stress
