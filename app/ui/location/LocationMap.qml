import QtQuick
import Tolvic.Components
import Tolvic.Location

// A map centred on a point with a red pin on it; `interactive` lets the user drag, zoom (wheel,
// double click, pinch) and turn it (pinch). The geofence dialog adds a circle of `circleRadius`
// metres round the pin. Tiles come from the configured tile server.
Item {
    id: root

    property real latitude: 0
    property real longitude: 0
    property real zoom: 13
    property bool interactive: false
    property bool showMarker: true
    // Where the pin stands: the centre unless set.
    property real markerLatitude: latitude
    property real markerLongitude: longitude
    property color markerColor: "#E53935"
    // Metres; 0 draws no circle.
    property real circleRadius: 0
    property color circleColor: Theme.colors.primary
    property real radius: 12
    property string tileBaseUrl: ""

    readonly property alias view: map

    // Centres the map on the point at `zoomLevel`.
    function moveTo(lat, lon, zoomLevel) { map.moveTo(lat, lon, zoomLevel) }

    Accessible.role: Accessible.Graphic
    Accessible.name: "Map"
    Accessible.description: map.shownTiles + " of " + map.wantedTiles + " tiles shown"

    MapView {
        id: map
        anchors.fill: parent
        latitude: root.latitude
        longitude: root.longitude
        zoom: root.zoom
        interactive: root.interactive
        radius: root.radius
        tileBaseUrl: root.tileBaseUrl
        hasMarker: root.showMarker
        markerLatitude: root.markerLatitude
        markerLongitude: root.markerLongitude
    }

    // The circle, clipped to the map's box.
    Item {
        anchors.fill: parent
        clip: true
        visible: root.showMarker && root.circleRadius > 0
        Rectangle {
            readonly property real side: 2 * root.circleRadius / Math.max(1e-9, map.metresPerPixel)
            objectName: "geofenceCircle"
            visible: side < 100000
            width: side
            height: side
            radius: side / 2
            x: map.markerPosition.x - side / 2
            y: map.markerPosition.y - side / 2
            color: Theme.withAlpha(root.circleColor, 0.18)
            border.width: 2
            border.color: root.circleColor
        }
    }

    Icon {
        objectName: "mapMarker"
        visible: root.showMarker
        glyph: Icons.place
        size: 32
        color: root.markerColor
        x: map.markerPosition.x - 16
        y: map.markerPosition.y - 16
    }

    PinchHandler {
        enabled: root.interactive
        target: null
        property real startZoom: 0
        property real lastRotation: 0
        property vector2d lastTranslation
        onActiveChanged: {
            startZoom = map.zoom
            lastRotation = rotation
            lastTranslation = translation
        }
        onUpdated: {
            if (!active)
                return
            map.zoomAt(startZoom + Math.log2(Math.max(0.01, activeScale)), centroid.position)
            map.rotateBy(rotation - lastRotation)
            lastRotation = rotation
            map.panBy(translation.x - lastTranslation.x, translation.y - lastTranslation.y)
            lastTranslation = translation
        }
    }
}
