// A collection linked from a MEGA public folder: its card in a recipient's
// workspace and its files with their thumbnails in the collection browser.
// The folder is written by this tour and served by its stand-in.
#include <QDateTime>
#include <QScrollBar>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

#include "image_limits/jpeg_encoder.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/recipient/project_card.h"
#include "kavro_uploader/ui/recipient/recipient_card_list.h"
#include "kavro_uploader/ui/recipient/recipient_view.h"
#include "kavro_uploader/workspace_models.h"
#include "standin/tests/mega_folder_writer.h"
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

const QString kRecipient = QStringLiteral("demo-recipient");
const QString kLinkId = QStringLiteral("tour-linked");

// A soft diagonal gradient between two colours, as a JPEG.
QByteArray gradient(int width, int height, QColor from, QColor to) {
    Image image;
    image.frames.push_back(Frame::make(width, height, 3));
    std::uint8_t* p = image.frame().pixels.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double t = (double(x) / width + double(y) / height) / 2;
            *p++ = std::uint8_t(std::lround(from.red() + (to.red() - from.red()) * t));
            *p++ = std::uint8_t(std::lround(from.green() + (to.green() - from.green()) * t));
            *p++ = std::uint8_t(std::lround(from.blue() + (to.blue() - from.blue()) * t));
        }
    const std::vector<std::uint8_t> bytes = encodeJpeg(image, 85);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

struct TourFolder {
    QTemporaryDir dir;
    QString rootHandle;
    QString link;
};

// Written and linked to the recipient once per run.
const TourFolder& linkedFolder(Tour& tour) {
    static std::unique_ptr<TourFolder> folder;
    if (folder) return *folder;
    auto made = std::make_unique<TourFolder>();
    const std::int64_t day = QDateTime(QDate(2026, 6, 13), QTime(15, 0)).toSecsSinceEpoch();
    test::MegaFolderWriter writer(made->dir.path(), QStringLiteral("Harbour Wedding"), day);
    const QString root = writer.rootHandle();
    const struct {
        const char* name;
        QColor from, to;
        bool portrait;
    } photos[] = {
        {"DSC_0412.jpg", QColor(244, 187, 146), QColor(120, 72, 96), false},
        {"DSC_0418.jpg", QColor(158, 203, 226), QColor(38, 70, 110), true},
        {"DSC_0433.jpg", QColor(236, 224, 190), QColor(150, 120, 70), false},
        {"DSC_0457.jpg", QColor(190, 226, 180), QColor(46, 100, 72), false},
        {"DSC_0502.jpg", QColor(250, 210, 120), QColor(190, 80, 60), true},
    };
    for (const auto& photo : photos) {
        const int w = photo.portrait ? 800 : 1200, h = photo.portrait ? 1200 : 800;
        writer.addFile(root, QString::fromLatin1(photo.name), gradient(w, h, photo.from, photo.to),
                       test::MegaFileOptions::dated(day));
    }
    // A video carries MEGA's stored thumbnail.
    test::MegaFileOptions video = test::MegaFileOptions::withThumbnail(
        gradient(320, 180, QColor(60, 60, 90), QColor(200, 160, 220)));
    video.ts = day;
    writer.addFile(root, QStringLiteral("first_dance.mov"), QByteArray(64 * 1024, '\x5a'), video);
    writer.finish();
    made->rootHandle = root;
    made->link = QString::fromStdString(
        tour.control(QStringLiteral("mega/folder"), {{"dir", made->dir.path().toStdString()}})["link"].get<std::string>());
    tour.control(QStringLiteral("mega/link"), {{"uid", kRecipient.toStdString()},
                                              {"link", made->link.toStdString()},
                                              {"id", kLinkId.toStdString()},
                                              {"creatorName", "Mara Quell"}});
    folder = std::move(made);
    return *folder;
}

QString projectId(const TourFolder& folder) {
    return QStringLiteral("linked:") + kLinkId + QLatin1Char(':') + folder.rootHandle;
}

// The recipient's workspace with the linked collection's card scrolled into
// view (cards exist only near the view), loaded anew when the workspace was
// already up before the link was added.
QWidget* workspaceWithLinkedCard(Tour& tour, const TourFolder& folder) {
    tour.workspaceOf(kRecipient);
    const QString id = projectId(folder);
    QWidget* card = nullptr;
    // Looked up at each try: a refresh shows the spinner in the view's place.
    const auto shown = [&] {
        auto* view = tour.app()->findChild<ui::RecipientView*>(QStringLiteral("recipientView"));
        return view && view->isVisible() && (card = view->scrollToCard(id)) != nullptr;
    };
    if (!tour.waitUntil(shown, std::chrono::seconds(2))) {
        tour.click(QStringLiteral("refreshButton"));
        if (!tour.waitUntil(shown, std::chrono::seconds(15)))
            throw StepFailed("never shown: client-project-" + id.toStdString());
    }
    return card;
}

const Registration card(QStringLiteral("45-linked/10"), QStringLiteral("linked-collection"), [](Tour& tour) {
    const TourFolder& folder = linkedFolder(tour);
    tour.workspaceOf(kRecipient);
    const auto list = [&tour] {
        auto* view = qobject_cast<ui::RecipientView*>(tour.waitFor(QStringLiteral("recipientView")));
        if (!view) throw StepFailed("no recipient view");
        return view->list();
    };
    const int top = list()->verticalScrollBar()->value();
    workspaceWithLinkedCard(tour, folder);
    tour.settle();
    tour.shoot(QStringLiteral("linked-collection"));
    // Later steps find the workspace as it was.
    list()->verticalScrollBar()->setValue(top);
});

const Registration browser(QStringLiteral("45-linked/20"), QStringLiteral("linked-browser"), [](Tour& tour) {
    const TourFolder& folder = linkedFolder(tour);
    workspaceWithLinkedCard(tour, folder);
    tour.click(QStringLiteral("browse-project-") + projectId(folder));
    tour.waitFor(QStringLiteral("clientProjectBrowser"));
    tour.settle();
    tour.shoot(QStringLiteral("linked-browser"));
    tour.click(QStringLiteral("browserTree-photos"));
    // The thumbnails are decrypted from the stand-in's blobs.
    tour.settle(std::chrono::milliseconds(2500));
    tour.shoot(QStringLiteral("linked-browser-photos"));
    // The video's tile is MEGA's stored thumbnail.
    tour.click(QStringLiteral("browserTree-videos"));
    tour.settle(std::chrono::milliseconds(1500));
    tour.shoot(QStringLiteral("linked-browser-videos"));
    tour.click(QStringLiteral("browserHome"));
});

}  // namespace
}  // namespace kavro::tour
