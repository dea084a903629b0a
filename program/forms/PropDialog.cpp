/*
 * Lets the user edit one diagram on a working copy, which reaches the caller's diagram after OK.
 * Edit supplies the copy, and the first show runs Activate, which fills the four pages and records
 * the opening values. Type, interval, length, filter and condition edits go straight into the
 * working copy, while the name, check boxes, adapter, scheme and scaling are read by ApplyChanges
 * when accept runs. Comparing with the opening values tells the caller whether a restart or new
 * filters are needed. The General and Appearance pages share one preview, painted as a tray strip
 * or shown as a small diagram window.
 */
#include "program/forms/PropDialog.h"

#include "program/conditions/ConditionCheck.h"
#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/display/TrayPictures.h"
#include "program/engine/AdapterList.h"
#include "program/engine/CountManager.h"
#include "program/engine/StatSink.h"
#include "program/filters/FilterSettings.h"
#include "program/filters/FilterTexts.h"
#include "program/forms/ColorSchemeDialogs.h"
#include "program/forms/ConditionDialog.h"
#include "program/forms/DiagWin.h"
#include "program/forms/DialogFrame.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/FilterDialogs.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/MainForm.h"
#include "program/forms/PropRules.h"
#include "program/forms/StatView.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/notify/DiagramConditions.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>

namespace skv {

namespace {

constexpr int StrRemoveItem = 11;
constexpr int StrPageGeneral = 46;
constexpr int StrPageAppearance = 47;
constexpr int StrPageNotifications = 49;
constexpr int StrAlreadyMet = 57;
constexpr int StrSeconds = 60;
constexpr int StrBothDirections = 134;
constexpr int StrPageFiltering = 159;
constexpr int StrAllAdapters = 185;
constexpr int StrPreview = 195;
constexpr int StrCustomFilter = 196;
constexpr int StrFilteringNeedsDriver1 = 198;
constexpr int StrFilteringNeedsDriver2 = 199;
constexpr int StrDefault = 240;
constexpr int StrNoWiFi = 261;
constexpr int StrNoStatistics1 = 262;
constexpr int StrNoStatistics2 = 263;
constexpr int StrNeedsDriver = 264;

// Item data of the custom filter entry in cbService. It has to differ from the service classes in
// the same box, because findData and the activated handler recognise the entry by this value.
constexpr int AdvancedService = 256;
// The strip is StripLeft + IconPlace * icons + StripRight wide: 46 + 18 + 82 = 146 pixels for one
// icon and 272 for the eight that edtIcons allows, which still fits in the 428 pixel preview.
constexpr int StripLeft = 46;
constexpr int StripRight = 82;
constexpr int StripHeight = 34;
constexpr int IconPlace = 18;
constexpr int IconTop = 11;
constexpr int PreviewWidth = 428;
constexpr int PreviewHeight = 78;
constexpr int TextPanelKind = dtWinTxt;
constexpr const char* HelpTopic = "DiagProp";
// Name of the dynamic property that ties a control to its help number. SetHelpContext writes it
// and keyPressEvent reads it back on F1.
constexpr const char* HelpContextProperty = "HelpContext";

const QString kCrLf = QStringLiteral("\r\n");

void SetHelpContext(QWidget* w, int context) {
    w->setProperty(HelpContextProperty, context);
}

// A plain picture of the condition's state for the list: green when on, grey when off.
QIcon StateIcon(bool enabled) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(enabled ? QColor(0, 160, 0) : QColor(160, 160, 160));
    p.setPen(Qt::black);
    p.drawEllipse(2, 2, 11, 11);
    return QIcon(pm);
}

// The notification area of a task bar: its left end, `places` empty icon places and its right
// end with a clock.
QImage TrayStrip(int places) {
    // Width and the right-hand parts are computed from the number of places, so the clock moves
    // right by 18 pixels for each extra icon while the left end stays put.
    QImage strip(StripLeft + IconPlace * places + StripRight, StripHeight,
                 QImage::Format_ARGB32_Premultiplied);
    strip.fill(QColor(214, 211, 206));
    QPainter p(&strip);
    p.setPen(QColor(128, 128, 128));
    p.drawRect(QRect(4, 8, strip.width() - 9, 24));
    p.setPen(Qt::black);
    p.drawText(QRect(8, 8, 30, 24), Qt::AlignCenter, QStringLiteral("<"));
    p.drawText(QRect(strip.width() - StripRight + 20, 8, 56, 24), Qt::AlignCenter,
               QStringLiteral("12:00"));
    p.fillRect(QRect(strip.width() - StripRight + 4, IconTop + 2, 12, 12), QColor(90, 90, 90));
    return strip;
}

} // namespace

// ---------------------------------------------------------------- building

TdlgProp::TdlgProp(TCountManager* manager, QWidget* parent) : QDialog(parent), FManager(manager) {
    setObjectName(QStringLiteral("dlgProp"));
    setWindowTitle(QStringLiteral("Diagram properties"));
    // An empty diagram stands in until Edit supplies the real working copy, so the handlers
    // connected in BuildWindow have an object to work on from the start.
    FWork = std::make_unique<TDiagram>();
    // Borrowed pointer: the manager keeps the schemes and has to outlive the diagram that refers
    // to them.
    FWork->Schemes = manager ? manager->ColorSchemes.get() : nullptr;
    BuildWindow();
    FillServices();
    // Nested dialogs are opened through members that hold a callable, so the way they are run can
    // be replaced from outside. This one returns the name to select afterwards, and hands the
    // given name back unchanged when there are no schemes to list.
    ChooseScheme = [this](const QString& name) {
        if (!FManager || !FManager->ColorSchemes)
            return name;
        TfrmColorShList list(*FManager->ColorSchemes, this);
        list.SelectedName = name;
        // The result of exec is not looked at: however the list is closed, a change in it is saved
        // and its selected name is returned.
        list.exec();
        if (list.Changed())
            FManager->ColorSchemes->Save(); // a change survives a crash before the next save
        return list.SelectedName;
    };
    RunFilterList = [](TfrmFilterList& d) { return d.exec() == QDialog::Accepted; };
    RunCondition = [](TdlgCondition& d) { return d.exec() == QDialog::Accepted; };
    RunSmtp = [](TfrmSMTP& d) { return d.exec() == QDialog::Accepted; };
    ApplyLanguage(this);
}

TdlgProp::~TdlgProp() {
    // The preview window refers to FPreviewDiagram. Members are destroyed before the base class
    // deletes the child widgets, so without this call the window would outlive its diagram.
    DiscardPreview();
}

void TdlgProp::BuildWindow() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 8);
    outer->addWidget(DialogHeader(this, QString(), LoadStr(StrPageGeneral) + QLatin1Char(' '),
                                  &lbCaption, &lblProp));
    pcProperties = new QTabWidget(this);
    pcProperties->setObjectName(QStringLiteral("pcProperties"));
    // The pages are added in the order General, Appearance, Filtering, Notifications. PageChanged,
    // RefreshPreview and accept address them by index, so a new order here has to be carried over
    // there.
    tsGeneral = BuildGeneral();
    tsAppearance = BuildAppearance();
    tsFiltering = BuildFiltering();
    tsNotifications = BuildNotifications();
    pcProperties->addTab(tsGeneral, QStringLiteral(" &General "));
    pcProperties->addTab(tsAppearance, QStringLiteral(" &Appearance "));
    pcProperties->addTab(tsFiltering, QStringLiteral("&Filtering"));
    pcProperties->addTab(tsNotifications, QStringLiteral("N&otifications"));
    auto* pages = new QVBoxLayout;
    pages->setContentsMargins(8, 6, 8, 0);
    pages->addWidget(pcProperties);
    outer->addLayout(pages, 1);
    // Connected after the tabs are added, because adding the first tab makes it current and emits
    // currentChanged while the window is still being put together.
    connect(pcProperties, &QTabWidget::currentChanged, this, &TdlgProp::PageChanged);

    cbEnabled = new QCheckBox(QStringLiteral("&Enabled"), this);
    cbEnabled->setObjectName(QStringLiteral("cbEnabled"));
    SetHelpContext(cbEnabled, 15);
    btnOk = MakeDialogButton(this, "btnOk", QStringLiteral("OK"), true);
    btnCancel = MakeDialogButton(this, "btnCancel", QStringLiteral("Cancel"));
    btnHelp = MakeDialogButton(this, "btnHelp", QStringLiteral("&Help"));
    AddDialogButtonRow(outer, {cbEnabled}, {btnOk, btnCancel, btnHelp});
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnHelp, &QPushButton::clicked, this,
            [] { DialogHelp(QString::fromLatin1(HelpTopic)); });
    ReflectDialogHelp(btnHelp);

    auto* next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
    connect(next, &QShortcut::activated, this, [this] {
        pcProperties->setCurrentIndex((pcProperties->currentIndex() + 1) % pcProperties->count());
    });
    // Qt reports Shift+Tab as Key_Backtab, so the backward shortcut names that key. Adding n
    // before subtracting keeps the remainder from going negative: from page 0 of 4 the result is
    // (0 + 4 - 1) % 4 = 3, the last page.
    auto* previous = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), this);
    connect(previous, &QShortcut::activated, this, [this] {
        const int n = pcProperties->count();
        pcProperties->setCurrentIndex((pcProperties->currentIndex() + n - 1) % n);
    });
    ResizeToFit(this, 522, 382); // the layout keeps it large enough for its texts
}

