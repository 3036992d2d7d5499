// Test helper: decoding a grey PNG file with libpng, for checking what the
// writer wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::gvsp::test {

struct DecodedPng {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    int BitDepth = 0;
    int ColorType = 0;
    std::optional<int> SignificantGrayBits;  // the sBIT chunk
    // Lines without padding; 16-bit samples little-endian.
    std::vector<std::uint8_t> Pixels;
};

// nullopt (and a test failure) when libpng cannot decode the file.
std::optional<DecodedPng> DecodePng(const std::string& Path);

}  // namespace kestrel::gvsp::test
