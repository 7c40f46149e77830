pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Composer
import Tolvic.Media

// The GIF picker: a sheet from the bottom of the window with a search field and the GIFs found
// (the trending ones before anything is typed), more as the list is scrolled to its end. Choosing
// a GIF closes the sheet with `picked(id)`; closing it otherwise chooses nothing.
Popup {
    id: root

    signal picked(string giphyId)

    readonly property alias viewModel: picker

    objectName: "gifPicker"
    parent: Overlay.overlay
    modal: true
    focus: true
    width: parent ? parent.width : 400
    height: parent ? Math.min(480, parent.height * 0.7) : 480
    x: 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Overlay.modal: Rectangle {
        color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
    }

    background: Item {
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

    GifPickerViewModel {
        id: picker
    }

    onOpened: {
        searchField.text = ""
        picker.queryChanged("")
        picker.open()
        searchField.forceFieldFocus()
    }

    // The field and the grid are reached by id from the handlers above.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 8
        Accessible.role: Accessible.Dialog
        Accessible.name: "GIPHY"

        OutlinedTextField {
            id: searchField
            objectName: "gifSearchField"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            labelText: "Search GIPHY"
            leadingGlyph: Icons.search
            onEdited: text => picker.queryChanged(text)
        }

        GridView {
            id: grid
            objectName: "gifGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            clip: true
            cellWidth: Math.max(100, width / Math.max(1, Math.floor(width / 140)))
            cellHeight: cellWidth
            model: picker.results
            Accessible.role: Accessible.List
            Accessible.name: "GIFs"
            onAtYEndChanged: {
                if (atYEnd && count > 0)
                    picker.loadMore()
            }
            delegate: AbstractButton {
                id: cell
                required property var modelData
                width: grid.cellWidth
                height: grid.cellHeight
                padding: 4
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: cell.modelData.title.length > 0 ? cell.modelData.title : "GIF"
                contentItem: Item {
                    Rectangle {
                        anchors.fill: parent
                        radius: 8
                        color: Theme.colors.surfaceContainerHighest
                    }
                    GifView {
                        anchors.fill: parent
                        source: cell.modelData.url
                        fillMode: GifView.Cover
                        radius: 8
                    }
                    FocusRing {
                        anchors.fill: parent
                        shown: cell.visualFocus
                        cornerRadius: 8
                    }
                }
                onClicked: {
                    root.close()
                    root.picked(cell.modelData.id)
                }
            }
        }

        PlainLabel {
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            visible: grid.count === 0 && !picker.isLoading
            horizontalAlignment: Text.AlignHCenter
            text: "No GIFs found"
            color: Theme.colors.textOnSurfaceVariant
        }
    }
}
