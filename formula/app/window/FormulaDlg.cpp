/*
 * Runs the formula dialog over an app::FormulaCore, switching between a list of slots and an
 * editor for one of them. The constructor makes the count row and buttons and connects the core's
 * signals; a timer then calls StartProcessing, which builds the remaining controls, starts the
 * core and begins polling. PollEditor compares the editor's fields with the stored slot and hands
 * on what differs, while signals from the core refresh the list, report, bars and plot. Since
 * edits reach the core as they are typed, OpenEditor keeps a backup for Cancel. m_view and
 * m_editedSlot decide which path acts.
 */
#include "formula/app/window/FormulaDlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "formula/app/core/FormulaCore.h"
#include "formula/app/window/ListChannels.h"
#include "formula/app/window/MyRichEdit.h"
#include "formula/app/window/SlotPlot.h"
#include "formula/app/window/SyntaxReport.h"
#include "formula/app/window/WindowStrings.h"
#include "formula/engine/Compiler.h"
#include "suite/Lyrpathctrl1.h"
#include "suite/ShellOpen.h"
#include "suite/widgets/Horscalectrl1.h"
#include "suite/widgets/PlotView.h"

namespace lyr::formula {
namespace {

// Field widths of the slot texts (the configuration image's, less the terminator).
constexpr int kShortTextLimit = static_cast<int>(app::kShortTextUnits) - 1;
constexpr int kFormulaTextLimit = static_cast<int>(app::kFormulaUnits) - 1;

// Places in pixels: the count row, then the editor's labels, fields, buttons and report.
constexpr QRect kCountLabelRect(4, 5, 120, 23);
constexpr QRect kCountFieldRect(126, 5, 87, 23);
constexpr QRect kMacrosRect(308, 11, 90, 24);
constexpr QRect kHelpRect(398, 11, 90, 24);
constexpr QRect kApplyRect(304, 5, 90, 25);
constexpr QRect kCancelRect(394, 5, 90, 25);
constexpr QRect kPlotButtonRect(216, 5, 84, 25);
// Both this table and kFieldRects are indexed by field number, so their rows must keep the same
// order as the Field values: name, formula, units, max level, reference.
constexpr QRect kLabelRects[] = {
    {4, 30, 120, 21},   // name
    {4, 70, 160, 21},   // formula
    {214, 30, 90, 21},  // units
    {304, 30, 90, 21},  // max level
    {394, 30, 90, 21},  // reference
};
constexpr QRect kLevelLabelRect(124, 30, 90, 21);
constexpr QRect kFieldRects[] = {
    {4, 50, 120, 21},    // name
    {164, 70, 320, 21},  // formula
    {214, 50, 90, 21},   // units
    {304, 50, 90, 21},   // max level
    {394, 50, 90, 21},   // reference
};
constexpr QRect kEditorBarRect(124, 51, 90, 20);
constexpr int kListTop = 30;
constexpr int kReportTop = 95;
constexpr int kContentWidth = 478;
constexpr int kHeightExtra = 100;

// The dialog face: 8 points at 100 % scaling.
QFont DialogFont() {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    // 8 points at 96 dots per inch are 8 * 96 / 72 = 10.67 pixels, rounded to 11.
    font.setPixelSize(11);
    return font;
}

// The icon is drawn in code at two sizes, so no image file is needed. The letter is three quarters
// of the size: 12 pixels on the 16-pixel icon and 24 on the 32-pixel one.
QIcon ProgramIcon() {
    QIcon icon;
    for (const int size : {16, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(40, 90, 170));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), size / 6.0, size / 6.0);
        QFont font(QStringLiteral("DejaVu Serif"));
        font.setItalic(true);
        font.setBold(true);
        font.setPixelSize(size * 3 / 4);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("f"));
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The limit counts UTF-16 units, as the fixed-width text fields of the configuration image do.
std::u16string Cut(std::u16string text, int limit) {
    if (text.size() > static_cast<std::size_t>(limit)) {
        text.resize(static_cast<std::size_t>(limit));
    }
    return text;
}

// Only an empty text is replaced; one made of blanks stays as typed.
std::u16string OrDefault(std::u16string text, std::u16string_view fallback) {
    return text.empty() ? std::u16string(fallback) : text;
}

}  // namespace

