/*
 * Turns a text into a square matrix of dark and light modules and paints it into a fixed-size
 * widget. A changed text is encoded once in setText, and each repaint reads the stored matrix,
 * placing modules through moduleRect.
 */
#include "kavro_uploader/ui/signin/qr_code_view.h"

#include <QPainter>
#include <QPainterPath>
#include <memory>
#include <qrencode.h>

namespace kavro::ui {

QrMatrix encodeQr(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets libqrencode pick the smallest symbol that fits; the explicit byte length
    // keeps an embedded zero from ending the text early.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()),
                          0, QR_ECLEVEL_M),
        &QRcode_free);
    QrMatrix m;
    if (!code) return m;
    m.width = code->width;
    m.modules.resize(static_cast<size_t>(m.width) * static_cast<size_t>(m.width));
    // Bit 0 holds the colour; the higher bits describe the module's role.
    for (size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = (code->data[i] & 1) != 0;
    return m;
}

QrCodeView::QrCodeView(QWidget* parent, int side, int margin) : QWidget(parent), side_(side), margin_(margin) {
    setObjectName(QStringLiteral("qrCode"));
    setFixedSize(side, side);
}

void QrCodeView::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    matrix_ = encodeQr(text);
    update();
}

QRectF QrCodeView::moduleRect(int x, int y) const {
    // The module size is fractional: side 180 and margin 10 leave 160, so 25 modules measure 6.4
    // each and module (1, 0) starts at x = 16.4.
    const double inner = side_ - 2.0 * margin_;
    const double module = matrix_.width > 0 ? inner / matrix_.width : 0;
    return {margin_ + x * module, margin_ + y * module, module, module};
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 18, 18);
    p.fillPath(background, Qt::white);
    if (matrix_.width == 0) return;
    // Modules are filled without antialiasing so that neighbours meet exactly.
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int y = 0; y < matrix_.width; ++y) {
        for (int x = 0; x < matrix_.width; ++x) {
            if (!matrix_.dark(x, y)) continue;
            const QRectF r = moduleRect(x, y);
            p.fillRect(QRectF(r.x(), r.y(), r.width() + 0.5, r.height() + 0.5), Qt::black);
        }
    }
}

}  // namespace kavro::ui
