#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace tolvic {

// A slippy map: tiles of `tileBaseUrl` (the configured map tile server when empty) in the
// spherical Web-Mercator projection around a camera (centre, zoom, bearing), drawn in the scene
// graph and clipped to a rounded rectangle; the background shows where tiles are missing. While
// `interactive`, a drag moves the map, the wheel and a double click zoom at the pointer, and
// `zoomAt`/`rotateBy` serve pinch gestures. The marker point, when set, is placed for the view
// (`markerPosition`) without turning with the map; `metresPerPixel` sizes a circle round it.
class MapView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double latitude READ latitude WRITE setLatitude NOTIFY cameraChanged)
    Q_PROPERTY(double longitude READ longitude WRITE setLongitude NOTIFY cameraChanged)
    Q_PROPERTY(double zoom READ zoom WRITE setZoom NOTIFY cameraChanged)
    Q_PROPERTY(double bearing READ bearing WRITE setBearing NOTIFY cameraChanged)
    Q_PROPERTY(bool interactive READ interactive WRITE setInteractive NOTIFY interactiveChanged)
    Q_PROPERTY(QString tileBaseUrl READ tileBaseUrl WRITE setTileBaseUrl NOTIFY tileBaseUrlChanged)
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY backgroundColorChanged)
    Q_PROPERTY(bool hasMarker READ hasMarker WRITE setHasMarker NOTIFY markerChanged)
    Q_PROPERTY(double markerLatitude READ markerLatitude WRITE setMarkerLatitude NOTIFY markerChanged)
    Q_PROPERTY(double markerLongitude READ markerLongitude WRITE setMarkerLongitude NOTIFY markerChanged)
    Q_PROPERTY(QPointF markerPosition READ markerPosition NOTIFY markerPositionChanged)
    Q_PROPERTY(double metresPerPixel READ metresPerPixel NOTIFY markerPositionChanged)
    // How many tiles the view wants and how many of them are drawn.
    Q_PROPERTY(int wantedTiles READ wantedTiles NOTIFY tilesChanged)
    Q_PROPERTY(int shownTiles READ shownTiles NOTIFY tilesChanged)

public:
    explicit MapView(QQuickItem *parent = nullptr);
    ~MapView() override;

    double latitude() const { return m_latitude; }
    void setLatitude(double latitude);
    double longitude() const { return m_longitude; }
    void setLongitude(double longitude);
    double zoom() const { return m_zoom; }
    void setZoom(double zoom);
    double bearing() const { return m_bearing; }
    void setBearing(double bearing);
    bool interactive() const { return m_interactive; }
    void setInteractive(bool interactive);
    QString tileBaseUrl() const { return m_tileBaseUrl; }
    void setTileBaseUrl(const QString &base);
    double radius() const { return m_radius; }
    void setRadius(double radius);
    QColor backgroundColor() const { return m_background; }
    void setBackgroundColor(const QColor &color);
    bool hasMarker() const { return m_hasMarker; }
    void setHasMarker(bool has);
    double markerLatitude() const { return m_markerLatitude; }
    void setMarkerLatitude(double latitude);
    double markerLongitude() const { return m_markerLongitude; }
    void setMarkerLongitude(double longitude);
    QPointF markerPosition() const;
    double metresPerPixel() const;
    int wantedTiles() const { return m_wanted; }
    int shownTiles() const { return m_shown; }

    // Moves the camera to the point at `zoom`, bearing kept (a point that is not one is ignored).
    Q_INVOKABLE void moveTo(double latitude, double longitude, double zoom);
    // Moves the map by a drag of (dx, dy) view pixels.
    Q_INVOKABLE void panBy(double dx, double dy);
    // Sets the zoom keeping the map's point under `at` (view pixels) in place.
    Q_INVOKABLE void zoomAt(double zoom, QPointF at);
    Q_INVOKABLE void rotateBy(double degrees);
    // The view position of a map point (the bearing applied).
    Q_INVOKABLE QPointF positionOf(double latitude, double longitude) const;

    // The tiles the last layout drew from: the address and the tile's rectangle in the unrotated view.
    struct DrawnTile {
        QString url;
        QRectF rect;
        QImage image;
    };
    const std::vector<DrawnTile> &drawList() const { return m_draw; }

signals:
    void cameraChanged();
    void interactiveChanged();
    void tileBaseUrlChanged();
    void radiusChanged();
    void backgroundColorChanged();
    void markerChanged();
    void markerPositionChanged();
    void tilesChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void updatePolish() override;
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void viewChanged();
    void onTileReady(const QString &url);
    QString effectiveBase() const;
    // The view point `at` unrotated, relative to the centre.
    QPointF unrotated(QPointF at) const;

    double m_latitude = 0;
    double m_longitude = 0;
    double m_zoom = 13;
    double m_bearing = 0;
    bool m_interactive = false;
    QString m_tileBaseUrl;
    QString m_configuredBase;
    double m_radius = 0;
    QColor m_background = QColor(0xE0, 0xE0, 0xE0);
    bool m_hasMarker = false;
    double m_markerLatitude = 0;
    double m_markerLongitude = 0;
    std::vector<DrawnTile> m_draw;
    int m_wanted = 0;
    int m_shown = 0;
    QPointF m_lastDrag;
    bool m_dragging = false;
};

} // namespace tolvic
