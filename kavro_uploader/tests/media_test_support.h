#pragma once
// Media fixtures made at test time and the built app folder (helper,
// launcher, bundled decoders and image-tool stand-ins) as the tools' home.
// Each test gets a private temporary folder so that leftovers show.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <libheif/heif.h>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/png_encoder.h"
#include "kavro_common/config.h"
#include "kavro_uploader/media_process.h"
#include "testsupport/run_task.h"

namespace kavro::test {

inline QString builtContents() { return QStringLiteral(KAVRO_BUILD_DIR "/Kavro Haven/Contents"); }

inline QByteArray bytesOf(const std::vector<std::uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

// A smooth gradient, so that encoders have something real to do.
inline Image gradient(int w, int h) {
    Image image;
    image.frames.push_back(Frame::make(w, h, 3));
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = image.frame().row(y);
        for (int x = 0; x < w; ++x) {
            row[x * 3] = std::uint8_t(x * 255 / std::max(1, w - 1));
            row[x * 3 + 1] = std::uint8_t(y * 255 / std::max(1, h - 1));
            row[x * 3 + 2] = 128;
        }
    }
    return image;
}

inline QByteArray jpegOf(int w, int h, int orientation = 0) {
    Image image = gradient(w, h);
    if (orientation) image.exif.setOrientation(orientation);
    return bytesOf(encodeJpeg(image, 85));
}

inline QByteArray pngOf(int w, int h) { return bytesOf(encodePng(gradient(w, h))); }

inline std::string le16(std::initializer_list<std::uint16_t> values) {
    std::string bytes;
    for (const auto v : values) {
        bytes += static_cast<char>(v & 0xFF);
        bytes += static_cast<char>(v >> 8);
    }
    return bytes;
}

inline std::string le32(std::initializer_list<std::uint32_t> values) {
    std::string bytes;
    for (const auto v : values) bytes += le16({std::uint16_t(v & 0xFFFF), std::uint16_t(v >> 16)});
    return bytes;
}

// One image directory of a little-endian TIFF and the strip it points at.
struct TiffEntry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string value;
};
struct TiffIfd {
    std::vector<TiffEntry> entries;
    std::string strip;
};

// Lays the directories out one after another, each followed by its long
// values and its strip. Tag 273 gets the directory's strip offset, tag 279
// its length and tag 330 (sub-directories) the offset of the next directory.
inline QByteArray tiffOf(std::vector<TiffIfd> ifds) {
    std::vector<std::uint32_t> at(ifds.size());
    std::uint32_t offset = 8;
    for (std::size_t i = 0; i < ifds.size(); ++i) {
        auto& entries = ifds[i].entries;
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
        at[i] = offset;
        offset += std::uint32_t(2 + entries.size() * 12 + 4);
        for (const auto& e : entries) offset += e.value.size() > 4 ? std::uint32_t(e.value.size()) : 0;
        offset += std::uint32_t(ifds[i].strip.size());
    }
    std::string tiff = "II" + le16({42}) + le32({8});
    for (std::size_t i = 0; i < ifds.size(); ++i) {
        auto& [entries, strip] = ifds[i];
        const std::uint32_t extraAt = at[i] + std::uint32_t(2 + entries.size() * 12 + 4);
        std::uint32_t extraSize = 0;
        for (const auto& e : entries) extraSize += e.value.size() > 4 ? std::uint32_t(e.value.size()) : 0;
        std::string extra;
        for (auto& e : entries) {
            if (e.tag == 273) e.value = le32({extraAt + extraSize});
            if (e.tag == 279) e.value = le32({std::uint32_t(strip.size())});
            if (e.tag == 330 && i + 1 < ifds.size()) e.value = le32({at[i + 1]});
        }
        tiff += le16({std::uint16_t(entries.size())});
        for (auto& e : entries) {
            std::string value = e.value;
            if (value.size() > 4) {
                value = le32({std::uint32_t(extraAt + extra.size())});
                extra += e.value;
            }
            tiff += le16({e.tag, e.type}) + le32({e.count}) + value + std::string(4 - value.size(), '\0');
        }
        tiff += le32({0}) + extra + strip;
    }
    return QByteArray(tiff.data(), qsizetype(tiff.size()));
}

