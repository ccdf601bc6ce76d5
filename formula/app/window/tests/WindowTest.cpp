// The main window as a person uses it: the count field, the list with its level bars, the
// editor view with Apply and Cancel, the polling of the fields and the remote parameters.
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include "formula/app/window/FormulaColouring.h"
#include "formula/app/window/ListChannels.h"
#include "formula/app/window/SlotPlot.h"
#include "formula/app/window/SyntaxReport.h"
#include "formula/engine/Compiler.h"
#include "suite/Lyrpathctrl1.h"
#include "suite/widgets/PlotFeed.h"
#include "suite/widgets/PlotView.h"
#include "tests/WindowFixture.h"

using namespace lyr::formula;
using lyr::formula::testing::WindowFixture;

namespace {

// Whether the image holds a clearly red pixel (the text of a faulty row) inside `rect`.
bool HasRedText(const QImage& image, const QRect& rect) {
    // QRect's bottom and right are the last row and column inside it (top 2 and height 10 give
    // bottom 11), hence the <= in both loops. An empty rectangle gives false.
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // One solid pixel is enough. White and light grey fail on green and blue, and so do
            // glyph edges blended far towards them. The editor's fault colour (255, 100, 100)
            // would fail as well, so this test suits the list's red only.
            if (c.red() > 200 && c.green() < 90 && c.blue() < 90) {
                return true;
            }
        }
    }
    return false;
}

// Item views take mouse input on their viewport, and visualRect answers in its coordinates, so the
// events go there and not to the list itself. The row must be scrolled into view.
void DoubleClickRow(CListChannels* list, int row) {
    const QRect cell = list->visualRect(list->model()->index(row, 0));
    // A person's double click: a click, then the second press the platform reports as double.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, cell.center());
}

// Types text as key presses carrying the characters (the test keyboard knows only ASCII keys).
void TypeInto(QWidget* field, const QString& text) {
    field->setFocus();
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        // sendEvent delivers before it returns, so the field has handled the characters when the
        // function ends. They go in at the cursor, and text already there stays unless it is
        // selected.
        QApplication::sendEvent(field, &press);
    }
}

}  // namespace

// Each test builds and starts its own WindowFixture, so no server, core or window state passes
// from one to the next and the tests can run singly. Plain QCOMPARE and QVERIFY mark effects that
// must be there when the call returns; the QTRY_ forms run the event loop until the condition
// holds or times out, for effects that come from a timer or the worker. Swapping one form for the
// other changes what a test demands.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void startShowsOneChannel();
    void countFieldRules_data();
    void countFieldRules();
    void enterAndClickApplyTheCount();
    void levelBarsFollowTheirCells();
    void faultyFormulaShowsRed();
    void editorOpensWithTheSlot();
    void pollingStoresAndPublishes();
    void applyPutsInDefaults();
    void enterInTheEditorApplies();
    void cancelRestoresAllFiveAndRechecks();
    void remoteCommandShows();
    void levelsMove();
    void helpMessages();
    void plotOfTheEditedSlot();
    void barDoubleClickOpensThePlot();
};

void WindowTest::startShowsOneChannel() {
    WindowFixture f;
    QVERIFY(f.Start());
    QCOMPARE(f.dialog.windowTitle(), QStringLiteral("Формула"));
    QCOMPARE(f.dialog.CountField()->text(), QStringLiteral("1"));
    QCOMPARE(f.dialog.List()->rowCount(), 1);
    QCOMPARE(f.dialog.List()->item(0, 0)->text(), QStringLiteral("Канал1"));
    QCOMPARE(f.dialog.List()->item(0, 2)->text(), QStringLiteral("0"));
    QCOMPARE(f.dialog.List()->horizontalHeaderItem(0)->text(), QStringLiteral("Канал формулы"));
    QCOMPARE(f.dialog.List()->horizontalHeaderItem(1)->text(), QStringLiteral("Уровень"));
    QCOMPARE(f.dialog.List()->horizontalHeaderItem(2)->text(), QStringLiteral("Математическое выражение"));
    QCOMPARE(f.dialog.List()->columnWidth(0), 100);
    QCOMPARE(f.dialog.List()->columnWidth(1), 65);
    QCOMPARE(f.dialog.List()->columnWidth(2), 310);
    QVERIFY(f.dialog.List()->isVisible());
    QVERIFY(!f.dialog.ApplyButton()->isVisible());
    QVERIFY(!f.dialog.CancelButton()->isVisible());
    QVERIFY(f.dialog.ApplyButton()->isDefault());
    // One row would need less than the minimum height, so the window stands at the lower limit of
    // 200.
    QCOMPARE(f.dialog.frameGeometry().size(), QSize(492, 200));
    QCOMPARE(f.dialog.minimumSize(), f.dialog.maximumSize());  // not resizable by the user
}

