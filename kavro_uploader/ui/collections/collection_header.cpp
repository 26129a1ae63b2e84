/*
 * Builds the header of a selected collection: its name, chips or a hint for the details, a toolbar
 * with three actions and at most one banner. The chips are worked out as plain data first and
 * turned into widgets afterwards. The constructor creates the widgets once from the screen's state
 * at that moment, and nothing here listens for later changes, so a new state needs a new header.
 * How details and toolbar share the space is decided in place() alone, which runs at the end of
 * construction and again on each resize.
 */
#include "kavro_uploader/ui/collections/collection_header.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/collections/plain_tooltip.h"
#include "kavro_uploader/ui/collections/wrap_row_layout.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {

// With 2 recipients and a limit of 5 this reads "2 of 5". The chip and the toolbar's count line
// both add their own words to it, so the two show the same numbers.
QString recipientCount(const UploaderProject& project, std::int64_t sharingLimit) {
    return QString::number(project.sharedRecipientCount) + QStringLiteral(" of ") + QString::number(sharingLimit);
}

// The models chip says nothing new when it only repeats the recipient.
bool modelsRepeatRecipient(const UploaderProject& project) {
    // Case and outer spaces don't count: a client "Anna" and the single model " anna " are a
    // repeat. Two models are never one, even if the client is among them. The size is tested
    // before front(), which needs a list that isn't empty.
    return !project.clientName.isEmpty() && project.models.size() == 1 &&
           project.models.front().trimmed().compare(project.clientName.trimmed(), Qt::CaseInsensitive) == 0;
}

// The button comes back without a parent; the caller has to put it in a layout.
QPushButton* outlinedButton(const QString& text, CollectionGlyph glyph, const QString& objectName) {
    auto* button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setIcon(collectionIcon(glyph, theme::scheme().primary, 18));
    button->setCursor(Qt::PointingHandCursor);
    // Both colours go in with one arg() call. The alpha values run from 0 to 255, so 90 is roughly
    // a third opaque.
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; "
                                         "border-radius: 18px; padding: 8px 16px; color: %2; font-weight: 600; }"
                                         "QPushButton:hover { background: rgba(255,255,255,15); }"
                                         "QPushButton:disabled { color: rgba(255,255,255,90); "
                                         "border-color: rgba(255,255,255,40); }")
                              .arg(theme::scheme().outline.name(), theme::scheme().primary.name()));
    return button;
}

// Falls back to 1 while no workspace is loaded, so the counts can still be written.
std::int64_t sharingLimitOf(UploaderWorkspaceScreen* screen) {
    const auto& workspace = screen->state()._workspace;
    return workspace ? workspace->sharingLimit : 1;
}

QWidget* banner(CollectionGlyph glyph, const QString& text, const QString& objectName) {
    auto* box = new QFrame;
    box->setObjectName(objectName);
    QColor tint = theme::scheme().primary;
    tint.setAlpha(28);
    // The selector names the frame's own object, which keeps the tint off the labels inside it.
    // Each arg() fills the lowest place still open, so name, red, green, blue and alpha must stay
    // in this order.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(%2,%3,%4,%5); border-radius: 14px; }")
                           .arg(objectName)
                           .arg(tint.red())
                           .arg(tint.green())
                           .arg(tint.blue())
                           .arg(tint.alpha()));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    auto* icon = new QLabel;
    icon->setPixmap(collectionGlyphPixmap(glyph, 20, theme::scheme().primary));
    // Aligned to the top, the icon stays by the first line when the text is taller than it.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(makeLabel(text, objectName + QStringLiteral("Text")), 1);
    return box;
}

}  // namespace

std::vector<_DetailChip> _projectDetailChips(const UploaderProject& project, std::int64_t sharingLimit) {
    // A collection that is shared but has none of these five details gives no chips, so the header
    // shows its hint; the count then appears only under the toolbar.
    const bool present = !project.clientName.isEmpty() || !project.location.isEmpty() ||
                         !project.shootDate.isEmpty() || !project.makeupArtist.isEmpty() || !project.models.isEmpty();
    if (!present) return {};
    std::vector<_DetailChip> chips;
    // Comes first whenever there is a detail, even for a collection shared with nobody: "0 of 5
    // recipients".
    chips.push_back({CollectionGlyph::People, recipientCount(project, sharingLimit) + QStringLiteral(" recipients")});
    if (!project.shootDate.isEmpty()) chips.push_back({CollectionGlyph::Calendar, _projectDateLabel(project.shootDate)});
    if (!project.location.isEmpty()) chips.push_back({CollectionGlyph::Place, project.location});
    if (!project.models.isEmpty() && !modelsRepeatRecipient(project))
        chips.push_back({CollectionGlyph::Group, QStringLiteral("Recipients: ") + project.models.join(QStringLiteral(", "))});
    if (!project.makeupArtist.isEmpty())
        chips.push_back({CollectionGlyph::Brush, QStringLiteral("MUA: ") + project.makeupArtist});
    return chips;
}