namespace {

QLabel* Heading(QWidget* page, const QString& text) {
    auto* label = new QLabel(text, page);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

template <class W> W* Make(QWidget* parent, const char* name) {
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

} // namespace

QWidget* TdlgProp::BuildGeneral() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsGeneral"));
    auto* grid = new QGridLayout(page);
    FGeneralGrid = grid;
    grid->addWidget(Heading(page, QStringLiteral("Diagram settings ")), 0, 0, 1, 3);
    // Adds one line of the form. A field without an extra control spans columns 1 and 2. The label
    // is remembered in FLabels under its field, so that cbTypeChange can grey both together.
    auto row = [&](int r, const char* caption, QWidget* w, QWidget* extra = nullptr) {
        auto* label = new QLabel(QString::fromLatin1(caption), page);
        label->setBuddy(w);
        FLabels.insert(w, label);
        grid->addWidget(label, r, 0);
        grid->addWidget(w, r, 1, 1, extra ? 1 : 2);
        if (extra)
            grid->addWidget(extra, r, 2);
    };
    edtName = Make<QLineEdit>(page, "edtName");
    SetHelpContext(edtName, 10);
    cbType = Make<QComboBox>(page, "cbType");
    cbType->setIconSize(QSize(16, 16));
    SetHelpContext(cbType, 11);
    // Entries are added in table order, so the index of an entry is the type position that
    // ChosenKind returns and TypeAt takes. Sorting the box would break this link.
    for (const TDiagramType& kind : DiagramTypes())
        cbType->addItem(kind.Name, static_cast<int>(cbType->count()));
    cbScaling = Make<QComboBox>(page, "cbScaling");
    const QStringList labels = ScaleLabels();
    // The box has its own order, mapped through ScaleModeOfEntry. A box index is therefore not a
    // scaling mode and has to be converted in both directions.
    for (int entry = 0; entry < 4; ++entry)
        cbScaling->addItem(labels.value(ScaleModeOfEntry(entry)));
    edtScaling = Make<QSpinBox>(page, "edtScaling");
    edtScaling->setRange(1, 32000);
    edtScaling->setValue(4);
    SetHelpContext(cbScaling, 13);
    SetHelpContext(edtScaling, 13);
    cbInterval = Make<QComboBox>(page, "cbInterval");
    edtInterval = Make<QSpinBox>(page, "edtInterval");
    // Whole seconds. The diagram stores ticks, five to a second, so this range stands for 5 to
    // 3000 ticks.
    edtInterval->setRange(1, 600);
    edtInterval->setValue(1);
    SetHelpContext(cbInterval, 14);
    SetHelpContext(edtInterval, 14);
    cbDLength = Make<QComboBox>(page, "cbDLength");
    SetHelpContext(cbDLength, 40);
    row(1, "&Name:", edtName);
    row(2, "&Type:", cbType);
    row(3, "S&caling:", cbScaling, edtScaling);
    row(4, "Refresh &interval:", cbInterval, edtInterval);
    row(5, "Diagram &duration:", cbDLength);
    grid->setColumnStretch(1, 1);
    // Row 6 is empty and takes the spare height, which pushes the preview panel that PageChanged
    // puts in row 7 to the bottom of the page.
    grid->setRowStretch(6, 1);

    connect(edtName, &QLineEdit::textChanged, this,
            [this](const QString& t) { lbCaption->setText(t); });
    // The combo boxes use activated, which fires on a choice by the user and not on
    // setCurrentIndex, so filling them from code does not run these handlers. valueChanged of the
    // spin boxes fires for code as well, which is why code that sets them uses a QSignalBlocker or
    // relies on a guard in the handler.
    connect(cbType, &QComboBox::activated, this, [this] { cbTypeChange(); });
    connect(cbScaling, &QComboBox::activated, this, [this] { cbScalingChange(); });
    connect(edtScaling, &QSpinBox::valueChanged, this, [this] { RefreshPreview(); });
    connect(cbInterval, &QComboBox::activated, this, [this] { cbIntervalChange(true); });
    connect(edtInterval, &QSpinBox::valueChanged, this, [this] { edtIntervalChange(); });
    connect(cbDLength, &QComboBox::activated, this, [this] { cbDLengthChange(true); });
    return page;
}

QWidget* TdlgProp::BuildAppearance() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsAppearance"));
    auto* grid = new QGridLayout(page);
    FAppearanceGrid = grid;
    auto* heading = Heading(page, QStringLiteral("Customize diagram visual style"));
    grid->addWidget(heading, 0, 0, 1, 4);
    auto* schemeLabel = new QLabel(QStringLiteral("Color &scheme:"), page);
    cbScheme = Make<QComboBox>(page, "cbScheme");
    schemeLabel->setBuddy(cbScheme);
    btnScheme = Make<QPushButton>(page, "btnScheme");
    btnScheme->setText(QStringLiteral("..."));
    btnScheme->setAutoDefault(false);
    btnScheme->setToolTip(QStringLiteral("Color schemes"));
    SetHelpContext(cbScheme, 41);
    SetHelpContext(btnScheme, 41);
    // Kept as a group because cbTypeChange enables or disables the heading, label, box and button
    // together, depending on whether the chosen type is a window or a tray type.
    FSchemeControls = {heading, schemeLabel, cbScheme, btnScheme};
    grid->addWidget(schemeLabel, 1, 0);
    grid->addWidget(cbScheme, 1, 1);
    grid->addWidget(btnScheme, 1, 2);
    auto* iconsLabel = new QLabel(QStringLiteral("&Icon count:"), page);
    edtIcons = Make<QSpinBox>(page, "edtIcons");
    edtIcons->setRange(1, 8);
    iconsLabel->setBuddy(edtIcons);
    FLabels.insert(edtIcons, iconsLabel);
    SetHelpContext(edtIcons, 17);
    grid->addWidget(iconsLabel, 2, 0);
    grid->addWidget(edtIcons, 2, 1);
    lbDisplay = Make<QLabel>(page, "lbDisplay");
    lbDisplay->setText(QStringLiteral("Display"));
    grid->addWidget(lbDisplay, 1, 3);
    auto* checks = new QVBoxLayout;
    cbReceived = Make<QCheckBox>(page, "cbReceived");
    cbReceived->setText(QStringLiteral("&Received bytes"));
    cbSent = Make<QCheckBox>(page, "cbSent");
    cbSent->setText(QStringLiteral("S&ent bytes"));
    cbShowAverage = Make<QCheckBox>(page, "cbShowAverage");
    cbShowAverage->setText(QStringLiteral("&Average speed"));
    cbFrame = Make<QCheckBox>(page, "cbFrame");
    cbFrame->setText(QStringLiteral("&Frame"));
    for (QCheckBox* c : {cbReceived, cbSent, cbShowAverage, cbFrame}) {
        SetHelpContext(c, 16);
        checks->addWidget(c);
    }
    grid->addLayout(checks, 2, 3, 3, 1);
    pnlPreview = Make<QWidget>(page, "pnlPreview");
    pnlPreview->setFixedSize(PreviewWidth, PreviewHeight);
    pnlPreview->setAutoFillBackground(true);
    // The label is a child of the panel and fills it. It shows the tray strip as a pixmap, and a
    // preview window is later created in the same panel.
    pbPreview = Make<QLabel>(pnlPreview, "pbPreview");
    pbPreview->setAlignment(Qt::AlignCenter);
    pbPreview->setGeometry(0, 0, PreviewWidth, PreviewHeight);
    pbPreview->setFrameShape(QFrame::Panel);
    pbPreview->setFrameShadow(QFrame::Sunken);
    grid->addWidget(pnlPreview, 5, 0, 1, 4, Qt::AlignHCenter);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(4, 1);

    // clicked is emitted for user actions and not by setChecked. DirectionClicked depends on this
    // when it ticks a box again, since that must not call it a second time.
    connect(cbReceived, &QCheckBox::clicked, this, [this] { DirectionClicked(cbReceived); });
    connect(cbSent, &QCheckBox::clicked, this, [this] { DirectionClicked(cbSent); });
    connect(cbShowAverage, &QCheckBox::clicked, this, [this] { RefreshPreview(); });
    connect(cbFrame, &QCheckBox::clicked, this, [this] { RefreshPreview(); });
    connect(cbScheme, &QComboBox::activated, this, [this] { RefreshPreview(); });
    connect(btnScheme, &QPushButton::clicked, this, &TdlgProp::btnSchemeClick);
    connect(edtIcons, &QSpinBox::valueChanged, this, [this](int n) {
        // Activate changes the controls while it loads them, and a value set then must not be
        // written back into the working copy.
        if (FFilling)
            return;
        // For types without icons the stored count stays as it is while the dialog is open.
        // ApplyChanges settles it at 1 on OK.
        if (TypeAt(ChosenKind()).HasIcons)
            FWork->IconsCount = n;
        RefreshPreview();
    });
    return page;
}