// Qt Test pairs this with countFieldRules by the _data suffix and runs that test once per row. The
// rows show the count held within 1 to 50, and text that is not wholly a number giving 1: "12x" is
// not read as 12.
void WindowTest::countFieldRules_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("count");
    QTest::newRow("75 gives 50") << "75"
                                 << "50" << 50;
    QTest::newRow("abc gives 1") << "abc"
                                 << "1" << 1;
    QTest::newRow("0 gives 1") << "0"
                               << "1" << 1;
    QTest::newRow("negative gives 1") << "-4"
                                      << "1" << 1;
    QTest::newRow("3") << "3"
                       << "3" << 3;
    QTest::newRow("12 with a letter gives 1") << "12x"
                                              << "1" << 1;
}

void WindowTest::countFieldRules() {
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, count);
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(typed);
    QCOMPARE(f.dialog.CountField()->text(), shown);
    QCOMPARE(f.core.SlotsInUse(), count);
    QCOMPARE(f.dialog.List()->rowCount(), count);
    // Height: rows x row height + count field + 100, within 200..800, frame included.
    const int rule = f.dialog.List()->RowHeight() * count + 23 + 100;
    // With rows of 20 pixels, three of them would give 60 + 23 + 100 = 183, raised to 200; ten
    // would give 323 and stay as they are.
    QCOMPARE(f.dialog.frameGeometry().height(), std::clamp(rule, 200, 800));
    QCOMPARE(f.dialog.frameGeometry().width(), 492);
    if (count == 50) {
        // Pins the upper limit apart from the formula. It holds only while a row is at least 14
        // pixels high: 50 x 14 + 123 = 823 is cut to 800, but 50 x 13 + 123 = 773 would fall
        // short.
        QCOMPARE(f.dialog.frameGeometry().height(), 800);
    }
    if (count == 1) {
        // Likewise the lower limit, which holds for one row up to 77 pixels high, since 77 + 123 =
        // 200.
        QCOMPARE(f.dialog.frameGeometry().height(), 200);
    }
}

void WindowTest::enterAndClickApplyTheCount() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.dialog.CountField()->setFocus();
    // The field already holds "1"; without the selection the typed digits would be added to it
    // instead of replacing it.
    f.dialog.CountField()->selectAll();
    QTest::keyClicks(f.dialog.CountField(), QStringLiteral("75"));
    QTest::keyClick(f.dialog.CountField(), Qt::Key_Return);
    QCOMPARE(f.dialog.CountField()->text(), QStringLiteral("50"));
    QCOMPARE(f.core.SlotsInUse(), 50);

    f.dialog.CountField()->setText(QStringLiteral("4"));
    // setText alone leaves the count as it was. A click on the window's own surface, outside the
    // field, applies the waiting text just as Return does.
    QTest::mouseClick(&f.dialog, Qt::LeftButton, {}, QPoint(300, 15));
    QCOMPARE(f.core.SlotsInUse(), 4);
    QCOMPARE(f.dialog.List()->rowCount(), 4);
}

