pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvic.Components
import Tolvic.Composer
import Tolvic.Conversation

// The emoji picker: a sheet from the bottom of the window with the categories (the recently used
// first), the emoji of the chosen one, and a search over the English names. Choosing an emoji or
// its backspace closes it.
Popup {
    id: root

    signal emojiChosen(string emoji)
    signal backspacePressed()

    readonly property alias model: emojiModel

    parent: Overlay.overlay
    modal: true
    focus: true
    width: parent ? parent.width : 400
    height: parent ? Math.min(360, parent.height * 0.6) : 360
    x: 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Overlay.modal: Rectangle {
        color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
    }

    background: Item {
        // Top corners rounded by 16, square at the bottom edge.
        Rectangle {
            anchors.fill: parent
            radius: 16
            color: Theme.colors.surfaceContainerLow
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 16
            color: Theme.colors.surfaceContainerLow
        }
    }

    EmojiPickerModel {
        id: emojiModel
    }

    onOpened: {
        emojiModel.searchText = ""
        searchField.text = ""
        grid.forceActiveFocus()
    }

    function choose(emoji) {
        emojiModel.markUsed(emoji)
        root.close()
        root.emojiChosen(emoji)
    }

    readonly property var categoryGlyphs: [Icons.accessTime, Icons.emoticon, Icons.people, Icons.pets, Icons.localDining,
                                           Icons.directionsCar, Icons.casino, Icons.lightbulbOutline, Icons.favoriteBorder,
                                           Icons.flag]

    // The sheet's parts are reached by id from the handlers above.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 0

        RowLayout {
            objectName: "emojiCategories"
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            spacing: 0

            Repeater {
                model: emojiModel.categories
                delegate: IconButton {
                    id: categoryButton
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    glyph: root.categoryGlyphs[categoryButton.index] || Icons.emoticon
                    iconSize: 20
                    iconColor: emojiModel.currentCategory === categoryButton.index && emojiModel.searchText.length === 0
                               ? Theme.colors.primary : Theme.colors.textOnSurfaceVariant
                    Accessible.name: categoryButton.modelData
                    onClicked: {
                        searchField.text = ""
                        emojiModel.currentCategory = categoryButton.index
                    }
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            GridView {
                id: grid
                objectName: "emojiGrid"
                anchors.fill: parent
                anchors.margins: 8
                clip: true
                cellWidth: 44
                cellHeight: 44
                model: emojiModel
                keyNavigationEnabled: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: qsTr("Emoji")
                // Enter chooses the current cell's emoji, as its click does (a template button: with
                // the controls imported, `AbstractButton` names the style's own type).
                Keys.onReturnPressed: if (currentItem) (currentItem as T.AbstractButton).clicked()
                Keys.onEnterPressed: if (currentItem) (currentItem as T.AbstractButton).clicked()

                delegate: AbstractButton {
                    id: emojiCell
                    required property string emoji
                    required property string name
                    width: 44
                    height: 44
                    focusPolicy: Qt.NoFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: emojiCell.name
                    // Drawn as message texts are: a joined emoji is one glyph of the colour font.
                    contentItem: Item {
                        SpanText {
                            objectName: "emojiGlyph"
                            // Centred on whole pixels: the glyph is not resampled.
                            x: Math.round((parent.width - width) / 2)
                            y: Math.round((parent.height - height) / 2)
                            width: implicitWidth
                            height: implicitHeight
                            text: emojiCell.emoji
                            maximumWidth: 44
                            font.family: Theme.fontFamily
                            font.pixelSize: 26
                            Accessible.ignored: true
                        }
                    }
                    background: Rectangle {
                        radius: 8
                        color: emojiCell.GridView.isCurrentItem && grid.activeFocus ? Theme.withAlpha(Theme.colors.primary, 0.12)
                             : emojiCell.hovered ? Theme.withAlpha(Theme.colors.textOnSurface, Theme.hoverOpacity) : "transparent"
                    }
                    onClicked: root.choose(emojiCell.emoji)
                }
            }

            PlainLabel {
                objectName: "noRecents"
                anchors.centerIn: parent
                visible: emojiModel.showsNoRecents
                text: "No Recents"
                wrapMode: Text.NoWrap
                color: Theme.colors.textOnSurfaceVariant
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 8
            Layout.bottomMargin: 8
            spacing: 8

            Icon {
                glyph: Icons.search
                size: 20
            }
            TextField {
                id: searchField
                objectName: "emojiSearch"
                Layout.fillWidth: true
                placeholderText: "Search"
                placeholderTextColor: Theme.colors.textOnSurfaceVariant
                font.family: Theme.fontFamily
                font.pixelSize: Theme.typography.bodyMedium
                color: Theme.colors.textOnSurface
                selectByMouse: true
                Accessible.name: "Search"
                onTextChanged: emojiModel.searchText = text
            }
            IconButton {
                objectName: "emojiBackspace"
                glyph: Icons.backspace
                Accessible.name: qsTr("Backspace")
                onClicked: {
                    root.close()
                    root.backspacePressed()
                }
            }
        }
    }
}
