/*
 * Writes a monochrome view to a greyscale PNG file through libpng. WritePng checks the image,
 * builds the table of line pointers and opens the file; EncodePng then makes the libpng calls and
 * turns an error jump into a false result with a message. WritePng throws only after it has closed
 * the file and tried to remove what was written.
 */
#include "client/gvsp/png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kestrel::gvsp {
namespace {

// A fixed array needs no destructor, so a jump out of libpng can leave it behind; longer messages
// are cut to 255 characters.
struct PngFailure {
    char Message[256] = {};
};

// libpng requires that an error handler does not return, hence the jump back to the setjmp in
// EncodePng.
void OnPngError(png_structp Png, png_const_charp Message) {
    auto* Failure = static_cast<PngFailure*>(png_get_error_ptr(Png));
    std::snprintf(Failure->Message, sizeof Failure->Message, "%s", Message);
    png_longjmp(Png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp to the setjmp below: only trivially
// destructible objects live in this function, so the jump skips no
// destructor. Rows points at each line of the image.
bool EncodePng(std::FILE* File, const MonoImageView& Image, png_bytepp Rows, PngFailure& Failure) {
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &Failure, OnPngError, OnPngWarning);
    if (!Png) {
        std::snprintf(Failure.Message, sizeof Failure.Message, "cannot create the PNG writer");
        return false;
    }
    png_infop Info = png_create_info_struct(Png);
    if (!Info) {
        png_destroy_write_struct(&Png, nullptr);
        std::snprintf(Failure.Message, sizeof Failure.Message, "cannot create the PNG header");
        return false;
    }
    // Reached a second time, with a nonzero value, when a later libpng call fails. Both structures
    // exist by then, so one call frees them.
    if (setjmp(png_jmpbuf(Png))) {
        png_destroy_write_struct(&Png, &Info);
        return false;
    }
    png_init_io(Png, File);
    png_set_IHDR(Png, Info, Image.Width, Image.Height, static_cast<int>(Image.BitsPerPixel), PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Has to be set before png_write_info, which writes the chunk. Mono12 gets 12 here, while a
    // full 16-bit image gets no chunk.
    if (Image.SignificantBits < Image.BitsPerPixel) {
        png_color_8 Significant{};
        Significant.gray = static_cast<png_byte>(Image.SignificantBits);
        png_set_sBIT(Png, Info, &Significant);
    }
    png_write_info(Png, Info);
    // The pixels are little-endian; PNG stores 16-bit samples big-endian.
    if (Image.BitsPerPixel == 16) png_set_swap(Png);
    png_write_image(Png, Rows);
    png_write_end(Png, nullptr);
    png_destroy_write_struct(&Png, &Info);
    return true;
}

}  // namespace

void WritePng(const std::filesystem::path& Path, const MonoImageView& Image) {
    // Does not return, so the code after a failed check never runs.
    auto Fail = [&Path](const std::string& Why) {
        throw std::runtime_error("cannot write PNG file '" + Path.string() + "': " + Why);
    };
    if (!Image.IsValid()) Fail("the image's sizes do not fit its pixel data");
    // Checked before fopen, so that a refused image leaves an existing file untouched.
    if (Image.Width > PNG_USER_WIDTH_MAX || Image.Height > PNG_USER_HEIGHT_MAX) Fail("the image is too large");

    std::vector<png_bytep> Rows(Image.Height);
    for (std::uint32_t Y = 0; Y < Image.Height; ++Y) {
        // The cast is needed for libpng's row type; png_write_image does not change the rows.
        Rows[Y] = const_cast<png_bytep>(Image.Pixels.data() + std::size_t{Y} * Image.Stride);
    }

    std::FILE* File = std::fopen(Path.string().c_str(), "wb");
    if (!File) Fail(std::generic_category().message(errno));
    PngFailure Failure;
    bool Encoded = EncodePng(File, Image, Rows.data(), Failure);
    // Flushing brings out errors, such as a full disk, that buffered writes have not shown yet.
    // errno is saved next because fclose may change it.
    bool Flushed = std::fflush(File) == 0 && !std::ferror(File);
    int SavedErrno = errno;
    bool Closed = std::fclose(File) == 0;
    if (Encoded && Flushed && Closed) return;

    std::error_code Ignored;
    // The error_code form does not throw on a failed removal, which would hide the first error.
    std::filesystem::remove(Path, Ignored);
    Fail(Encoded ? std::generic_category().message(SavedErrno) : std::string(Failure.Message));
}

}  // namespace kestrel::gvsp