// Each visible row's bar lies over its level cell, one pixel above and below; rows scrolled out
// of view and rows beyond the count hide theirs.
void WindowTest::levelBarsFollowTheirCells() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(QStringLiteral("50"));
    CListChannels* list = f.dialog.List();
    // QCOMPARE leaves only the lambda when it fails: the failure is recorded, but the test goes on
    // to its next step.
    const auto checkBars = [list] {
        const int top = list->rowAt(0);
        for (int row = 0; row < CListChannels::kMaxRows; ++row) {
            const QRect cell = list->visualRect(list->model()->index(row, CListChannels::kLevelColumn));
            // The row at the viewport's upper edge counts as in view even when partly scrolled
            // off, and so does a row that starts exactly at the lower edge, because of the <=.
            const bool inView = row >= top && cell.top() <= list->viewport()->height();
            QCOMPARE(list->RowBar(row)->isVisible(), inView);
            if (inView) {
                // The bar is two pixels taller than its cell: a cell at y 40 with height 20 needs
                // a bar at y 39 with height 22.
                QCOMPARE(list->RowBar(row)->geometry(), cell.adjusted(0, -1, 0, 1));
            }
        }
    };
    checkBars();
    QVERIFY(!list->RowBar(49)->isVisible());
    // No event loop turn is forced between this change and the checks after it, so the bars have
    // to move within the scroll bar's own signal. The same goes for the header resizes below.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    QVERIFY(!list->RowBar(0)->isVisible());
    QVERIFY(list->RowBar(49)->isVisible());
    checkBars();
    list->horizontalHeader()->resizeSection(0, 140);
    // The level column starts where column 0 ends, so widening that from 100 to 140 moves the bar
    // to x 140.
    QCOMPARE(list->RowBar(49)->x(), 140);
    checkBars();
    const int before = list->RowBar(49)->width();
    list->horizontalHeader()->resizeSection(1, 90);
    // The level column goes from 65 to 90, so the bar gains 25 pixels while its left edge stays
    // put.
    QCOMPARE(list->RowBar(49)->width(), before + 25);
    QCOMPARE(list->RowBar(49)->x(), 140);
    checkBars();

    // The list is still scrolled to its end here, so this also checks that the bar of a remaining
    // row comes back when the table shrinks to two rows.
    f.SetCount(QStringLiteral("2"));
    for (int row = 2; row < CListChannels::kMaxRows; ++row) {
        QVERIFY(!list->RowBar(row)->isVisible());
    }
    QVERIFY(list->RowBar(1)->isVisible());
}

void WindowTest::faultyFormulaShowsRed() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(QStringLiteral("3"));
    f.SetFormula(1, u"Sin(<U1>+");
    QVERIFY(f.core.Channel(1).error);
    // A selected or current row may be painted in highlight colours, which would upset both the
    // red text and the background checks.
    f.dialog.List()->clearSelection();
    f.dialog.List()->setCurrentCell(-1, -1);
    // Grabbing the viewport makes the cell rectangles from visualRect usable as pixel positions in
    // the image. That holds at a device pixel ratio of 1; at 2 the image would have twice the
    // pixels each way.
    const QImage image = f.dialog.List()->viewport()->grab().toImage();
    const auto rowRect = [&](int row) {
        // The inset of two pixels keeps grid lines and neighbouring rows out of the sample.
        return f.dialog.List()->visualRect(f.dialog.List()->model()->index(row, 2)).adjusted(2, 2, -2, -2);
    };
    QVERIFY(HasRedText(image, rowRect(1)));
    QVERIFY(!HasRedText(image, rowRect(0)));
    QVERIFY(!HasRedText(image, rowRect(2)));
    // Odd rows light grey, even rows white.
    const QRect odd = rowRect(1);
    // Sampled near the right end of the formula cell, which these short formulas do not reach, so
    // the pixel is pure background. Odd and even count from row 0.
    QCOMPARE(image.pixelColor(odd.right() - 2, odd.top() + 1), QColor(248, 248, 248));
    const QRect even = rowRect(2);
    QCOMPARE(image.pixelColor(even.right() - 2, even.top() + 1), QColor(255, 255, 255));

    DoubleClickRow(f.dialog.List(), 1);
    QCOMPARE(f.dialog.CurrentView(), CLFormulaDlg::View::Editor);
    QCOMPARE(f.dialog.NameField()->ColourAt(0), QColor(255, 100, 100));
    const std::u16string report = f.dialog.Report()->Text();
    QVERIFY(report.starts_with(u"Ошибка ввода выражения либо формула печатается: Sin(<U1>+"));
    // The text before the formula takes 48 characters, positions 0 to 47, so 49 is the "i" of
    // "Sin": the formula inside the report is what must be bold and red.
    QVERIFY(f.dialog.Report()->BoldAt(49));
    QCOMPARE(f.dialog.Report()->ColourAt(49), QColor(255, 100, 100));
    // The formula's tokens have their colours; the unclosed reference is red.
    QCOMPARE(f.dialog.FormulaField()->ColourAt(0), QColor(0, 150, 50));
    QCOMPARE(f.dialog.FormulaField()->ColourAt(3), QColor(155, 100, 0));
    // In "Sin(<U1>+" position 0 is the S of the function name, 3 the opening bracket and 5 the U
    // of <U1>. That reference is complete, so it is blue although the formula as a whole is
    // faulty.
    QCOMPARE(f.dialog.FormulaField()->ColourAt(5), QColor(0, 0, 255));

    // Corrected in the editor: accepted at the next check, the name field turns green.
    f.dialog.FormulaField()->SetText(u"Sin(<U1>)");
    // The poll hands the text to the core, but the check happens later on the worker, so the
    // results below are waited for.
    f.dialog.PollEditor();
    QTRY_VERIFY(!f.core.Channel(1).error);
    QTRY_COMPARE(f.dialog.NameField()->ColourAt(0), QColor(70, 170, 70));
    QVERIFY(f.dialog.Report()->Text().starts_with(u"Синтаксис формулы проверен: Sin(<U1>)"));
}

