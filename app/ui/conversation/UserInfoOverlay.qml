import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// "User Info": the other user's picture, full name and e-mail address, kept live while open.
Popup {
    id: root

    property string otherUserId

    objectName: "userInfoDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    padding: 24
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // 0.45 of the window, kept between 320 and 520.
    width: Math.max(320, Math.min(520, (parent ? parent.width : 800) * 0.45))

    Overlay.modal: Rectangle {
        color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
        Accessible.role: Accessible.Button
        Accessible.name: "Dismiss user info dialog"
    }

    background: Rectangle {
        radius: Theme.shapes.extraLarge
        color: Theme.colors.surfaceContainerHigh
    }

    contentItem: Loader {
        active: root.opened || root.visible
        sourceComponent: root.infoContent
    }

    // Qt 6.4's Loader refuses bound components, so this file is not bound: what follows reaches
    // the file's ids through its context, which qmllint cannot follow.
    // qmllint disable unqualified
    // Outside the deferred contentItem, whose ids would be made at once.
    readonly property Component infoContent: ColumnLayout {
        spacing: 0

        UserInfoOverlayCubit {
            id: info
            otherUserId: root.otherUserId
        }

        RowLayout {
            Layout.fillWidth: true
            PlainLabel {
                Layout.fillWidth: true
                text: "User Info"
                wrapMode: Text.NoWrap
                font.pixelSize: Theme.typography.titleMedium
                font.weight: Font.Medium
                Accessible.role: Accessible.Heading
            }
            IconButton {
                objectName: "closeUserInfo"
                glyph: Icons.close
                Accessible.name: "Close"
                ToolTip.text: "Close"
                ToolTip.visible: hovered
                onClicked: root.close()
            }
        }

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 32
            Layout.bottomMargin: 32
            visible: info.isLoading
            running: visible
            Accessible.name: qsTr("Loading")
        }

        PlainLabel {
            objectName: "userInfoError"
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.bottomMargin: 24
            visible: !info.isLoading && info.errorText.length > 0
            text: info.errorText
            font.pixelSize: Theme.typography.bodyMedium
        }

        ColumnLayout {
            Layout.fillWidth: true
            visible: info.hasUser
            spacing: 0

            UserAvatar {
                objectName: "userInfoPicture"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                Layout.preferredWidth: 80
                Layout.preferredHeight: 80
                userId: root.otherUserId
                profilePictureId: info.hasProfilePicture ? info.profilePicture : ""
                radiusValue: 40
                placeholderColor: Theme.colors.surfaceContainerHighest
                placeholderIconColor: Theme.colors.textOnSurfaceVariant
                placeholderNamed: true
            }
            PlainLabel {
                objectName: "userInfoName"
                Layout.fillWidth: true
                Layout.topMargin: 16
                horizontalAlignment: Text.AlignHCenter
                text: Emoji.label(info.fullName)
                font.pixelSize: Theme.typography.titleLarge
            }
            PlainLabel {
                objectName: "userInfoEmail"
                Layout.fillWidth: true
                Layout.topMargin: 8
                horizontalAlignment: Text.AlignHCenter
                text: info.email
                font.pixelSize: Theme.typography.bodyMedium
                opacity: 0.7
            }
        }
    }
    // qmllint enable unqualified
}