QWidget* TdlgProp::BuildFiltering() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsFiltering"));
    // A press that reaches the page goes to eventFilter, which explains, outside driver mode, why
    // the controls here are disabled.
    page->installEventFilter(this);
    auto* grid = new QGridLayout(page);
    grid->addWidget(Heading(page, QStringLiteral("Please specify filter settings")), 0, 0, 1, 2);
    auto text = [&](const char* t) {
        auto* l = new QLabel(QString::fromUtf8(t), page);
        l->setWordWrap(true);
        // A wrapped label asks for the height of a wider line than it gets beside the labels
        // column: reserve the lines it needs at the narrowest width the page gives it.
        constexpr int kNarrowest = 320;
        l->setMinimumHeight(
            l->fontMetrics()
                .boundingRect(QRect(0, 0, kNarrowest, 10000), Qt::TextWordWrap, l->text())
                .height());
        FFilterControls.append(l);
        return l;
    };
    auto* adapterLabel = new QLabel(QStringLiteral("Network &adapter:"), page);
    cbParameters = Make<QComboBox>(page, "cbParameters");
    adapterLabel->setBuddy(cbParameters);
    SetHelpContext(cbParameters, 42);
    grid->addWidget(adapterLabel, 1, 0);
    grid->addWidget(cbParameters, 1, 1);
    auto* sourceLabel = new QLabel(QStringLiteral("Traffic &source:"), page);
    cbGateway = Make<QCheckBox>(page, "cbGateway");
    cbGateway->setText(QStringLiteral("Exclude local subnet traffic"));
    sourceLabel->setBuddy(cbGateway);
    SetHelpContext(cbGateway, 43);
    grid->addWidget(sourceLabel, 2, 0);
    grid->addWidget(cbGateway, 2, 1);
    grid->addWidget(text("Please check this box if you want to exclude the local subnet traffic "
                         "from the accounting. Diagram will use the connection's settings "
                         "(gateway) to measure the outside traffic only."),
                    3, 1);
    auto* serviceLabel = new QLabel(QStringLiteral("&Connection type:"), page);
    cbService = Make<QComboBox>(page, "cbService");
    cbService->setMaxVisibleItems(12);
    serviceLabel->setBuddy(cbService);
    FLabels.insert(cbService, serviceLabel);
    SetHelpContext(cbService, 44);
    grid->addWidget(serviceLabel, 4, 0);
    grid->addWidget(cbService, 4, 1);
    grid->addWidget(text("Skyvane uses the Sievra® to precisely measure the traffic used by "
                         "different kinds of Internet applications. This gives better results "
                         "than when using socket port numbers."),
                    5, 1);
    btnFilter = Make<QPushButton>(page, "btnFilter");
    btnFilter->setText(QStringLiteral("&Advanced..."));
    btnFilter->setAutoDefault(false);
    connect(btnFilter, &QPushButton::clicked, this, [this] { btnFilterClick(false); });
    SetHelpContext(btnFilter, 45);
    grid->addWidget(btnFilter, 6, 0);
    grid->addWidget(text("You can select advanced filtering options, such as IP address ranges, "
                         "TCP/UDP port ranges and so on."),
                    6, 1);
    // Activate disables this group when there is no driver mode. The text helper has already added
    // the explanatory labels. The adapter box and its label are left out, so an adapter can still
    // be chosen without the driver.
    FFilterControls += {sourceLabel, cbGateway, serviceLabel, cbService, btnFilter};
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(7, 1);
    connect(cbService, &QComboBox::activated, this, [this](int index) {
        if (cbService->itemData(index).toInt() == AdvancedService) {
            // Returning here leaves LastSimpleService at the previous ordinary entry, which
            // ShowFilterState selects again if the filter dialog is cancelled. Storing this index
            // instead would leave the box on the custom entry with a simple filter behind it.
            btnFilterClick(true);
            return;
        }
        LastSimpleService = index;
    });
    return page;
}

QWidget* TdlgProp::BuildNotifications() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsNotifications"));
    auto* grid = new QGridLayout(page);
    grid->addWidget(
        Heading(page, QStringLiteral("Please specify the diagram notification scheme ")), 0, 0, 1,
        2);
    lvConditions = Make<QTreeWidget>(page, "lvConditions");
    lvConditions->setRootIsDecorated(false);
    lvConditions->setHeaderLabels({QStringLiteral("Condition"), QStringLiteral("Notification")});
    lvConditions->header()->setSectionsClickable(false);
    lvConditions->header()->resizeSection(0, 270);
    lvConditions->setContextMenuPolicy(Qt::CustomContextMenu);
    // Two filters are needed: mouse presses arrive at the viewport, while key events arrive at the
    // list itself.
    lvConditions->viewport()->installEventFilter(this);
    lvConditions->installEventFilter(this);
    grid->addWidget(lvConditions, 1, 0, 5, 1);
    auto button = [&](QPushButton*& b, const char* name, const char* caption, int r) {
        b = Make<QPushButton>(page, name);
        b->setText(QString::fromLatin1(caption));
        b->setAutoDefault(false);
        grid->addWidget(b, r, 1);
    };
    button(btnAdd, "btnAdd", "A&dd", 1);
    button(btnEdit, "btnEdit", "&Edit", 2);
    button(btnRemove, "btnRemove", "&Remove", 3);
    button(btnNotifSet, "btnNotifSet", "&Advanced...", 5);
    btnNotifSet->setToolTip(QStringLiteral("SMTP server settings"));
    connect(btnAdd, &QPushButton::clicked, this, &TdlgProp::AddCondition);
    connect(btnEdit, &QPushButton::clicked, this, &TdlgProp::EditCondition);
    connect(btnNotifSet, &QPushButton::clicked, this, &TdlgProp::btnNotifSetClick);
    connect(lvConditions, &QTreeWidget::itemDoubleClicked, this, &TdlgProp::EditCondition);
    // Row 4 holds no button and takes the spare height, so the Advanced button in row 5 sits at
    // the bottom, apart from the three buttons that act on conditions.
    grid->setRowStretch(4, 1);
    grid->setColumnStretch(0, 1);

    pmNotifs = new QMenu(this);
    pmNotifs->setObjectName(QStringLiteral("pmNotifs"));
    QAction* add = pmNotifs->addAction(QStringLiteral("&Add"));
    add->setObjectName(QStringLiteral("pmiAdd"));
    add->setShortcut(QKeySequence(Qt::Key_Insert));
    connect(add, &QAction::triggered, this, &TdlgProp::AddCondition);
    QAction* edit = pmNotifs->addAction(QStringLiteral("&Edit"));
    edit->setObjectName(QStringLiteral("pmiEdit"));
    edit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
    connect(edit, &QAction::triggered, this, &TdlgProp::EditCondition);
    QAction* remove = pmNotifs->addAction(QStringLiteral("&Remove"));
    remove->setObjectName(QStringLiteral("pmiRemove"));
    remove->setShortcut(QKeySequence(Qt::Key_Delete));
    pmNotifs->setToolTipsVisible(true);
    connect(remove, &QAction::triggered, this, &TdlgProp::RemoveCondition);
    connect(btnRemove, &QPushButton::clicked, this, &TdlgProp::RemoveCondition);
    connect(lvConditions, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmNotifs->popup(lvConditions->mapToGlobal(at)); });
    // Edit and Remove follow the selection. Refilling the list clears it, so the methods that
    // refill select a row again afterwards.
    connect(lvConditions, &QTreeWidget::itemSelectionChanged, this,
            [this] { EnableConditionButtons(!lvConditions->selectedItems().isEmpty()); });
    return page;
}

// ---------------------------------------------------------------- filling

bool TdlgProp::DriverMode() const {
    // Without a manager the dialog behaves as if the driver were absent.
    return FManager && FManager->DriverMode;
}

int TdlgProp::ChosenKind() const {
    // currentIndex is -1 when nothing is selected; the result is then 0, so TypeAt gets a position
    // in its table.
    return std::max(0, cbType->currentIndex());
}

// Has to be called before the dialog is first shown, because Activate loads the controls from
// FWork once. The second argument is kept as a plain pointer to the diagram whose conditions are
// tested with IsMet; it may be null, and then the question about a condition already met is not
// asked.
void TdlgProp::Edit(const TDiagram& diagram, TDiagram* edited) {
    FWork = MakeWorkingCopy(diagram, FManager ? FManager->ColorSchemes.get() : nullptr);
    EditedDiagram = edited;
}

