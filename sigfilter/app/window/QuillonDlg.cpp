/*
 * Shows the filters as a table, one row per filter, and turns clicks into calls on the core, which
 * holds the settings. Cells are redrawn from the core's row view, not from what was typed. One of
 * three shared edit boxes is laid over a clicked cell; its content goes to the core when the edit
 * ends, and also before another click, a rebuild or the closing of the window. Changes from
 * elsewhere arrive through hooks that the dialog sets on the core, and two timers poll it.
 */
#include "sigfilter/app/window/QuillonDlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QVBoxLayout>

#include "platform/text/TextUtf.h"
#include "sigfilter/UnitConversion.h"
#include "suite/ShellOpen.h"
#include "suite/widgets/Horscalectrl1.h"

namespace lyr::sigfilter {
namespace {

using app::Switch;

// The position here is the column number that Computed, ClickCell, CommitEditor and the cells of a
// RowView use as well, so a column moved or inserted has to change in all of them.
const char16_t* const kHeaders[CListChannels::kColumns] = {u"№",
                                                           u"Канал фильтра",
                                                           u"Уровень",
                                                           u"Исходный канал",
                                                           u"Уровень",
                                                           u"Тип фильтра",
                                                           u"ФВЧ",
                                                           u"Fср. ФВЧ, Гц",
                                                           u"Спад, дБ/окт.",
                                                           u"ФНЧ",
                                                           u"Fср. ФНЧ, Гц",
                                                           u"Спад, дБ/окт.",
                                                           u"Огибающая",
                                                           u"Время интегр., мс",
                                                           u"Ед. изм.",
                                                           u"Опора, дБ"};

QString Q(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
std::u16string U(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), s.size()); }

bool ReadsAsNumber(const QString& text) {
    bool ok = false;
    (void)text.toDouble(&ok);
    return ok;
}

// Columns drawn on the second background colour: computed values.
bool Computed(int column) { return column == 8 || column == 11 || column == 14 || column == 15; }

constexpr int kLevelOut = 2, kLevelIn = 4;

}  // namespace

// Cuts characters off the end until the rest reads as a number with a dot or a comma. 12,5x fails,
// then 12,5 passes once its comma is replaced by a dot, and is returned with the comma. When
// nothing can be kept, as with abc, the result is 0.
QString FilterNumberText(const QString& text) {
    if (text.isEmpty()) return QStringLiteral("0");
    QString t = text;
    while (!t.isEmpty()) {
        if (ReadsAsNumber(t) || ReadsAsNumber(QString(t).replace('.', ',')) ||
            ReadsAsNumber(QString(t).replace(',', '.')))
            return t;
        t.chop(1);
    }
    return QStringLiteral("0");
}

// ---- CListChannels ----

CListChannels::CListChannels(app::FilterCore& core, QWidget* parent)
    : QTableWidget(0, kColumns, parent),
      m_core(core),
      m_textBox(new QLineEdit(viewport())),
      m_numberBox(new QLineEdit(viewport())),
      m_dropDown(new QComboBox(viewport())) {
    setObjectName("CListChannels");
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    verticalHeader()->hide();
    QStringList headers;
    for (const char16_t* h : kHeaders) headers << Q(h);
    setHorizontalHeaderLabels(headers);
    const QFontMetrics fm(horizontalHeader()->font());
    for (int c = 0; c < kColumns; ++c) setColumnWidth(c, fm.horizontalAdvance(Q(kHeaders[c])) + 16);
    // The level bars need room for their numbers.
    setColumnWidth(kLevelOut, std::max(columnWidth(kLevelOut), 110));
    setColumnWidth(kLevelIn, std::max(columnWidth(kLevelIn), 110));
    setColumnWidth(1, std::max(columnWidth(1), 150));
    setColumnWidth(3, std::max(columnWidth(3), 110));

    m_textBox->setObjectName("textBox");
    m_numberBox->setObjectName("numberBox");
    m_dropDown->setObjectName("dropDown");
    for (QWidget* w :
         {static_cast<QWidget*>(m_textBox), static_cast<QWidget*>(m_numberBox), static_cast<QWidget*>(m_dropDown)})
        w->hide();
    connect(m_textBox, &QLineEdit::editingFinished, this, &CListChannels::CommitEditor);
    connect(m_numberBox, &QLineEdit::editingFinished, this, &CListChannels::CommitEditor);
    // textEdited reports typing but not setText(), so the correction below does not call itself.
    // Typing a after 50 puts back 50, with the cursor at 2, its end.
    connect(m_numberBox, &QLineEdit::textEdited, this, [this](const QString& text) {
        const QString kept = FilterNumberText(text);
        if (kept != text) {
            m_numberBox->setText(kept);
            m_numberBox->setCursorPosition(int(kept.size()));
        }
    });
    connect(m_dropDown, &QComboBox::activated, this, [this](int) { CommitEditor(); });
    connect(this, &QTableWidget::cellClicked, this, &CListChannels::ClickCell);
}

