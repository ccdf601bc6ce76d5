/*
 * Tests the level bar from the outside: by the pixels it paints, the text it reports and its Qt
 * property. Each test works on a bar of its own, so the tests share no state and their order does
 * not matter. The fill test is driven by a table of value, maximum and expected share.
 */
#include <QImage>
#include <QtTest>
#include <cmath>
#include <limits>

#include "suite/widgets/Horscalectrl1.h"

using lyr::suite::CHorscalectrl1;

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void levelBarFill_data();
    void levelBarFill();
    void levelBarText();
    void levelBarValueProperty();
};

void WidgetsTest::levelBarFill_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("maxLevel");
    QTest::addColumn<double>("share");
    QTest::addColumn<QColor>("colour");
    // An invalid QColor marks rows with nothing filled, where no colour is compared.
    QTest::newRow("zero") << 0.0 << 1000.0 << 0.0 << QColor();
    QTest::newRow("half") << 500.0 << 1000.0 << 0.5 << QColor(130, 205, 130);
    QTest::newRow("negative half") << -500.0 << 1000.0 << 0.5 << QColor(130, 205, 130);
    QTest::newRow("near full") << 900.0 << 1000.0 << 0.9 << QColor(240, 200, 90);
    QTest::newRow("overload") << 1500.0 << 1000.0 << 1.0 << QColor(235, 110, 100);
    QTest::newRow("not a number") << std::nan("") << 1000.0 << 0.0 << QColor();
    QTest::newRow("bad max falls back to 1") << 0.25 << 0.0 << 0.25 << QColor(130, 205, 130);
}

// The filled part of the bar ends where |value| / max says, in the colour of its range.
void WidgetsTest::levelBarFill() {
    QFETCH(double, value);
    QFETCH(double, maxLevel);
    QFETCH(double, share);
    QFETCH(QColor, colour);

    CHorscalectrl1 bar;
    bar.resize(203, 40);
    bar.SetMaxLevel(maxLevel);
    bar.SetValue(value);
    const QImage image = bar.grab().toImage();

    // Inner area: x from 2 to 200 (199 pixels); row 4 lies above the text.
    const int width = 199;
    const int filled = static_cast<int>(std::lround(share * width));
    const int y = 4;
    const QColor white(255, 255, 255);
    // Both checks stay a pixel or more off the bar's end to allow for rounding. Half of 199 rounds
    // to 100: pixels 2 and 100 must be coloured, pixel 103 white.
    if (filled >= 3) {
        QCOMPARE(image.pixelColor(2, y), colour);
        QCOMPARE(image.pixelColor(2 + filled - 2, y), colour);
    }
    if (filled < width - 3) {
        QCOMPARE(image.pixelColor(2 + filled + 1, y), white);
    }
}

void WidgetsTest::levelBarText() {
    CHorscalectrl1 bar;
    // The maximum, not the value, sets the decimals: 1000 gives none, 10 two, 1 three and 0.5
    // four.
    bar.SetMaxLevel(1000.0);
    bar.SetValue(523.4567);
    QCOMPARE(bar.Text(), QStringLiteral("523"));
    bar.SetUnits(QStringLiteral("мВ"));
    QCOMPARE(bar.Text(), QStringLiteral("523 мВ"));
    bar.SetMaxLevel(10.0);
    QCOMPARE(bar.Text(), QStringLiteral("523.46 мВ"));
    bar.SetMaxLevel(0.5);
    QCOMPARE(bar.Text(), QStringLiteral("523.4567 мВ"));
    bar.SetValue(std::numeric_limits<double>::infinity());
    QCOMPARE(bar.Text(), QStringLiteral("\u2014"));
    bar.SetMaxLevel(1.0);
    bar.SetValue(-0.000123456);
    // A negative value that rounds to zero loses its minus sign.
    QCOMPARE(bar.Text(), QStringLiteral("0.000 мВ"));
    bar.SetValue(-0.25);
    QCOMPARE(bar.Text(), QStringLiteral("-0.250 мВ"));
    // Extreme maxima stay within 0 to 6 decimals.
    QCOMPARE(CHorscalectrl1::Decimals(1e9), 0);
    QCOMPARE(CHorscalectrl1::Decimals(1e-9), 6);
}

// The windows set the level through the Value property by name, as they would a control's.
void WidgetsTest::levelBarValueProperty() {
    CHorscalectrl1 bar;
    // setProperty returns true only for a property declared in the class.
    QVERIFY(bar.setProperty("Value", 12.5));
    QCOMPARE(bar.Value(), 12.5);
    QCOMPARE(bar.property("Value").toDouble(), 12.5);
}

QTEST_MAIN(WidgetsTest)
#include "WidgetsTest.moc"
