#pragma once
// "Delivery watermark": whether and where the delivery watermark applies,
// logo or text, opacity, size and position, with a live preview on a model
// photo where the mark is dragged and resized. Closes with true after a
// successful save.
#include <QImage>
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/navigator.h"

class QBoxLayout;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace kavro::ui {

class Spinner;
class WatermarkPreview;

struct _WatermarkSettingsScreenState {
    bool _includeWatermark = false;
    bool _rawEnabled = false;
    bool _signatureEnabled = false;
    WatermarkContentKind _kind = WatermarkContentKind::logo;
    double _opacity = 0.72;
    double _scale = 0.22;
    double _positionX = 0.82;
    double _positionY = 0.86;
    QString _text;
    std::optional<QString> newLogo;  // a local file chosen here
    bool logoRemoved = false;
    bool saving = false;
    std::optional<QString> error;
};

class WatermarkSettingsScreen : public Route {
    Q_OBJECT
public:
    WatermarkSettingsScreen(std::shared_ptr<CreatorBackend> backend, UploaderWatermarkSettings settings,
                            QWidget* parent = nullptr);

    const _WatermarkSettingsScreenState& state() const { return state_; }
    bool _hasLogo() const;
    WatermarkPreview* preview() const { return preview_; }

    QCoro::Task<void> _chooseLogo();
    QCoro::Task<void> _save();

    // "72%" for 0.72: the nearest whole percent, halves away from zero.
    static QString percentText(double value);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildControls();
    QWidget* buildPreviewCard();
    void render();
    void refreshPreview();
    void loadLogoImage();
    void setPosition(double x, double y);

    std::shared_ptr<CreatorBackend> backend_;
    UploaderWatermarkSettings settings_;
    _WatermarkSettingsScreenState state_;
    std::optional<QImage> newLogoImage_;
    std::optional<QImage> storedLogoImage_;
    RunMarker logoLoads_;
    bool rendering_ = false;

    QPushButton* save_ = nullptr;
    Spinner* saveSpinner_ = nullptr;
    QBoxLayout* columns_ = nullptr;
    QPushButton* kindLogo_ = nullptr;
    QPushButton* kindText_ = nullptr;
    QWidget* logoControls_ = nullptr;
    QPushButton* chooseLogo_ = nullptr;
    QPushButton* removeLogo_ = nullptr;
    QWidget* textControls_ = nullptr;
    QLineEdit* text_ = nullptr;
    QLabel* textCounter_ = nullptr;
    QCheckBox* include_ = nullptr;
    QWidget* targets_ = nullptr;
    QCheckBox* raw_ = nullptr;
    QCheckBox* signature_ = nullptr;
    QSlider* opacity_ = nullptr;
    QLabel* opacityValue_ = nullptr;
    QSlider* size_ = nullptr;
    QLabel* sizeValue_ = nullptr;
    QLabel* error_ = nullptr;
    WatermarkPreview* preview_ = nullptr;
};

// Pushes the editor above `from`; true when it saved (the caller reloads).
QCoro::Task<bool> openWatermarkSettings(QWidget* from, std::shared_ptr<CreatorBackend> backend,
                                        UploaderWatermarkSettings settings);

}  // namespace kavro::ui
