// The watermark editor's live preview while the mark is dragged: mean paint
// time of a 900 × 1200 preview per drag step (moving, and resizing with the
// handle), beside a plain blit of an image of the same size into the same
// target, the floor any repaint pays. Software rendering (offscreen).
// Also a chosen logo of the largest size the editor reads (160 MiB): the
// longest stall of the UI thread's event loop while it loads for the
// preview, beside reading the same file on the UI thread.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "kavro_common/config.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/images/image_decode.h"
#include "kavro_uploader/ui/settings/settings_images.h"
#include "kavro_uploader/ui/settings/watermark_preview.h"
#include "testsupport/event_loop_stall.h"
#include "testsupport/run_task.h"

using kavro::test::longestStall;

namespace {

QImage modelPhoto() {
    QFile file(QStringLiteral(KAVRO_SOURCE_DIR "/assets/watermark_preview_model.jpg"));
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    return kavro::ui::decodeImageInBox(bytes, kavro::ui::ImageBox{1200, 1600, false}).value_or(QImage());
}

template <typename Step>
double meanMs(int frames, Step step) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < frames; ++i) step(i);
    return double(clock.nsecsElapsed()) / 1e6 / frames;
}


void largestLogo() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("logo.png"));
    {
        // A PNG signature, then nothing a decoder accepts: all of it is read.
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray bytes(kavro::ui::ImageCache::kMaximumSourceBytes, '\0');
        bytes.replace(0, 8, QByteArray("\x89PNG\r\n\x1a\n", 8));
        file.write(bytes);
    }
    double stall = 0, read = 1e9;
    for (int round = 0; round < 3; ++round) {
        stall = std::max(stall, longestStall([&] {
            kavro::test::runTask(kavro::ui::loadLocalImage(path, QSize(1200, 1200)));
        }));
        QElapsedTimer clock;
        clock.start();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        const qsizetype size = file.readAll().size();
        read = std::min(read, double(clock.nsecsElapsed()) / 1e6);
        if (size != kavro::ui::ImageCache::kMaximumSourceBytes) std::printf("short read\n");
    }
    std::printf("a chosen 160 MiB logo loading for the preview: longest UI-thread stall %.1f ms; reading it on the UI "
                "thread: %.1f ms; ratio %.2f\n",
                stall, read, stall / read);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
    const QSize size(900, 1200);

    kavro::ui::WatermarkPreview preview;
    preview.setMaximumWidth(size.width());
    preview.resize(size);
    preview.setBackground(modelPhoto());
    kavro::ui::WatermarkPreviewModel model;
    model.kind = kavro::WatermarkContentKind::text;
    model.text = QStringLiteral("Studio Nine");
    model.scale = 0.3;
    QImage target(size, QImage::Format_ARGB32_Premultiplied);
    preview.setModel(model);
    preview.render(&target);  // first paint builds the cached layers

    const double move = meanMs(frames, [&](int i) {
        model.positionX = 0.2 + 0.6 * (i % 100) / 100.0;
        model.positionY = 0.3 + 0.4 * (i % 50) / 50.0;
        preview.setModel(model);
        preview.render(&target);
    });
    const double resize = meanMs(frames, [&](int i) {
        model.scale = 0.1 + 0.4 * (i % 100) / 100.0;
        preview.setModel(model);
        preview.render(&target);
    });
    const QImage same = modelPhoto().scaled(size).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const double blit = meanMs(frames, [&](int) {
        QPainter p(&target);
        p.drawImage(0, 0, same);
    });
    std::printf("watermark preview %dx%d, %d frames each, mean paint per drag step\n", size.width(), size.height(),
                frames);
    std::printf("  move the mark      %6.3f ms   plain blit %6.3f ms   ratio %.2f\n", move, blit, move / blit);
    std::printf("  resize the mark    %6.3f ms   plain blit %6.3f ms   ratio %.2f\n", resize, blit, resize / blit);
    std::printf("  target: under 8 ms per frame (60 frames per second)\n");
    largestLogo();
    return 0;
}