QWidget* _projectDetailChip(CollectionGlyph icon, const QString& text) {
    auto* chip = new QFrame;
    chip->setObjectName(QStringLiteral("projectDetailChip"));
    chip->setStyleSheet(QStringLiteral("QFrame#projectDetailChip { background: rgba(255,255,255,12); "
                                       "border: 1px solid rgba(255,255,255,26); border-radius: 14px; }"));
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(10, 5, 12, 5);
    row->setSpacing(6);
    auto* glyph = new QLabel;
    glyph->setPixmap(collectionGlyphPixmap(icon, 16, theme::scheme().primary));
    row->addWidget(glyph);
    QLabel* label = makeLabel(text, QStringLiteral("projectDetailChipText"));
    // One line and at most 420 pixels keep the pill low; text that doesn't fit can be read in full
    // in the tooltip.
    label->setWordWrap(false);
    label->setMaximumWidth(420);
    label->setToolTip(plainToolTip(text));
    row->addWidget(label);
    return chip;
}

QWidget* _collectionToolbar(UploaderWorkspaceScreen* screen, const UploaderProject& project) {
    auto* toolbar = new QWidget;
    toolbar->setObjectName(QStringLiteral("collectionToolbar"));
    auto* column = new QVBoxLayout(toolbar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // Has no parent yet; addLayout() below attaches it to the toolbar's column.
    auto* buttons = new WrapRowLayout(nullptr, Qt::AlignRight, 8);
    // Read once, while building. Editing and the file manager are closed during an upload, while
    // sharing stays open, since a recipient may be added before the files are all there.
    const bool uploading = screen->state()._uploading;
    QPushButton* edit = outlinedButton(QStringLiteral("Edit collection"), CollectionGlyph::Edit,
                                       QStringLiteral("editCollectionButton"));
    edit->setEnabled(!uploading);
    QPushButton* share = outlinedButton(QStringLiteral("Manage sharing"), CollectionGlyph::Share,
                                        QStringLiteral("manageSharingButton"));
    // "&&": a single "&" would mark a keyboard mnemonic and vanish.
    QPushButton* files = outlinedButton(QStringLiteral("Manage files && Trash"), CollectionGlyph::FolderDelete,
                                        QStringLiteral("manageFilesButton"));
    files->setAccessibleName(QStringLiteral("Manage files & Trash"));
    files->setEnabled(!uploading);
    // With the screen as context object, Qt drops these connections when the screen is destroyed.
    // The guarded pointer is what the handlers call through, so they don't rely on a raw pointer.
    QPointer<UploaderWorkspaceScreen> target(screen);
    QObject::connect(edit, &QPushButton::clicked, screen, [target] {
        if (target) startDetached(target->_editProject(), QStringLiteral("Editing the collection failed"));
    });
    QObject::connect(share, &QPushButton::clicked, screen, [target] {
        if (target) startDetached(target->_shareWithClient(), QStringLiteral("Sharing the collection failed"));
    });
    QObject::connect(files, &QPushButton::clicked, screen, [target] {
        if (target) startDetached(target->_manageProjectFiles(), QStringLiteral("The file manager failed"));
    });
    for (QPushButton* button : {edit, share, files}) buttons->addWidget(button);
    column->addLayout(buttons);
    // Left out while nobody has the collection, unlike the chip, which also shows a zero.
    if (project.sharedRecipientCount > 0) {
        QLabel* count = makeLabel(recipientCount(project, sharingLimitOf(screen)) +
                                      QStringLiteral(" recipients \u00B7 shared or invited"),
                                  QStringLiteral("collectionSharingCount"), QStringLiteral("secondary"));
        count->setAlignment(Qt::AlignRight);
        QFont f = count->font();
        f.setPixelSize(12);
        count->setFont(f);
        column->addWidget(count);
    }
    return toolbar;
}

CollectionHeader::CollectionHeader(UploaderWorkspaceScreen* screen, const UploaderProject& project, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("collectionHeader"));
    const auto& state = screen->state();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    QLabel* name = makeLabel(project.name, QStringLiteral("collectionName"));
    QFont f = name->font();
    f.setPixelSize(26);
    f.setWeight(QFont::Bold);
    name->setFont(f);
    column->addWidget(name);

    details_ = new QWidget;
    details_->setObjectName(QStringLiteral("collectionDetails"));
    const std::vector<_DetailChip> chips = _projectDetailChips(project, sharingLimitOf(screen));
    if (chips.empty()) {
        auto* hintColumn = new QVBoxLayout(details_);
        hintColumn->setContentsMargins(0, 0, 0, 0);
        hintColumn->addWidget(makeLabel(QStringLiteral("Add the shoot location, date, recipients and makeup artist "
                                                       "when available."),
                                        QStringLiteral("collectionDetailsHint"), QStringLiteral("secondary")));
        hintColumn->addStretch();
    } else {
        auto* wrap = new WrapRowLayout(details_, Qt::AlignLeft, 8);
        for (const _DetailChip& chip : chips) wrap->addWidget(_projectDetailChip(chip.icon, chip.text));
    }
    toolbar_ = _collectionToolbar(screen, project);
    // Holds only the details and the toolbar. Neither has a parent until place() adds it here, and
    // place() may empty this layout and fill it again at any resize.
    top_ = new QVBoxLayout;
    top_->setSpacing(12);
    column->addLayout(top_);

    // The upload's banner wins over a notice.
    if (state._uploading) {
        column->addWidget(banner(CollectionGlyph::Bell,
                                 project.clientName.isEmpty()
                                     ? QStringLiteral("You can add the recipient now. They will be notified only after "
                                                      "the upload finishes.")
                                     : QStringLiteral("The recipient will be notified automatically after the upload "
                                                      "finishes."),
                                 QStringLiteral("collectionBanner")));
    } else if (state._notice && !state._notice->isEmpty()) {
        // A notice that is set but empty adds no banner.
        column->addWidget(banner(CollectionGlyph::CheckCircle, *state._notice, QStringLiteral("collectionBanner")));
    }
    // The header has no laid-out width of its own yet, so the parent's width serves as a first
    // guess. Without a parent, 0 gives the stacked form, and the first resize event corrects it.
    place(parent ? parent->width() : 0);
}

