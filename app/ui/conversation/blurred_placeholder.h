#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// What a protected message shows while the user is not verified: a few lines of text-like bars,
// blurred (Gaussian, sigma `blurSigma`). It is drawn from nothing of the message, so nothing of
// it can be read, selected or reached through the accessibility tree.
class BlurredPlaceholder : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(int lines READ lines WRITE setLines NOTIFY linesChanged)
    Q_PROPERTY(qreal blurSigma READ blurSigma WRITE setBlurSigma NOTIFY blurSigmaChanged)

public:
    explicit BlurredPlaceholder(QQuickItem *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    int lines() const { return m_lines; }
    void setLines(int lines);
    qreal blurSigma() const { return m_sigma; }
    void setBlurSigma(qreal sigma);

    void paint(QPainter *painter) override;

    // `image` blurred in place by three box blurs, which together come close to a Gaussian of
    // the given sigma.
    static void blur(QImage &image, qreal sigma);

signals:
    void colorChanged();
    void linesChanged();
    void blurSigmaChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void render();

    QColor m_color = Qt::gray;
    int m_lines = 2;
    qreal m_sigma = 12;
    QImage m_image;
};

} // namespace tolvic
