#pragma once
// The limits every decoder applies and the guard that turns any decoder
// failure into one `ImageError` with a readable message.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "kavro_common/errors.h"

namespace kavro {

struct Image;

// The process-wide pixel limit of every decoder: 2^28 (16,384 × 16,384).
inline constexpr std::int64_t defaultMaxPixels = 268435456;

// Refuses a zero or negative side, and more pixels than `limit` when the
// limit is above 0.
void checkPixels(std::int64_t width, std::int64_t height, std::int64_t limit);

// Refuses an image without pixels or with a side that is not above 0.
void checkEncode(const Image& image);

namespace detail {
[[noreturn]] void rethrowAsImageError(std::exception_ptr error);
}

// Runs a decoder entry point; an `ImageError` passes unchanged, any other
// failure becomes "Invalid image data: " + its text.
template <class Operation>
auto guardDecode(Operation&& operation) -> decltype(operation()) {
    try {
        return std::forward<Operation>(operation)();
    } catch (const ImageError&) {
        throw;
    } catch (...) {
        detail::rethrowAsImageError(std::current_exception());
    }
}

}  // namespace kavro
