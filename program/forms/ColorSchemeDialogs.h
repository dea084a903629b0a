// The colour scheme list ("Color schemes") and the scheme editor ("Color Scheme"). The list
// edits the count manager's schemes in place; the editor works on its own scheme.
#pragma once

#include "program/diagrams/ColorSchemes.h"

#include <QComboBox>
#include <QDialog>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace skv {

QColor ToQColor(TColor color);
TColor FromQColor(const QColor& color);

// A colour chooser: the sixteen basic colours, the chosen colour when it is none of them, and
// "Other..." for any colour.
class TColorCombo : public QComboBox {
    Q_OBJECT
public:
    explicit TColorCombo(QWidget* parent = nullptr);
    TColor ColorValue() const { return FValue; }
    void SetColorValue(TColor color);

private:
    void Rebuild();
    void Chosen(int index);
    TColor FValue = 0;
    bool FFilling = false;
};

class TfrmColorSch : public QDialog {
    Q_OBJECT
public:
    // `defaults`: the scheme whose colours a new scheme starts with.
    explicit TfrmColorSch(const TColorScheme& defaults, QWidget* parent = nullptr);

    TColorScheme Scheme;
    // Shows `Scheme` in the controls (done again on every show).
    void LoadControls();

    QLineEdit* edtName = nullptr;
    TColorCombo* cbInput = nullptr;
    TColorCombo* cbOutput = nullptr;
    TColorCombo* cbAverage = nullptr;
    TColorCombo* cbFrameColor = nullptr;
    TColorCombo* cbBackground = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    void accept() override;
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    bool FCancelled = false;
};

class TfrmColorShList : public QDialog {
    Q_OBJECT
public:
    explicit TfrmColorShList(TColorSchemes& schemes, QWidget* parent = nullptr);

    QString SelectedName;
    // Opens the editor on a scheme; true on OK. Replaceable (tests); by default the editor
    // dialog runs modally.
    std::function<bool(TColorScheme& scheme, bool isNew)> EditScheme;
    // True once a scheme was added, changed or removed.
    bool Changed() const { return FChanged; }

    // Fills the rows and selects `SelectedName` (done again on every show).
    void FillList();
    void btnAddClick();
    void btnCopyClick();
    void btnEditClick();
    void btnRemoveClick();
    int SelectedRow() const;

    QTreeWidget* lvSchemes = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnCopy = nullptr;
    QPushButton* btnEdit = nullptr;
    QPushButton* btnRemove = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnHelp = nullptr;

    void accept() override;
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void SelectionChanged();
    void AddEdited(TColorScheme scheme, bool isNew);
    void AddRowFor(int position);
    void SelectRow(int row);
    TColorSchemes& FSchemes;
    bool FChanged = false;
    // Where the caller's scheme stands in the list (-1: none, or removed), so that closing
    // without OK hands back its name as it is now, after a rename.
    int FCallerPosition = -1;
};

// The header band of the dialogs: title on the left, description on the right.
QWidget* DialogHeader(QWidget* parent, const QString& title, const QString& text,
                      QLabel** titleLabel = nullptr, QLabel** textLabel = nullptr);

} // namespace skv