// The tags of a 16-bit Bayer (RGGB) raw image that LibRaw develops.
inline std::vector<TiffEntry> bayerEntries(std::uint32_t width, std::uint32_t height, std::uint16_t compression) {
    std::string identity;
    for (int i = 0; i < 9; ++i) identity += le32({i % 4 == 0 ? 1u : 0u, 1u});
    const std::string model = std::string("Kavro Test") + '\0';
    return {
        {254, 4, 1, le32({0})},
        {256, 4, 1, le32({width})},
        {257, 4, 1, le32({height})},
        {258, 3, 1, le16({16})},
        {259, 3, 1, le16({compression})},
        {262, 3, 1, le16({32803})},  // colour filter array
        {273, 4, 1, {}},
        {277, 3, 1, le16({1})},
        {278, 4, 1, le32({height})},
        {279, 4, 1, {}},
        {284, 3, 1, le16({1})},
        {33421, 3, 2, le16({2, 2})},
        {33422, 1, 4, std::string("\0\1\1\2", 4)},
        {50706, 1, 4, std::string("\1\4\0\0", 4)},  // DNG 1.4
        {50708, 2, std::uint32_t(model.size()), model},
        {50717, 4, 1, le32({65535})},
        {50721, 10, 9, identity},
        {50778, 3, 1, le16({21})},
    };
}

inline std::string bayerSamples(std::uint32_t width, std::uint32_t height) {
    std::string samples;
    for (std::uint32_t i = 0; i < width * height; ++i) samples += le16({std::uint16_t((i * 37) & 0xFFFF)});
    return samples;
}

// A minimal uncompressed 16-bit Bayer DNG that LibRaw develops.
inline QByteArray dngOf(std::uint32_t width, std::uint32_t height) {
    return tiffOf({{bayerEntries(width, height, 1), bayerSamples(width, height)}});
}

// A DNG laid out as cameras write them: ifd0 is a small RGB thumbnail
// (with `orientation` when given), the raw image a sub-directory.
// The ifd0 of such a DNG: a 16 × 12 RGB thumbnail, with `orientation` when given.
inline std::vector<TiffEntry> dngThumbnailEntries(int orientation) {
    std::vector<TiffEntry> thumb = {
        {254, 4, 1, le32({1})},  {256, 4, 1, le32({16})},  {257, 4, 1, le32({12})},
        {258, 3, 3, le16({8, 8, 8})}, {259, 3, 1, le16({1})}, {262, 3, 1, le16({2})},
        {273, 4, 1, {}},         {277, 3, 1, le16({3})},   {278, 4, 1, le32({12})},
        {279, 4, 1, {}},         {284, 3, 1, le16({1})},   {330, 4, 1, {}},
        {50706, 1, 4, std::string("\1\4\0\0", 4)},
    };
    if (orientation) thumb.push_back({274, 3, 1, le16({std::uint16_t(orientation)})});
    return thumb;
}

// The raw image of such a DNG, a sub-directory of ifd0.
inline std::vector<TiffEntry> dngRawEntries(std::uint32_t width, std::uint32_t height) {
    std::vector<TiffEntry> raw = bayerEntries(width, height, 1);
    raw.erase(std::remove_if(raw.begin(), raw.end(), [](auto& e) { return e.tag == 50706; }), raw.end());
    return raw;
}

inline QByteArray dngWithThumbnailOf(std::uint32_t width, std::uint32_t height, int orientation = 0) {
    return tiffOf({{dngThumbnailEntries(orientation), std::string(16 * 12 * 3, '\x60')},
                   {dngRawEntries(width, height), bayerSamples(width, height)}});
}

