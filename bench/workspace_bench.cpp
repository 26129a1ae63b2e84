// The professional landing of an account with 1,000 collections and 500
// recipients: the time from the workspace reply's bytes to the landing laid
// out and painted, beside the time to parse the same reply alone (the peer).
// Prints the medians of 15 runs and their ratio; the landing must show
// within 150 ms of the reply arriving.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "kavro_common/bounded_json.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace {

using kavro::Json;

// Every collection points at a recipient by i % 500, so the 500 recipients are each shared by two
// collections: p_3 and p_503 both carry clientId c_3 and the name "Recipient 3".
QByteArray replyBytes() {
    Json projects = Json::array();
    // createdAt falls by 3,600,000 ms per step, so p_0 is the newest and p_999 is 999 hours older.
    // rawSharingEnabled is true for even i only.
    for (int i = 0; i < 1000; ++i)
        projects.push_back({{"id", "p_" + std::to_string(i)},
                            {"name", "Collection " + std::to_string(i)},
                            {"clientName", "Recipient " + std::to_string(i % 500)},
                            {"totalBytes", 123456789 + i},
                            {"createdAt", 1760000000000LL - i * 3600000LL},
                            {"spaceType", "creator"},
                            {"creatorName", "Alex Morgan"},
                            {"clientId", "c_" + std::to_string(i % 500)},
                            {"location", "Lisbon"},
                            {"shootDate", "2026-05-18"},
                            {"models", {"Riley Chen", "Jordan Hartley"}},
                            {"makeupArtist", "Mia Costa"},
                            {"rawPhotoCount", 120},
                            {"rawVideoCount", 4},
                            {"signatureEditCount", 40},
                            {"sharedRecipientCount", 1},
                            {"rawSharingEnabled", i % 2 == 0}});
    // The ids must follow the same "c_" numbering as clientId above, or the collections would name
    // recipients absent from this list.
    Json clients = Json::array();
    for (int i = 0; i < 500; ++i)
        clients.push_back({{"id", "c_" + std::to_string(i)},
                           {"displayName", "Recipient " + std::to_string(i)},
                           {"email", "recipient" + std::to_string(i) + "@example.test"}});
    const Json result = {{"profileType", "photographer"},
                         {"projects", projects},
                         {"clients", clients},
                         {"subscription",
                          {{"active", true}, {"storageLimitBytes", 500000000000LL}, {"storageLabel", "500 GB"}}},
                         {"usage", {{"storedBytes", 123456789012LL}, {"reservedBytes", 0}}}};
    // The "result" wrapper is what parse() unwraps, so the two must change together.
    return QByteArray::fromStdString(Json{{"result", result}}.dump());
}

// Used for both the peer and the landing, so the copy from QByteArray to std::string weighs
// equally on each.
kavro::UploaderWorkspace parse(const QByteArray& bytes) {
    const Json reply = kavro::parseBoundedJson(bytes.toStdString());
    return kavro::UploaderWorkspace::fromReply(reply.at("result"));
}

// Takes its own copy, so sorting leaves the caller's samples in run order. The list must not be
// empty. With 15 values the index is 15 / 2 = 7, the eighth smallest; an even count would give the
// upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kavro::ui::theme::applyTheme(app);
    const QByteArray bytes = replyBytes();
    kavro::DesktopAccount account;
    account.uid = QStringLiteral("bench");
    account.displayName = QStringLiteral("Alex Morgan");

    std::vector<double> parseMs;
    std::vector<double> landingMs;
    // Each run builds a new screen, so no run reuses widgets left by an earlier one.
    for (int run = 0; run < 15; ++run) {
        QElapsedTimer clock;
        clock.start();
        kavro::UploaderWorkspace parsed = parse(bytes);
        parseMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

        // The screen as the first load leaves it: the reply parsed, the
        // workspace applied, the landing built, laid out and painted.
        kavro::ui::UploaderWorkspaceScreen screen(account, nullptr);
        // Sized before the clock restarts, so neither construction nor this resize counts towards
        // the landing.
        screen.resize(1280, 860);
        // The landing's time includes a second full parse of the same bytes, so the printed ratio
        // compares parse plus interface work with the parse alone.
        clock.restart();
        kavro::UploaderWorkspace workspace = parse(bytes);
        // Moved rather than copied, which keeps a duplicate of 1,000 collections out of the timed
        // span.
        screen.state()._workspace = std::make_shared<const kavro::UploaderWorkspace>(std::move(workspace));
        screen.state()._loading = false;
        screen.changed();
        // grab() paints the widget into a pixmap before returning, so the time covers painting
        // without showing a window or running the event loop.
        const QPixmap shown = screen.grab();
        landingMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        // Checked after the time is taken, so the search costs nothing in the result. A missing
        // landing ends the benchmark with status 1 before any median is printed.
        if (shown.isNull() || !screen.findChild<QWidget*>(QStringLiteral("professionalLanding"))) {
            std::fputs("the landing was not built\n", stderr);
            return 1;
        }
    }
    const double parseMedian = median(parseMs);
    const double landingMedian = median(landingMs);
    std::printf("reply of %lld bytes: 1000 collections, 500 recipients\n", static_cast<long long>(bytes.size()));
    std::printf("parse only (peer):          %8.2f ms\n", parseMedian);
    std::printf("reply to landing on screen: %8.2f ms (limit 150 ms)\n", landingMedian);
    std::printf("ratio landing / parse:      %8.2f\n", landingMedian / parseMedian);
    // Only the landing's median decides the exit status: exactly 150.0 ms passes, and the ratio is
    // informative.
    return landingMedian <= 150.0 ? 0 : 1;
}