void WindowTest::editorOpensWithTheSlot() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(QStringLiteral("2"));
    f.SetFormula(1, u"Max(<U2>, 0.5)");
    DoubleClickRow(f.dialog.List(), 1);
    QCOMPARE(f.dialog.CurrentView(), CLFormulaDlg::View::Editor);
    QCOMPARE(f.dialog.EditedSlot(), 1);
    QVERIFY(!f.dialog.List()->isVisible());
    QVERIFY(f.dialog.ApplyButton()->isVisible());
    QVERIFY(f.dialog.CancelButton()->isVisible());
    QVERIFY(f.dialog.EditorBar()->isVisible());
    QVERIFY(!f.dialog.CountField()->isEnabled());
    QCOMPARE(f.dialog.NameField()->Text(), std::u16string(u"Канал2"));
    QCOMPARE(f.dialog.UnitsField()->Text(), std::u16string(u"мВ"));
    QCOMPARE(f.dialog.MaxLevelField()->Text(), std::u16string(u"1000"));
    QCOMPARE(f.dialog.ReferenceField()->Text(), std::u16string(u"0.001"));
    QCOMPARE(f.dialog.FormulaField()->Text(), std::u16string(u"Max(<U2>, 0.5)"));
    // The whole formula is selected on opening, so the first key typed replaces it;
    // enterInTheEditorApplies depends on this.
    QCOMPARE(f.dialog.FormulaField()->textCursor().selectedText(), QStringLiteral("Max(<U2>, 0.5)"));
    QVERIFY(f.dialog.FormulaField()->hasFocus());
    QVERIFY(f.dialog.FormulaField()->MenuEnabled());
    QVERIFY(!f.dialog.NameField()->MenuEnabled());
    QCOMPARE(f.dialog.NameField()->ColourAt(0), QColor(70, 170, 70));
    // The slot's channel table gives the channel items: every server channel but its own output.
    const int entries = f.core.Dictionary(1).channelCount;
    QVERIFY(entries >= 4);
    QMenu* channels = f.dialog.FormulaField()->InsertionMenu()->actions().at(0)->menu();
    QCOMPARE(channels->actions().size(), entries);
    QCOMPARE(f.dialog.FormulaField()->geometry(), QRect(164, 70, 320, 21));
    // The report starts 4 pixels below the formula field (70 + 21 = 91) and ends 5 above the
    // window's lower edge, as 95 + (height - 100) = height - 5.
    QCOMPARE(f.dialog.Report()->geometry(), QRect(4, 95, 478, f.dialog.height() - 100));
    // A double click while in the editor changes nothing.
    f.dialog.OpenEditor(0);
    QCOMPARE(f.dialog.EditedSlot(), 1);
}

void WindowTest::pollingStoresAndPublishes() {
    WindowFixture f;
    QVERIFY(f.Start());
    DoubleClickRow(f.dialog.List(), 0);
    TypeInto(f.dialog.NameField(), QStringLiteral("Сумма"));
    TypeInto(f.dialog.MaxLevelField(), QStringLiteral("5"));
    f.dialog.FormulaField()->SetText(u"<U1>+<U2>");
    // PollEditor is not called here, so the window's own polling has to pick the text up. Opening
    // leaves the cursor of this field at the start with nothing selected, which puts the typed
    // part before the old name.
    QTRY_COMPARE(f.core.Channel(0).name, std::u16string(u"СуммаКанал1"));
    QTRY_COMPARE(f.core.Channel(0).formula, std::u16string(u"<U1>+<U2>"));
    // "5" typed before the default "1000". There is no waiting here: the level has to be in the
    // core by the time the name and formula are.
    QCOMPARE(f.core.Channel(0).maxLevel, std::u16string(u"51000"));
    QCOMPARE(f.dialog.FormulaField()->ColourAt(0), QColor(0, 0, 255));
    // The published name reaches the server's output channel.
    QTRY_COMPARE(f.control.GetChannelName(f.core.Channel(0).outputChannel), std::u16string(u"СуммаКанал1"));
    // A name longer than its field is cut to 99 characters.
    f.dialog.NameField()->SetText(std::u16string(150, u'я'));
    QTRY_COMPARE(f.core.Channel(0).name.size(), std::size_t(99));
}

