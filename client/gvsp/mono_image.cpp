/*
 * Gives access to the pixels of a monochrome block without copying them. MonoImageOf derives the
 * sizes from the leader, the trailer and the pixel format, and IsValid checks them against the
 * bytes present before the view is returned. The view points into the block's data, so the block
 * must outlive it unchanged.
 */
#include "client/gvsp/mono_image.h"

#include "client/gvsp/pixel_format.h"

namespace kestrel::gvsp {

bool MonoImageView::IsValid() const {
    if (BitsPerPixel != 8 && BitsPerPixel != 16) return false;
    if (SignificantBits == 0 || SignificantBits > BitsPerPixel) return false;
    if (Width == 0 || Height == 0) return false;
    std::uint64_t LineBytes = std::uint64_t{Width} * (BitsPerPixel / 8);
    if (Stride < LineBytes || LineBytes > Pixels.size()) return false;
    std::uint64_t Rest = Pixels.size() - LineBytes;
    // The last line needs its pixels but no padding after them. With 4-byte lines, a stride of 6
    // and 3 lines, 16 bytes are enough: Rest is 12 and 12 / 2 = 6. Dividing avoids the overflow a
    // product could have.
    return Height == 1 || Stride <= Rest / (Height - 1);
}

// Does no bounds check: the view must be valid, X below Width and Y below Height.
std::uint32_t MonoImageView::At(std::uint32_t X, std::uint32_t Y) const {
    std::size_t Offset = std::size_t{Y} * Stride + std::size_t{X} * (BitsPerPixel / 8);
    if (BitsPerPixel == 8) return Pixels[Offset];
    return Pixels[Offset] | (std::uint32_t{Pixels[Offset + 1]} << 8);
}

std::optional<MonoImageView> MonoImageOf(const Block& Source) {
    if (!Source.HasImage()) return std::nullopt;
    const ImageLayout& Layout = *Source.LeaderFields->Image;
    std::optional<PixelFormatInfo> Format = DescribePixelFormat(Layout.PixelFormat);
    if (!Format || !Format->Monochrome) return std::nullopt;

    MonoImageView View;
    View.Width = Layout.Width;
    View.Height = Layout.Height;
    // A Size Y of 0 states nothing: some cameras (aravis's simulator, for one)
    // leave the field at 0 in every trailer of images sent whole.
    if (Source.TrailerFields && Source.TrailerFields->SizeY && *Source.TrailerFields->SizeY != 0 &&
        *Source.TrailerFields->SizeY < View.Height) {
        View.Height = *Source.TrailerFields->SizeY;
    }
    View.BitsPerPixel = Format->BitsPerPixel;
    View.SignificantBits = Format->SignificantBits;
    std::uint64_t Stride = std::uint64_t{Layout.Width} * (Format->BitsPerPixel / 8) + Layout.PaddingX;
    if (Stride > Source.Data.size()) return std::nullopt;
    View.Stride = static_cast<std::size_t>(Stride);
    View.Pixels = Source.ImageBytes();
    if (!View.IsValid()) return std::nullopt;
    return View;
}

}  // namespace kestrel::gvsp
