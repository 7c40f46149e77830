import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Settings

// The settings screen: the sections and the sign-out in the sidebar, the chosen section in the
// detail pane, and the face re-enrolment over everything while it runs.
Page {
    id: root

    property SettingsViewModel viewModel: null
    readonly property alias controller: detailController
    readonly property var settingsState: viewModel ? viewModel.state : null
    readonly property real toastBottomInset: Theme.navigationBarHeight

    signal backRequested()

    background: Rectangle { color: Theme.colors.surface }

    MasterDetailController {
        id: detailController
    }

    // The sections, as the view model numbers them.
    readonly property int sectionViewProfile: 0
    readonly property int sectionMyAccount: 1
    readonly property int sectionHelpCenter: 2

    function showSection(section) {
        if (root.viewModel)
            root.viewModel.selectSection(section)
        detailController.clearDetail()
        detailController.showDetail(section === root.sectionMyAccount ? myAccountPane
                                    : section === root.sectionHelpCenter ? helpCenterPane : viewProfilePane)
    }

    Component.onCompleted: detailController.showDetail(viewProfilePane)

    readonly property var entries: [
        { title: "View Profile", glyph: Icons.person, section: root.sectionViewProfile },
        { title: "My Account", glyph: Icons.accountBox, section: root.sectionMyAccount },
        { title: "Help Center", glyph: Icons.help, section: root.sectionHelpCenter },
        { title: "Sign Out", glyph: Icons.logout, section: -1 }
    ]

    StatefulMasterDetailLayout {
        id: layout
        objectName: "masterDetail"
        anchors.fill: parent
        controller: detailController
        breakpoint: 600
        masterWidth: 400
        emptyDetail: Component { Item {} }
        Component.onCompleted: layout.onBack = function() { detailController.clearDetail() }
        // The layout's loaders make the master and the panes below, outside this file's context:
        // they stay unbound and reach this file's objects through its ids.
        // qmllint disable unqualified
        master: Component {
            ColumnLayout {
                spacing: 0

                // As high as the other screens' headers: the dividers line up when switching screens.
                PlainLabel {
                    Layout.fillWidth: true
                    Layout.preferredHeight: Theme.topBarHeight
                    leftPadding: 16
                    rightPadding: 16
                    verticalAlignment: Text.AlignVCenter
                    text: "Settings"
                    font.pixelSize: Theme.typography.headlineSmall
                    Accessible.role: Accessible.Heading
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.colors.outlineVariant
                }
                // One Tab stop: the arrow keys move from entry to entry.
                RowList {
                    objectName: "settingsEntries"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    model: root.entries
                    clip: true
                    delegate: ListRow {
                        id: entry
                        required property var modelData
                        objectName: "settingsEntry_" + modelData.title
                        width: ListView.view.width
                        height: 56
                        highlighted: root.settingsState !== null && modelData.section === root.settingsState.selectedSection
                        Accessible.name: modelData.title
                        contentItem: RowLayout {
                            spacing: 16
                            Icon { glyph: entry.modelData.glyph; color: Theme.colors.textOnSurfaceVariant }
                            PlainLabel {
                                Layout.fillWidth: true
                                text: entry.modelData.title
                                font.pixelSize: Theme.typography.bodyLarge
                            }
                        }
                        onClicked: {
                            if (modelData.section < 0)
                                signOutDialog.open()
                            else
                                root.showSection(modelData.section)
                        }
                        background: Rectangle {
                            color: entry.highlighted ? Theme.colors.secondaryContainer : "transparent"
                            FocusRing { shown: entry.visualFocus; gap: -Theme.focusRingWidth }
                        }
                    }
                }
                AppBottomNavigationBar {
                    objectName: "bottomNavigationBar"
                    Layout.fillWidth: true
                    currentIndex: 2
                }
            }
        }
        // qmllint enable unqualified
    }

    // qmllint disable unqualified
    Component {
        id: viewProfilePane
        Item {
            BusyIndicator { anchors.centerIn: parent; running: visible; visible: root.settingsState === null || root.settingsState.isLoadingUser }
            ColumnLayout {
                objectName: "viewProfile"
                anchors.centerIn: parent
                visible: root.settingsState !== null && !root.settingsState.isLoadingUser
                spacing: 20

                UserAvatar {
                    objectName: "profileAvatar"
                    Layout.alignment: Qt.AlignHCenter
                    radiusValue: 56
                    userId: root.settingsState ? root.settingsState.userId : ""
                    profilePictureId: root.settingsState ? root.settingsState.profilePicture : ""
                    placeholderColor: Theme.colors.surfaceContainerHigh
                    placeholderIconColor: Theme.colors.primary
                }
                PlainLabel {
                    objectName: "profileName"
                    Layout.alignment: Qt.AlignHCenter
                    text: Emoji.label(root.settingsState ? root.settingsState.fullName : "")
                    font.pixelSize: Theme.typography.headlineSmall
                }
                FilledButton {
                    id: updatePictureButton
                    objectName: "updateProfilePicture"
                    Layout.alignment: Qt.AlignHCenter
                    leftPadding: 16
                    text: "Update Profile Picture"
                    // Only the verified enrolled user may change the face.
                    enabled: root.viewModel !== null && root.viewModel.canChangeFace
                    onClicked: root.viewModel.startReEnrollment()
                    contentItem: Row {
                        spacing: 8
                        Icon {
                            objectName: "updateProfilePictureIcon"
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: Icons.photoCamera
                            size: 18
                            color: updatePictureButton.shownContentColor
                        }
                        PlainLabel {
                            anchors.verticalCenter: parent.verticalCenter
                            text: updatePictureButton.text
                            wrapMode: Text.NoWrap
                            font: updatePictureButton.font
                            color: updatePictureButton.shownContentColor
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }

    // qmllint enable unqualified

    component SettingsCard: ListRow {
        id: card
        property string glyph
        property string trailingGlyph: Icons.chevronRight
        width: ListView.view ? ListView.view.width : implicitWidth
        height: 64
        // Cards stand in a column, not a list: Tab reaches every card; Return, Enter and Space
        // choose it.
        focusPolicy: Qt.StrongFocus
        Accessible.name: text
        background: Rectangle {
            radius: Theme.shapes.medium
            color: card.enabled ? Theme.colors.surfaceContainerHigh : Theme.colors.surfaceContainer
            FocusRing { shown: card.visualFocus; cornerRadius: Theme.shapes.medium }
        }
        contentItem: RowLayout {
            spacing: 16
            opacity: card.enabled ? 1 : 0.38
            Icon { glyph: card.glyph; color: Theme.colors.textOnSurfaceVariant }
            PlainLabel { Layout.fillWidth: true; text: card.text; font.pixelSize: Theme.typography.bodyLarge }
            Icon { glyph: card.trailingGlyph; color: Theme.colors.textOnSurfaceVariant }
        }
    }

    // qmllint disable unqualified
    Component {
        id: myAccountPane
        Item {
            BusyIndicator { anchors.centerIn: parent; running: visible; visible: root.settingsState === null || root.settingsState.isLoadingUser }
            Column {
                objectName: "myAccount"
                visible: root.settingsState !== null && !root.settingsState.isLoadingUser
                anchors.fill: parent
                anchors.margins: 16
                spacing: 8
                SettingsCard {
                    objectName: "userNameCard"
                    width: parent.width
                    glyph: Icons.person
                    text: "User Name"
                    onClicked: valueDialog.show("User Name", root.settingsState.fullName)
                }
                SettingsCard {
                    objectName: "emailCard"
                    width: parent.width
                    glyph: Icons.email
                    text: "Email Address"
                    onClicked: valueDialog.show("Email Address", root.settingsState.email)
                }
                SettingsCard {
                    objectName: "clearFaceCard"
                    width: parent.width
                    glyph: Icons.deleteIcon
                    text: "Clear Face Registration Data"
                    enabled: root.viewModel !== null && root.viewModel.canChangeFace
                    onClicked: clearFaceDialog.open()
                }
            }
        }
    }

    Component {
        id: helpCenterPane
        Column {
            id: helpCenter
            objectName: "helpCenter"
            padding: 16
            spacing: 8
            readonly property var iconOf: ({ mail: Icons.mail, quiz: Icons.questionAnswer, privacy: Icons.security, gavel: Icons.gavel })
            Repeater {
                model: root.viewModel ? root.viewModel.helpLinks : []
                delegate: SettingsCard {
                    required property var modelData
                    required property int index
                    objectName: "helpLink_" + modelData.title
                    width: helpCenter.width - 32
                    glyph: helpCenter.iconOf[modelData.icon]
                    trailingGlyph: Icons.openInNew
                    text: modelData.title
                    onClicked: root.viewModel.openHelpLink(index)
                }
            }
        }
    }

    // qmllint enable unqualified

    // The dialogs' width: their text wraps inside it, 16 clear of the window's edges.
    readonly property real dialogWidth: Math.max(280, Math.min(420, root.width - 32))

    AlertDialog {
        id: valueDialog
        objectName: "valueDialog"
        width: root.dialogWidth
        property string value
        function show(title, value) {
            valueDialog.title = title
            valueDialog.value = value
            open()
        }
        contentItem: ColumnLayout {
            PlainLabel { objectName: "valueDialogText"; Layout.fillWidth: true; text: valueDialog.value }
        }
        actions: [
            FilledButton { text: "Close"; onClicked: valueDialog.close() }
        ]
    }

    AlertDialog {
        id: signOutDialog
        objectName: "signOutDialog"
        width: root.dialogWidth
        title: "Sign Out"
        contentItem: ColumnLayout {
            PlainLabel { Layout.fillWidth: true; text: "Do you want to sign out of your account?" }
        }
        actions: [
            TextButton { text: "No"; onClicked: signOutDialog.close() },
            FilledButton {
                text: "Yes"
                onClicked: {
                    signOutDialog.close()
                    if (root.viewModel)
                        root.viewModel.signOut()
                }
            }
        ]
    }

    AlertDialog {
        id: clearFaceDialog
        objectName: "clearFaceDialog"
        width: root.dialogWidth
        title: "Clear Face Registration Data"
        contentItem: ColumnLayout {
            PlainLabel { Layout.fillWidth: true; text: "Are you sure you want to clear your face registration data?" }
        }
        actions: [
            TextButton { text: "Cancel"; onClicked: clearFaceDialog.close() },
            FilledButton {
                text: "Confirm"
                onClicked: {
                    clearFaceDialog.close()
                    if (root.viewModel)
                        root.viewModel.clearFaceRegistrationData()
                }
            }
        ]
    }

    // The face re-enrolment: a modal barrier and the card with its progress and camera.
    Rectangle {
        id: reenrollmentOverlay
        objectName: "reenrollmentOverlay"
        anchors.fill: parent
        visible: root.settingsState !== null && root.settingsState.isReenrollmentActive
        color: "#99000000"
        z: 10
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true; onWheel: wheel => wheel.accepted = true }

        Rectangle {
            anchors.centerIn: parent
            width: Math.min(560, parent.width - 32)
            height: overlayColumn.implicitHeight + 48
            radius: Theme.shapes.extraLarge
            color: Theme.colors.surfaceContainerHigh

            ColumnLayout {
                id: overlayColumn
                anchors.fill: parent
                anchors.margins: 24
                spacing: 12

                RowLayout {
                    Layout.fillWidth: true
                    PlainLabel {
                        Layout.fillWidth: true
                        text: "Update Profile Picture"
                        font.pixelSize: Theme.typography.titleLarge
                    }
                    IconButton {
                        objectName: "closeReenrollment"
                        glyph: Icons.close
                        Accessible.name: "Close"
                        onClicked: root.viewModel.cancelReEnrollment()
                    }
                }
                PlainLabel {
                    Layout.fillWidth: true
                    text: "Re-enroll your face. The last completed frame will become your updated profile picture."
                    font.pixelSize: Theme.typography.bodyMedium
                }
                ProgressBar {
                    objectName: "reenrollmentProgress"
                    Layout.fillWidth: true
                    value: root.settingsState ? root.settingsState.reenrollmentProgress : 0
                }
                PlainLabel {
                    objectName: "reenrollmentCount"
                    text: root.settingsState ? root.settingsState.reenrollmentCountText : ""
                    font.pixelSize: Theme.typography.bodySmall
                    color: Theme.colors.textOnSurfaceVariant
                }
                // The camera: its picture and its state line.
                Rectangle {
                    objectName: "reenrollmentCamera"
                    Layout.fillWidth: true
                    implicitHeight: 260
                    radius: Theme.shapes.medium
                    color: Theme.colors.surfaceContainer
                    clip: true
                    CameraPreview {
                        id: reenrollmentPreview
                        objectName: "reenrollmentPreview"
                        anchors.fill: parent
                        // A picture: a C++ value type the QML tools do not describe.
                        Binding on image { // qmllint disable property
                            when: root.viewModel !== null
                            value: root.viewModel ? root.viewModel.reenrollmentPreview : reenrollmentPreview.image // qmllint disable type
                        }
                        Accessible.role: Accessible.Graphic
                        Accessible.name: "Camera preview"
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        running: visible
                        visible: root.viewModel !== null && root.viewModel.reenrollmentCameraText === ""
                    }
                    PlainLabel {
                        anchors.centerIn: parent
                        width: parent.width - 32
                        horizontalAlignment: Text.AlignHCenter
                        text: root.viewModel ? root.viewModel.reenrollmentCameraText : ""
                    }
                }
                PlainLabel {
                    objectName: "reenrollmentError"
                    Layout.fillWidth: true
                    text: root.settingsState ? root.settingsState.reenrollmentError : ""
                    font.pixelSize: Theme.typography.bodySmall
                    color: Theme.colors.error
                }
            }
        }
    }
}