// The same with a display preview as cameras embed it: a JPEG sub-directory
// between the thumbnail and the raw image.
inline QByteArray dngWithPreviewOf(std::uint32_t width, std::uint32_t height, const QByteArray& preview,
                                   std::uint32_t previewWidth, std::uint32_t previewHeight, int orientation) {
    const std::vector<TiffEntry> display = {
        {254, 4, 1, le32({1})},  {256, 4, 1, le32({previewWidth})},  {257, 4, 1, le32({previewHeight})},
        {258, 3, 3, le16({8, 8, 8})}, {259, 3, 1, le16({7})}, {262, 3, 1, le16({6})},
        {273, 4, 1, {}},         {277, 3, 1, le16({3})},   {278, 4, 1, le32({previewHeight})},
        {279, 4, 1, {}},         {330, 4, 1, {}},
    };
    return tiffOf({{dngThumbnailEntries(orientation), std::string(16 * 12 * 3, '\x60')},
                   {display, std::string(preview.constData(), std::size_t(preview.size()))},
                   {dngRawEntries(width, height), bayerSamples(width, height)}});
}

// A DNG whose raw image is lossless-JPEG coded (every difference 0, one bit
// per sample) with `entropyBytes` of coded data before the end marker. Fewer
// than width × height / 8 bytes cut the image data short inside the file,
// which LibRaw reports as "data corrupted" and still develops.
inline QByteArray losslessDngOf(std::uint32_t width, std::uint32_t height, std::size_t entropyBytes) {
    auto be = [](std::uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
    std::string jpeg = "\xFF\xD8";
    const std::string table = std::string("\0\1", 2) + std::string(15, '\0') + std::string(1, '\0');
    jpeg += "\xFF\xC4" + be(std::uint16_t(2 + table.size())) + table;
    jpeg += "\xFF\xC3" + be(11) + char(16) + be(std::uint16_t(height)) + be(std::uint16_t(width)) +
            std::string("\1\1\x11\0", 4);
    jpeg += "\xFF\xDA" + be(8) + std::string("\1\1\0\1\0\0", 6);
    jpeg += std::string(entropyBytes, '\0') + "\xFF\xD9" + std::string(64, '\x55');
    return tiffOf({{bayerEntries(width, height, 7), jpeg}});
}

// A HEIC still encoded with libheif's HEVC encoder.
inline QByteArray heicOf(int w, int h) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_image* image = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const Image source = gradient(w, h);
    for (int y = 0; y < h; ++y) std::memcpy(plane + y * stride, source.frame().row(y), std::size_t(w) * 3);
    heif_context_encode_image(ctx, image, encoder, nullptr, nullptr);
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* out) {
                           static_cast<QByteArray*>(out)->append(static_cast<const char*>(data), qsizetype(size));
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    QByteArray bytes;
    heif_context_write(ctx, &writer, &bytes);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return bytes;
}

// Runs the system ffmpeg to make a fixture.
inline void ffmpegMake(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/ffmpeg"), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                           QStringLiteral("error"), QStringLiteral("-y")} + args);
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// An MP4 clip and a copy whose video data is overwritten.
inline QByteArray destroyVideoData(QByteArray mp4) {
    const qsizetype at = mp4.indexOf("mdat");
    if (at < 4) return mp4;
    for (qsizetype i = at + 4; i < mp4.size() && i < at + 4 + 200000; ++i) mp4[i] = 'Z';
    return mp4;
}

class MediaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid() && files.isValid());
        savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp.path().toUtf8());
        useContents(builtContents());
    }
    void TearDown() override {
        // Everything a test makes lands in its own folder, removed with it.
        EXPECT_EQ(QDir::tempPath().toStdString(), tmp.path().toStdString());
        qputenv("TMPDIR", savedTmp);
        KavroConfig::setCurrent(KavroConfig::compiledIn());
    }
    void useContents(const QString& contents) {
        KavroConfig config = KavroConfig::compiledIn();
        config.contentsDir = contents;
        KavroConfig::setCurrent(config);
    }

    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = files.path() + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }
    QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString path(const QString& name) const { return files.path() + QLatin1Char('/') + name; }

    // Every kavro-* folder and file left in the private temporary folder,
    // including what the per-user folder and the run's own folder hold.
    QStringList leftovers() const {
        QStringList left;
        const QDir dir(tmp.path());
        for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (entry.fileName().startsWith(QLatin1String("kavro-temp-"))) {
                left << QDir(entry.filePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            } else if (entry.fileName().startsWith(QLatin1String("kavro-"))) {
                left << entry.fileName();
            }
        }
        return left;
    }

    QTemporaryDir tmp;
    QTemporaryDir files;
    QByteArray savedTmp;
};

}  // namespace kavro::test
