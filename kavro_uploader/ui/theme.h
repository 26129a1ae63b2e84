#pragma once
// The application's look: a dark scheme generated from the brand's seed
// colour, the page and card surfaces, filled text fields and bold filled
// buttons. Applied once to the QApplication so every window shares it.
#include <QColor>
#include <QRgb>
#include <QString>

class QApplication;

namespace kavro::ui::theme {

inline constexpr QRgb kSeed = 0xFFC8F56A;        // accent, filled buttons, headings
inline constexpr QRgb kSurface = 0xFF071815;     // page background
inline constexpr QRgb kCard = 0xFF102722;        // cards and dialogs
inline constexpr QRgb kWarning = 0xFFFFB74D;     // inline error texts (orange accent)
inline constexpr int kThemeAnimationMs = 200;    // kept for any future theme switch
inline constexpr int kFieldRadius = 14;

// A dark colour scheme derived from a seed colour, in the spirit of tonal
// palettes: the primary keeps the seed, the rest are tones of its hue.
struct ColorScheme {
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondary;
    QColor onSecondary;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    // Text that steps back (days of the neighbouring months in the date
    // picker) and still reads at 4.5:1 on a card.
    QColor onSurfaceQuiet;
    QColor surfaceContainer;
    // Outlines of controls (fields, check boxes, switches, outlined buttons
    // and cards): 3:1 or more against the page, a card and the tints on them.
    QColor outline;
    QColor error;
    QColor onError;
};

ColorScheme darkSchemeFromSeed(QColor seed, QColor surface);
const ColorScheme& scheme();

// The style sheet that the whole application runs with.
QString styleSheet(const ColorScheme& scheme = theme::scheme());

// Palette, style sheet and locale (English, United States) for the process.
void applyTheme(QApplication& application);

}  // namespace kavro::ui::theme
