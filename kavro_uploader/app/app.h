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

// Builds the application's root inside `window` and starts it.
KAVRO_APP_EXPORT void startApp(QMainWindow* window);

}  // namespace kavro::app
