/*
 * Provides an editor for one colour scheme and a dialog that lists, adds, copies, edits and
 * removes schemes in a collection the caller owns. The list changes that collection at once, while
 * the editor works on its own copy, which is taken over only after OK. Entry 0 is the template for
 * new schemes and is not listed, so row r of the view is entry r + 1 of the collection. Colours
 * are kept as TColor integers and turned into QColor for painting and picking.
 */
#include "program/forms/ColorSchemeDialogs.h"

#include "program/forms/DialogFrame.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/LanguageWindows.h"
#include "program/foundation/StringTable.h"

#include <QCloseEvent>
#include <QColorDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace skv {

namespace {

constexpr int StrNewScheme = 241;
constexpr int StrDeleteScheme = 242;
// Columns 1 to 5 hold colours and column 0 the name; this has to agree with SchemeColor and the
// header labels.
constexpr int ColorColumns = 5;
constexpr int SwatchHalf = 5;

// Red is in the low byte, so 0x0000FF is red and 0xFF0000 is blue.
const TColor BasicColors[] = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080,
                              0x808000, 0xC0C0C0, 0x808080, 0x0000FF, 0x00FF00, 0x00FFFF,
                              0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};

// The gradient strip behind a dialog's caption. It is drawn from the current height on each
// repaint, and the child labels are painted over it.
class THeaderBand : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor(221, 236, 254));
        g.setColorAt(1, QColor(129, 169, 226));
        p.fillRect(rect(), g);
    }
};

QIcon Swatch(TColor color) {
    QPixmap pm(24, 12);
    pm.fill(ToQColor(color));
    QPainter p(&pm);
    p.setPen(Qt::black);
    // A one-pixel outline reaches one pixel past the given width and height, so 23 by 11 frames
    // the 24 by 12 pixmap exactly.
    p.drawRect(0, 0, 23, 11);
    return QIcon(pm);
}

// Maps a list column to the scheme's colour. Column 5 is served by the default branch, as is any
// number outside 1 to 4, so callers start at 1.
TColor SchemeColor(const TColorScheme& s, int column) {
    switch (column) {
    case 1:
        return s.InputColor;
    case 2:
        return s.OutputColor;
    case 3:
        return s.AverageColor;
    case 4:
        return s.FrameColor;
    default:
        return s.BackgroundColor;
    }
}

// The colour cells: the list's background with a 10-pixel swatch in the middle.
class TSwatchDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The name column keeps the standard painting with its selection highlight. The others are
        // filled with the base colour, so a selected row does not tint its swatches.
        if (index.column() == 0) {
            QStyledItemDelegate::paint(p, option, index);
            return;
        }
        const QRect r = option.rect;
        p->fillRect(r, option.palette.base());
        const int centre = r.left() + r.width() / 2;
        // The colour comes from the cell's UserRole data, which AddRowFor and btnEditClick store.
        const QColor c = ToQColor(index.data(Qt::UserRole).toInt());
        // A QRect built from two corners includes both, hence the -1: a centre of 50 gives pixels
        // 45 to 54, ten in all.
        p->fillRect(QRect(QPoint(centre - SwatchHalf, r.top() + 2),
                          QPoint(centre + SwatchHalf - 1, r.bottom() - 2)),
                    c);
    }
};

} // namespace

// Takes red from the low byte, then green, then blue: 0xFF8000 becomes red 0, green 128, blue 255.
// The top byte is ignored.
QColor ToQColor(TColor color) {
    const auto v = static_cast<uint32_t>(color);
    return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}

// The inverse of ToQColor: red 255, green 128, blue 0 gives 0x0080FF. Alpha is dropped.
TColor FromQColor(const QColor& color) {
    return static_cast<TColor>(static_cast<uint32_t>(color.red()) |
                               static_cast<uint32_t>(color.green()) << 8 |
                               static_cast<uint32_t>(color.blue()) << 16);
}

