import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// A top bar with a back arrow and a title.
ToolBar {
    id: root

    property string title
    property bool showBack: true

    signal backClicked()

    background: Rectangle { color: Theme.colors.surface }

    RowLayout {
        anchors.fill: parent
        spacing: 4

        ToolButton {
            objectName: "backButton"
            visible: root.showBack
            contentItem: Icon { glyph: Icons.arrowBack; color: Theme.colors.textOnSurface }
            Accessible.name: qsTr("Back")
            onClicked: root.backClicked()
        }

        PlainLabel {
            Layout.fillWidth: true
            Layout.leftMargin: root.showBack ? 0 : 16
            text: root.title
            font.pixelSize: Theme.typography.titleLarge
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.Heading
        }
    }
}
