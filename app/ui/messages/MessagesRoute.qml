import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Messages

// The frame of the messages screen: the master pane with its header, the conversation list's
// place and the bottom navigation bar; the detail pane holds the open conversation.
Page {
    id: root

    // The conversations view model comes with the conversation screens.
    property QtObject viewModel: null
    readonly property alias controller: detailController
    // Toasts stay above the navigation bar.
    readonly property real toastBottomInset: Theme.navigationBarHeight

    signal backRequested()

    background: Rectangle { color: Theme.colors.surface }

    MasterDetailController {
        id: detailController
    }

    StatefulMasterDetailLayout {
        id: layout
        objectName: "masterDetail"
        anchors.fill: parent
        controller: detailController
        emptyDetail: Component { Item {} }
        master: Component {
            ColumnLayout {
                spacing: 0

                PlainLabel {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    text: qsTr("Messages")
                    font.pixelSize: Theme.typography.titleLarge
                    font.bold: true
                    Accessible.role: Accessible.Heading
                }

                Item {
                    objectName: "conversationListArea"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }

                AppBottomNavigationBar {
                    objectName: "bottomNavigationBar"
                    Layout.fillWidth: true
                    currentIndex: 0
                }
            }
        }
    }
}