// The returned band belongs to parent and the labels to the band. titleLabel and textLabel are
// optional outputs; pass null for a label that needs no later change.
QWidget* DialogHeader(QWidget* parent, const QString& title, const QString& text,
                      QLabel** titleLabel, QLabel** textLabel) {
    auto* band = new THeaderBand(parent);
    band->setObjectName(QStringLiteral("pnlMain"));
    band->setFixedHeight(35);
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(8, 2, 8, 2);
    auto* caption = new QLabel(title, band);
    caption->setObjectName(QStringLiteral("lbCaption"));
    QFont bold = caption->font();
    bold.setBold(true);
    bold.setPixelSize(16);
    caption->setFont(bold);
    auto* right = new QLabel(text, band);
    right->setObjectName(QStringLiteral("lblProp"));
    right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(caption);
    row->addStretch();
    row->addWidget(right);
    if (titleLabel)
        *titleLabel = caption;
    if (textLabel)
        *textLabel = right;
    return band;
}

// ---------------------------------------------------------------- colour chooser

TColorCombo::TColorCombo(QWidget* parent) : QComboBox(parent) {
    setIconSize(QSize(24, 12));
    Rebuild();
    // The activated signal comes from the user's choice only, so setCurrentIndex in Rebuild does
    // not lead back into Chosen.
    connect(this, &QComboBox::activated, this, &TColorCombo::Chosen);
}

void TColorCombo::SetColorValue(TColor color) {
    FValue = color;
    Rebuild();
}

// Refills the list with the basic colours, the current value if it is not one of them, and
// "Other..." last. With 0x123456 the extra colour is item 16 and "Other..." item 17; with black,
// item 0 is current and "Other..." is item 16.
void TColorCombo::Rebuild() {
    FFilling = true;
    clear();
    int current = -1;
    for (TColor c : BasicColors) {
        // Taken before addItem, count() is the index the new item is about to get.
        if (c == FValue)
            current = count();
        addItem(Swatch(c), ToQColor(c).name(), c);
    }
    if (current < 0) {
        current = count();
        addItem(Swatch(FValue), ToQColor(FValue).name(), FValue);
    }
    // The data -1 marks the entry that opens the colour dialog; Chosen tells it from a colour by
    // its sign.
    addItem(tr("Other..."), -1);
    setCurrentIndex(current);
    FFilling = false;
}

void TColorCombo::Chosen(int index) {
    if (FFilling)
        return;
    const int value = itemData(index).toInt();
    if (value >= 0) {
        FValue = value;
        return;
    }
    // A cancelled dialog returns an invalid colour and FValue stays. The rebuild is needed either
    // way, because the box is showing "Other..." by now and has to go back to a colour.
    const QColor c = QColorDialog::getColor(ToQColor(FValue), this);
    if (c.isValid())
        FValue = FromQColor(c);
    Rebuild();
}

// ---------------------------------------------------------------- scheme editor

