#pragma once
// The entry point of the codecs module (libkavro_image_codecs.so beside the
// tools): decodes HEIF or, through FFmpeg, any other picture or the first
// frame of a video. Loaded with dlopen; see any_image.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_limits/image.h"

extern "C" bool kavro_codecs_decode(const char* path, const std::uint8_t* bytes, std::size_t size,
                                    kavro::Image* image, std::string* format, std::string* error);
