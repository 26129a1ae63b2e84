// The RAW sharing switch of the selected collection: the control, its
// confirmations and the save. The switch only ever shows the stored value.
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/collections/raw_sharing_dialogs.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QWidget* UploaderWorkspaceScreen::_rawSharingControl() {
    auto* control = new QWidget;
    control->setObjectName(QStringLiteral("rawSharingControl"));
    auto* column = new QVBoxLayout(control);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addStretch();
    QLabel* label = makeLabel(QStringLiteral("RAW sharing"), QStringLiteral("rawSharingLabel"), QStringLiteral("secondary"));
    QFont f = label->font();
    f.setPixelSize(11);
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    label->setWordWrap(false);
    // Assistive technology reads the switch's own name instead.
    label->setAccessibleName(QStringLiteral(" "));
    column->addWidget(label, 0, Qt::AlignHCenter);
    const bool savingThis = state_._savingRawSharing && state_._selectedProject &&
                            state_._rawSharingProjectId == state_._selectedProject->id;
    if (savingThis) {
        auto* spinner = new Spinner(nullptr, 18);
        spinner->setObjectName(QStringLiteral("rawSharingProgress"));
        spinner->setAccessibleName(QStringLiteral("Updating RAW sharing"));
        column->addWidget(spinner, 0, Qt::AlignHCenter);
    } else {
        auto* toggle = new ToggleSwitch;
        toggle->setObjectName(QStringLiteral("rawSharingSwitch"));
        toggle->setAccessibleName(QStringLiteral("RAW sharing"));
        const bool stored = state_._selectedProject && state_._selectedProject->rawSharingEnabled;
        toggle->setChecked(stored);
        // Another collection's change still being saved: one change at a time.
        toggle->setEnabled(state_._selectedProject && !state_._uploading && !state_._preparing &&
                           !state_._savingRawSharing);
        QPointer<UploaderWorkspaceScreen> self(this);
        connect(toggle, &ToggleSwitch::clicked, this, [self, toggle](bool wanted) {
            // Back to the stored value at once: only a reload after a save moves it.
            toggle->setChecked(!wanted);
            if (self) startDetached(self->_setRawSharing(wanted), QStringLiteral("Changing RAW sharing failed"));
        });
        column->addWidget(toggle, 0, Qt::AlignHCenter);
    }
    column->addStretch();
    return control;
}

QCoro::Task<void> UploaderWorkspaceScreen::_setRawSharing(bool wanted) {
    QPointer<UploaderWorkspaceScreen> self(this);
    if (!state_._selectedProject || !state_._workspace || state_._savingRawSharing) co_return;
    if (wanted) {
        const bool understood = co_await confirmRawSharingWarning(this);
        if (!self || !understood) co_return;
        const UploaderWatermarkSettings& watermark = state_._workspace->watermark;
        const bool logoAvailable = watermark.kind == WatermarkContentKind::logo && watermark.hasLogo();
        const std::optional<bool> requireLogo = co_await confirmRawSharingFinal(this, logoAvailable);
        if (!self || !requireLogo) co_return;
        co_await _saveRawSharing(true, *requireLogo);
    } else {
        const bool confirmed = co_await confirmRawSharingOff(this);
        if (!self || !confirmed) co_return;
        co_await _saveRawSharing(false, false);
    }
}

QCoro::Task<void> UploaderWorkspaceScreen::_saveRawSharing(bool enabled, bool enforceLogoWatermark) {
    QPointer<UploaderWorkspaceScreen> self(this);
    if (!state_._selectedProject) co_return;
    const QString projectId = state_._selectedProject->id;
    state_._savingRawSharing = true;
    state_._rawSharingProjectId = projectId;
    state_._rawSharingOutcomes.remove(projectId);
    state_._errorText.reset();
    changed();
    // The user may select another collection meanwhile: the outcome is this
    // collection's, never the one shown when it arrives.
    const auto stillSelected = [this, projectId] {
        return state_._selectedProject && state_._selectedProject->id == projectId;
    };
    std::optional<QString> notice;
    std::optional<QString> errorText;
    try {
        const std::shared_ptr<CreatorBackend> backend = backend_;
        co_await backend->updateProjectRawSharing(projectId, enabled, enforceLogoWatermark);
        if (!self) co_return;
        notice = enabled ? QStringLiteral("RAW sharing enabled.")
                         : QStringLiteral("RAW sharing disabled. Recipients can still access Signature Edits.");
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self) co_return;
        errorText = _cleanError(error);
    }
    if (stillSelected()) {
        if (notice) {
            state_._notice = notice;
            changed();
            co_await _load(true);
        } else {
            state_._errorText = errorText;
        }
    } else {
        state_._rawSharingOutcomes.insert(projectId, _RawSharingOutcome{notice, errorText});
        // The stored value still has to reach the workspace, without
        // covering the collection now shown with the spinner or wiping the
        // error it shows.
        if (notice) co_await _load(false, true);
    }
    if (!self) co_return;
    state_._savingRawSharing = false;
    state_._rawSharingProjectId.reset();
    changed();
}

}  // namespace kavro::ui