TfrmColorSch::TfrmColorSch(const TColorScheme& defaults, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmColorSch"));
    setWindowTitle(QStringLiteral("Color Scheme"));
    // Starts as a new scheme with the given colours. To edit an existing one, the caller replaces
    // Scheme before showing the dialog.
    Scheme = defaults;
    Scheme.Name = LoadStr(StrNewScheme);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 8);
    outer->addWidget(DialogHeader(this, QStringLiteral("Color scheme"), QString()));
    auto* form = new QFormLayout;
    form->setContentsMargins(12, 8, 12, 0);
    edtName = new QLineEdit(this);
    edtName->setObjectName(QStringLiteral("edtName"));
    form->addRow(QStringLiteral("Scheme &name:"), edtName);
    // The box is passed by reference, so the helper sets the member pointer itself.
    auto chooser = [&](TColorCombo*& box, const char* name, const char* caption) {
        box = new TColorCombo(this);
        box->setObjectName(QString::fromLatin1(name));
        form->addRow(QString::fromLatin1(caption), box);
    };
    chooser(cbInput, "cbInput", "&Received bytes color:");
    chooser(cbOutput, "cbOutput", "S&ent bytes color:");
    chooser(cbAverage, "cbAverage", "&Average speed color:");
    chooser(cbFrameColor, "cbFrameColor", "&Frame color:");
    chooser(cbBackground, "cbBackground", "&Background color:");
    outer->addLayout(form);
    outer->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(12, 0, 12, 0);
    buttons->addStretch();
    btnOk = new QPushButton(QStringLiteral("OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    outer->addLayout(buttons);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The button's enabled state is the record of whether the name is valid; accept checks it
    // again.
    connect(edtName, &QLineEdit::textChanged, this,
            [this](const QString& t) { btnOk->setEnabled(!t.isEmpty()); });
    ResizeToFit(this, 334, 296);
    ApplyLanguage(this);
    LoadControls();
}

void TfrmColorSch::LoadControls() {
    edtName->setText(Scheme.Name);
    // Set directly as well, since textChanged is not emitted when the text stays the same, such as
    // an empty name in an empty box.
    btnOk->setEnabled(!Scheme.Name.isEmpty());
    cbInput->SetColorValue(Scheme.InputColor);
    cbOutput->SetColorValue(Scheme.OutputColor);
    cbAverage->SetColorValue(Scheme.AverageColor);
    cbFrameColor->SetColorValue(Scheme.FrameColor);
    cbBackground->SetColorValue(Scheme.BackgroundColor);
}

void TfrmColorSch::showEvent(QShowEvent* e) {
    // Scheme may have been replaced after construction, as EditScheme does, so the controls are
    // loaded again. Input not yet accepted is lost if the dialog is hidden and shown again.
    LoadControls();
    QDialog::showEvent(e);
}

void TfrmColorSch::accept() {
    if (!btnOk->isEnabled())
        return; // an empty name cannot be confirmed
    // Scheme takes the controls' values only here, so a cancelled editor leaves it as it was
    // loaded.
    Scheme.Name = edtName->text();
    Scheme.InputColor = cbInput->ColorValue();
    Scheme.OutputColor = cbOutput->ColorValue();
    Scheme.AverageColor = cbAverage->ColorValue();
    Scheme.FrameColor = cbFrameColor->ColorValue();
    Scheme.BackgroundColor = cbBackground->ColorValue();
    QDialog::accept();
}

void TfrmColorSch::reject() {
    // Cancel and Esc both arrive here, so the flag covers either; accept does not touch it.
    FCancelled = true;
    QDialog::reject();
}

// ---------------------------------------------------------------- scheme list

TfrmColorShList::TfrmColorShList(TColorSchemes& schemes, QWidget* parent)
    : QDialog(parent), FSchemes(schemes) {
    setObjectName(QStringLiteral("frmColorShList"));
    setWindowTitle(QStringLiteral("Color schemes"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 8);
    outer->addWidget(DialogHeader(
        this, QStringLiteral("Color schemes"),
        QStringLiteral("You can add and remove color schemes or edit their properties ")));
    auto* body = new QHBoxLayout;
    body->setContentsMargins(12, 8, 12, 0);
    lvSchemes = new QTreeWidget(this);
    lvSchemes->setObjectName(QStringLiteral("lvSchemes"));
    lvSchemes->setRootIsDecorated(false);
    lvSchemes->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvSchemes->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The order has to match the columns of SchemeColor.
    lvSchemes->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Received"),
                                QStringLiteral("Sent"), QStringLiteral("Average"),
                                QStringLiteral("Frame"), QStringLiteral("Background")});
    lvSchemes->setItemDelegate(new TSwatchDelegate(lvSchemes));
    QHeaderView* header = lvSchemes->header();
    // Rows must stay in collection order for the row + 1 mapping, so the header offers no clicks.
    header->setSectionsClickable(false);
    header->setStretchLastSection(false);
    // The widths are fixed: the swatches are laid out by them.
    header->setSectionResizeMode(QHeaderView::Fixed);
    // 110 is a minimum: a size hint of 130 gives 130, a hint of 90 gives 110.
    header->resizeSection(0, std::max(110, header->sectionSizeHint(0)));
    for (int c = 1; c <= ColorColumns; ++c)
        header->resizeSection(c, std::max(73, header->sectionSizeHint(c)));
    // The list is as wide as its columns, so every swatch shows without scrolling.
    lvSchemes->setMinimumWidth(header->length() + 2 * lvSchemes->frameWidth() + 4);
    lvSchemes->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body->addWidget(lvSchemes, 1);
    auto* side = new QVBoxLayout;
    auto button = [&](QPushButton*& b, const char* name, const char* caption) {
        b = new QPushButton(QString::fromLatin1(caption), this);
        b->setObjectName(QString::fromLatin1(name));
        // Without this a focused side button would take Enter away from OK.
        b->setAutoDefault(false);
        side->addWidget(b);
    };
    button(btnAdd, "btnAdd", "A&dd");
    button(btnCopy, "btnCopy", "&Copy");
    button(btnEdit, "btnEdit", "&Edit");
    button(btnRemove, "btnRemove", "&Remove");
    side->addStretch();
    body->addLayout(side);
    outer->addLayout(body, 1);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(12, 0, 12, 0);
    bottom->addStretch();
    btnOk = new QPushButton(QStringLiteral("OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setDefault(true);
    btnHelp = new QPushButton(QStringLiteral("&Help"), this);
    btnHelp->setObjectName(QStringLiteral("btnHelp"));
    btnHelp->setAutoDefault(false);
    bottom->addWidget(btnOk);
    bottom->addWidget(btnHelp);
    outer->addLayout(bottom);
    ReflectDialogHelp(btnHelp);

    connect(btnAdd, &QPushButton::clicked, this, &TfrmColorShList::btnAddClick);
    connect(btnCopy, &QPushButton::clicked, this, &TfrmColorShList::btnCopyClick);
    connect(btnEdit, &QPushButton::clicked, this, &TfrmColorShList::btnEditClick);
    connect(btnRemove, &QPushButton::clicked, this, &TfrmColorShList::btnRemoveClick);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnHelp, &QPushButton::clicked, this, [] { DialogHelp(QStringLiteral("Contents")); });
    connect(lvSchemes, &QTreeWidget::itemSelectionChanged, this,
            &TfrmColorShList::SelectionChanged);
    connect(lvSchemes, &QTreeWidget::itemDoubleClicked, this, [this] { btnEditClick(); });

    // Runs the editor and returns true only after OK; scheme is left alone otherwise. For a new
    // scheme the argument's values are not read, because the editor already starts from entry 0
    // under the new-scheme name. Held as a callable member, which the callers test before use.
    EditScheme = [this](TColorScheme& scheme, bool isNew) {
        TfrmColorSch editor(FSchemes.Items(0), this);
        if (!isNew)
            editor.Scheme = scheme;
        if (editor.exec() != QDialog::Accepted)
            return false;
        scheme = editor.Scheme;
        return true;
    };
    ResizeToFit(this, 556, 380); // grows to its contents: the layout sets the minimum
    ApplyLanguage(this);
    FillList();
}

// Appends the row for a collection index. Calls have to come in collection order, so that the
// entry at position lands in row position - 1.
void TfrmColorShList::AddRowFor(int position) {
    const TColorScheme& s = FSchemes.Items(position);
    auto* row = new QTreeWidgetItem(lvSchemes, QStringList{s.Name});
    for (int c = 1; c <= ColorColumns; ++c)
        row->setData(c, Qt::UserRole, SchemeColor(s, c));
}

// Rebuilds the rows and finds the one for SelectedName. A name at entry 3 selects row 2 and sets
// FCallerPosition to 3. An unknown name selects the first row but leaves FCallerPosition at -1;
// the default scheme's name selects nothing.
void TfrmColorShList::FillList() {
    lvSchemes->clear();
    for (int i = 1; i < FSchemes.Count(); ++i)
        AddRowFor(i);
    int row = -1;
    FCallerPosition = -1;
    if (SelectedName != QLatin1String(DefaultSchemeName) && lvSchemes->topLevelItemCount() > 0) {
        row = 0;
        for (int i = 1; i < FSchemes.Count(); ++i)
            if (FSchemes.Items(i).Name == SelectedName) {
                row = i - 1;
                FCallerPosition = i;
                break;
            }
    }
    SelectRow(row);
}

// A row out of range, such as -1, just clears the selection.
void TfrmColorShList::SelectRow(int row) {
    lvSchemes->clearSelection();
    if (row >= 0 && row < lvSchemes->topLevelItemCount()) {
        QTreeWidgetItem* item = lvSchemes->topLevelItem(row);
        lvSchemes->setCurrentItem(item);
        item->setSelected(true);
    }
    // Called directly because no signal comes when the selection was empty and stays empty, and
    // the buttons still have to be set.
    SelectionChanged();
}

int TfrmColorShList::SelectedRow() const {
    const auto selected = lvSchemes->selectedItems();
    return selected.isEmpty() ? -1 : lvSchemes->indexOfTopLevelItem(selected.front());
}

// Besides the row buttons this sets btnOk, whose enabled state accept, reject and closeEvent read
// as "a scheme is chosen".
void TfrmColorShList::SelectionChanged() {
    const bool any = SelectedRow() >= 0;
    btnCopy->setEnabled(any);
    btnEdit->setEnabled(any);
    btnRemove->setEnabled(any);
    btnOk->setEnabled(any);
}

void TfrmColorShList::showEvent(QShowEvent* e) {
    // SelectedName may be set after construction, so rows and selection are worked out again on
    // each show.
    FillList();
    QDialog::showEvent(e);
}

void TfrmColorShList::btnAddClick() {
    TColorScheme scheme = FSchemes.Items(0);
    scheme.Name = LoadStr(StrNewScheme);
    AddEdited(scheme, true);
}

void TfrmColorShList::btnCopyClick() {
    const int row = SelectedRow();
    if (row < 0)
        return;
    // isNew is false so that the editor opens with the chosen scheme's name and colours. AddEdited
    // takes the scheme by value, which keeps the original as it is.
    AddEdited(FSchemes.Items(row + 1), false);
}

// Add and Copy: the scheme as the editor left it joins the list under a unique name.
void TfrmColorShList::AddEdited(TColorScheme scheme, bool isNew) {
    if (EditScheme && EditScheme(scheme, isNew)) {
        TColorScheme& added = FSchemes.Add(scheme);
        // Done on the entry in the collection and before its row is made, so the row shows the
        // final name.
        FSchemes.MakeUniqueName(added);
        AddRowFor(FSchemes.Count() - 1);
        SelectRow(lvSchemes->topLevelItemCount() - 1);
        FChanged = true;
    }
    lvSchemes->setFocus();
}

void TfrmColorShList::btnEditClick() {
    const int row = SelectedRow();
    if (row < 0)
        return;
    // The editor gets a copy, so cancelling leaves the entry unchanged.
    TColorScheme scheme = FSchemes.Items(row + 1);
    if (EditScheme && EditScheme(scheme, false)) {
        // Looked up only once the editor has closed, then renamed if needed before the row takes
        // its text and colours.
        TColorScheme& target = FSchemes.Items(row + 1);
        target.Assign(scheme);
        FSchemes.MakeUniqueName(target);
        QTreeWidgetItem* item = lvSchemes->topLevelItem(row);
        item->setText(0, target.Name);
        for (int c = 1; c <= ColorColumns; ++c)
            item->setData(c, Qt::UserRole, SchemeColor(target, c));
        SelectRow(row);
        FChanged = true;
    }
    lvSchemes->setFocus();
}

void TfrmColorShList::btnRemoveClick() {
    const int row = SelectedRow();
    if (row < 0)
        return;
    if (DialogBox(nullptr, QMessageBox::Question, LoadStr(StrDeleteScheme),
                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    FSchemes.Delete(row + 1);
    // FCallerPosition is a collection index and moves with the entries. When entry 2 goes, a
    // caller's 2 becomes -1, 4 becomes 3, and 1 stays.
    if (FCallerPosition == row + 1)
        FCallerPosition = -1;
    else if (FCallerPosition > row + 1)
        --FCallerPosition;
    // takeTopLevelItem only detaches the row, so it has to be deleted here.
    delete lvSchemes->takeTopLevelItem(row);
    FChanged = true;
    // The row above is selected next: removing row 3 selects row 2, and removing row 0 selects the
    // new row 0.
    if (lvSchemes->topLevelItemCount() > 0)
        SelectRow(std::max(0, row - 1));
    else
        SelectRow(-1);
}

void TfrmColorShList::accept() {
    if (!btnOk->isEnabled())
        return;
    const int row = SelectedRow();
    // SelectedName is both input and result: it tells FillList what to select and hands the choice
    // back. The name is read from the row, which shows any new name given here.
    SelectedName =
        row >= 0 ? lvSchemes->topLevelItem(row)->text(0) : QString::fromLatin1(DefaultSchemeName);
    QDialog::accept();
}

void TfrmColorShList::reject() {
    // Without a chosen scheme the dialog stays: the caller needs a name back.
    if (!btnOk->isEnabled())
        return;
    // Esc or the title-bar button keep the caller's scheme, under its new name when it was
    // renamed here (the old name would no longer be found).
    if (FCallerPosition > 0 && FCallerPosition < FSchemes.Count())
        SelectedName = FSchemes.Items(FCallerPosition).Name;
    QDialog::reject();
}

void TfrmColorShList::closeEvent(QCloseEvent* e) {
    // Ignoring the event keeps the window open while nothing is chosen. Otherwise QDialog's
    // handler goes on to reject, which settles SelectedName.
    if (!btnOk->isEnabled()) {
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

} // namespace skv
