// The version gate: the update screen of a required update and the offer of
// an optional one, each from a fresh start against a published policy.
#include "tools/ui_tour/tour.h"

namespace kavro::tour {
namespace {

// The tour runs the compiled-in build; these policies are relative to none
// in particular: a minimum build no build reaches, a latest one every build
// is below.
const nlohmann::json kRequired = {{"enabled", true},
                                  {"latestVersion", "9.0.0"},
                                  {"latestBuild", 900000},
                                  {"minimumVersion", "9.0.0"},
                                  {"minimumBuild", 900000},
                                  {"updateUrl", "https://kavrohaven.com/download/linux"}};
const nlohmann::json kOptional = {{"enabled", true},
                                  {"latestVersion", "9.0.0"},
                                  {"latestBuild", 900000},
                                  {"updateUrl", "https://kavrohaven.com/download/linux"},
                                  {"message", "Faster previews of RAW videos and a calmer upload panel."}};

void publish(Tour& tour, const nlohmann::json& policy) {
    tour.control(QStringLiteral("version/policy"), {{"platform", "linux"}, {"policy", policy}});
}

const Registration updateScreen(QStringLiteral("90-version/10"), QStringLiteral("update-screen"), [](Tour& tour) {
    publish(tour, kRequired);
    // The policy arrives after the connect screen is up, and replaces it.
    tour.control(QStringLiteral("faults"), {{"path", "/functions/getAppVersionPolicy"}, {"delayMs", 1500}});
    tour.signedOut();
    tour.waitFor(QStringLiteral("updateScreen"));
    tour.shoot(QStringLiteral("update-screen"));
    publish(tour, nullptr);
});

const Registration optionalUpdate(QStringLiteral("90-version/20"), QStringLiteral("optional-update-dialog"),
                                  [](Tour& tour) {
                                      publish(tour, kOptional);
                                      tour.signedOut();
                                      tour.waitFor(QStringLiteral("optionalUpdateDialog"));
                                      tour.shoot(QStringLiteral("optional-update-dialog"));
                                      tour.click(QStringLiteral("optionalUpdateLaterButton"));
                                      publish(tour, nullptr);
                                  });

}  // namespace
}  // namespace kavro::tour
