// The collections page of an account with 2,000 collections: opening the
// page (built, laid out and painted) and switching the selected collection
// (the state change, the rebuilt panel and the repaint), each beside the
// bare reset of the ladder's model with the same 2,000 collections (the
// peer: what showing the list costs at the least). Prints the medians of
// the runs and their ratios; opening must stay under 200 ms and a switch
// under 50 ms of UI-thread time.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "kavro_uploader/ui/collections/project_ladder.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace {

std::shared_ptr<const kavro::UploaderWorkspace> workspaceOf(int count) {
    auto workspace = std::make_shared<kavro::UploaderWorkspace>();
    workspace->profileType = QStringLiteral("photographer");
    for (int i = 0; i < count; ++i) {
        kavro::UploaderProject p;
        p.id = QStringLiteral("p_%1").arg(i);
        p.name = QStringLiteral("Collection %1").arg(i);
        p.clientName = QStringLiteral("Recipient %1").arg(i % 500);
        p.clientId = QStringLiteral("c_%1").arg(i % 500);
        p.spaceType = QStringLiteral("creator");
        p.location = QStringLiteral("Lisbon");
        p.shootDate = QStringLiteral("2026-05-18");
        p.models = {QStringLiteral("Riley Chen"), QStringLiteral("Jordan Hartley")};
        p.makeupArtist = QStringLiteral("Mia Costa");
        p.sharedRecipientCount = i % 3;
        workspace->projects.push_back(p);
    }
    return workspace;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(const QElapsedTimer& clock) { return static_cast<double>(clock.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kavro::ui::theme::applyTheme(app);
    const auto workspace = workspaceOf(2000);
    if (!workspace->isCreator()) {
        std::fputs("the bench workspace is not a professional's\n", stderr);
        return 1;
    }
    kavro::DesktopAccount account;
    account.uid = QStringLiteral("bench");
    account.displayName = QStringLiteral("Alex Morgan");

    std::vector<double> resetMs, openMs, switchMs;
    for (int run = 0; run < 11; ++run) {
        QElapsedTimer clock;
        {
            kavro::ui::ProjectLadderModel model;
            clock.start();
            model.setWorkspace(workspace);
            resetMs.push_back(msSince(clock));
        }

        kavro::ui::UploaderWorkspaceScreen screen(account, nullptr);
        screen.resize(1280, 860);
        auto& state = screen.state();
        clock.restart();
        state._workspace = workspace;
        state._loading = false;
        state._creatorView = kavro::ui::_CreatorView::projects;
        screen._setProject(workspace->projects.front());
        screen.changed();
        if (screen.grab().isNull() || !screen.findChild<QWidget*>(QStringLiteral("collectionHeader"))) {
            std::fputs("the collections page was not built\n", stderr);
            return 1;
        }
        openMs.push_back(msSince(clock));

        // Far apart, so that the ladder scrolls to each new entry.
        for (int k : {1500, 20, 1999, 700}) {
            clock.restart();
            screen._setProject(workspace->projects[static_cast<size_t>(k)]);
            screen.changed();
            screen.grab();
            switchMs.push_back(msSince(clock));
        }
    }
    const double reset = median(resetMs), open = median(openMs), change = median(switchMs);
    std::printf("2000 collections\n");
    std::printf("ladder model reset (peer):   %8.3f ms\n", reset);
    std::printf("open the page, painted:      %8.2f ms (limit 200 ms)  ratio %.1f\n", open, open / reset);
    std::printf("switch the selection:        %8.2f ms (limit 50 ms)   ratio %.1f\n", change, change / reset);
    return open <= 200.0 && change <= 50.0 ? 0 : 1;
}