void WindowTest::applyPutsInDefaults() {
    WindowFixture f;
    QVERIFY(f.Start());
    DoubleClickRow(f.dialog.List(), 0);
    for (CMyRichEdit* field : {f.dialog.NameField(), f.dialog.FormulaField(), f.dialog.UnitsField(),
                               f.dialog.MaxLevelField(), f.dialog.ReferenceField()}) {
        field->SetText(u"");
    }
    // Puts the empty texts into the core first, so Apply has to replace values that are already
    // stored as empty.
    f.dialog.PollEditor();
    QTest::mouseClick(f.dialog.ApplyButton(), Qt::LeftButton);
    QCOMPARE(f.dialog.CurrentView(), CLFormulaDlg::View::List);
    const lyr::formula::app::CFormulaChannel& channel = f.core.Channel(0);
    QCOMPARE(channel.name, std::u16string(u"Канал"));
    QCOMPARE(channel.formula, std::u16string(u"0"));
    // Units are the one field of the five that may stay empty; the other four get a default. The
    // default name is also without the slot number that a fresh slot's name carries.
    QCOMPARE(channel.units, std::u16string());
    QCOMPARE(channel.reference, std::u16string(u"0.001"));
    QCOMPARE(channel.maxLevel, std::u16string(u"1000"));
    QCOMPARE(f.dialog.List()->item(0, 0)->text(), QStringLiteral("Канал"));
    QCOMPARE(f.dialog.List()->item(0, 2)->text(), QStringLiteral("0"));
    QVERIFY(f.dialog.List()->isVisible());
    QVERIFY(f.dialog.CountField()->isEnabled());
    // The "0" put in for the emptied formula is checked like a typed one.
    QTRY_VERIFY(!f.core.Channel(0).error);
}

void WindowTest::enterInTheEditorApplies() {
    WindowFixture f;
    QVERIFY(f.Start());
    DoubleClickRow(f.dialog.List(), 0);
    // The typed text replaces the selected "0", so the formula becomes exactly "2*3". Return then
    // applies it and does not add a line break.
    QTest::keyClicks(f.dialog.FormulaField(), QStringLiteral("2*3"));
    QTest::keyClick(f.dialog.FormulaField(), Qt::Key_Return);
    QCOMPARE(f.dialog.CurrentView(), CLFormulaDlg::View::List);
    QCOMPARE(f.core.Channel(0).formula, std::u16string(u"2*3"));
}

void WindowTest::cancelRestoresAllFiveAndRechecks() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(QStringLiteral("2"));
    f.SetFormula(1, u"<U1>*2");
    // Taken before the editor opens, as the state that Cancel must bring back.
    const lyr::formula::app::SlotTexts before = f.core.Texts(1);
    DoubleClickRow(f.dialog.List(), 1);
    f.dialog.NameField()->SetText(u"x");
    f.dialog.FormulaField()->SetText(u"<U1>*");
    f.dialog.UnitsField()->SetText(u"V");
    f.dialog.MaxLevelField()->SetText(u"7");
    f.dialog.ReferenceField()->SetText(u"2");
    f.dialog.PollEditor();
    // Polling stores even an unfinished formula in the core, so Cancel must write the old texts
    // back; dropping what the fields hold would not be enough.
    QCOMPARE(f.core.Channel(1).formula, std::u16string(u"<U1>*"));
    // Waits until the fault has really been found. Otherwise the check after Cancel could pass on
    // a flag that had never been set, and would prove nothing about the second check of the
    // formula.
    QTRY_VERIFY(f.core.Channel(1).error);

    QTest::mouseClick(f.dialog.CancelButton(), Qt::LeftButton);
    const lyr::formula::app::SlotTexts after = f.core.Texts(1);
    QCOMPARE(after.name, before.name);
    QCOMPARE(after.formula, before.formula);
    QCOMPARE(after.units, before.units);
    QCOMPARE(after.maxLevel, before.maxLevel);
    QCOMPARE(after.reference, before.reference);
    QVERIFY(!f.core.Channel(1).error);  // checked at once, not at the worker's next pass
    QCOMPARE(f.dialog.CurrentView(), CLFormulaDlg::View::List);
    QCOMPARE(f.dialog.List()->item(1, 2)->text(), QStringLiteral("<U1>*2"));
    // The name on the server is waited for, unlike the core's texts, which must be back as soon as
    // the click returns.
    QTRY_COMPARE(f.control.GetChannelName(f.core.Channel(1).outputChannel), before.name);
}

