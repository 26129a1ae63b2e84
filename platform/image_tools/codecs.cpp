// The heavy decoders of the image-tool stand-ins, HEIF through libheif and
// everything else through FFmpeg's libraries, in a module of their own that
// the tools load only when a file needs them: most probes are JPEG, PNG, WebP
// or TIFF, and loading FFmpeg's hundred-odd libraries costs more than the
// decode itself.
#include "platform/image_tools/codecs.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <libheif/heif.h>

#include "image_limits/limits.h"

namespace kavro::tools {
namespace {

// Both factors are 64-bit, so even two dimensions of 2147483647 multiply to about 4.6e18 without
// overflow. Zero and negative sizes fail before the product is looked at.
bool withinLimit(std::int64_t w, std::int64_t h) { return w > 0 && h > 0 && w * h <= defaultMaxPixels; }

// Decides which decoder gets the file. The length test must come first, because the comparison
// reads bytes 4 to 7, where an ISO media file names its first box.
bool isHeif(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 12 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return false;
    // The cap of 64 also keeps the cast to int in range for a file of any size.
    const heif_filetype_result kind = heif_check_filetype(bytes.data(), int(std::min<std::size_t>(bytes.size(), 64)));
    // Only a definite yes counts. A brand that libheif is unsure of, or knows but cannot decode,
    // goes to viaFfmpeg instead.
    return kind == heif_filetype_yes_supported;
}

std::optional<Image> viaHeif(const std::vector<std::uint8_t>& bytes, std::string& error) {
    std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    // The context keeps pointing into `bytes` rather than owning a copy, so the vector must
    // outlive it.
    if (!context || heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code
                        != heif_error_Ok) {
        error = "not a readable HEIF file";
        return std::nullopt;
    }
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) {
        error = "HEIF file has no primary image";
        return std::nullopt;
    }
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle, heif_image_handle_release);
    const int w = heif_image_handle_get_width(handle.get());
    const int h = heif_image_handle_get_height(handle.get());
    // Checked on the handle, before decoding, so that a small file declaring a huge picture is
    // refused before its pixels are allocated.
    if (!withinLimit(w, h)) {
        error = "HEIF dimensions out of range";
        return std::nullopt;
    }
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code
        != heif_error_Ok) {
        error = "HEIF data is invalid";
        return std::nullopt;
    }
    std::unique_ptr<heif_image, void (*)(const heif_image*)> decoded(rawImage, heif_image_release);
    int stride = 0;
    const std::uint8_t* data = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int dw = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int dh = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    // The copy below relies on the decoded plane's own size, not on the handle's, so that size is
    // checked again. A stride under three bytes per pixel would make a row's copy run into the
    // next row.
    if (!data || !withinLimit(dw, dh) || stride < dw * 3) {
        error = "HEIF data is invalid";
        return std::nullopt;
    }
    Image image;
    image.frames.push_back(Frame::make(dw, dh, 3));
    // Rows are copied one by one because libheif may pad them: a picture 101 pixels wide needs 303
    // bytes a row, but its stride can be larger.
    for (int y = 0; y < dh; ++y) std::memcpy(image.frame().row(y), data + std::size_t(y) * stride, std::size_t(dw) * 3);
    return image;
}

// The first frame of the best video stream, as RGB.
std::optional<Image> viaFfmpeg(const std::string& path, std::string& error) {
    av_log_set_level(AV_LOG_QUIET);
    AVDictionary* options = nullptr;
    // Limits libavformat to local files, so that a playlist or other media that refers to further
    // sources cannot make it open a network address.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* rawFormat = nullptr;
    const int opened = avformat_open_input(&rawFormat, path.c_str(), nullptr, &options);
    // Freed before the result is checked, so that both outcomes release the options left over. A
    // failed open has already freed the format context itself.
    av_dict_free(&options);
    if (opened < 0) {
        error = "unrecognised media";
        return std::nullopt;
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
        rawFormat, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        error = "unreadable media";
        return std::nullopt;
    }
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) {
        error = "no picture stream";
        return std::nullopt;
    }
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    // The container's declared size is tested before a decoder is opened. It need not match what
    // the decoder produces, hence the second test after the loop.
    if (!withinLimit(parameters->width, parameters->height)) {
        error = "picture dimensions out of range";
        return std::nullopt;
    }
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(avcodec_alloc_context3(codec),
                                                                       [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0) return std::nullopt;
    context->thread_count = 2;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        error = "no decoder for this media";
        return std::nullopt;
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    bool got = false;
    bool draining = false;
    // Each pass feeds at most one packet, then asks for one frame. A decoder may hold frames back,
    // for reordering or because of its threads, so a still picture can take two passes: the first
    // sends its packet and gets EAGAIN, the second hits the end of the file, sends the null packet
    // that starts draining, and receives the frame.
    while (!got) {
        if (!draining) {
            const int read = av_read_frame(format.get(), packet.get());
            if (read < 0) {
                draining = true;
                avcodec_send_packet(context.get(), nullptr);
            } else {
                if (packet->stream_index == index) avcodec_send_packet(context.get(), packet.get());
                // Packets of other streams are released too; each read fills the same packet again
                // and would otherwise leak its data.
                av_packet_unref(packet.get());
            }
        }
        const int received = avcodec_receive_frame(context.get(), frame.get());
        if (received == 0) {
            got = true;
        } else if (received == AVERROR_EOF || (draining && received == AVERROR(EAGAIN))) {
            // While draining no more input will come, so waiting on EAGAIN would loop forever.
            break;
        } else if (received != AVERROR(EAGAIN)) {
            break;
        }
    }
    // The output buffer is sized from this frame, so its real dimensions must pass the limit as
    // well.
    if (!got || !withinLimit(frame->width, frame->height)) {
        error = "no decodable picture";
        return std::nullopt;
    }
    // Source and target sizes are equal, so this only converts the pixel format to RGB.
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> scaler(
        sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width, frame->height,
                       AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!scaler) {
        error = "unsupported pixel format";
        return std::nullopt;
    }
    Image image;
    image.frames.push_back(Frame::make(frame->width, frame->height, 3));
    // Packed RGB uses a single plane. The scaler writes straight into the new frame, moving on by
    // its row stride, so no extra copy is needed.
    std::uint8_t* planes[4] = {image.frame().pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {int(image.frame().rowStride), 0, 0, 0};
    sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    return image;
}

}  // namespace

}  // namespace kavro::tools

// C linkage keeps the symbol name plain for lookup after dlopen. The bytes serve to recognise and
// decode HEIF, while FFmpeg opens `path` again by itself. `*image` is written only on success, but
// `*format` is already set when a decoder reports failure.
extern "C" bool kavro_codecs_decode(const char* path, const std::uint8_t* bytes, std::size_t size,
                                    kavro::Image* image, std::string* format, std::string* error) {
    using namespace kavro::tools;
    // Standard exceptions, such as a failed allocation for a large picture, become an error text
    // here instead of crossing the module's C interface.
    try {
        const std::vector<std::uint8_t> data(bytes, bytes + size);
        std::optional<kavro::Image> decoded;
        if (isHeif(data)) {
            decoded = viaHeif(data, *error);
            *format = "heic";
        } else {
            decoded = viaFfmpeg(path, *error);
            *format = "media";
        }
        if (!decoded) return false;
        *image = std::move(*decoded);
        return true;
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
}