// The signals are connected before the list, fields and plot exist, so handlers that can run early
// have to check for null pointers or m_processing.
CLFormulaDlg::CLFormulaDlg(app::FormulaCore& core, suite::CLyrpathctrl1* paths, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_core(core),
      m_paths(paths) {
    setWindowTitle(ToQString(kStrCaption));
    setWindowIcon(ProgramIcon());
    setFont(DialogFont());
    setSizeGripEnabled(false);

    m_countLabel = new QLabel(ToQString(kStrCount), this);
    m_countLabel->setGeometry(kCountLabelRect);
    m_countLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_countField = new QLineEdit(QStringLiteral("1"), this);
    m_countField->setObjectName(QStringLiteral("count1008"));
    m_countField->setGeometry(kCountFieldRect);
    m_macros = new QPushButton(ToQString(kStrMacros), this);
    m_macros->setGeometry(kMacrosRect);
    m_macros->hide();
    m_help = new QPushButton(ToQString(kStrHelp), this);
    m_help->setGeometry(kHelpRect);
    m_help->hide();
    m_apply = new QPushButton(ToQString(kStrApply), this);
    // QDialog clicks the default button on Enter only while it is visible, so Enter applies the
    // texts in the editor and does nothing to them in the list view.
    m_apply->setDefault(true);
    m_apply->setGeometry(kApplyRect);
    m_apply->hide();
    m_cancel = new QPushButton(ToQString(kStrCancel), this);
    m_cancel->setAutoDefault(false);
    m_cancel->setGeometry(kCancelRect);
    m_cancel->hide();
    m_plotButton = new QPushButton(ToQString(kStrPlot), this);
    m_plotButton->setCheckable(true);
    m_plotButton->setAutoDefault(false);
    m_plotButton->setGeometry(kPlotButtonRect);
    m_plotButton->hide();
    connect(m_plotButton, &QPushButton::toggled, this, [this](bool on) {
        // The view is checked because the button stands for the edited slot's plot; switching it
        // off hides the plot in either view.
        if (on && m_view == View::Editor) {
            ShowPlotBeside(m_editedSlot);
        } else if (!on && m_plot != nullptr) {
            m_plot->hide();
        }
    });
    connect(m_help, &QPushButton::clicked, this, &CLFormulaDlg::OpenHelp);
    connect(m_apply, &QPushButton::clicked, this, &CLFormulaDlg::Apply);
    connect(m_cancel, &QPushButton::clicked, this, &CLFormulaDlg::Cancel);

    connect(&m_core, &app::FormulaCore::countFieldChanged, this,
            [this](int n) { m_countField->setText(QString::number(n)); });
    connect(&m_core, &app::FormulaCore::channelsApplied, this, &CLFormulaDlg::OnChannelsApplied);
    connect(&m_core, &app::FormulaCore::formulaChecked, this, &CLFormulaDlg::OnFormulaChecked);
    connect(&m_core, &app::FormulaCore::listChanged, this, &CLFormulaDlg::OnListChanged);
    connect(&m_core, &app::FormulaCore::slotResynced, this, [this](int slot) {
        // Colours depend on the slot's dictionary, so they are worked out again even though the
        // text itself is unchanged.
        if (m_view == View::Editor && slot == m_editedSlot) {
            FormulaField()->ColourFormula(m_core.Dictionary(slot));
        }
        FollowPlot(slot);
    });
    connect(&m_core, &app::FormulaCore::levelTick, this, &CLFormulaDlg::ShowLevels);
    connect(&m_core, &app::FormulaCore::message, this, &CLFormulaDlg::ShowMessage);
    connect(&m_core, &app::FormulaCore::closed, this, [this] {
        if (isVisible()) {
            done(QDialog::Accepted);
        }
    });

    m_startTimer = new QTimer(this);
    m_startTimer->setSingleShot(true);
    connect(m_startTimer, &QTimer::timeout, this, [this] { StartProcessing(); });
    // Processing starts from the event loop, after the constructor has returned. A direct call to
    // StartProcessing before that stops this timer.
    m_startTimer->start(kStartDelayMs);
    m_pollTimer = new QTimer(this);
    connect(m_pollTimer, &QTimer::timeout, this, &CLFormulaDlg::PollEditor);

    ResizeForCount(1);
}

CLFormulaDlg::~CLFormulaDlg() = default;

// Takes over the path control and makes it the one in use. Fields are told only if processing has
// begun; otherwise StartProcessing hands it to them later.
void CLFormulaDlg::UsePaths(std::unique_ptr<suite::CLyrpathctrl1> paths) {
    m_ownedPaths = std::move(paths);
    m_paths = m_ownedPaths.get();
    for (CMyRichEdit* field : m_fields) {
        if (field != nullptr && m_processing) {
            field->SetControls(m_paths, &m_core.Server());
        }
    }
}

bool CLFormulaDlg::StartProcessing() {
    // A second call changes nothing, so the timer and a direct caller may both ask for the start.
    if (m_processing) {
        return true;
    }
    m_startTimer->stop();
    // The controls are made before the core starts, so handlers of signals sent during the start
    // find the list and fields in place.
    CreateControls();
    if (!m_core.StartProcessing()) {
        // A failed start closes the window, and closeEvent then closes the core as well.
        // m_processing stays false, so the editor and the level display remain off.
        close();
        return false;
    }
    m_processing = true;
    for (CMyRichEdit* field : m_fields) {
        field->SetControls(m_paths, &m_core.Server());
    }
    m_pollTimer->start(kPollMs);
    RefillList();
    ShowEditorControls(false);
    ResizeForCount(m_core.SlotsInUse());
    return true;
}

void CLFormulaDlg::CreateControls() {
    // The list stands for the whole set of controls: they are made together, once, and other
    // methods test m_list to learn whether they exist.
    if (m_list != nullptr) {
        return;
    }
    // The list asks the core for a row's error state through this callback and keeps no copy, so a
    // repaint is enough to show a new check result.
    m_list = new CListChannels([this](int row) { return m_core.Channel(row).error; }, this);
    m_list->setFont(DialogFont());
    m_list->horizontalHeader()->setFont(DialogFont());
    connect(m_list, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { OpenEditor(row); });
    connect(m_list, &CListChannels::barDoubleClicked, this, &CLFormulaDlg::OpenPlot);
    m_plot = new CSlotPlot(m_core, this);
    connect(m_plot->Panel(), &suite::CPlotPanel::visibilityChanged, this, [this](bool visible) {
        // Closing the panel by its own frame also releases the button. The toggle this causes
        // hides a plot that is already hidden, so it goes no further.
        if (!visible) {
            m_plotButton->setChecked(false);
        }
    });

    const auto makeLabel = [this](std::u16string_view text) {
        auto* label = new CMyRichEdit(CMyRichEdit::Lines::Single, this);
        label->SetText(text);
        label->setEnabled(false);
        // The longest label ("Математическое выражение", 159 pixels in the Arial-like face) has
        // to fit its 160 pixels: labels sit close to their frame and are set a little tighter.
        label->SetHorizontalInset(1);
        QFont tight = label->font();
        tight.setLetterSpacing(QFont::AbsoluteSpacing, -0.25);
        label->setFont(tight);
        label->document()->setDefaultFont(tight);
        QPalette palette = label->palette();
        // The label is a disabled edit control, so its colours must be set in the Disabled group;
        // those of the active group would not show.
        palette.setColor(QPalette::Disabled, QPalette::Text, QColor(60, 60, 60));
        palette.setColor(QPalette::Disabled, QPalette::Base, QColor(240, 240, 240));
        label->setPalette(palette);
        label->hide();
        return label;
    };
    const auto makeField = [this](int limit) {
        auto* field = new CMyRichEdit(CMyRichEdit::Lines::Single, this);
        field->SetTextLimit(limit);
        field->hide();
        return field;
    };
    // Creation order as the window has always had it: each label before its field.
    m_labels[kName] = makeLabel(kStrSlotColumn);
    m_fields[kName] = makeField(kShortTextLimit);
    m_levelLabel = makeLabel(kStrLevelColumn);
    m_editorBar = new suite::CHorscalectrl1(this);
    m_editorBar->hide();
    m_labels[kFormula] = makeLabel(kStrFormulaColumn);
    m_fields[kFormula] = makeField(kFormulaTextLimit);
    m_labels[kUnits] = makeLabel(kStrUnits);
    m_fields[kUnits] = makeField(kShortTextLimit);
    m_labels[kMaxLevel] = makeLabel(kStrMaxLevel);
    m_fields[kMaxLevel] = makeField(kShortTextLimit);
    m_labels[kReference] = makeLabel(kStrReference);
    m_fields[kReference] = makeField(kShortTextLimit);
    m_report = new CMyRichEdit(CMyRichEdit::Lines::Multi, this);
    m_report->setReadOnly(true);
    m_report->hide();
    connect(FormulaField(), &CMyRichEdit::fileError, this, &CLFormulaDlg::ShowMessage);

    // Tab order follows the fields as they are placed.
    setTabOrder(m_fields[kName], m_fields[kUnits]);
    setTabOrder(m_fields[kUnits], m_fields[kMaxLevel]);
    setTabOrder(m_fields[kMaxLevel], m_fields[kReference]);
    setTabOrder(m_fields[kReference], m_fields[kFormula]);
    // Resizes that came before the controls existed were skipped by LayoutControls, so the new
    // controls get their places here.
    LayoutControls();
}

void CLFormulaDlg::LayoutControls() {
    if (m_list == nullptr) {
        return;
    }
    const int h = height();
    for (int f = 0; f < kFieldCount; ++f) {
        m_labels[static_cast<std::size_t>(f)]->setGeometry(kLabelRects[f]);
        m_fields[static_cast<std::size_t>(f)]->setGeometry(kFieldRects[f]);
    }
    m_levelLabel->setGeometry(kLevelLabelRect);
    m_editorBar->setGeometry(kEditorBarRect);
    m_apply->setGeometry(kApplyRect);
    m_cancel->setGeometry(kCancelRect);
    // Report and list share the same lower edge, 5 pixels above the bottom. At a height of 300 the
    // report is 200 high from 95 and the list 265 high from 30, both ending at 295. The max keeps
    // a very low window from giving a negative height.
    m_report->setGeometry(4, kReportTop, kContentWidth, std::max(h - kHeightExtra, 0));
    m_list->setGeometry(4, kListTop, kContentWidth, std::max(h - 35, 0));
    m_list->RepositionBars();
}

int CLFormulaDlg::HeightFor(int n) const {
    // Before the list exists, the row height is estimated from the font. With rows of 20 pixels, 5
    // slots give 20 * 5 + 23 + 100 = 223, which is then held between the minimum and maximum
    // heights.
    const int rowHeight = m_list != nullptr ? m_list->RowHeight() : fontMetrics().height() + 6;
    return std::clamp(rowHeight * n + kCountFieldRect.height() + kHeightExtra, kMinHeight, kMaxHeight);
}

void CLFormulaDlg::ResizeForCount(int n) {
    // The rule sizes the whole window; the frame (none on the offscreen platform) is taken off.
    const QSize frame = frameGeometry().size() - geometry().size();
    setFixedSize(kWidth - frame.width(), HeightFor(n) - frame.height());
}

void CLFormulaDlg::ApplyCountField() {
    // Applying a count can resize the window, and resizeEvent calls this method again. The flag
    // stops that inner call, which would otherwise apply the count a second time from within the
    // first.
    if (m_applyingCount) {
        return;
    }
    m_applyingCount = true;
    const int n = app::FormulaCore::ParseCountField(FromQString(m_countField->text()));
    // The parsed number is written back, so the field shows the count really used and not what was
    // typed.
    m_countField->setText(QString::number(n));
    if (m_processing) {
        m_core.ApplyCount(n);
    } else {
        // Before the start there may be no slots in use; the window is then sized for one.
        ResizeForCount(m_core.SlotsInUse() > 0 ? m_core.SlotsInUse() : 1);
    }
    m_applyingCount = false;
}

void CLFormulaDlg::FollowPlot(int slot) {
    // A negative slot means whichever slot is plotted. Otherwise only a change to the plotted slot
    // matters.
    if (m_plot == nullptr || !m_plot->isVisible() || (slot >= 0 && slot != m_plot->Slot())) {
        return;
    }
    // A smaller count may have dropped the plotted slot; its plot is then hidden, since there is
    // nothing left to show.
    if (m_plot->Slot() < m_core.SlotsInUse()) {
        m_plot->ShowSlot(m_plot->Slot());
    } else {
        m_plot->hide();
    }
}

void CLFormulaDlg::OnChannelsApplied(int n, bool setChanged) {
    // With an unchanged set the rows keep their texts, so only the size, the bars and the painting
    // are brought up to date.
    if (setChanged) {
        RefillList();
        FollowPlot(-1);  // the outputs were made anew: new channel numbers
    }
    ResizeForCount(n);
    if (m_list != nullptr) {
        m_list->RepositionBars();
        m_list->viewport()->update();
    }
}

void CLFormulaDlg::RefillList() {
    if (m_list == nullptr) {
        return;
    }
    std::vector<std::pair<QString, QString>> rows;
    for (int s = 0; s < m_core.SlotsInUse(); ++s) {
        const app::CFormulaChannel& channel = m_core.Channel(s);
        rows.emplace_back(ToQString(channel.name), ToQString(channel.formula));
    }
    // The rows are always rebuilt as a whole from the core, so the list never needs to track
    // single changes.
    m_list->Refill(rows);
}

void CLFormulaDlg::ShowEditorControls(bool editor) {
    for (int f = 0; f < kFieldCount; ++f) {
        m_labels[static_cast<std::size_t>(f)]->setVisible(editor);
        m_fields[static_cast<std::size_t>(f)]->setVisible(editor);
    }
    m_levelLabel->setVisible(editor);
    m_editorBar->setVisible(editor);
    m_report->setVisible(editor);
    m_apply->setVisible(editor);
    m_cancel->setVisible(editor);
    m_plotButton->setVisible(editor);
    if (!editor) {
        // Unchecking the button runs its toggle handler, so leaving the editor also hides the
        // plot.
        m_plotButton->setChecked(false);
    }
    m_list->setVisible(!editor);
    // The count cannot be edited while a slot is open.
    m_countField->setEnabled(!editor);
    m_countLabel->setEnabled(!editor);
}

void CLFormulaDlg::OpenEditor(int slot) {
    // A slot opens only from the list view, so an editor that is already open cannot have its slot
    // and backup replaced.
    if (!m_processing || m_view != View::List || slot < 0 || slot >= m_core.SlotsInUse()) {
        return;
    }
    // View and slot are set before the controls are touched, because the plot button's handler and
    // WriteReport read both.
    m_view = View::Editor;
    m_editedSlot = slot;
    // Polling stores edits in the core while they are typed, so this copy is the only way for
    // Cancel to get the earlier texts back.
    m_backup = m_core.Texts(slot);
    FormulaField()->BuildInsertionMenu(m_core.Dictionary(slot));
    const app::CFormulaChannel& channel = m_core.Channel(slot);
    NameField()->SetText(channel.name);
    FormulaField()->SetText(channel.formula);
    UnitsField()->SetText(channel.units);
    MaxLevelField()->SetText(channel.maxLevel);
    ReferenceField()->SetText(channel.reference);
    ShowEditorControls(true);
    if (m_plot->isVisible()) {
        m_plotButton->setChecked(true);  // the open plot follows the edited slot
    }
    FormulaField()->ColourFormula(m_core.Dictionary(slot));
    WriteReport();
    FormulaField()->selectAll();
    FormulaField()->setFocus();
    ShowLevels();
}

void CLFormulaDlg::WriteReport() {
    if (m_editedSlot < 0) {
        return;
    }
    // The verdict is the core's last check and may lag behind the text just typed;
    // OnFormulaChecked writes the report again when a new result arrives.
    const bool accepted = !m_core.Channel(m_editedSlot).error;
    const SyntaxReport report =
        MakeSyntaxReport(FormulaField()->Text(), accepted, MathErrorLog(), m_view == View::Editor);
    m_report->SetText(report.text);
    std::vector<TextRun> runs;
    for (const ReportRun& run : report.runs) {
        runs.push_back({run.begin, run.end, run.colour, run.bold});
    }
    m_report->SetRuns(std::move(runs));
    NameField()->ColourWhole(report.nameColour);
}

void CLFormulaDlg::OnFormulaChecked(int slot, bool accepted) {
    // The error state is fetched while painting, so the list needs a repaint and not a refill.
    if (m_list != nullptr) {
        m_list->viewport()->update();
    }
    if (accepted) {
        FollowPlot(slot);  // the formula may read other channels now
    }
    if (m_view == View::Editor && slot == m_editedSlot) {
        WriteReport();
    }
}

void CLFormulaDlg::OnListChanged() {
    if (m_view == View::Editor && m_editedSlot >= 0) {
        // A remote change of the edited slot shows in its field, so the polling does not store
        // the field's older text over it.
        const app::CFormulaChannel& channel = m_core.Channel(m_editedSlot);
        // The order must match the Field values, because the loop pairs each text with the field
        // of the same index.
        const std::array<const std::u16string*, kFieldCount> texts{&channel.name, &channel.formula, &channel.units,
                                                                   &channel.maxLevel, &channel.reference};
        for (int f = 0; f < kFieldCount; ++f) {
            CMyRichEdit* field = m_fields[static_cast<std::size_t>(f)];
            // A field that already holds the text is left alone, so the cursor and selection are
            // not disturbed while the user types.
            if (field->Text() != *texts[static_cast<std::size_t>(f)]) {
                field->SetText(*texts[static_cast<std::size_t>(f)]);
            }
        }
        FormulaField()->ColourFormula(m_core.Dictionary(m_editedSlot));
        return;
    }
    RefillList();
}

// Runs on the poll timer and treats the core's stored texts as the last known state: whatever
// differs in a field is an edit to hand on. An emptied field is stored empty here; defaults are
// put in only by Apply.
void CLFormulaDlg::PollEditor() {
    if (m_view != View::Editor || m_editedSlot < 0) {
        return;
    }
    const int s = m_editedSlot;
    const app::CFormulaChannel& channel = m_core.Channel(s);
    const auto text = [this](Field f, int limit) { return Cut(m_fields[static_cast<std::size_t>(f)]->Text(), limit); };
    const std::u16string name = text(kName, kShortTextLimit);
    const std::u16string units = text(kUnits, kShortTextLimit);
    const std::u16string maxLevel = text(kMaxLevel, kShortTextLimit);
    const std::u16string reference = text(kReference, kShortTextLimit);
    const std::u16string formula = text(kFormula, kFormulaTextLimit);
    // Several changed attributes in one poll are marked and published once, after all of them are
    // stored, so no half-changed set goes out.
    bool attributes = false;
    if (name != channel.name) {
        m_core.SetName(s, name);
        attributes = true;
    }
    if (units != channel.units) {
        m_core.SetUnits(s, units);
        attributes = true;
    }
    if (maxLevel != channel.maxLevel) {
        m_core.SetMaxLevel(s, maxLevel);
        attributes = true;
    }
    if (reference != channel.reference) {
        m_core.SetReference(s, reference);
        attributes = true;
    }
    if (attributes) {
        m_core.MarkChanged(s);
        m_core.PublishAttributes(s);
    }
    // The formula goes its own way: it is recoloured at once and marked as changed, but attributes
    // are not published for it. The report follows when formulaChecked arrives.
    if (formula != channel.formula) {
        m_core.SetFormula(s, formula);
        FormulaField()->ColourFormula(m_core.Dictionary(s));
        m_core.MarkChanged(s);
    }
}

void CLFormulaDlg::ShowLevels() {
    if (!m_processing) {
        return;
    }
    const auto show = [this](suite::CHorscalectrl1* bar, int slot) {
        const app::CFormulaChannel& channel = m_core.Channel(slot);
        // The maximum is kept as text, so it is converted at each tick and an edit shows on the
        // bar without further notice.
        bar->SetMaxLevel(app::DecimalTextValue(channel.maxLevel));
        bar->SetUnits(ToQString(channel.units));
        bar->SetValue(m_core.Level(slot));
    };
    if (m_view == View::Editor) {
        show(m_editorBar, m_editedSlot);
        return;
    }
    // The list has bars for at most kMaxRows rows, so slots beyond that are passed over.
    for (int row = 0; row < m_core.SlotsInUse() && row < CListChannels::kMaxRows; ++row) {
        show(m_list->RowBar(row), row);
    }
}

void CLFormulaDlg::Apply() {
    if (m_view != View::Editor) {
        return;
    }
    const int s = m_editedSlot;
    app::SlotTexts texts;
    // An emptied formula, name, reference or maximum gets its default. Units have none and may
    // stay empty.
    texts.formula = OrDefault(Cut(FormulaField()->Text(), kFormulaTextLimit), kDefaultFormula);
    texts.name = OrDefault(Cut(NameField()->Text(), kShortTextLimit), kStrChannel);
    texts.units = Cut(UnitsField()->Text(), kShortTextLimit);
    texts.reference = OrDefault(Cut(ReferenceField()->Text(), kShortTextLimit), kDefaultReference);
    texts.maxLevel = OrDefault(Cut(MaxLevelField()->Text(), kShortTextLimit), kDefaultMaxLevel);
    // The stored texts are read before SetTexts replaces them; afterwards the comparison would
    // find no difference. Polling has usually stored the edits already, so what differs is mostly
    // a default or something typed since the last poll.
    const app::SlotTexts stored = m_core.Texts(s);
    const bool differs = texts.name != stored.name || texts.formula != stored.formula || texts.units != stored.units ||
                         texts.maxLevel != stored.maxLevel || texts.reference != stored.reference;
    m_core.SetTexts(s, texts);
    if (differs) {
        // A default put in for an emptied field is checked and published like a typed text.
        m_core.MarkChanged(s);
        m_core.PublishAttributes(s);
    }
    // The view goes back to the list before the controls are switched and the rows refilled, and
    // the cleared slot keeps WriteReport from acting on it.
    m_view = View::List;
    m_editedSlot = -1;
    ShowEditorControls(false);
    RefillList();
}

void CLFormulaDlg::Cancel() {
    if (m_view != View::Editor) {
        return;
    }
    const int s = m_editedSlot;
    // The editor is left before the texts are restored, so signals raised by the restoring take
    // the list path and a later poll cannot store the abandoned texts again.
    m_view = View::List;
    m_editedSlot = -1;
    m_core.SetTexts(s, m_backup);
    m_core.MarkChanged(s);
    // The abandoned edits may already have been checked and published, so the restored texts go
    // through the same steps.
    m_core.PublishAttributes(s);
    m_core.RunCycleNow(s);
    ShowEditorControls(false);
    RefillList();
}

void CLFormulaDlg::OpenHelp() {
    const std::u16string folder = m_paths != nullptr ? m_paths->GetPath(u"DirHelp") : std::u16string();
    // The help file is named after the executable with its last suffix removed: LYRFormula.exe or
    // LYRFormula gives LYRFormula.chm.
    const QString file = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName() + QStringLiteral(".chm");
    const suite::OpenResult result =
        suite::OpenWithDefaultApplication(QString(ToQString(folder)).toStdString(), file.toStdString());
    if (result == suite::OpenResult::NoFolder) {
        ShowMessage(ToQString(kStrHelpFolderMissing));
    } else if (result != suite::OpenResult::Opened) {
        ShowMessage(file + ToQString(kStrHelpFileMissing));
    }
}

void CLFormulaDlg::OpenPlot(int row) {
    if (!m_processing || row < 0 || row >= m_core.SlotsInUse()) {
        return;
    }
    ShowPlotBeside(row);
}

void CLFormulaDlg::ShowPlotBeside(int slot) {
    if (m_plot == nullptr || slot < 0) {
        return;
    }
    m_plot->ShowSlot(slot);
    // Only a hidden plot is placed, 8 pixels to the right of the window; one already open stays
    // where the user moved it.
    if (!m_plot->isVisible()) {
        m_plot->move(frameGeometry().right() + 8, frameGeometry().top());
    }
    m_plot->show();
    m_plot->raise();
}

void CLFormulaDlg::ShowMessage(const QString& text) {
    // A handler, when set, takes the message instead of the modal box, which would otherwise wait
    // for the user.
    if (m_showMessage) {
        m_showMessage(text);
        return;
    }
    QMessageBox::warning(this, windowTitle(), text);
}

// QDialog's own reject would hide the window without a close event; close() makes sure the timers
// and the core are stopped in closeEvent.
void CLFormulaDlg::reject() { close(); }

void CLFormulaDlg::closeEvent(QCloseEvent* event) {
    // The timers stop first, so neither a poll nor a late start can reach the core once it is
    // closed.
    m_pollTimer->stop();
    m_startTimer->stop();
    // The core may have been closed first, with the window following, so it is not closed a second
    // time.
    if (!m_core.IsClosed()) {
        m_core.Close();
    }
    event->accept();
}

void CLFormulaDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The typed count is applied before QDialog handles the key, which may click the
            // default button.
            ApplyCountField();
            QDialog::keyPressEvent(event);
            return;
        case Qt::Key_Escape:
            // A stray Escape must not end the program; it closes only through its window frame.
            event->accept();
            return;
        case Qt::Key_F1:
            OpenHelp();
            event->accept();
            return;
        default: QDialog::keyPressEvent(event);
    }
}

void CLFormulaDlg::mousePressEvent(QMouseEvent* event) {
    // A press no child widget took, such as one on the bare dialog, commits the count as if the
    // user had left the field.
    if (event->button() == Qt::LeftButton) {
        ApplyCountField();
    }
    QDialog::mousePressEvent(event);
}

void CLFormulaDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    LayoutControls();
    // Before processing starts, a resize only lays out the controls; the count is not applied yet.
    if (m_processing) {
        ApplyCountField();
    }
}

bool CLFormulaDlg::event(QEvent* event) {
    // A What's This request opens the help file instead of Qt's own help text.
    if (event->type() == QEvent::WhatsThis) {
        OpenHelp();
        return true;
    }
    return QDialog::event(event);
}

}  // namespace lyr::formula
