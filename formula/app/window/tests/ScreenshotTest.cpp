// Pictures of the window over the simulated server for a person to look at: the channel list
// with moving levels and a faulty row, and the editor view with a faulty and an accepted
// formula. Written to $LYR_SCREENSHOT_DIR, or to the build's screenshots folder.
#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include "formula/app/window/ListChannels.h"
#include "formula/app/window/SlotPlot.h"
#include "suite/widgets/PlotFeed.h"
#include "suite/widgets/PlotView.h"
#include "tests/WindowFixture.h"

using namespace lyr::formula;
using lyr::formula::testing::WindowFixture;

// Drives the real window over the simulated server and saves grabs of it as PNG files. Qt Test
// runs initTestCase first, which settles the folder in m_dir; Save then resolves each file name
// against it. The other slot is one long scenario where a picture shows the state left by the
// steps before it, so moving a step changes later pictures. The checks cover windows appearing,
// slots catching up with the clock and files being written, but not what the pictures look like.
class ScreenshotTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void listAndEditorViews();

private:
    bool Save(QWidget* widget, const QString& name);
    QDir m_dir;
};

void ScreenshotTest::initTestCase() {
    const QByteArray fromEnv = qgetenv("LYR_SCREENSHOT_DIR");
    // An unset and an empty variable both arrive as an empty array, so either one falls back to
    // the folder set at build time.
    m_dir.setPath(fromEnv.isEmpty() ? QStringLiteral(LYR_DEFAULT_SCREENSHOT_DIR) : QString::fromLocal8Bit(fromEnv));
    QVERIFY(m_dir.mkpath(QStringLiteral(".")));
}

bool ScreenshotTest::Save(QWidget* widget, const QString& name) {
    const QString path = m_dir.filePath(name);
    const bool saved = widget->grab().save(path, "PNG");
    qInfo("%s", qPrintable(path));
    return saved;
}

void ScreenshotTest::listAndEditorViews() {
    WindowFixture f;
    QVERIFY(f.Start());
    f.SetCount(QStringLiteral("6"));
    const struct {
        const char16_t* name;
        const char16_t* formula;
        const char16_t* units;
        const char16_t* maxLevel;
    } kRows[] = {
        {u"U1 в мВ", u"<U1>*500", u"мВ", u"1000"},        {u"Максимум U2", u"Max(<U2>, 0.5)*900", u"мВ", u"1000"},
        {u"Генератор", u"SinGen(5)*800", u"мВ", u"1000"}, {u"Ошибка", u"Sin(<U1>+", u"мВ", u"1000"},
        {u"ФНЧ U1", u"Firl(<U1>, 100)*4", u"В", u"10"},   {u"Перегрузка", u"(<U1>+<U2>)*1200", u"мВ", u"1000"},
    };
    // The bound must match both the count of 6 set above and the number of rows in the table. Row
    // 3 is the faulty one.
    for (int s = 0; s < 6; ++s) {
        f.core.SetName(s, kRows[s].name);
        f.core.SetUnits(s, kRows[s].units);
        f.core.SetMaxLevel(s, kRows[s].maxLevel);
        f.core.PublishAttributes(s);
        f.SetFormula(s, kRows[s].formula);
    }
    f.dialog.OpenEditor(0);
    f.dialog.Cancel();  // back to the list, refilled with the names
    QVERIFY(f.RunFor(2.0));
    f.dialog.ShowLevels();
    QVERIFY(Save(&f.dialog, QStringLiteral("formula-list.png")));

    f.dialog.OpenEditor(3);
    // The editor opens with the whole formula selected; moving the cursor drops the selection, so
    // its highlight does not cover the token colours.
    f.dialog.FormulaField()->moveCursor(QTextCursor::End);
    QVERIFY(f.RunFor(0.3));
    f.dialog.ShowLevels();
    QVERIFY(Save(&f.dialog, QStringLiteral("formula-editor-faulty.png")));
    // An open editor ignores a further OpenEditor, so this one has to be left before slot 0 can be
    // shown.
    f.dialog.Cancel();

    f.dialog.OpenEditor(0);
    f.dialog.FormulaField()->moveCursor(QTextCursor::End);
    QVERIFY(f.RunFor(0.3));
    f.dialog.ShowLevels();
    QVERIFY(Save(&f.dialog, QStringLiteral("formula-editor-accepted.png")));

    // The slot's plot: its output over the channel its formula reads, then their spectra.
    f.dialog.PlotButton()->click();
    QVERIFY(QTest::qWaitForWindowExposed(f.dialog.Plot()));
    f.dialog.Plot()->resize(640, 320);
    QVERIFY(f.RunFor(2.0));
    f.dialog.Plot()->Feed()->Poll();
    QComboBox* mode = f.dialog.Plot()->Panel()->ModeBox();
    f.dialog.Plot()->Panel()->SpanBox()->setCurrentIndex(0);
    QVERIFY(Save(f.dialog.Plot(), QStringLiteral("formula-plot.png")));
    mode->setCurrentIndex(1);
    QVERIFY(Save(f.dialog.Plot(), QStringLiteral("formula-plot-spectrum.png")));
    f.dialog.PlotButton()->click();

    QMenu* menu = f.dialog.FormulaField()->InsertionMenu();
    // popup returns at once, where exec would block until the menu closed and leave no chance to
    // grab it.
    menu->popup(f.dialog.mapToGlobal(QPoint(200, 90)));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QVERIFY(Save(menu, QStringLiteral("formula-menu.png")));
    menu->close();
    f.dialog.Cancel();
}

QTEST_MAIN(ScreenshotTest)
#include "ScreenshotTest.moc"
