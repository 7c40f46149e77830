pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// A message's options, at the point where they were asked for: one 48-high entry per option,
// its icon and its label.
PopupMenu {
    id: root

    // Not drawn for a menu that opens in place: it is the menu's accessible name.
    title: qsTr("Message options")
    property var options: []

    signal optionChosen(int option)

    function iconFor(option) {
        return [Icons.reply, Icons.deleteIcon, Icons.save, Icons.lockOpen, Icons.info][option] || Icons.info
    }

    // Opens at `position` (window coordinates) with these entries.
    function openAt(entries, position) {
        root.options = entries
        root.parent = Overlay.overlay
        root.x = position.x
        root.y = position.y
        root.open()
    }

    Repeater {
        model: root.options
        delegate: MenuItem {
            id: entry
            required property var modelData
            objectName: "messageOption" + modelData.option
            implicitHeight: 48
            // Neither checkable nor a submenu: no indicator, no arrow.
            indicator: null
            arrow: null
            text: modelData.label
            Accessible.name: modelData.label
            contentItem: RowLayout {
                spacing: 8
                Icon {
                    glyph: root.iconFor(entry.modelData.option)
                    size: 18
                    color: Theme.colors.textOnSurface
                }
                PlainLabel {
                    Layout.fillWidth: true
                    text: entry.modelData.label
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
            }
            onTriggered: root.optionChosen(modelData.option)
        }
    }
}
