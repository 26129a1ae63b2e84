// kavro_ui_tour [--service URL] [--only PATTERN] [--size WxH] OUTDIR
// Without --service it starts a demo stand-in of its own. PATTERN is a
// wildcard matched against the step names (e.g. "*landing*"). --size sets
// the window's size for every step (default 1280x860).
#include <QApplication>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "kavro_uploader/ui/theme.h"
#include "testsupport/standin_process.h"
#include "tools/ui_tour/tour.h"

namespace {

int usage() {
    std::fputs("usage: kavro_ui_tour [--service URL] [--only PATTERN] [--size WxH] OUTDIR\nsteps:\n", stderr);
    for (const auto& step : kavro::tour::steps()) std::fprintf(stderr, "  %s\n", qPrintable(step.name));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kavro;
    QApplication application(argc, argv);
    ui::theme::applyTheme(application);
    QStringList args = application.arguments().mid(1);
    QString service;
    QString only;
    QSize size = tour::Tour::kDefaultWindowSize;
    // Options are consumed in pairs of name and value, so what remains after the loop must be
    // OUTDIR alone.
    while (args.size() >= 2 && args[0].startsWith(QStringLiteral("--"))) {
        if (args[0] == QStringLiteral("--service")) service = args[1];
        else if (args[0] == QStringLiteral("--only")) only = args[1];
        else if (args[0] == QStringLiteral("--size")) {
            const QStringList sides = args[1].split(QLatin1Char('x'));
            if (sides.size() != 2) return usage();
            // toInt gives 0 for text that is no number, and a QSize with a side of 0 or less is
            // empty. So "1280xabc" becomes 1280x0 and ends in the usage text.
            size = QSize(sides[0].toInt(), sides[1].toInt());
            if (size.isEmpty()) return usage();
        }
        else return usage();
        args = args.mid(2);
    }
    if (args.size() != 1) return usage();

    KavroConfig config = KavroConfig::compiledIn();
    if (config.contentsDir.isEmpty()) config.contentsDir = QStringLiteral(KAVRO_APP_CONTENTS);
    std::unique_ptr<test::StandinProcess> standin;
    if (service.isEmpty()) {
        standin = std::make_unique<test::StandinProcess>(QStringList{QStringLiteral("--demo")});
        standin->pointAt(config);
        // Media and linked-folder requests go to this stand-in's HTTPS port.
        config.standinHttpsPort = standin->httpsPort();
        config.standinCaFile = standin->caFile();
        service = standin->httpBase();
    } else {
        config.functionsBaseUrl = service + QStringLiteral("/functions");
        config.identityBaseUrl = service + QStringLiteral("/identitytoolkit/v1");
        config.secureTokenBaseUrl = service + QStringLiteral("/securetoken/v1");
    }
    KavroConfig::setCurrent(config);

    auto& all = tour::steps();
    // Registration order across source files is not fixed by the language, so the keys decide.
    // They compare as text: "35-collections/50" comes before "45-linked/10".
    std::stable_sort(all.begin(), all.end(), [](const tour::Step& a, const tour::Step& b) { return a.key < b.key; });
    // The converted wildcard is anchored to the whole name, so "save" does not pick "save-as" but
    // "save*" does.
    const QRegularExpression pattern(
        only.isEmpty() ? QStringLiteral(".*") : QRegularExpression::wildcardToRegularExpression(only));
    int failures = 0;
    try {
        tour::Tour tour(config, service, args[0], size);
        for (const tour::Step& step : all) {
            if (!pattern.match(step.name).hasMatch()) continue;
            std::fprintf(stdout, "step %s\n", qPrintable(step.name));
            // Flushed at once, so the step's name is out before the step runs even when stdout
            // goes to a pipe.
            std::fflush(stdout);
            try {
                step.run(tour);
            } catch (const std::exception& e) {
                ++failures;
                std::fprintf(stderr, "step %s failed: %s\n", qPrintable(step.name), e.what());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tour failed: %s\n", e.what());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
