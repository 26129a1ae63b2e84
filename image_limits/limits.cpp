/*
 * Raises ImageError for image sizes that cannot be decoded or encoded, and supplies the conversion
 * step behind `guardDecode`.
 */
#include "image_limits/limits.h"

#include "image_limits/image.h"

namespace kavro {

// The side check also keeps the division below from dividing by zero. With limit 100 and height 30
// the quotient is 3, so width 3 passes (90 pixels) and width 4 is refused (120).
void checkPixels(std::int64_t width, std::int64_t height, std::int64_t limit) {
    if (width < 1 || height < 1)
        throw ImageError("Invalid image dimensions " + std::to_string(width) + "x" + std::to_string(height));
    // width > limit / height is width × height > limit without overflow.
    if (limit > 0 && width > limit / height)
        throw ImageError("Image dimensions " + std::to_string(width) + "x" + std::to_string(height) +
                         " exceed the maximum of " + std::to_string(limit) + " pixels");
}

void checkEncode(const Image& image) {
    if (image.empty() || image.width() <= 0 || image.height() <= 0)
        throw ImageError("Cannot encode an empty image");
}

namespace detail {
void rethrowAsImageError(std::exception_ptr error) {
    throw ImageError("Invalid image data: " + errorText(error));
}
}  // namespace detail

}  // namespace kavro
