import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Contacts

// The contacts screen: the search field, the contacts in letter sections with a "Message"
// button each, and the navigation bar, in the master pane; the detail pane stays empty.
Page {
    id: root

    property ContactsViewModel viewModel: null

    signal backRequested()

    background: Rectangle { color: Theme.colors.surface }

    Component.onCompleted: {
        if (root.viewModel)
            root.viewModel.userRefresh()
    }

    MasterDetailLayout {
        objectName: "masterDetail"
        anchors.fill: parent
        breakpoint: 600
        masterWidth: 400
        detail: Component { Item {} }
        // The layout's Loader makes it: Qt 6.4's Loader cannot create a component bound to this
        // file, so its names are looked up.
        // qmllint disable unqualified
        master: Component {
            ColumnLayout {
                spacing: 0

                SearchField {
                    id: searchField
                    objectName: "contactSearchField"
                    Layout.fillWidth: true
                    Layout.margins: 8
                    glyph: Icons.search
                    placeholderText: "Searching for someone?"
                    maximumLength: 50
                    onTextEdited: {
                        if (root.viewModel)
                            root.viewModel.searchQueryUpdated(text.trim())
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.colors.outlineVariant
                }

                UserList {
                    objectName: "contactList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    filter: root.viewModel ? root.viewModel.filter : ""
                    actions: ["Message"]
                    // Letters typed on a focused row go to the search field.
                    typingTarget: searchField
                    verticalPadding: 8
                    boundsBehavior: Flickable.StopAtBounds
                    onAction: (userId, label) => {
                        if (root.viewModel)
                            root.viewModel.actionSelected(userId, label)
                    }
                    emptyState: Component {
                        Item {
                            ColumnLayout {
                                objectName: "noContacts"
                                anchors.centerIn: parent
                                spacing: 16

                                Icon {
                                    Layout.alignment: Qt.AlignHCenter
                                    glyph: Icons.contacts
                                    size: 64
                                    color: Theme.withAlpha(Theme.colors.textOnSurface, 0.3)
                                }
                                PlainLabel {
                                    Layout.alignment: Qt.AlignHCenter
                                    text: "No contacts"
                                    wrapMode: Text.NoWrap
                                    font.pixelSize: 24
                                    color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
                                }
                            }
                        }
                    }
                }

                AppBottomNavigationBar {
                    objectName: "bottomNavigationBar"
                    Layout.fillWidth: true
                    currentIndex: 1
                }
            }
        }
        // qmllint enable unqualified
    }
}
