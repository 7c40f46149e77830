import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// The bar at the top of a page: the back arrow (unless `showBack` is false) and `title`.
ToolBar {
    id: root

    property string title
    property bool showBack: true

    signal backClicked()

    implicitHeight: Theme.topBarHeight
    leftPadding: 8
    rightPadding: 16
    background: Rectangle { color: Theme.colors.surface }

    RowLayout {
        anchors.fill: parent
        spacing: 8

        IconButton {
            objectName: "backButton"
            visible: root.showBack
            glyph: Icons.arrowBack
            iconColor: Theme.colors.textOnSurface
            Accessible.name: qsTr("Back")
            onClicked: root.backClicked()
        }

        PlainLabel {
            objectName: "topBarTitle"
            Layout.fillWidth: true
            Layout.leftMargin: root.showBack ? 0 : 8
            text: root.title
            font.pixelSize: Theme.typography.titleLarge
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.Heading
            // A bar with only its back arrow has no heading to read.
            Accessible.ignored: root.title.length === 0
        }
    }
}
