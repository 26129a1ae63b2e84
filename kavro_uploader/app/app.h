#pragma once
// The entry of the App library. The host owns the process and the window and
// hands them over; everything inside the window belongs to App.
#include <QMainWindow>

#if defined(KAVRO_APP_BUILDING)
#define KAVRO_APP_EXPORT __attribute__((visibility("default")))
#else
#define KAVRO_APP_EXPORT
#endif

namespace kavro::app {

// Starts the backend service's client, then builds the application's root
// inside `window`, which shows the application's loading state meanwhile.
// Returns at once; start-up continues on the event loop. A failed start-up
// shows its sentence in the window, and nothing of the application.
KAVRO_APP_EXPORT void startApp(QMainWindow* window);

// The smallest content size at which everything App shows still lays out.
KAVRO_APP_EXPORT QSize minimumWindowSize();

}  // namespace kavro::app
