#pragma once
// The level bar of the dialog programs: a horizontal bar filled to |Value| / max level, with the
// level written over it as a number in the output's units, so a row of bars reads at a glance.
//
// The bar is green up to 80 % of the max level, amber up to 100 %, red above (the level is then
// beyond the channel's range). A value that is not finite draws an empty bar and a dash. Setting
// the same value again does not repaint.

#include <QString>
#include <QWidget>

namespace lyr::suite {

class CHorscalectrl1 : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double Value READ Value WRITE SetValue)
    Q_PROPERTY(double MaxLevel READ MaxLevel WRITE SetMaxLevel)
    Q_PROPERTY(QString Units READ Units WRITE SetUnits)

public:
    explicit CHorscalectrl1(QWidget* parent = nullptr);

    double Value() const { return m_value; }
    void SetValue(double value);

    // Full scale of the bar; zero, negative or non-finite maxima fall back to 1.
    double MaxLevel() const { return m_maxLevel; }
    void SetMaxLevel(double maxLevel);

    QString Units() const { return m_units; }
    void SetUnits(const QString& units);

    // The number as drawn, with as many decimals as a level of the max level's size needs to
    // show its first four digits (1000: none, 10: two, 1: three; at most six), so the rows of a
    // list line up and no exponent appears; then the units when there are any. The units are
    // left out when the bar is too narrow for both.
    QString Text() const;
    QString Number() const;
    static int Decimals(double maxLevel);

    // Share of the bar filled for a level against a full scale: |value| / max cut to 0..1; 0 for
    // a value that is not finite.
    static double Fraction(double value, double maxLevel);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    double m_value = 0.0;
    double m_maxLevel = 1.0;
    QString m_units;
};

}  // namespace lyr::suite
