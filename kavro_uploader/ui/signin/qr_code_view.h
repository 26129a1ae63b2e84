#pragma once
// A QR code of one text, drawn from libqrencode's module matrix in a white
// square with rounded corners and a quiet margin.
#include <QString>
#include <QWidget>
#include <vector>

namespace kavro::ui {

// The modules of a QR code, row by row (true = dark).
struct QrMatrix {
    int width = 0;
    std::vector<bool> modules;
    bool dark(int x, int y) const { return modules[static_cast<size_t>(y * width + x)]; }
    bool operator==(const QrMatrix&) const = default;
};

// Encodes `text` (8-bit, error correction M); an empty matrix when the text
// cannot be encoded.
QrMatrix encodeQr(const QString& text);

class QrCodeView : public QWidget {
    Q_OBJECT
public:
    explicit QrCodeView(QWidget* parent = nullptr, int side = 180, int margin = 10);

    void setText(const QString& text);
    QString text() const { return text_; }
    const QrMatrix& matrix() const { return matrix_; }
    // Where module (x, y) is drawn, in widget coordinates.
    QRectF moduleRect(int x, int y) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QrMatrix matrix_;
    int side_;
    int margin_;
};

}  // namespace kavro::ui
