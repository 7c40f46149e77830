import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Location

// The geofence dialog's content: find a place by search or among the saved geofences, set the
// radius while the map shows the point and the circle, save the choice under a name, and hand it
// on with "Use geofence". `closeRequested` asks the dialog to close without a result.
Item {
    id: root

    readonly property alias viewModel: geofence

    signal geofenceSelected(var geofence)
    signal closeRequested()

    objectName: "geofenceOverlay"
    implicitWidth: 950
    implicitHeight: 720
    Accessible.role: Accessible.Dialog
    Accessible.name: "Geofence"

    GeofenceOverlayViewModel {
        id: geofence
        onMoveMapRequested: (lat, lon, zoom) => map.moveTo(lat, lon, zoom)
        onGeofenceSelected: chosen => root.geofenceSelected(chosen)
    }

    Component.onDestruction: geofence.close()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            PlainLabel {
                Layout.fillWidth: true
                text: "Geofence"
                font.pixelSize: Theme.typography.titleLarge
                Accessible.role: Accessible.Heading
            }
            IconButton {
                objectName: "geofenceCloseButton"
                glyph: Icons.close
                Accessible.name: "Close"
                onClicked: root.closeRequested()
            }
        }

        TabBar {
            id: tabs
            Layout.fillWidth: true
            Repeater {
                model: [{label: "Search", glyph: Icons.search}, {label: "Saved", glyph: Icons.bookmark}]
                TabButton {
                    id: tab
                    required property var modelData
                    text: modelData.label
                    Accessible.name: modelData.label
                    contentItem: RowLayout {
                        spacing: 8
                        Item { Layout.fillWidth: true }
                        Icon {
                            glyph: tab.modelData.glyph
                            color: tab.checked ? Theme.colors.primary : Theme.colors.textOnSurfaceVariant
                        }
                        PlainLabel {
                            text: tab.modelData.label
                            wrapMode: Text.NoWrap
                            color: tab.checked ? Theme.colors.primary : Theme.colors.textOnSurfaceVariant
                            Accessible.ignored: true
                        }
                        Item { Layout.fillWidth: true }
                    }
                }
            }
        }

        // Four tenths for the tab's content, six for the map.
        Item {
            id: middle
            Layout.fillWidth: true
            Layout.fillHeight: true

            StackLayout {
                x: 0
                y: 0
                width: Math.round(middle.width * 0.4) - 8
                height: middle.height
                currentIndex: tabs.currentIndex

                // ---- Search ----
                Item {
                    OutlinedTextField {
                        id: searchField
                        objectName: "geofenceSearchField"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        labelText: "Search location"
                        hintText: "Type address or place"
                        // The field's Loader makes it: Qt 6.4's Loader cannot create a component
                        // bound to this file, so its names are looked up.
                        // qmllint disable unqualified
                        trailing: Component {
                            Item {
                                implicitWidth: 40
                                implicitHeight: 40
                                BusyIndicator {
                                    anchors.centerIn: parent
                                    width: 20
                                    height: 20
                                    padding: 0
                                    running: geofence.isSearching
                                    visible: geofence.isSearching
                                    Accessible.ignored: true
                                }
                                Icon {
                                    anchors.centerIn: parent
                                    visible: !geofence.isSearching
                                    glyph: Icons.search
                                }
                            }
                        }
                        // qmllint enable unqualified
                        onEdited: text => geofence.searchTextChanged(text)
                    }
                    ListView {
                        id: resultList
                        objectName: "geofenceResults"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: searchField.bottom
                        anchors.topMargin: 8
                        anchors.bottom: parent.bottom
                        clip: true
                        visible: count > 0
                        model: geofence.searchResults
                        Accessible.role: Accessible.List
                        Accessible.name: "Search results"
                        delegate: ItemDelegate {
                            id: result
                            required property var modelData
                            required property int index
                            width: ListView.view.width
                            Accessible.role: Accessible.ListItem
                            Accessible.name: modelData.displayName
                            contentItem: RowLayout {
                                spacing: 12
                                Icon {
                                    glyph: Icons.locationOn
                                }
                                PlainLabel {
                                    Layout.fillWidth: true
                                    text: result.modelData.displayName
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                    Accessible.ignored: true
                                }
                            }
                            // Not bound to this file (see the field's trailing component): looked up.
                            onClicked: searchField.text = geofence.selectSearchResult(index) // qmllint disable unqualified
                            Rectangle {
                                anchors.bottom: parent.bottom
                                width: parent.width
                                height: 1
                                color: Theme.colors.outlineVariant
                            }
                        }
                    }
                    PlainLabel {
                        anchors.fill: resultList
                        visible: resultList.count === 0
                        text: "Search results will appear here"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: Theme.colors.textOnSurfaceVariant
                    }
                }

                // ---- Saved ----
                Item {
                    BusyIndicator {
                        anchors.centerIn: parent
                        running: geofence.isLoadingSavedGeofences
                        visible: geofence.isLoadingSavedGeofences
                        Accessible.ignored: true
                    }
                    PlainLabel {
                        anchors.centerIn: parent
                        visible: !geofence.isLoadingSavedGeofences && savedList.count === 0
                        text: "No saved geofences yet"
                        color: Theme.colors.textOnSurfaceVariant
                    }
                    ListView {
                        id: savedList
                        objectName: "savedGeofences"
                        anchors.fill: parent
                        clip: true
                        visible: !geofence.isLoadingSavedGeofences && count > 0
                        model: geofence.savedGeofences
                        Accessible.role: Accessible.List
                        Accessible.name: "Saved geofences"
                        delegate: ItemDelegate {
                            id: saved
                            required property var modelData
                            required property int index
                            width: ListView.view.width
                            Accessible.role: Accessible.ListItem
                            Accessible.name: modelData.name
                            Accessible.description: modelData.subtitle
                            contentItem: RowLayout {
                                spacing: 12
                                Icon {
                                    glyph: Icons.bookmark
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    PlainLabel {
                                        Layout.fillWidth: true
                                        text: saved.modelData.name
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        Accessible.ignored: true
                                    }
                                    PlainLabel {
                                        Layout.fillWidth: true
                                        text: saved.modelData.subtitle
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                        font.pixelSize: Theme.typography.bodySmall
                                        color: Theme.colors.textOnSurfaceVariant
                                        Accessible.ignored: true
                                    }
                                }
                            }
                            // Not bound to this file (see the field's trailing component): looked up.
                            onClicked: geofence.selectSavedGeofence(index) // qmllint disable unqualified
                            Rectangle {
                                anchors.bottom: parent.bottom
                                width: parent.width
                                height: 1
                                color: Theme.colors.outlineVariant
                            }
                        }
                    }
                }
            }

            LocationMap {
                id: map
                objectName: "geofenceMap"
                x: Math.round(middle.width * 0.4) + 8
                width: middle.width - x
                height: middle.height
                latitude: 39.8283
                longitude: -98.5795
                zoom: 4
                interactive: true
                radius: 12
                showMarker: geofence.hasSelection
                markerLatitude: geofence.latitude
                markerLongitude: geofence.longitude
                markerColor: Theme.colors.error
                circleRadius: geofence.hasSelection ? geofence.radius : 0
            }
        }

        PlainLabel {
            objectName: "radiusLabel"
            Layout.fillWidth: true
            text: geofence.radiusLabel
        }

        Slider {
            id: slider
            objectName: "radiusSlider"
            Layout.fillWidth: true
            from: 30
            to: 500
            stepSize: 10
            snapMode: Slider.SnapAlways
            enabled: geofence.hasSelection
            value: geofence.radius
            Accessible.name: "Radius"
            onMoved: geofence.setRadius(value)
        }

        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            TextButton {
                objectName: "saveLocationButton"
                text: "Save location"
                enabled: geofence.hasSelection
                onClicked: {
                    saveDialog.nameField.text = geofence.selectedName
                    saveDialog.open()
                }
            }
            FilledButton {
                objectName: "useGeofenceButton"
                text: "Use geofence"
                onClicked: geofence.useGeofence()
            }
        }
    }

    AlertDialog {
        id: saveDialog
        objectName: "saveGeofenceDialog"
        title: "Save geofence"
        width: 420
        // The dialog's content is made late, as its style wants: it is read through the dialog.
        readonly property OutlinedTextField nameField: contentItem as OutlinedTextField

        onOpened: nameField.forceFieldFocus()

        contentItem: OutlinedTextField {
            objectName: "geofenceNameField"
            labelText: "Geofence name"
            hintText: "Home, Office, Gym..."
            onAccepted: saveButton.clicked()
        }

        actions: [
            TextButton {
                text: "Cancel"
                onClicked: saveDialog.close()
            },
            TextButton {
                id: saveButton
                text: "Save"
                onClicked: {
                    const name = saveDialog.nameField.text.trim()
                    saveDialog.close()
                    geofence.saveSelection(name)
                }
            }
        ]
    }
}