void TdlgProp::FillServices() {
    QSignalBlocker block(cbService);
    cbService->clear();
    for (const TServiceEntry& e : ServiceTable()) {
        cbService->addItem(e.Text, e.Class);
        // Without socket processing the loop ends after the first table entry, so the box offers
        // that entry and the custom filter.
        if (!FManager || !FManager->GetSocketProcessing())
            break;
    }
    cbService->addItem(LoadStr(StrCustomFilter), AdvancedService);
    cbService->setCurrentIndex(0);
    LastSimpleService = 0;
}

void TdlgProp::FillAdapters() {
    // The previous choice is restored by position, not by name. A position beyond the new end
    // falls back to entry 0, which stands for all adapters; adapter i of the manager's list is
    // entry i + 1.
    const int previous = cbParameters->currentIndex();
    QSignalBlocker block(cbParameters);
    cbParameters->clear();
    cbParameters->addItem(LoadStr(StrAllAdapters), 0);
    if (FManager && FManager->AdapterList)
        for (int i = 0; i < FManager->AdapterList->Count(); ++i)
            cbParameters->addItem(FManager->AdapterList->Items(i).Name, i + 1);
    cbParameters->setCurrentIndex(previous >= 0 && previous < cbParameters->count() ? previous : 0);
}

void TdlgProp::FillIntervals() {
    QSignalBlocker block(cbInterval);
    cbInterval->clear();
    // The item data holds the interval in ticks. Entry 0 plays a special part: it means that the
    // seconds typed in edtInterval apply, so SelectInterval leaves it out of its search.
    for (int i = 0; i < IntervalCount; ++i) {
        const TIntervalEntry e = GetInterval(i);
        cbInterval->addItem(e.Caption, e.Ticks);
    }
}

void TdlgProp::FillSchemes() {
    QSignalBlocker block(cbScheme);
    cbScheme->clear();
    // Entry 0 stands for scheme 0 under a translated name in angle brackets, and the loop
    // therefore starts at 1. Box positions and scheme positions stay equal this way.
    cbScheme->addItem(QLatin1Char('<') + LoadStr(StrDefault) + QLatin1Char('>'));
    if (FManager && FManager->ColorSchemes)
        for (int i = 1; i < FManager->ColorSchemes->Count(); ++i)
            cbScheme->addItem(FManager->ColorSchemes->Items(i).Name);
}

QString TdlgProp::SelectedSchemeName() const {
    // Entry 0 yields the fixed default name instead of its caption, so that the name stored in a
    // diagram does not depend on the language.
    return cbScheme->currentIndex() <= 0 ? QString::fromLatin1(DefaultSchemeName)
                                         : cbScheme->currentText();
}

// Rebuilds the choice of durations for the current type, interval and icon count. The item data is
// the span in seconds. The earlier choice is remembered as seconds, not as a position, since the
// new list can hold other spans, and the nearest one is selected. The list stays empty for types
// without a length. The diagram's own length is not changed here; cbDLengthChange does that.
void TdlgProp::FillLengths(bool clearOnly) {
    if (!clearOnly)
        clearOnly = !TypeAt(ChosenKind()).HasLength;
    double remembered = -1;
    if (!clearOnly && cbDLength->currentIndex() >= 0)
        remembered = cbDLength->currentData().toDouble();
    QSignalBlocker block(cbDLength);
    cbDLength->clear();
    if (clearOnly)
        return;
    const std::vector<double> spans =
        DurationSpans(TypeAt(ChosenKind()), FWork->EffectiveInterval(), FWork->IconsCount);
    // FormatDuration is given days, so the seconds are divided by 86400: a span of 43200 becomes
    // 0.5.
    for (double span : spans)
        cbDLength->addItem(FormatDuration(span / 86400.0), span);
    if (!spans.empty())
        cbDLength->setCurrentIndex(remembered < 0 ? 0 : NearestSpan(spans, remembered));
}

void TdlgProp::FillConditions() {
    lvConditions->clear();
    // Rows are added in the order of FWork->Conditions, so a row number is also the index of its
    // condition. Removing, editing and toggling rely on this, so the list must not be sorted by
    // itself.
    for (const auto& c : FWork->Conditions) {
        auto* row = new QTreeWidgetItem(lvConditions);
        row->setText(0, ConditionText(*FWork, *c));
        row->setIcon(0, StateIcon(c->Enabled));
        // Way is used directly as the number of the string that describes the notification.
        row->setText(1, LoadStr(c->Way));
    }
}

void TdlgProp::EnableConditionButtons(bool any) {
    btnEdit->setEnabled(any);
    btnRemove->setEnabled(any);
    // The menu actions are looked up by the object names set in BuildNotifications. A name changed
    // in one place alone would make findChild return null and this call fail.
    pmNotifs->findChild<QAction*>(QStringLiteral("pmiEdit"))->setEnabled(any);
    pmNotifs->findChild<QAction*>(QStringLiteral("pmiRemove"))->setEnabled(any);
}

// ---------------------------------------------------------------- first activation

void TdlgProp::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Later shows find FActivated set and leave the controls as they are.
    Activate();
}

