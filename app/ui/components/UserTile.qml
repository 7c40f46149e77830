import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// One contact of a user list: a check box in multiple selection, the picture, the full name, the
// e-mail address and a filled button per action. A tap on the row toggles the check box in
// multiple selection and is the row's tap otherwise.
ListRow {
    id: root

    property string userId
    property string fullName
    property string email
    property string profilePicture
    property bool isSelected: false
    property bool isMultiSelection: false
    property bool isChecked: false
    property bool tappable: false
    property var actions: []

    signal tapped()
    signal checkToggled(bool value)
    signal actionPressed(string label)

    implicitHeight: Math.max(64, implicitContentHeight + topPadding + bottomPadding) + 1
    topPadding: 8
    bottomPadding: 9
    leftPadding: 16
    rightPadding: 16
    hoverEnabled: tappable || isMultiSelection
    // A tap does nothing on a row with actions alone; Return, Enter or Space there press its
    // (first) button, which itself takes no Tab: the list is one stop.
    keysClick: tappable || isMultiSelection
    onKeyActivated: {
        if (!keysClick && actions.length > 0)
            actionPressed(actions[0])
    }
    Accessible.role: isMultiSelection ? Accessible.CheckBox : Accessible.ListItem
    Accessible.name: fullName.trim().length > 0 ? fullName : email
    Accessible.checkable: isMultiSelection
    Accessible.checked: isChecked
    Accessible.selected: isSelected

    onClicked: {
        if (root.isMultiSelection)
            root.checkToggled(!root.isChecked)
        else if (root.tappable)
            root.tapped()
    }

    background: Rectangle {
        color: root.isSelected ? Theme.withAlpha(Theme.colors.primary, 0.1)
             : root.hoverEnabled && (root.hovered || root.visualFocus) ? Theme.withAlpha(Theme.colors.textOnSurface, 0.05)
             : "transparent"
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.colors.outlineVariant
        }
        FocusRing {
            shown: root.visualFocus
            gap: -Theme.focusRingWidth - 1
        }
    }

    // The e-mail's tool tip follows its HoverHandler, which it needs an id to read.
    contentItem: RowLayout { // qmllint disable deferred-property-id
        spacing: 12

        Loader {
            // The box's own size: the picture beside it keeps the row's spacing.
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            active: root.isMultiSelection
            visible: active
            // Qt 6.4's Loader cannot create a component bound to this file: its names are looked up.
            // qmllint disable unqualified
            sourceComponent: SelectionCheckBox {
                objectName: "userCheckBox"
                checked: root.isChecked
                focusPolicy: Qt.NoFocus
                Accessible.ignored: true
                Accessible.name: root.Accessible.name
                // The row decides: the box shows what the selection holds.
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => root.isChecked)
                    root.checkToggled(wanted)
                }
            }
            // qmllint enable unqualified
        }

        UserAvatar {
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            userId: root.userId
            profilePictureId: root.profilePicture
            radiusValue: 24
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            PlainLabel {
                objectName: "userName"
                Layout.fillWidth: true
                text: Emoji.label(root.fullName)
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.typography.bodyLarge
                color: root.isSelected ? Theme.colors.primary : Theme.colors.textOnSurface
                Accessible.ignored: true
            }
            PlainLabel {
                id: emailLabel
                objectName: "userEmail"
                Layout.fillWidth: true
                text: root.email
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.typography.bodySmall
                color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
                Accessible.ignored: true

                HoverHandler { id: emailHover }
                ToolTip.visible: emailHover.hovered && root.email.length > 0
                ToolTip.text: root.email
                ToolTip.delay: 500
            }
        }

        ColumnLayout {
            visible: root.actions.length > 0
            spacing: 4

            Repeater {
                model: root.actions
                delegate: FilledButton {
                    required property string modelData
                    objectName: "userAction"
                    text: modelData
                    focusPolicy: Qt.NoFocus
                    leftPadding: 16
                    rightPadding: 16
                    font.pixelSize: Theme.typography.labelSmall
                    font.weight: Font.Bold
                    // Not bound to this file (see the Loader above): the name is looked up.
                    onClicked: root.actionPressed(modelData) // qmllint disable unqualified
                }
            }
        }
    }
}
