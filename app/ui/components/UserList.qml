import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// The contacts, filtered by `filter`, in letter sections: a spinner while they load (the first
// rows show while the rest is read), the empty view when nobody passes, else a row per contact
// with its check box (multiple selection), its action buttons, and a tap. It owns its view model
// for as long as it exists.
Item {
    id: root

    property string filter
    property Component emptyState
    property string emptyText: "No contacts found"
    property bool isMultiSelection: false
    property var selectedUserIds: []
    property var actions: []
    property bool tappable: false
    property real verticalPadding: 0
    property int boundsBehavior: Flickable.StopAtBounds
    property string accessibleName: qsTr("Contacts")
    // Where text typed on a focused row goes (the screen's search field).
    property Item typingTarget: null
    readonly property alias viewModel: listViewModel
    readonly property alias groupedList: grouped

    signal userTapped(string userId)
    signal selectionChanged(string userId, bool checked)
    signal action(string userId, string label)

    UserListViewModel {
        id: listViewModel
        filter: root.filter
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: listViewModel.isLoading && !listViewModel.hasRows
        visible: running
        Accessible.name: qsTr("Loading contacts")
    }

    Loader {
        objectName: "userListEmpty"
        anchors.fill: parent
        active: listViewModel.isEmpty
        sourceComponent: root.emptyState !== null ? root.emptyState : defaultEmpty
    }

    // The Loaders and the list's sections make this file's components: Qt 6.4 creates none bound to
    // this file there, so the names below are looked up.
    // qmllint disable unqualified
    Component {
        id: defaultEmpty
        Item {
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 16
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    glyph: Icons.info
                    size: 64
                    color: Theme.withAlpha(Theme.colors.textOnSurface, 0.3)
                }
                PlainLabel {
                    Layout.alignment: Qt.AlignHCenter
                    text: root.emptyText
                    wrapMode: Text.NoWrap
                    font.pixelSize: 24
                    color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
                }
            }
        }
    }

    StickyGroupedListView {
        id: grouped
        anchors.fill: parent
        visible: listViewModel.hasRows
        model: listViewModel.model
        topMargin: root.verticalPadding
        bottomMargin: root.verticalPadding
        boundsBehavior: root.boundsBehavior
        listView.Accessible.name: root.accessibleName

        groupHeader: Item {
            id: header
            objectName: "sectionHeader"
            required property string section
            width: ListView.view ? ListView.view.width : 0
            // The list opens no section with an empty text at its first row (nameless contacts
            // sort first): their header, kept at the top once scrolled, draws nothing either.
            implicitHeight: section.length > 0 ? strip.height + 8 : 0
            Rectangle {
                id: strip
                visible: header.section.length > 0
                width: parent.width
                height: label.implicitHeight + 8
                color: Theme.colors.surfaceContainer
                PlainLabel {
                    id: label
                    x: 16
                    y: 4
                    width: parent.width - 32
                    text: Emoji.label(header.section)
                    wrapMode: Text.NoWrap
                    font.weight: Font.DemiBold
                    Accessible.ignored: true
                }
            }
        }

        delegate: UserTile {
            objectName: "userTile"
            required property var model
            width: ListView.view ? ListView.view.width : 0
            userId: model.userId
            fullName: model.fullName
            email: model.email
            profilePicture: model.profilePicture
            isMultiSelection: root.isMultiSelection
            isChecked: root.selectedUserIds.indexOf(userId) >= 0
            tappable: root.tappable
            actions: root.actions
            typingTarget: root.typingTarget
            onTapped: root.userTapped(userId)
            onCheckToggled: value => root.selectionChanged(userId, value)
            onActionPressed: label => root.action(userId, label)
        }
    }
    // qmllint enable unqualified
}
