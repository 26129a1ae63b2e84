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

// A minimal uncompressed 16-bit Bayer DNG that LibRaw develops.
inline QByteArray dngOf(std::uint32_t width, std::uint32_t height) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::string value;
    };
    std::string identity;
    for (int i = 0; i < 9; ++i) identity += le32({i % 4 == 0 ? 1u : 0u, 1u});
    const std::string model = std::string("Kavro Test") + '\0';
    std::vector<Entry> entries = {
        {254, 4, 1, le32({0})},
        {256, 4, 1, le32({width})},
        {257, 4, 1, le32({height})},
        {258, 3, 1, le16({16})},
        {259, 3, 1, le16({1})},
        {262, 3, 1, le16({32803})},  // colour filter array
        {273, 4, 1, {}},             // strip offset, known below
        {277, 3, 1, le16({1})},
        {278, 4, 1, le32({height})},
        {279, 4, 1, le32({width * height * 2})},
        {284, 3, 1, le16({1})},
        {33421, 3, 2, le16({2, 2})},
        {33422, 1, 4, std::string("\0\1\1\2", 4)},  // RGGB
        {50706, 1, 4, std::string("\1\4\0\0", 4)},  // DNG 1.4
        {50708, 2, std::uint32_t(model.size()), model},
        {50717, 4, 1, le32({65535})},
        {50721, 10, 9, identity},
        {50778, 3, 1, le16({21})},
    };
    const auto ifdEnd = std::uint32_t(8 + 2 + entries.size() * 12 + 4);
    std::string extra;
    for (auto& e : entries) {
        if (e.value.size() > 4) {
            const auto at = std::uint32_t(ifdEnd + extra.size());
            extra += e.value;
            e.value = le32({at});
        }
    }
    entries[6].value = le32({std::uint32_t(ifdEnd + extra.size())});
    std::string dng = "II" + le16({42}) + le32({8}) + le16({std::uint16_t(entries.size())});
    for (const auto& e : entries) dng += le16({e.tag, e.type}) + le32({e.count}) + e.value + std::string(4 - e.value.size(), '\0');
    dng += le32({0}) + extra;
    for (std::uint32_t i = 0; i < width * height; ++i) dng += le16({std::uint16_t((i * 37) & 0xFFFF)});
    return QByteArray(dng.data(), qsizetype(dng.size()));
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
    // including the named media files.
    QStringList leftovers() const {
        QStringList left;
        const QDir dir(tmp.path());
        for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (entry.fileName().startsWith(QLatin1String("kavro-temp-"))) {
                for (const QString& file : QDir(entry.filePath()).entryList(QDir::Files)) left << file;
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