// The edit boxes are deleted later, by the base class, and one that still has the focus may then
// report a finished edit. Cutting the connections keeps that from reaching an object already half
// destroyed.
CListChannels::~CListChannels() {
    m_textBox->disconnect(this);
    m_numberBox->disconnect(this);
    m_dropDown->disconnect(this);
}

// Matches the table to the core's filter count and redraws it. Existing items and bars are kept;
// going from 3 to 5 rows creates cells for rows 3 and 4.
void CListChannels::Rebuild() {
    CommitEditor();
    const int count = m_core.Count();
    setRowCount(count);
    for (int r = 0; r < count; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            if (c == kLevelOut || c == kLevelIn) {
                if (!cellWidget(r, c)) {
                    auto* bar = new suite::CHorscalectrl1();
                    bar->setObjectName(c == kLevelOut ? "outputLevel" : "inputLevel");
                    setCellWidget(r, c, bar);
                }
                continue;
            }
            if (!item(r, c)) {
                auto* it = new QTableWidgetItem();
                it->setBackground(Computed(c) ? QColor(255, 128, 128) : QColor(192, 255, 192));
                it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
                setItem(r, c, it);
            }
        }
        DrawRow(r);
    }
}

void CListChannels::DrawRow(int row) {
    if (row < 0 || row >= rowCount()) return;
    const app::RowView v = m_core.DrawRow(row);
    for (int c = 0; c < kColumns; ++c)
        if (QTableWidgetItem* it = item(row, c)) it->setText(Q(v.cells[c]).trimmed());
}

void CListChannels::DrawAll() {
    for (int r = 0; r < rowCount(); ++r) DrawRow(r);
}

void CListChannels::RefreshLevels() {
    const auto levels = m_core.RefreshLevels();
    for (int r = 0; r < rowCount() && r < int(levels.size()); ++r) {
        auto* out = qobject_cast<suite::CHorscalectrl1*>(cellWidget(r, kLevelOut));
        auto* in = qobject_cast<suite::CHorscalectrl1*>(cellWidget(r, kLevelIn));
        const app::RowView v = m_core.DrawRow(r);
        if (out) {
            out->SetUnits(Q(v.cells[14]));
            out->SetMaxLevel(v.outputMax);
            out->SetValue(levels[std::size_t(r)].output);
        }
        if (in) {
            in->SetUnits(Q(v.inputUnit));
            in->SetMaxLevel(v.inputMax);
            in->SetValue(levels[std::size_t(r)].input);
        }
    }
}

// Remembers which cell is being edited. The caller must have committed the previous edit, whose
// position is overwritten here, and the cell must have an item.
void CListChannels::OpenEditor(QWidget* editor, int row, int column) {
    m_editRow = row;
    m_editColumn = column;
    editor->setGeometry(visualItemRect(item(row, column)));
    editor->show();
    editor->raise();
    editor->setFocus();
}

void CListChannels::HideEditor() {
    // The position is cleared before the boxes are hidden: hiding a focused box makes it report a
    // finished edit, and CommitEditor then finds no row and returns.
    m_editRow = m_editColumn = -1;
    for (QWidget* w :
         {static_cast<QWidget*>(m_textBox), static_cast<QWidget*>(m_numberBox), static_cast<QWidget*>(m_dropDown)})
        w->hide();
}