// From 680 pixels on, the toolbar stands beside the details; at 679 it goes below them.
void CollectionHeader::place(int width) {
    const bool beside = width >= kWideHeader;
    // The arrangement is rebuilt only when it changes. placed_ is needed for the first call:
    // beside_ starts as false, so a narrow first width would look as if it were already arranged.
    if (placed_ && beside == beside_) {
        if (beside) toolbar_->setMaximumWidth(std::max(0, width - kDetailsMinimum));
        return;
    }
    placed_ = true;
    beside_ = beside;
    // Take both out of the layout and put them back in the new arrangement.
    while (QLayoutItem* item = top_->takeAt(0)) {
        // Deleting a layout item leaves its widget alive, so details_ and toolbar_ survive this.
        // In the wide form they sit one level deeper, inside the row, which has to be emptied
        // first.
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* inner = row->takeAt(0)) delete inner;
        }
        // For the row, item and layout are the same object, so this removes the row itself.
        delete item;
    }
    if (beside) {
        auto* row = new QHBoxLayout;
        row->setSpacing(16);
        row->addWidget(details_, 1, Qt::AlignTop);
        // Keeps 240 pixels for the details: at a width of 700 the toolbar may take 460. The early
        // return above refreshes the same cap while the width changes within the wide form.
        toolbar_->setMaximumWidth(std::max(0, width - kDetailsMinimum));
        row->addWidget(toolbar_, 0, Qt::AlignTop | Qt::AlignRight);
        top_->addLayout(row);
    } else {
        // Lifts the cap of the wide form, which would otherwise still narrow the toolbar here.
        toolbar_->setMaximumWidth(QWIDGETSIZE_MAX);
        top_->addWidget(details_);
        top_->addWidget(toolbar_, 0, Qt::AlignRight);
    }
}

void CollectionHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Takes the width from the event, so the choice rests on the new size.
    place(event->size().width());
}

}  // namespace kavro::ui
