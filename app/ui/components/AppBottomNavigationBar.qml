pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// The bar at the foot of the signed-in screens' master pane: Messages (with the unread badge),
// Contacts, Settings; `currentIndex` is the screen that shows it. A tap (or Enter, Return, Space)
// on another item replaces every open route by that item's route.
Rectangle {
    id: root

    property int currentIndex: 0
    readonly property alias model: barModel

    implicitHeight: Theme.navigationBarHeight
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
                hoverEnabled: true
                topPadding: 12
                bottomPadding: 16
                Accessible.role: Accessible.PageTab
                Accessible.name: index === 0 && barModel.badgeVisible
                                 ? modelData.label + ", " + barModel.badgeText + " " + qsTr("unread")
                                 : modelData.label
                onClicked: barModel.select(index)
                Keys.onReturnPressed: barModel.select(index)
                Keys.onEnterPressed: barModel.select(index)

                background: Item {
                    // The ring sits inside the item: the bar reaches the window's edges.
                    FocusRing {
                        shown: item.visualFocus
                        gap: -(Theme.focusRingWidth + 2)
                        cornerRadius: Theme.shapes.medium
                    }
                }

                // The badge is as wide as its label, which it needs an id to read.
                contentItem: ColumnLayout { // qmllint disable deferred-property-id
                    spacing: 4

                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 64
                        implicitHeight: 32
                        radius: 16
                        color: item.current ? Theme.colors.secondaryContainer
                             : item.pressed ? Theme.withAlpha(Theme.colors.textOnSurface, Theme.pressedOpacity)
                             : item.hovered ? Theme.withAlpha(Theme.colors.textOnSurface, Theme.hoverOpacity) : "transparent"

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
                        font.pixelSize: Theme.typography.labelMedium
                        font.weight: item.current ? Font.Bold : Font.Medium
                        wrapMode: Text.NoWrap
                        color: item.current ? Theme.colors.textOnSurface : Theme.colors.textOnSurfaceVariant
                    }
                }
            }
        }
    }
}