// Passes the open edit to the core setter for its column, or does nothing when no editor is open.
// Position and contents are copied before HideEditor() clears the position.
void CListChannels::CommitEditor() {
    if (m_editRow < 0 || m_committing) return;
    m_committing = true;  // hiding the editor takes its focus: the commit must not run twice
    const int row = m_editRow, column = m_editColumn;
    const QString text = m_textBox->text();
    const QString number = QString(m_numberBox->text()).replace(',', '.');
    const int index = m_dropDown->currentIndex();
    HideEditor();
    switch (column) {
        case 1: m_core.SetName(row, U(text)); break;
        case 3: m_core.SelectInput(row, index); break;
        case 5: m_core.SetMode(row, index); break;
        case 7: m_core.SetCutoff(row, Switch::HighPass, number.toDouble()); break;
        case 10: m_core.SetCutoff(row, Switch::LowPass, number.toDouble()); break;
        case 13: m_core.SetEnvelopeTime(row, number.toDouble()); break;
        default: break;
    }
    DrawRow(row);
    m_committing = false;
}

void CListChannels::ClickCell(int row, int column) {
    CommitEditor();
    if (row < 0 || row >= rowCount()) return;
    const app::FilterImage im = m_core.Image();
    // A stage whose design is still pending counts as on, so a second click turns it off and does
    // not request it again.
    const auto on = [](std::int32_t s) { return s == kStagePending || s == kStageDesigned; };
    const bool hp = on(im.highPassState[row]), lp = on(im.lowPassState[row]), env = on(im.envelopeState[row]);
    switch (column) {
        case 6: m_core.SetSwitch(row, Switch::HighPass, !hp); break;
        case 9: m_core.SetSwitch(row, Switch::LowPass, !lp); break;
        case 12: m_core.SetSwitch(row, Switch::Envelope, !env); break;
        case 1:
            m_textBox->setText(item(row, 1)->text());
            OpenEditor(m_textBox, row, column);
            return;
        case 3:
        case 5: {
            m_dropDown->clear();
            if (column == 3) {
                // The list position is the channel number: CommitEditor passes currentIndex() to
                // SelectInput() unchanged, so this list must not be sorted or filtered.
                for (const auto& name : m_core.ChannelNames()) m_dropDown->addItem(Q(name));
                m_dropDown->setCurrentIndex(im.input[row]);
            } else {
                for (int m = 0; m < kModeCount; ++m) m_dropDown->addItem(Q(ModeName(m)));
                m_dropDown->setCurrentIndex(ClampMode(im.mode[row]));
            }
            OpenEditor(m_dropDown, row, column);
            return;
        }
        case 7:
        case 10:
        case 13:
            // A number can be edited while its own stage is on: with the low-pass on and the
            // high-pass off, column 10 opens the box and column 7 does nothing.
            if ((column == 7 && hp) || (column == 10 && lp) || (column == 13 && env)) {
                m_numberBox->setText(item(row, column)->text());
                OpenEditor(m_numberBox, row, column);
            }
            return;
        default: return;
    }
    DrawRow(row);
}

// ---- CQuillonDlg ----

CQuillonDlg::CQuillonDlg(app::FilterCore& core, suite::CLyrpathctrl1& paths, std::function<void()> close)
    : m_core(core),
      m_paths(paths),
      m_close(std::move(close)),
      m_label(new QLabel(Q(u"Количество фильтров"), this)),
      m_count(new QLineEdit(this)),
      m_table(new CListChannels(core, this)) {
    setObjectName("CQuillonDlg");
    setWindowTitle(Q(app::kCaption));
    setMinimumSize(200, 100);
    resize(1200, 420);
    m_count->setObjectName("countBox");
    m_count->setMaximumWidth(60);
    m_count->setToolTip(Q(u"1 … 100; Enter применяет"));
    auto* top = new QHBoxLayout();
    top->addWidget(m_label);
    top->addWidget(m_count);
    top->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 4, 1, 1);
    layout->addLayout(top);
    layout->addWidget(m_table, 1);
    connect(m_count, &QLineEdit::editingFinished, this, &CQuillonDlg::ApplyCountBox);

    core.rowChanged = [this](int row) { m_table->DrawRow(row); };
    core.rowsChanged = [this] {
        m_table->Rebuild();
        m_count->setText(QString::number(m_core.Count()));
    };
    core.namesChanged = [this] { m_table->DrawAll(); };
    connect(&m_levels, &QTimer::timeout, this, [this] { m_table->RefreshLevels(); });
    connect(&m_timers, &QTimer::timeout, this, [this] { m_core.PollTimers(); });
}

