#pragma once
// Tests that need the X server's own key events run the application's
// widgets in real windows on an Xvfb of their own (started by their main
// before the application) and press keys with xdotool.
#include <QStringList>

namespace kavro::test {

// Whether this run has its X server and xdotool; without them the tests skip.
bool xServerRunning();

// Runs xdotool with `arguments` on this run's X server; whether it succeeded.
bool xdotool(const QStringList& arguments);

}  // namespace kavro::test