// Code 23 with 5.5: slot 1's reference, with six decimals; shown in its open editor.
void WindowTest::remoteCommandShows() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(QStringLiteral("2"));
    DoubleClickRow(f.dialog.List(), 1);
    f.core.RemoteCommand(23, 5.5, u"");
    QCOMPARE(f.core.Channel(1).reference, std::u16string(u"5.500000"));
    QCOMPARE(f.dialog.ReferenceField()->Text(), std::u16string(u"5.500000"));
    // Polling copies the fields into the core. Had the command changed the core but not the open
    // field, this poll would put the old reference back.
    f.dialog.PollEditor();
    QCOMPARE(f.core.Channel(1).reference, std::u16string(u"5.500000"));
    f.dialog.Cancel();

    // In the slot codes used here the tens digit less one is the slot and the units digit picks
    // the text: 14 is slot 0's formula, as 23 was slot 1's reference. The list must show the new
    // text at once.
    f.core.RemoteCommand(14, 0.0, u"<U1>*3");
    QCOMPARE(f.dialog.List()->item(0, 2)->text(), QStringLiteral("<U1>*3"));
    f.core.RemoteCommand(33, 1.0, u"");  // slot 2 is not in use
    // Code 0 sets the count, and the fraction is dropped, not rounded: 3.7 gives 3.
    f.core.RemoteCommand(0, 3.7, u"");
    QCOMPARE(f.dialog.CountField()->text(), QStringLiteral("3"));
    QCOMPARE(f.dialog.List()->rowCount(), 3);
}

void WindowTest::levelsMove() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(QStringLiteral("2"));
    f.SetFormula(0, u"<U1>*2");
    f.SetFormula(1, u"SinGen(5)*250");
    QVERIFY(f.RunFor(1.0));
    // Called by hand so the bars hold the levels reached after RunFor, whether or not the ticker
    // has fired since.
    f.dialog.ShowLevels();
    QVERIFY(f.dialog.List()->RowBar(0)->Value() > 0.0);
    QVERIFY(f.dialog.List()->RowBar(1)->Value() > 0.0);
    // The scale and units come from the slot's own texts, here the defaults "1000" and "мВ".
    QCOMPARE(f.dialog.List()->RowBar(0)->MaxLevel(), 1000.0);
    QCOMPARE(f.dialog.List()->RowBar(0)->Units(), QStringLiteral("мВ"));
    DoubleClickRow(f.dialog.List(), 1);
    QVERIFY(f.RunFor(0.5));
    QTRY_VERIFY(f.dialog.EditorBar()->Value() > 0.0);  // the level ticker feeds it too
}

void WindowTest::helpMessages() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.dialog.OpenHelp();
    // The fixture's message handler collects the texts, so the window's messages can be compared
    // here. UsePaths has not been called yet at this point.
    QCOMPARE(f.messages, QStringList{QStringLiteral("Help directory not found!")});

    QTemporaryDir help;
    // QTemporaryDir gives its path without a closing separator, so one is added. The variable
    // stays set until after the key press, which covers both the making of the path object and its
    // use.
    qputenv("LYR_DIR_HELP", (help.path() + QLatin1Char('/')).toLocal8Bit());
    f.dialog.UsePaths(std::make_unique<lyr::suite::CLyrpathctrl1>());
    QTest::keyClick(&f.dialog, Qt::Key_F1);
    // The environment belongs to the whole process, and the folder is deleted when this test ends,
    // so later tests must not find the variable.
    qunsetenv("LYR_DIR_HELP");
    QCOMPARE(f.messages.size(), 2);
    // The folder now exists but is empty, so the complaint moves on from the directory to the
    // file. The first message is still in the list, which makes this one index 1.
    QCOMPARE(f.messages[1], QStringLiteral("formula_window_windowtest.chm : file not found!"));
}

