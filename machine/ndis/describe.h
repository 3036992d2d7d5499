// How the emulated NDIS stack names what it reports.
#pragma once

#include <cstdio>
#include <string>

namespace kestrel::machine {

inline std::string DescribeAddress(const void* Address) {
    char Text[32];
    std::snprintf(Text, sizeof(Text), "%p", Address);
    return Text;
}

}  // namespace kestrel::machine
