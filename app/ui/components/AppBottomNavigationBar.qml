import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// The bar at the foot of the signed-in screens' master pane: Messages (with the unread badge),
// Contacts, Settings. A tap on another item replaces every open route by that item's route.
Rectangle {
    id: root

    property int currentIndex: 0
    readonly property alias model: barModel

    implicitHeight: 64
    color: Theme.colors.surfaceContainer

    BottomNavigationModel {
        id: barModel
        currentIndex: root.currentIndex
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Repeater {
            model: [
                { label: qsTr("Messages"), glyph: Icons.message },
                { label: qsTr("Contacts"), glyph: Icons.contacts },
                { label: qsTr("Settings"), glyph: Icons.settings }
            ]

            delegate: AbstractButton {
                id: item

                required property var modelData
                required property int index
                readonly property bool current: index === root.currentIndex

                objectName: "navItem" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.PageTab
                Accessible.name: index === 0 && barModel.badgeVisible
                                 ? modelData.label + ", " + barModel.badgeText + " " + qsTr("unread")
                                 : modelData.label
                onClicked: barModel.select(index)
                Keys.onReturnPressed: barModel.select(index)

                background: Rectangle {
                    color: item.visualFocus ? Theme.withAlpha(Theme.colors.textOnSurface, 0.08) : "transparent"
                }

                contentItem: ColumnLayout {
                    spacing: 4

                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 64
                        implicitHeight: 32
                        radius: 16
                        color: item.current ? Theme.colors.secondaryContainer : "transparent"

                        Icon {
                            anchors.centerIn: parent
                            glyph: item.modelData.glyph
                            color: item.current ? Theme.colors.textOnSecondaryContainer : Theme.colors.textOnSurfaceVariant
                        }

                        Rectangle {
                            objectName: "badge"
                            visible: item.index === 0 && barModel.badgeVisible
                            x: parent.width / 2 + 4
                            y: 0
                            height: 16
                            width: Math.max(16, badgeLabel.implicitWidth + 8)
                            radius: 8
                            color: Theme.colors.error

                            PlainLabel {
                                id: badgeLabel
                                objectName: "badgeLabel"
                                anchors.centerIn: parent
                                text: barModel.badgeText
                                font.pixelSize: 10
                                color: Theme.colors.textOnError
                                wrapMode: Text.NoWrap
                            }
                        }
                    }

                    PlainLabel {
                        Layout.alignment: Qt.AlignHCenter
                        text: item.modelData.label
                        font.pixelSize: 12
                        font.bold: item.current
                        wrapMode: Text.NoWrap
                        color: item.current ? Theme.colors.textOnSurface : Theme.colors.textOnSurfaceVariant
                    }
                }
            }
        }
    }
}
