import QtQuick
import QtQuick.Layouts
import Tolvic.Components

// The stateless form: `master` and `detail` side by side above `breakpoint`; at or below it the
// master alone, full width (its only caller puts all of its content into the master).
Item {
    id: root

    property Component master
    property Component detail
    property real breakpoint: Theme.breakpoint
    property real masterWidth: Theme.masterWidth

    readonly property bool twoPane: width > breakpoint

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Loader {
            objectName: "masterPane"
            Layout.preferredWidth: root.twoPane ? root.masterWidth : root.width
            Layout.maximumWidth: root.twoPane ? root.masterWidth : root.width
            Layout.fillHeight: true
            sourceComponent: root.master
        }
        Rectangle {
            visible: root.twoPane
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Theme.colors.outlineVariant
        }
        Loader {
            objectName: "detailPane"
            visible: root.twoPane
            active: root.twoPane
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: root.detail
        }
    }
}