// The core outlives the window in main and its hooks hold this, so they are removed here. The
// count box could still report a finished edit while it is being deleted.
CQuillonDlg::~CQuillonDlg() {
    m_count->disconnect(this);
    m_core.rowChanged = nullptr;
    m_core.rowsChanged = nullptr;
    m_core.namesChanged = nullptr;
}

void CQuillonDlg::Start(const app::CoreOptions& options) {
    m_core.Start(options);
    m_timers.start(100);
    m_levels.start(1000);
    show();
    m_count->setText(QString::number(m_core.Count()));
    // Fills the table half a second later even if no rowsChanged call has done so; with this as
    // the context, the call is dropped if the window is gone by then.
    QTimer::singleShot(500, this, [this] { m_table->Rebuild(); });
}

// Shows the count the core ends up with, whatever was typed. The table is rebuilt here just when
// the rowsChanged hook has not already done it.
void CQuillonDlg::ApplyCountBox() {
    m_core.ApplyCount(app::FilterCore::ParseCount(U(m_count->text())));
    m_count->setText(QString::number(m_core.Count()));
    if (m_table->rowCount() != m_core.Count()) m_table->Rebuild();
}

// Returns an empty text when the help was opened, else the message. LYR_NO_MESSAGE_BOXES
// suppresses the modal box, which would block an unattended run, but not the returned text.
QString CQuillonDlg::OpenHelp() {
    const std::string folder = Utf16ToUtf8(m_paths.GetPath(u"DirHelp"));
    const std::string file = "sigfilter.chm";
    QString message;
    switch (suite::OpenWithDefaultApplication(folder, file)) {
        case suite::OpenResult::Opened: return {};
        case suite::OpenResult::NoFolder: message = QStringLiteral("Help dir not found!"); break;
        default: message = QString::fromStdString(file) + QStringLiteral(" : file not found!"); break;
    }
    if (!qEnvironmentVariableIsSet("LYR_NO_MESSAGE_BOXES")) QMessageBox::warning(this, windowTitle(), message);
    return message;
}

// show() and showNormal() both end in this virtual call, so the show() in Start() already counts
// as a request. Hiding is not counted, and neither is a show without a host.
void CQuillonDlg::setVisible(bool visible) {
    // Hosted: the host shows the window when it wants it; the first two shows are held back.
    if (visible && m_core.Hosted() && ++m_showRequests < 3) return;
    QWidget::setVisible(visible);
}

void CQuillonDlg::closeEvent(QCloseEvent* event) {
    // The order matters: the open edit must reach the core before m_close saves the configuration,
    // and the timers stop first so that they do not poll a closed core.
    m_table->CommitEditor();
    m_levels.stop();
    m_timers.stop();
    event->accept();
    if (m_close) m_close();
}

// A click on the bare dialog does not take the focus from an edit box, so unfinished entries are
// applied here.
void CQuillonDlg::mousePressEvent(QMouseEvent* event) {
    m_table->CommitEditor();
    if (m_count->hasFocus()) ApplyCountBox();
    QWidget::mousePressEvent(event);
}

void CQuillonDlg::keyPressEvent(QKeyEvent* event) {
    // Enter never closes the window; F1 opens the help.
    if (event->key() == Qt::Key_F1) {
        (void)OpenHelp();
        return;
    }
    // A line edit passes Enter on to its parent after reporting the finished edit, so the value is
    // already applied when the key is dropped here.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
    QWidget::keyPressEvent(event);
}

}  // namespace lyr::sigfilter
