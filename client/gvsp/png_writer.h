// Writing monochrome images as PNG files (libpng): 8-bit pixels as 8-bit
// grey, 16-bit pixels as 16-bit grey, with an sBIT chunk when fewer bits are
// significant (Mono10, Mono12, Mono14).
#pragma once

#include <filesystem>

#include "client/gvsp/mono_image.h"

namespace kestrel::gvsp {

// Throws std::runtime_error naming the file and the problem when the image
// is not valid or the file cannot be written.
void WritePng(const std::filesystem::path& Path, const MonoImageView& Image);

}  // namespace kestrel::gvsp
