/*
 * Gives the application its dark look: a colour scheme is derived from one seed colour and a
 * surface colour, and that scheme feeds the style, the palette and the style sheet. applyTheme is
 * the entry point, meant to run once a QApplication exists; it installs a Fusion-based proxy
 * style, then a palette, then the filled-in sheet. The check box painting asks scheme() for its
 * colours at paint time, so it shares the one cached scheme with the palette and the sheet.
 */
#include "kavro_uploader/ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QProxyStyle>
#include <algorithm>
#include <cmath>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>
#include <QStyleOption>

namespace kavro::ui::theme {
namespace {

// A tone of `hue` with the given saturation and lightness (0-1).
QColor tone(const QColor& hue, double saturation, double lightness) {
    // Qt reports a hue of -1 for a colour without one, such as a grey. Clamping turns that into 0,
    // so tones of a grey seed come out tinted red rather than grey.
    const double h = std::max(0.0, static_cast<double>(hue.hslHueF()));
    return QColor::fromHslF(static_cast<float>(h), static_cast<float>(saturation),
                            static_cast<float>(lightness));
}

// Yields #AARRGGBB, alpha first, which is the order Qt style sheets read, so a translucent scheme
// colour would keep its alpha in the sheet.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// A check box drawn in the theme's colours: Fusion outlines it with a
// darker shade of the window, which all but vanishes on a dark card.
void drawCheckIndicator(const QStyleOption* option, QPainter* painter) {
    const ColorScheme& s = scheme();
    // A partly checked box counts as marked: it gets the same filled square as a checked one and
    // differs only in the mark drawn on it.
    const bool marked = option->state & (QStyle::State_On | QStyle::State_NoChange);
    QColor edge = marked ? s.primary : s.outline;
    QColor mark = s.onPrimary;
    // Must come before the fill is chosen below: a marked box is filled with `edge`, so fading it
    // here fades both border and fill, while the mark itself stays opaque.
    if (!(option->state & QStyle::State_Enabled)) edge.setAlphaF(0.4f);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // A 2-wide pen reaches 1 beyond the path on each side, so the inset keeps the border inside
    // the option's rectangle. An 18-wide rectangle gives a 16-wide box whose stroke spans the full
    // 18.
    const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
    painter->setPen(QPen(edge, 2));
    QColor fill = marked ? edge : QColor(Qt::transparent);
    // An unmarked box shows a press as a faint white wash, 31 of 255 or about 12% opaque; a marked
    // box keeps its fill while pressed.
    if (!marked && (option->state & QStyle::State_Sunken)) fill = QColor(255, 255, 255, 31);
    painter->setBrush(fill);
    painter->drawRoundedRect(box, 3, 3);
    painter->setPen(QPen(mark, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Maps fractions of the box to painter coordinates, so the marks scale with the indicator. In
    // a 16-wide box, x = 0.25 lands 4 from the left edge; y grows downwards.
    const auto at = [&box](double x, double y) { return QPointF(box.left() + x * box.width(), box.top() + y * box.height()); };
    if (option->state & QStyle::State_On) {
        const QPointF tick[] = {at(0.22, 0.52), at(0.42, 0.72), at(0.78, 0.3)};
        painter->drawPolyline(tick, 3);
    } else if (option->state & QStyle::State_NoChange) {
        painter->drawLine(at(0.25, 0.5), at(0.75, 0.5));
    }
    painter->restore();
}

// Fusion, without its faint dotted focus rectangle on buttons (the keyboard
// focus ring marks them instead) and with check boxes that show on a card.
class ThemeStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // The cast gives null for other widgets and for a missing widget, so those still get
        // Fusion's focus rectangle.
        if (element == PE_FrameFocusRect && qobject_cast<const QAbstractButton*>(widget)) return;
        if (element == PE_IndicatorCheckBox) {
            drawCheckIndicator(option, painter);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

}  // namespace

// The seed becomes the primary colour unchanged, and most other colours are tones of its hue.
// `surface` serves both as the background and as the text colour on primary and secondary, so it
// has to contrast with them. The card colour comes from kCard, not from `surface`.
ColorScheme darkSchemeFromSeed(QColor seed, QColor surface) {
    ColorScheme s;
    s.primary = seed;
    s.onPrimary = surface;
    s.primaryContainer = tone(seed, 0.45, 0.22);
    s.onPrimaryContainer = tone(seed, 0.8, 0.88);
    // Secondary: the seed's hue rotated a little and desaturated.
    s.secondary = QColor::fromHslF(static_cast<float>(std::fmod(std::max(0.0, static_cast<double>(seed.hslHueF())) + 0.08, 1.0)), 0.35f, 0.72f);
    s.onSecondary = surface;
    s.surface = surface;
    // Text steps down in emphasis by lightness, 0.92, 0.74, then 0.56, with saturation falling
    // slightly too.
    s.onSurface = tone(seed, 0.15, 0.92);
    s.onSurfaceVariant = tone(seed, 0.12, 0.74);
    s.onSurfaceQuiet = tone(seed, 0.1, 0.56);
    s.surfaceContainer = QColor::fromRgba(kCard);
    s.outline = tone(seed, 0.1, 0.52);
    // The error pair is fixed, so errors stay red whatever the seed.
    s.error = QColor(0xFF, 0xB4, 0xAB);
    s.onError = QColor(0x69, 0x00, 0x05);
    return s;
}

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const ColorScheme& scheme() {
    static const ColorScheme s = darkSchemeFromSeed(QColor::fromRgba(kSeed), QColor::fromRgba(kSurface));
    return s;
}

QString styleSheet(const ColorScheme& s) {
    // Colours between percent signs are filled in from `s` below; those written as rgba() are
    // fixed and do not follow it. The kavro* selectors match dynamic properties, which Qt reads
    // when it polishes a widget, so a property changed later needs the widget polished again.
    const QString sheet = QStringLiteral(R"(
QWidget { color: %ON_SURFACE%; }
QWidget#appRoot, QWidget[kavroPage="true"] { background-color: %SURFACE%; }
QFrame[kavroCard="true"] { background-color: %CARD%; border-radius: 20px; }
QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QComboBox {
    background-color: rgba(255, 255, 255, 13);
    border: 1px solid %OUTLINE%;
    border-radius: 14px;
    padding: 10px 14px;
    color: %ON_SURFACE%;
    selection-background-color: %PRIMARY%;
    selection-color: %ON_PRIMARY%;
}
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 2px solid %PRIMARY%; }
QPushButton[kavroKind="filled"] {
    background-color: %PRIMARY%;
    color: %ON_PRIMARY%;
    border: none;
    border-radius: 20px;
    padding: 18px 22px;
    font-weight: 900;
}
QPushButton[kavroKind="filled"]:hover { background-color: %PRIMARY_HOVER%; }
QPushButton[kavroKind="filled"]:disabled { background-color: rgba(255, 255, 255, 31); color: rgba(255, 255, 255, 97); }
QPushButton[kavroKind="text"] {
    background: transparent;
    color: %PRIMARY%;
    border: none;
    padding: 10px 12px;
    font-weight: 600;
}
QPushButton[kavroKind="text"]:hover { background-color: rgba(200, 245, 106, 20); border-radius: 16px; }
QPushButton[kavroKind="text"]:disabled { color: rgba(255, 255, 255, 97); }
QLabel[kavroRole="title"] { font-size: 28px; font-weight: 900; }
QLabel[kavroRole="heading"] { font-size: 15px; font-weight: 800; color: %PRIMARY%; letter-spacing: 2px; }
QLabel[kavroRole="secondary"] { color: %ON_SURFACE_VARIANT%; }
QLabel[kavroRole="error"] { color: %WARNING%; }
QFrame#snackBar { background-color: %ON_SURFACE%; border-radius: 8px; }
QFrame#snackBar QLabel { color: %SURFACE%; }
*[kavroDialog="true"] { background-color: %CARD%; border-radius: 24px; }
QPushButton[kavroKind="barAction"] {
    background: transparent;
    color: %ON_SURFACE%;
    border: none;
    border-radius: 18px;
    padding: 8px 12px;
    font-weight: 600;
}
QPushButton[kavroKind="barAction"]:hover { background-color: rgba(255, 255, 255, 20); }
QPushButton[kavroKind="barAction"]:disabled { color: rgba(255, 255, 255, 97); }
QPushButton[kavroKind="barAction"][kavroTone="danger"] { color: %ERROR%; }
QPushButton[kavroKind="barTitle"] { background: transparent; border: none; text-align: left; }
QWidget#workspaceAppBar { background-color: %SURFACE%; }
QCalendarWidget QWidget#qt_calendar_navigationbar { background-color: %PRIMARY%; }
QCalendarWidget QToolButton { color: %ON_PRIMARY%; background: transparent; border: none; padding: 6px 10px; font-weight: 800; }
QCalendarWidget QToolButton:hover { background-color: rgba(7, 24, 21, 31); border-radius: 8px; }
QCalendarWidget QToolButton::menu-indicator { image: none; }
QCalendarWidget QSpinBox { color: %ON_PRIMARY%; background: transparent; border: 1px solid %ON_PRIMARY%; border-radius: 6px; padding: 0 4px; }
/* The calendar draws the days of the neighbouring months in its view's disabled text colour. */
QCalendarWidget QAbstractItemView:disabled { color: %ON_SURFACE_QUIET%; }
QSlider::groove:horizontal { height: 4px; background: %OUTLINE%; border-radius: 2px; }
QSlider::sub-page:horizontal { background: %PRIMARY%; border-radius: 2px; }
QSlider::handle:horizontal { background: %PRIMARY%; width: 16px; margin: -6px 0; border-radius: 8px; }
QSlider::groove:horizontal:disabled, QSlider::sub-page:horizontal:disabled, QSlider::handle:horizontal:disabled { background: rgba(255, 255, 255, 61); }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
)");
    QString out = sheet;
    // The percent signs on both ends keep one name from matching inside another, as %SURFACE% does
    // not occur in %ON_SURFACE%, so the order of these calls is free. A new placeholder needs its
    // own line here, or it stays in the sheet as plain text.
    out.replace(QStringLiteral("%ON_SURFACE_VARIANT%"), css(s.onSurfaceVariant));
    out.replace(QStringLiteral("%ON_SURFACE_QUIET%"), css(s.onSurfaceQuiet));
    out.replace(QStringLiteral("%ON_SURFACE%"), css(s.onSurface));
    out.replace(QStringLiteral("%SURFACE%"), css(s.surface));
    out.replace(QStringLiteral("%CARD%"), css(s.surfaceContainer));
    out.replace(QStringLiteral("%OUTLINE%"), css(s.outline));
    out.replace(QStringLiteral("%PRIMARY_HOVER%"), css(s.primary.lighter(110)));
    out.replace(QStringLiteral("%PRIMARY%"), css(s.primary));
    out.replace(QStringLiteral("%ON_PRIMARY%"), css(s.onPrimary));
    out.replace(QStringLiteral("%WARNING%"), css(QColor::fromRgba(kWarning)));
    out.replace(QStringLiteral("%ERROR%"), css(s.error));
    return out;
}

void applyTheme(QApplication& application) {
    // Locales default-constructed from here on format numbers and dates the US English way,
    // whatever the system's settings.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The proxy takes ownership of the Fusion style and the application takes ownership of the
    // proxy. If Fusion cannot be created, the current style stays and the palette and sheet still
    // apply.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) application.setStyle(new ThemeStyle(fusion));
    const ColorScheme& s = scheme();
    QPalette p;
    p.setColor(QPalette::Window, s.surface);
    p.setColor(QPalette::WindowText, s.onSurface);
    p.setColor(QPalette::Base, s.surfaceContainer);
    p.setColor(QPalette::AlternateBase, s.surface);
    p.setColor(QPalette::Text, s.onSurface);
    p.setColor(QPalette::Button, s.surfaceContainer);
    p.setColor(QPalette::ButtonText, s.onSurface);
    p.setColor(QPalette::Highlight, s.primary);
    p.setColor(QPalette::HighlightedText, s.onPrimary);
    p.setColor(QPalette::ToolTipBase, s.surfaceContainer);
    p.setColor(QPalette::ToolTipText, s.onSurface);
    p.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
    p.setColor(QPalette::Link, s.primary);
    // Setting a role without a group covers the disabled group as well, so these overrides must
    // follow the general calls above or be overwritten by them.
    p.setColor(QPalette::Disabled, QPalette::Text, s.outline);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, s.outline);
    p.setColor(QPalette::Disabled, QPalette::WindowText, s.outline);
    application.setPalette(p);
    application.setStyleSheet(styleSheet(s));
}

}  // namespace kavro::ui::theme
