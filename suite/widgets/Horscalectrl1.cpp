/*
 * Keeps a value, a full scale and a unit text, and draws them as a coloured bar with a number over
 * it. The setters store their argument and ask Qt for a repaint; paintEvent then works out fill,
 * colour and text afresh from those three fields, so no derived state has to be kept in step. A
 * double click is passed on as a signal.
 */
#include "suite/widgets/Horscalectrl1.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace lyr::suite {
namespace {

constexpr double kWarnShare = 0.8;

// The share is not cut at 1 as in Fraction, so a level past full scale turns red although the bar
// can grow no longer. Both limits are strict: 800 of 1000 is still green, 1000 of 1000 still
// amber.
QColor BarColour(double value, double maxLevel) {
    const double share = std::fabs(value) / maxLevel;
    if (share > 1.0) {
        return QColor(235, 110, 100);
    }
    if (share > kWarnShare) {
        return QColor(240, 200, 90);
    }
    return QColor(130, 205, 130);
}

}  // namespace

CHorscalectrl1::CHorscalectrl1(QWidget* parent) : QWidget(parent) {
    // Qt then leaves the background alone, so paintEvent has to fill the whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

void CHorscalectrl1::SetValue(double value) {
    // Exact comparison on purpose: only a value that would draw the same is skipped; NaN never
    // equals itself, so it is compared by kind.
    const bool same = (value == m_value) || (std::isnan(value) && std::isnan(m_value));
    m_value = value;
    if (!same) {
        update();
    }
}

void CHorscalectrl1::SetMaxLevel(double maxLevel) {
    // BarColour divides by this without a check of its own, so it must stay finite and above zero.
    m_maxLevel = (std::isfinite(maxLevel) && maxLevel > 0.0) ? maxLevel : 1.0;
    update();
}

void CHorscalectrl1::SetUnits(const QString& units) {
    m_units = units;
    update();
}

double CHorscalectrl1::Fraction(double value, double maxLevel) {
    if (!std::isfinite(value) || !std::isfinite(maxLevel) || maxLevel <= 0.0) {
        return 0.0;
    }
    return std::min(std::fabs(value) / maxLevel, 1.0);
}

int CHorscalectrl1::Decimals(double maxLevel) {
    if (!std::isfinite(maxLevel) || maxLevel <= 0.0) {
        return 3;
    }
    // A max level of 0.05 has log10 near -1.3, floor -2, hence five decimals; 0.0001 would give
    // seven and is cut to six.
    return std::clamp(3 - static_cast<int>(std::floor(std::log10(maxLevel))), 0, 6);
}

QString CHorscalectrl1::Number() const {
    if (!std::isfinite(m_value)) {
        return QStringLiteral("\u2014");
    }
    const int decimals = Decimals(m_maxLevel);
    const double scale = std::pow(10.0, decimals);
    // Rounding before formatting turns a small negative such as -0.0004 at three decimals into
    // -0.0, which the test below can catch because -0.0 equals 0.0.
    double rounded = std::round(m_value * scale) / scale;
    if (rounded == 0.0) {
        rounded = 0.0;  // no "-0"
    }
    return QString::number(rounded, 'f', decimals);
}

QString CHorscalectrl1::Text() const {
    const QString number = Number();
    return m_units.isEmpty() || !std::isfinite(m_value) ? number : number + QLatin1Char(' ') + m_units;
}

QSize CHorscalectrl1::sizeHint() const { return QSize(90, fontMetrics().height() + 6); }

QSize CHorscalectrl1::minimumSizeHint() const { return QSize(30, fontMetrics().height() + 2); }

void CHorscalectrl1::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // drawRect puts its right and bottom lines one pixel past the rectangle's size, so the frame
    // is made one smaller to stay inside the widget.
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    painter.fillRect(rect(), QColor(255, 255, 255));

    const QRect inner = frame.adjusted(2, 2, -1, -1);
    // A widget 90 pixels wide has an inner width of 86, so half of full scale fills 43. A value
    // that is not finite gives 0 here and never reaches BarColour.
    const int filled = static_cast<int>(std::lround(Fraction(m_value, m_maxLevel) * inner.width()));
    if (filled > 0) {
        painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), BarColour(m_value, m_maxLevel));
    }
    painter.setPen(QColor(160, 160, 160));
    painter.drawRect(frame);

    // The units go when the number alone fills the bar.
    const QRect textArea = inner.adjusted(3, 0, -3, 0);
    const QString text = fontMetrics().horizontalAdvance(Text()) <= textArea.width() ? Text() : Number();
    painter.setPen(QColor(0, 0, 0));
    painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignRight, text);
}

void CHorscalectrl1::mouseDoubleClickEvent(QMouseEvent* event) {
    emit doubleClicked();
    event->accept();
}

}  // namespace lyr::suite
