#pragma once
#include <QString>

namespace kavro {

// Diagnostics are single console lines. Output is throttled so that a burst
// of lines cannot flood the terminal; queued lines are written in order.
void debugPrint(const QString& line);

// Lines written so far (for tests of code that must stay quiet about secrets).
void setDebugPrintSink(void (*sink)(const QString& line));

}  // namespace kavro
