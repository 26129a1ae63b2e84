#pragma once
// Resizing that reads the stored pixels through the EXIF orientation, so a
// rotated photo is never copied upright at full size first, and fast
// quarter-turn rotations and flips over packed pixel bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image_limits/image.h"
#include "kavro_common/errors.h"

namespace kavro {

enum class Interpolation { nearest, linear, cubic, average };

// Bytes per packed pixel, or 0 when samples are not whole bytes or rows are padded.
int bytesPerPixel(const Frame& frame);
int orientedWidth(const Frame& frame, int orientation);
int orientedHeight(const Frame& frame, int orientation);

// A read view of a frame in displayed (upright) coordinates.
struct OrientedSource {
    const std::uint8_t* bytes;
    int bpp;
    int width;   // displayed
    int height;  // displayed
    std::ptrdiff_t base;
    std::ptrdiff_t colStep;
    std::ptrdiff_t rowStep;

    OrientedSource(const Frame& frame, int orientation);
    std::ptrdiff_t row(int y) const { return base + std::ptrdiff_t(y) * rowStep; }
};

bool canResizeBytes(const Frame& frame, Interpolation interpolation);

// Fills `dst` from `src` read under `orientation`; false when the byte path
// does not apply.
bool resizeBytes(const Frame& src, Frame& dst, Interpolation interpolation, int width, int height,
                 const std::vector<int>& columnMap, const std::vector<int>& rowMap, double sx, double sy,
                 int orientation);

// An upright copy of `image` at the requested size; a side that is absent or
// below 1 follows the aspect ratio. Average interpolation unless the image
// has a palette (nearest). Raises ImageError when neither side is given.
Image copyResize(const Image& image, std::optional<int> width, std::optional<int> height,
                 Interpolation interpolation = Interpolation::average);

// The centred square of the upright image (side = the shorter side).
Image copyCropSquare(const Image& image);
// The centred square resized to `size` × `size` (average interpolation).
Image copyResizeCropSquare(const Image& image, int size);

// The image turned upright by its EXIF orientation, without the tag.
Image bakeOrientation(const Image& image);

void reversePixels(std::uint8_t* bytes, std::size_t start, std::size_t count, int bpp);
// Quarter turns (clockwise) and half turn into a new frame; flips in place.
Frame rotateClockwise(const Frame& frame);
Frame rotateCounterClockwise(const Frame& frame, int firstFrameWidth);
Frame rotateHalf(const Frame& frame);
void flipHorizontal(Frame& frame);
void flipVertical(Frame& frame);
void flipBoth(Frame& frame);

}  // namespace kavro