void TdlgProp::Activate() {
    if (FActivated)
        return;
    FActivated = true;
    // While this is set RefreshPreview returns at once, so the many changes below do not each draw
    // a half-loaded diagram.
    FFilling = true;
    TDiagram& w = *FWork;
    FillAdapters();
    FillIntervals();
    {
        QSignalBlocker block(edtIcons);
        edtIcons->setValue(std::clamp(w.IconsCount, 1, 8));
    }
    lbCaption->setText(w.Name);
    // Remembered because cbTypeChange rebuilds the duration list and, for types with an interval,
    // writes the selected span into the working diagram. The original length is put back further
    // down, before the opening values are recorded.
    const int32_t length = w.DiagramLength;
    cbType->setCurrentIndex(std::clamp(w.DiagramType, 0, cbType->count() - 1));
    cbTypeChange();
    cbReceived->setChecked(w.ShowInput);
    cbSent->setChecked(w.ShowOutput);
    cbShowAverage->setChecked(w.ShowAverage);
    // Stays 0, meaning all adapters, when the stored name matches none in the box, as when that
    // adapter is no longer listed.
    int adapter = 0;
    if (w.ParameterName != QLatin1String(AllAdaptersName))
        for (int i = 1; i < cbParameters->count(); ++i)
            if (cbParameters->itemText(i) == w.ParameterName)
                adapter = i;
    cbParameters->setCurrentIndex(adapter);
    cbScaling->setCurrentIndex(ScaleEntryOfMode(w.ScalingMode));
    {
        QSignalBlocker block(edtScaling);
        edtScaling->setValue(ScalingShown(w.ScalingMode, w.ScalingValue));
    }
    // Gives edtScaling the range and step of the chosen entry and enables it if the entry takes a
    // value. It has to follow both settings above, since it reads them.
    cbScalingChange();
    edtName->setText(w.Name);
    cbEnabled->setChecked(w.Enabled);
    w.SetDiagramLength(length);
    if (cbDLength->count() > 0) {
        std::vector<double> spans;
        for (int i = 0; i < cbDLength->count(); ++i)
            spans.push_back(cbDLength->itemData(i).toDouble());
        // Selects the span nearest to the stored length, which is counted in samples. A tick is
        // 0.2 seconds, so 300 samples at an interval of 5 ticks cover 300 * 5 * 0.2 = 300 seconds.
        // Signals are blocked and the length itself is left alone, so opening the dialog does not
        // round it to a listed span.
        QSignalBlocker block(cbDLength);
        cbDLength->setCurrentIndex(
            NearestSpan(spans, double(length) * w.EffectiveInterval() * 0.2));
    }
    cbFrame->setChecked(w.ShowFrame);

    // The state against which ApplyChanges compares. It is taken after loading, so adjustments
    // made by loading itself do not count as changes by the user. Scaling is recorded as the
    // controls show it, in box position and shown units.
    FOpenKind = w.DiagramType;
    FOpenParameter = w.ParameterName;
    FOpenIcons = w.IconsCount;
    FOpenEnabled = w.Enabled;
    FOpenLength = w.DiagramLength;
    FOpenIn = w.InColor();
    FOpenOut = w.OutColor();
    FOpenBack = w.BackgroundColor;
    FOpenFilter = w.FilterSettings ? w.FilterSettings->ToText() : QString();
    FOpenScaleEntry = cbScaling->currentIndex();
    FOpenScaleShown = edtScaling->value();

    // Gives the working diagram condition objects of its own, since editing and toggling below
    // change them in place.
    w.Conditions = CopyConditions(w.Conditions);
    FillConditions();
    EnableConditionButtons(false);
    FillSchemes();
    const int scheme = cbScheme->findText(w.ColorScheme, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A scheme that is not in the list, and the default scheme itself, both end up at entry 0.
    cbScheme->setCurrentIndex(scheme > 0 ? scheme : 0);

    // With the driver, a missing filter is created so that the controls have something to act on.
    // A simple filter selects its service, or entry 0 if the box does not offer that service; a
    // filter that is not simple makes ShowFilterState select the custom entry and lock the box.
    if (DriverMode()) {
        if (!w.FilterSettings)
            w.FilterSettings = std::make_unique<TFilterSettings>();
        cbGateway->setChecked(w.FilterSettings->ExcludeLocal());
        if (w.FilterSettings->IsSimple()) {
            const int service = cbService->findData(w.FilterSettings->GetService());
            LastSimpleService = service >= 0 ? service : 0;
        } else {
            LastSimpleService = 0;
        }
        ShowFilterState();
    } else {
        cbService->setCurrentIndex(0);
        cbGateway->setChecked(false);
        for (QWidget* c : FFilterControls)
            c->setEnabled(false);
        btnFilter->setToolTip(QStringLiteral("Filtering needs the Sievra® statistics engine"));
        LastSimpleService = 0;
    }
    lvConditions->header()->resizeSection(0, std::max(270, lvConditions->header()->sectionSize(0)));
    // Both flags have to be cleared before PageChanged is called, otherwise it would set the
    // caption and stop without drawing the first preview.
    FFirstShow = false;
    FFilling = false;
    PageChanged(pcProperties->currentIndex());
    // The two results reported to the caller start out false; ApplyChanges raises them when it
    // finds a difference.
    NeedsRestart = false;
    FiltersChanged = false;
}

// ---------------------------------------------------------------- kinds, intervals, lengths

void TdlgProp::cbTypeChange() {
    // Adapts the dialog to the chosen type: each control is enabled if the type's table entry has
    // the matching feature. The new type is stored first because the preview and length
    // calculations that follow depend on it.
    const int position = ChosenKind();
    const TDiagramType& t = TypeAt(position);
    FWork->DiagramType = position;
    cbReceived->setEnabled(t.HasReceived);
    cbSent->setEnabled(t.HasSent);
    cbShowAverage->setEnabled(t.HasAverage);
    if (t.HasFrame) {
        cbFrame->setEnabled(true);
    } else {
        // The frame box is also cleared, unlike the direction and average boxes, which keep their
        // check marks while disabled and show them again when a type that supports them is chosen.
        cbFrame->setChecked(false);
        cbFrame->setEnabled(false);
    }
    edtIcons->setEnabled(t.HasIcons);
    FLabels.value(edtIcons)->setEnabled(t.HasIcons);
    if (t.HasIcons) {
        // A count of 0 or less, as a type without icons may carry, is raised to 1 before it is
        // shown.
        if (FWork->IconsCount < 1)
            FWork->IconsCount = 1;
        QSignalBlocker block(edtIcons);
        edtIcons->setValue(std::clamp(FWork->IconsCount, 1, 8));
    }
    cbDLength->setEnabled(t.HasLength);
    FLabels.value(cbDLength)->setEnabled(t.HasLength);
    cbScaling->setEnabled(t.HasScaling);
    FLabels.value(cbScaling)->setEnabled(t.HasScaling);
    // Entry 0 takes no number, so the field is enabled for the other entries alone.
    edtScaling->setEnabled(t.HasScaling && cbScaling->currentIndex() > 0);
    cbInterval->setEnabled(t.HasInterval);
    FLabels.value(cbInterval)->setEnabled(t.HasInterval);
    // SelectInterval ends in cbIntervalChange, which refills the duration list. Types without an
    // interval skip that route, so the other branch has to refill the list itself.
    if (t.HasInterval) {
        edtInterval->setEnabled(true);
        SelectInterval(FWork->TimeInterval);
    } else {
        edtInterval->setEnabled(false);
        FillLengths(false);
    }
    const bool schemeControls = t.IsWindow || t.IsTray;
    for (QWidget* c : FSchemeControls)
        c->setEnabled(schemeControls);
    // A window type is previewed by a real diagram window lying over this label, so the label is
    // hidden. The text panel is smaller than the preview area, and there the label stays visible
    // around it.
    pbPreview->setVisible(!t.IsWindow || t.ID == TextPanelKind);
    lbDisplay->setEnabled(cbReceived->isEnabled() || cbSent->isEnabled() ||
                          cbShowAverage->isEnabled() || cbFrame->isEnabled());
    // During loading nothing is drawn and no message appears. Later the old preview has to go
    // first, because DrawWindowPreview reuses an existing window, and that one was created for the
    // previous type.
    if (!FFirstShow) {
        DiscardPreview();
        RefreshPreview();
        KindWarning();
    }
}

void TdlgProp::KindWarning() {
    // Tells the user when the chosen type will have little to show, but leaves the choice
    // standing. At most one message appears: a missing driver comes first, then the lack of a
    // wireless adapter, then statistics that are switched off.
    const TDiagramType& t = TypeAt(ChosenKind());
    if (t.NeedsDriver && !DriverMode()) {
        Inform(LoadStr(StrNeedsDriver));
        return;
    }
    if (t.IsWiFi) {
        bool any = false;
        if (FManager && FManager->AdapterList)
            for (int i = 0; i < FManager->AdapterList->Count(); ++i)
                any = any || FManager->AdapterList->Items(i).IsWireless;
        if (!any) {
            Inform(LoadStr(StrNoWiFi));
            return;
        }
    }
    if (t.ID == dtInvisible && !DataRec().KeepStatistics)
        Inform(LoadStr(StrNoStatistics1) + kCrLf + LoadStr(StrNoStatistics2));
}

void TdlgProp::SetTicks(int32_t ticks, const QString& caption) {
    // Ticks and caption are changed together here so that the text stored with the diagram keeps
    // matching its interval.
    FWork->SetTimeInterval(ticks);
    FWork->IntervalCaption = caption;
}

void TdlgProp::SelectInterval(int32_t ticks) {
    // Looks for a listed interval with exactly these ticks, starting at entry 1 because entry 0
    // means a typed number of seconds.
    int found = -1;
    for (int i = 1; i < cbInterval->count(); ++i)
        if (cbInterval->itemData(i).toInt() == ticks)
            found = i;
    {
        QSignalBlocker block(cbInterval);
        // Setting the seconds would otherwise run edtIntervalChange halfway through. The call to
        // cbIntervalChange below does the follow-up work once, when both controls agree.
        QSignalBlocker blockEdit(edtInterval);
        if (found >= 0) {
            cbInterval->setCurrentIndex(found);
            edtInterval->setEnabled(false);
        } else {
            cbInterval->setCurrentIndex(0);
            edtInterval->setEnabled(true);
            // Converts ticks to whole seconds: 35 ticks show as 7, and cbIntervalChange turns the
            // 7 back into 35 ticks.
            edtInterval->setValue(ticks / 5);
        }
    }
    cbIntervalChange(false);
}

void TdlgProp::cbIntervalChange(bool byUser) {
    // Writes the interval, then refills the durations, then converts the selected duration into
    // samples. The order matters because both later steps read the new interval: 300 seconds are
    // 300 samples at 5 ticks, but 150 samples at 10 ticks.
    const int index = cbInterval->currentIndex();
    if (index < 0)
        return;
    if (index >= 1) {
        edtInterval->setEnabled(false);
        SetTicks(cbInterval->itemData(index).toInt(), cbInterval->itemText(index));
    } else {
        edtInterval->setEnabled(true);
        const int n = edtInterval->value();
        // Five ticks make a second, so a typed 3 is stored as 15 ticks with a caption made of 3
        // and the translated word for seconds.
        SetTicks(5 * n, QString::number(n) + QLatin1Char(' ') + LoadStr(StrSeconds));
    }
    FillLengths(false);
    cbDLengthChange(false);
    if (byUser)
        RefreshPreview();
}

void TdlgProp::edtIntervalChange() {
    // The typed number counts while entry 0 is selected. With a listed interval the field is
    // disabled, and its value must not replace the interval chosen in the box.
    if (cbInterval->currentIndex() == 0) {
        const int n = edtInterval->value();
        SetTicks(5 * n, QString::number(n) + QLatin1Char(' ') + LoadStr(StrSeconds));
        FillLengths(false);
    }
    RefreshPreview();
}

void TdlgProp::cbDLengthChange(bool byUser) {
    // The duration list is empty for types without a length. Returning here keeps the length the
    // diagram already has.
    if (cbDLength->currentIndex() < 0)
        return;
    FWork->SetDiagramLength(
        LengthOfSpan(cbDLength->currentData().toDouble(), FWork->EffectiveInterval()));
    if (byUser)
        RefreshPreview();
}

void TdlgProp::cbScalingChange() {
    // A type without scaling disables the box, and the number field is then kept disabled whatever
    // entry is selected.
    const bool manual = cbScaling->currentIndex() > 0 && cbScaling->isEnabled();
    edtScaling->setEnabled(manual);
    // A new range can change the value and emit valueChanged, which would redraw the preview too
    // early. The value is read before the range changes and set again after it, and one redraw
    // follows.
    QSignalBlocker block(edtScaling);
    const int value = edtScaling->value();
    const int highest = ScalingShownMax(ScaleModeOfEntry(cbScaling->currentIndex()));
    // Entry 1 counts in eights: the arrows give 8, 16, 24 and so on, and a value of 4 is raised to
    // 8. The step applies to the arrows, so a typed number in between is still accepted.
    if (manual && cbScaling->currentIndex() == 1) {
        edtScaling->setRange(8, highest);
        edtScaling->setSingleStep(8);
    } else {
        edtScaling->setRange(1, highest);
        edtScaling->setSingleStep(1);
    }
    edtScaling->setValue(value);
    RefreshPreview();
}

void TdlgProp::DirectionClicked(QCheckBox* clicked) {
    // The click has already changed the box when this runs. If the resulting pair is refused, the
    // box just clicked is ticked again and the preview keeps its last picture.
    if (!DirectionsValid(cbReceived->isChecked(), cbSent->isChecked())) {
        DialogBox(this, QMessageBox::Information, LoadStr(StrBothDirections));
        clicked->setChecked(true);
        return;
    }
    RefreshPreview();
}

void TdlgProp::btnSchemeClick() {
    // The schemes may have been renamed, added or removed by the time the call returns, so the box
    // is refilled and the selection found again by exact name. A name that is gone selects the
    // default entry.
    const QString name = ChooseScheme ? ChooseScheme(SelectedSchemeName()) : SelectedSchemeName();
    FillSchemes();
    const int found = cbScheme->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    cbScheme->setCurrentIndex(found > 0 ? found : 0);
    RefreshPreview();
    // The list may have changed the schemes the statistics viewer offers.
    if (TfrmStatView* viewer = TfrmStatView::Instance())
        PostMessage(viewer, WM_STAT_SCHEMES_CHANGED, 1);
}

// ---------------------------------------------------------------- conditions

void TdlgProp::RemoveCondition() {
    const auto selected = lvConditions->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = lvConditions->indexOfTopLevelItem(selected.front());
    // The question runs its own event loop, in which the conditions could change. The row is
    // therefore checked against the current size before anything is erased.
    if (DialogBox(this, QMessageBox::Question, LoadStr(StrRemoveItem),
                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    if (row < 0 || row >= static_cast<int>(FWork->Conditions.size()))
        return;
    // The condition and its row go together, which keeps row numbers equal to positions in the
    // vector. takeTopLevelItem hands over ownership of the item, so it has to be deleted here.
    FWork->Conditions.erase(FWork->Conditions.begin() + row);
    delete lvConditions->takeTopLevelItem(row);
}

// ---------------------------------------------------------------- filter and conditions

void TdlgProp::ShowFilterState() {
    // Brings the connection type box in line with the filter, where a missing filter counts as
    // simple. A filter that is not simple shows the custom entry and disables the box, so that
    // picking a service there cannot compete with the detailed rules; it is then changed through
    // the Advanced button.
    const bool simple = !FWork->FilterSettings || FWork->FilterSettings->IsSimple();
    QSignalBlocker block(cbService);
    cbService->setCurrentIndex(simple ? LastSimpleService : cbService->findData(AdvancedService));
    cbService->setEnabled(simple);
    FLabels.value(cbService)->setEnabled(simple);
}

void TdlgProp::btnFilterClick(bool advanced) {
    if (!DriverMode()) {
        ShowFilterState();
        return;
    }
    if (!FWork->FilterSettings)
        FWork->FilterSettings = std::make_unique<TFilterSettings>();
    // The dialog works on a copy. It replaces the diagram's filter on OK and is dropped on Cancel,
    // so a cancelled edit leaves the filter as it was.
    TFilterSettings copy(*FWork->FilterSettings);
    // Set when the user picked the custom entry of the box: the copy then starts as a detailed
    // filter. The Advanced button passes false and keeps the filter's present kind.
    if (advanced)
        copy.SetSimple(false);
    TFilterListEnv env;
    env.SocketProcessing = FManager->GetSocketProcessing();
    TDiagram* work = FWork.get();
    TDiagramList* list = FManager->DiagramList.get();
    // A new rule number is requested with both the working diagram and the filter being edited at
    // hand, as neither is part of the stored list yet. Without a diagram list the number is 0. The
    // captured pointers are used while the dialog below exists, so the diagram and the list have
    // to last that long.
    env.NewId = [work, list](const TFilterSettings& filter) {
        return list ? list->NewId(work, &filter) : 0;
    };
    TStatSink* stats = FManager->Statistics();
    env.TableExists = [stats](int id) { return stats && id > 0 && stats->TableExists(id); };
    TfrmFilterList dialog(copy, env, this);
    if (RunFilterList(dialog))
        FWork->FilterSettings = std::make_unique<TFilterSettings>(copy);
    // Needed after Cancel as well, since the box may still stand on the custom entry the user
    // picked; it then returns to the last ordinary service.
    ShowFilterState();
}

bool TdlgProp::AskAlreadyMet(TCondition& c, QWidget* owner) {
    // A disabled condition cannot fire, and without an edited diagram there is nothing to test, so
    // in both cases no question is asked. The test uses EditedDiagram rather than the working
    // copy.
    if (!c.Enabled || !EditedDiagram || !IsMet(*EditedDiagram, &c).Met)
        return true;
    if (DialogBox(owner, QMessageBox::Question, LoadStr(StrAlreadyMet),
                  QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        return true;
    // Answering No does not discard the condition. It stays in the list, switched off, and can be
    // enabled later.
    c.Enabled = false;
    return false;
}

void TdlgProp::AddCondition() {
    if (FConditionOpen)
        return;
    // The editor is modal with its own event loop. The flag keeps a second request, by key, button
    // or double click, from opening another editor over it.
    FConditionOpen = true;
    TdlgCondition editor(this);
    const bool ok = RunCondition(editor);
    FConditionOpen = false;
    if (!ok)
        return;
    // The editor and its condition end with this method, so the list gets a separate object filled
    // from them.
    auto added = std::make_shared<TCondition>();
    added->Assign(editor.WorkCondition());
    AskAlreadyMet(*added, &editor);
    FWork->Conditions.push_back(added);
    FillConditions();
    // Refilling cleared the selection. Selecting the new last row also enables Edit and Remove
    // again.
    lvConditions->setCurrentItem(lvConditions->topLevelItem(lvConditions->topLevelItemCount() - 1));
}

void TdlgProp::EditCondition() {
    const auto selected = lvConditions->selectedItems();
    if (selected.isEmpty() || FConditionOpen)
        return;
    const int row = lvConditions->indexOfTopLevelItem(selected.front());
    if (row < 0 || row >= static_cast<int>(FWork->Conditions.size()))
        return;
    FConditionOpen = true;
    TdlgCondition editor(this);
    editor.WorkCondition().Assign(*FWork->Conditions[row]);
    const bool ok = RunCondition(editor);
    FConditionOpen = false;
    // Checked again because the list could have become shorter while the editor was open, and the
    // row number would then point past its end.
    if (!ok || row >= static_cast<int>(FWork->Conditions.size()))
        return;
    TCondition& c = *FWork->Conditions[row];
    const bool wasEnabled = c.Enabled;
    c.Assign(editor.WorkCondition());
    AskAlreadyMet(c, &editor);
    // Comes after the question, which may have switched the condition off again. It runs on a
    // change from off to on, so an edit that leaves the condition enabled does not call it here.
    if (!wasEnabled && c.Enabled)
        c.ResetDuring();
    FillConditions();
    lvConditions->setCurrentItem(lvConditions->topLevelItem(row));
}

void TdlgProp::btnNotifSetClick() {
    // The settings dialog is created with this window as its parent, so findChild finds one that
    // is still open. It is brought to the front instead of opening a second one.
    if (auto* open = findChild<TfrmSMTP*>(); open && open->isVisible()) {
        open->raise();
        open->activateWindow();
        return;
    }
    TfrmSMTP dialog(this);
    RunSmtp(dialog);
}

void TdlgProp::ToggleCondition(int row) {
    if (row < 0 || row >= static_cast<int>(FWork->Conditions.size()))
        return;
    TCondition& c = *FWork->Conditions[row];
    // The new state is set first and taken back if the user answers No to the question about a
    // condition that is already met. Switching off asks nothing.
    c.Enabled = !c.Enabled;
    if (c.Enabled) {
        c.ResetDuring();
        if (EditedDiagram && IsMet(*EditedDiagram, &c).Met &&
            DialogBox(this, QMessageBox::Question, LoadStr(StrAlreadyMet),
                      QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            c.Enabled = false;
    }
    // Changing the icon alone, instead of refilling the list, keeps the selection and scroll
    // position.
    if (QTreeWidgetItem* item = lvConditions->topLevelItem(row))
        item->setIcon(0, StateIcon(c.Enabled));
}

bool TdlgProp::eventFilter(QObject* watched, QEvent* e) {
    if (watched == tsFiltering && e->type() == QEvent::MouseButtonPress && !DriverMode()) {
        Inform(LoadStr(StrFilteringNeedsDriver1) + kCrLf + LoadStr(StrFilteringNeedsDriver2));
        return true;
    }
    // The filtering page installs this filter before the conditions list is created. Without this
    // test, an event arriving in between would use a null list just below.
    if (!lvConditions) // still being built
        return QDialog::eventFilter(watched, e);
    // A press in the first 20 pixels, where the 16 pixel state icon is drawn, switches the
    // condition on or off. The event is passed on, so the same press also selects the row.
    if (watched == lvConditions->viewport() && e->type() == QEvent::MouseButtonPress) {
        const auto* me = static_cast<QMouseEvent*>(e);
        QTreeWidgetItem* item = lvConditions->itemAt(me->position().toPoint());
        if (item && me->position().x() < 20)
            ToggleCondition(lvConditions->indexOfTopLevelItem(item));
    }
    if (watched == lvConditions && e->type() == QEvent::KeyRelease &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Delete)
        RemoveCondition();
    // The menu's Insert and Alt+Enter, while the list has the focus: the menu itself is only
    // shown on a right click, and the shortcuts of a hidden menu never fire.
    if (watched == lvConditions && e->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(e);
        // Keys on the numeric keypad carry KeypadModifier. Removing it lets Insert and Enter there
        // work like the main ones.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (key->key() == Qt::Key_Insert && mods == Qt::NoModifier) {
            AddCondition();
            return true;
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            mods == Qt::AltModifier) {
            EditCondition();
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

// ---------------------------------------------------------------- pages and preview

void TdlgProp::PageChanged(int page) {
    // Listed in the order in which BuildWindow adds the tabs, as the page index selects the text.
    static const int texts[] = {StrPageGeneral, StrPageAppearance, StrPageFiltering,
                                StrPageNotifications};
    // The texts double "&" for the original's labels; a plain label shows one.
    if (page >= 0 && page < 4)
        lblProp->setText(LoadStr(texts[page]).replace(QStringLiteral("&&"), QStringLiteral("&")) +
                         QLatin1Char(' '));
    // Before loading has finished the caption is set and nothing more, since the controls do not
    // hold the diagram's values yet.
    if (FFirstShow)
        return;
    if (page == 0 || page == 1) {
        // One preview panel serves both pages: it moves onto the page shown.
        if (page == 0) {
            FGeneralGrid->addWidget(pnlPreview, 7, 0, 1, 3, Qt::AlignHCenter);
            // The possible durations depend on the icon count, which can be changed on the
            // Appearance page, so the list is rebuilt on the way back.
            FillLengths(false);
        } else {
            FAppearanceGrid->addWidget(pnlPreview, 5, 0, 1, 4, Qt::AlignHCenter);
        }
        RefreshPreview();
    } else {
        // The other two pages have no preview, so the window and its diagram are released until a
        // page with the panel is shown again.
        DiscardPreview();
    }
}

TDiagWin* TdlgProp::PreviewWindow() const {
    return FPreviewWindow.data();
}

void TdlgProp::DiscardPreview() {
    // The window is deleted before the diagram it refers to. Several closing paths call this
    // method, so it has to cope with finding nothing left to discard.
    if (FPreviewWindow) {
        FPreviewWindow->CloseReason = crProgram;
        delete FPreviewWindow.data();
    }
    FPreviewDiagram.reset();
}

void TdlgProp::RefreshPreview() {
    if (FFirstShow || FFilling)
        return;
    // Changes made on the first two pages are drawn at once. On the others there is no panel to
    // draw in, and PageChanged draws a fresh preview on return.
    const int page = pcProperties->currentIndex();
    if (page == 0 || page == 1)
        DrawPreview();
}

void TdlgProp::DrawPreview() {
    const TDiagramType& t = TypeAt(ChosenKind());
    // Tray types get a painted strip and window types a live window. Other types have nothing to
    // show, and their label is emptied so that the strip of an earlier type does not remain.
    if (t.IsTray) {
        pbPreview->setVisible(true);
        DrawTrayStrip();
    } else if (t.IsWindow) {
        pbPreview->setVisible(t.ID == TextPanelKind);
        pbPreview->setPixmap(QPixmap());
        DrawWindowPreview();
    } else {
        pbPreview->setVisible(true);
        pbPreview->setPixmap(QPixmap());
    }
}

void TdlgProp::DrawTrayStrip() {
    // Default colours used when there is no manager or scheme list. Otherwise the selected scheme
    // is looked up by name.
    const TColorScheme fallback;
    const TColorScheme* scheme = &fallback;
    if (FManager && FManager->ColorSchemes)
        scheme = &FManager->ColorSchemes->FindByNameOrDefault(SelectedSchemeName());
    TTrayColors colors;
    // When one direction is switched off, its colour is replaced by that of the other, so the
    // picture shows a single colour for the direction that remains.
    colors.In = cbReceived->isChecked() ? scheme->InputColor : scheme->OutputColor;
    colors.Out = cbSent->isChecked() ? scheme->OutputColor : scheme->InputColor;
    colors.Average = scheme->AverageColor;
    colors.Background = scheme->BackgroundColor;
    colors.Frame = scheme->FrameColor;
    const TDiagramType& t = TypeAt(ChosenKind());
    // The graph type alone spreads over several icons; the others are shown with one, whatever the
    // icon field says.
    const int n = t.ID == dtGraph ? edtIcons->value() : 1;
    QImage strip = TrayStrip(n);
    QPainter p(&strip);
    QRandomGenerator* random = QRandomGenerator::global();
    // Phase covered by one icon. With more than two icons the row shows a full sine wave, for
    // example 1.57 each for 4 icons; with one or two it shows half a wave.
    const double step = n > 2 ? 6.28 / n : 3.14 / n;
    for (int i = 0; i < n; ++i) {
        QImage icon = NewTrayPicture();
        icon.fill(QColor(214, 211, 206));
        if (t.ID == dtGraph) {
            TTrayColumns columns{};
            for (int j = 0; j < TrayColumns; ++j) {
                // The phase runs on from icon to icon: 16 columns add one full step, which is
                // where the next icon starts, so the curve has no jump at the seam.
                const double phi = step * i + step * j / 16.0;
                // The sine term lies between 0 and 2. Received columns are therefore 1 to 7 high
                // and sent columns 1 to 5, and the random 0 or 1 roughens the curve, giving at
                // most 8 and 6.
                columns[j].In = RoundToInt32((std::sin(phi) + 1) * 3 + 1 + random->bounded(2));
                columns[j].Out = RoundToInt32((std::sin(phi) + 1) * 2 + 1 + random->bounded(2));
            }
            // The frame runs around the whole row: three icons get first, middle and last, while a
            // single icon gets a closed frame of its own.
            TTrayFrame frame = tfNone;
            if (cbFrame->isChecked())
                frame = n == 1 ? tfSingle : i == 0 ? tfFirst : i == n - 1 ? tfLast : tfMiddle;
            TrayGraphPicture(icon, columns, frame, colors, cbShowAverage->isChecked() ? 8 : 0,
                             false);
        } else if (t.ID == dtWiFi) {
            WiFiPicture(icon, 100, false);
        } else {
            SingleIconPicture(icon, 3, colors, false, OsProfile());
        }
        // Each place is 18 pixels wide and the icon starts one pixel inside it, so the icon with
        // index 2 begins at 46 + 36 + 1 = 83.
        p.drawImage(StripLeft + IconPlace * i + 1, IconTop, icon);
    }
    // Ends painting before the image is turned into a pixmap, so that the finished strip is what
    // gets converted.
    p.end();
    pbPreview->setPixmap(QPixmap::fromImage(strip));
}

void TdlgProp::DrawWindowPreview() {
    const TDiagramType& t = TypeAt(ChosenKind());
    // No selection means the adapter box has not been filled yet, so it is too early for a
    // preview.
    if (cbParameters->currentIndex() < 0)
        return;
    const QSize size = t.ID == TextPanelKind ? QSize(150, 64) : pnlPreview->size();
    // The diagram and its window are created once and reused for later redraws, with the
    // changeable settings copied in again below. The type is set in this block alone, which is why
    // cbTypeChange discards the preview first.
    if (!FPreviewDiagram) {
        FPreviewDiagram = std::make_unique<TDiagram>();
        TDiagram& d = *FPreviewDiagram;
        d.DiagramType = ChosenKind();
        d.Name = LoadStr(StrPreview);
        d.ScalingMode = 2;
        d.SetDiagramLength(FWork->DiagramLength);
        d.SetTimeInterval(FWork->TimeInterval);
        d.WindowX = d.WindowY = -1000;
        d.WindowW = size.width();
        d.WindowH = size.height();
        auto* w = new TDiagWin(d, this, pnlPreview);
        d.Window = w;
        w->resize(size);
        // Centres the window in the panel: the 150 by 64 text panel in the 428 by 78 area is
        // placed at 139, 7.
        w->move((pnlPreview->width() - size.width()) / 2,
                (pnlPreview->height() - size.height()) / 2);
        // If the window cannot be shown it is deleted and FPreviewWindow stays unset.
        if (!w->ShowFirst()) {
            delete w;
            return;
        }
        w->setFixedSize(size);
        w->move((pnlPreview->width() - size.width()) / 2,
                (pnlPreview->height() - size.height()) / 2);
        FPreviewWindow = w;
    }
    TDiagram& d = *FPreviewDiagram;
    d.ShowInput = cbReceived->isChecked();
    d.ShowOutput = cbSent->isChecked();
    d.ShowAverage = cbShowAverage->isChecked();
    d.ShowFrame = cbFrame->isChecked();
    d.SetParameterName({});
    d.Schemes = FManager ? FManager->ColorSchemes.get() : nullptr;
    d.SetColorScheme(SelectedSchemeName());
    d.SetDiagramLength(FWork->DiagramLength);
    d.SetTimeInterval(FWork->EffectiveInterval());
    const int64_t interval = d.EffectiveInterval();
    // Fills the history with two sine waves instead of measured traffic. Sent moves between 2 and
    // 22 per tick and repeats about every 20 samples; received moves between 4 and 44 and repeats
    // about every 25, so the curves drift apart. Each amount is multiplied by the interval because
    // a sample covers that many ticks: at 5 ticks the first sample is 120 received and 60 sent.
    for (int e = 0; e <= d.DiagramLength; ++e) {
        const int64_t in =
            2 * int64_t{RoundToInt32((std::sin(0.31415 * 0.8 * e) * 10 + 12) * interval)};
        const int64_t out = RoundToInt32((std::sin(0.31415 * e) * 10 + 12) * interval);
        d.History.AddSample(in, out);
    }
    // The highest received value, 44 per tick, is 220 a second at 0.2 seconds a tick, just below
    // this fixed scale.
    d.MaxSpeed = 225;
    d.DisplayScale = 225;
    // Called for the two totals it is given pointers to; the returned sum is not used.
    const int64_t sums = d.History.Sums(&d.Recv, &d.Sent);
    (void)sums;
    d.Recv *= interval;
    d.Sent *= interval;
    if (d.ShowAverage)
        d.AverageLine = d.AverageSpeed = d.History.Average(d);
    if (FPreviewWindow) {
        FPreviewWindow->RepaintNow();
        FPreviewWindow->update();
    }
}

void TdlgProp::Inform(const QString& text) {
    DialogBox(this, QMessageBox::Information, text);
}

// ---------------------------------------------------------------- OK

void TdlgProp::ApplyChanges() {
    // Reads into the working copy the controls that are not stored while they are changed, then
    // sets the result flags by comparing with the opening values. accept runs it before its
    // checks, so the filter check sees the final settings; the caller's diagram is still untouched
    // at this point.
    TDiagram& w = *FWork;
    const TDiagramType& t = TypeAt(ChosenKind());
    w.ShowInput = cbReceived->isChecked();
    w.ShowOutput = cbSent->isChecked();
    w.ShowAverage = cbShowAverage->isChecked();
    w.ShowFrame = cbFrame->isChecked();
    w.Name = edtName->text();
    w.DiagramType = ChosenKind();
    w.SetColorScheme(SelectedSchemeName());
    w.IconsCount = t.HasIcons ? edtIcons->value() : 1;
    // Entry 0 is stored as a fixed name and not by its translated caption, which is the form
    // Activate compares with when it loads a diagram.
    w.SetParameterName(cbParameters->currentIndex() <= 0 ? QString::fromLatin1(AllAdaptersName)
                                                         : cbParameters->currentText());
    w.Enabled = cbEnabled->isChecked();
    // Type, adapter, enabled state, length and icon count call for a restart. Name, colours, check
    // boxes and scaling do not set the flag.
    if (w.DiagramType != FOpenKind || w.ParameterName != FOpenParameter ||
        w.Enabled != FOpenEnabled || w.DiagramLength != FOpenLength || w.IconsCount != FOpenIcons)
        NeedsRestart = true;
    if ((t.ID == dtIcon || t.ID == dtWiFi) &&
        (w.InColor() != FOpenIn || w.OutColor() != FOpenOut || w.BackgroundColor != FOpenBack))
        w.LastIconState = -1;
    // Scaling is stored only if its controls changed. The field shows converted units, so writing
    // it back every time could alter a stored value the user never touched.
    if (cbScaling->currentIndex() != FOpenScaleEntry || edtScaling->value() != FOpenScaleShown) {
        const int mode = ScaleModeOfEntry(cbScaling->currentIndex());
        w.ScalingMode = static_cast<int16_t>(mode);
        w.ScalingValue = ScalingStored(mode, edtScaling->value(), w.ScalingValue);
    }
    // Without the driver the gateway and service boxes show fixed placeholders, so a stored filter
    // must not be overwritten from them.
    if (DriverMode() && w.FilterSettings) {
        w.FilterSettings->SetExcludeLocal(cbGateway->isChecked());
        // A service the list does not offer shows as the first entry; it stays stored until
        // the user picks another entry.
        const int shownForStored = std::max(0, cbService->findData(w.FilterSettings->GetService()));
        if (w.FilterSettings->IsSimple() && cbService->currentIndex() != shownForStored)
            w.FilterSettings->SetService(cbService->currentData().toInt());
        // Comparing the filter's text form catches any difference it contains, whether it came
        // from this page or from the detailed filter dialog.
        if (w.FilterSettings->ToText() != FOpenFilter)
            FiltersChanged = true;
    }
}

void TdlgProp::accept() {
    // Covers a dialog accepted without having been shown: its controls would still be empty, and
    // ApplyChanges would copy those empty values over the diagram.
    Activate();
    ApplyChanges();
    // NameProblem returns 0 for an acceptable name and otherwise the number of the text that
    // explains the problem. The dialog then stays open on the General page with the name field
    // focused.
    if (const int problem = NameProblem(edtName->text())) {
        pcProperties->setCurrentIndex(0);
        DialogBox(this, QMessageBox::Information, LoadStr(problem));
        edtName->setFocus();
        return;
    }
    // A filter is registered whole or not at all: one that cannot be is refused here.
    int needed = 0, free = 0;
    if (FManager && FWork->FilterSettings &&
        !FManager->FilterFits(*FWork, *FWork->FilterSettings, &needed, &free)) {
        DialogBox(this, QMessageBox::Warning,
                  LoadStrF(sFilterTooLarge, {QString::number(needed), QString::number(free)}));
        return;
    }
    QDialog::accept();
}

void TdlgProp::closeEvent(QCloseEvent* e) {
    DiscardPreview();
    QDialog::closeEvent(e);
}

void TdlgProp::keyPressEvent(QKeyEvent* e) {
    // The search goes from the focused control through its parents and ends at the dialog. If none
    // of them carries a help number, the topic is opened with context 0.
    if (e->key() == Qt::Key_F1) {
        // The context of the focused control, or of the control around it.
        int context = 0;
        for (QWidget* w = focusWidget(); w && w != this; w = w->parentWidget())
            if (w->property(HelpContextProperty).isValid()) {
                context = w->property(HelpContextProperty).toInt();
                break;
            }
        DialogHelp(QString::fromLatin1(HelpTopic), context);
        return;
    }
    QDialog::keyPressEvent(e);
}

bool EditDiagramProperties(TCountManager* manager, TDiagram& copy, TDiagram* original,
                           TPropertiesResult& result, QWidget* parent) {
    // Runs the dialog on a working copy of the first diagram. After Cancel both that diagram and
    // the result are left as they were. The original diagram is the one conditions are tested
    // against.
    TdlgProp dialog(manager, parent);
    dialog.Edit(copy, original);
    const int answer = dialog.exec();
    dialog.DiscardPreview();
    if (answer != QDialog::Accepted)
        return false;
    // Rules the user removed: their statistics tables go once the caller applies the change.
    if (copy.FilterSettings && dialog.WorkDiagram().FilterSettings)
        for (const TUserFilter* gone :
             dialog.WorkDiagram().FilterSettings->RulesMissingFrom(*copy.FilterSettings))
            if (gone->ID > 0)
                result.DeletedRules.push_back(gone->ID);
    // Has to come after the loop above: finding the removed rules needs the filter the diagram had
    // before, and this call replaces it. Rules without a positive ID are not reported there.
    TakeOver(copy, dialog.WorkDiagram());
    result.Restart = dialog.NeedsRestart;
    result.FiltersChanged = dialog.FiltersChanged;
    return true;
}

} // namespace skv