// The editor's plot shows the slot's output and the channel its formula reads, fed only while
// it is shown.
void WindowTest::plotOfTheEditedSlot() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetFormula(0, u"<U1>*2");
    QVERIFY(f.RunFor(0.5));
    DoubleClickRow(f.dialog.List(), 0);
    QVERIFY(f.dialog.PlotButton()->isVisible());
    QVERIFY(!f.dialog.Plot()->isVisible());
    QTest::mouseClick(f.dialog.PlotButton(), Qt::LeftButton);
    QVERIFY(f.dialog.Plot()->isVisible());
    QVERIFY(f.dialog.Plot()->Feed()->Running());
    lyr::suite::CPlotView* view = f.dialog.Plot()->Panel()->View();
    // Trace 0 is the slot's output and trace 1 the channel its formula reads.
    QCOMPARE(view->TraceCount(), 2);
    QCOMPARE(view->Trace(1).name, QStringLiteral("U1"));
    QVERIFY(f.RunFor(1.0));
    // Polled by hand so the histories hold what the last second brought, without depending on the
    // feed's own timing.
    f.dialog.Plot()->Feed()->Poll();
    QVERIFY(view->Trace(0).history.Count() > 0);
    QVERIFY(view->Trace(1).history.Count() > 0);
    // Output = 2 x input (the engine may shift a channel by its group's delay, so the
    // extremes are compared rather than single samples).
    const auto peak = [](const lyr::suite::SampleHistory& h) {
        // An empty history gives 0, which the check on the input's peak below turns into a
        // failure.
        float m = 0.0f;
        for (std::size_t k = 0; k < h.Count(); ++k) {
            m = std::max(m, std::fabs(h.At(k)));
        }
        return m;
    };
    // Keeps the next comparison from passing on silence, since 0 equals 2 x 0.
    QVERIFY(peak(view->Trace(1).history) > 0.5f);
    // An input peak of 1.0, for example, allows an output peak between 1.99 and 2.01.
    QVERIFY(std::fabs(peak(view->Trace(0).history) - 2.0f * peak(view->Trace(1).history)) < 0.01f);

    QTest::mouseClick(f.dialog.PlotButton(), Qt::LeftButton);
    QVERIFY(!f.dialog.Plot()->isVisible());
    // Hiding the plot must also stop its feed, not just take the window off the screen.
    QVERIFY(!f.dialog.Plot()->Feed()->Running());
    QTest::mouseClick(f.dialog.PlotButton(), Qt::LeftButton);
    f.dialog.Cancel();  // leaving the editor closes its plot
    QVERIFY(!f.dialog.Plot()->isVisible());
    // The button has to come up with the plot; if it stayed checked, the next click would only
    // uncheck it and no plot would open.
    QVERIFY(!f.dialog.PlotButton()->isChecked());
}

void WindowTest::barDoubleClickOpensThePlot() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(QStringLiteral("2"));
    f.SetFormula(1, u"SinGen(5)");
    lyr::suite::CHorscalectrl1* bar = f.dialog.List()->RowBar(1);
    // The bar lies over the level cell and gets the double click itself, so the plot opens and the
    // list stays in view, where a double click on the name cell would open the editor.
    QTest::mouseDClick(bar, Qt::LeftButton, {}, bar->rect().center());
    QVERIFY(f.dialog.Plot()->isVisible());
    QCOMPARE(f.dialog.Plot()->Slot(), 1);
    QCOMPARE(f.dialog.Plot()->Panel()->View()->TraceCount(), 1);  // a generator reads no channel
    QCOMPARE(f.dialog.CurrentView(), CLFormulaDlg::View::List);

    // The outputs are made anew with the count: the plot follows its slot's new channel.
    f.SetCount(QStringLiteral("3"));
    QVERIFY(f.dialog.Plot()->isVisible());
    // The output channel is looked up again after the count changed, since a number kept from
    // before could name a different channel.
    QCOMPARE(f.dialog.Plot()->Panel()->View()->Trace(0).name,
             QString::fromStdU16String(f.control.GetChannelName(f.core.Channel(1).outputChannel)));
    f.SetCount(QStringLiteral("1"));  // slot 1 leaves: its plot closes
    QVERIFY(!f.dialog.Plot()->isVisible());
}

// Supplies a main with a QApplication, which must exist before any test creates the fixture's
// widgets.
QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
