pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Composer

// The composer's "Add attachment" button (paper clip) and its menu: "Image", "Video", "Document"
// open the system's file dialog through the intake; "Giphy" is offered once the GIF picker is
// there (`giphyAvailable`) and only reports `giphyChosen`.
IconButton {
    id: root

    property AttachmentIntakeController intake
    property bool giphyAvailable: false
    property string giphyGlyph: ""
    signal giphyChosen()

    objectName: "addAttachmentButton"
    glyph: Icons.attachFile
    Accessible.name: "Add attachment"
    toolTip: "Add attachment"
    // Its tooltip would cover the menu, which opens above the clip too.
    toolTipHeld: menu.visible
    // A second click closes the open menu; a click while it is still fading out (even one held
    // up behind a file dialog) opens it again.
    onClicked: menu.opened ? menu.close() : menu.open()

    function iconFor(option) {
        return [Icons.image, Icons.videocam, Icons.description][option] || Icons.description
    }

    PopupMenu {
        id: menu
        objectName: "attachmentMenu"
        title: "Add attachment"
        // Above the clip, whatever height the menu reaches as its entries are laid out (they are
        // not before its first opening): never over the clip, where a click meant for the clip
        // would choose an entry.
        x: 0
        y: -height - 4
        // A press on the clip leaves the closing to the clip's own click.
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent | Popup.CloseOnReleaseOutsideParent

        Repeater {
            model: root.intake ? root.intake.fileOptions : []
            delegate: MenuItem {
                id: option
                required property var modelData
                objectName: "attachmentOption" + modelData.option
                implicitHeight: 48
                indicator: null
                arrow: null
                text: modelData.label
                Accessible.name: modelData.label
                contentItem: RowLayout {
                    spacing: 8
                    Icon {
                        glyph: root.iconFor(option.modelData.option)
                        size: 18
                        color: Theme.colors.textOnSurface
                    }
                    PlainLabel {
                        Layout.fillWidth: true
                        text: option.modelData.label
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                }
                onTriggered: root.intake.chooseFiles(option.modelData.option)
            }
        }
        MenuItem {
            objectName: "attachmentOptionGiphy"
            visible: root.giphyAvailable
            height: visible ? implicitHeight : 0
            implicitHeight: 48
            indicator: null
            arrow: null
            text: "Giphy"
            Accessible.name: "Giphy"
            contentItem: RowLayout {
                spacing: 8
                Icon {
                    glyph: root.giphyGlyph
                    size: 18
                    color: Theme.colors.textOnSurface
                }
                PlainLabel {
                    Layout.fillWidth: true
                    text: "Giphy"
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
            }
            onTriggered: root.giphyChosen()
        }
    }
}
