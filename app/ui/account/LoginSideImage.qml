import QtQuick
import QtQuick.Layouts
import Tolvic.Account
import Tolvic.Components

// The brand panel beside the sign-in form on wide windows: logo, welcome line, rights notice.
Rectangle {
    id: root

    property string welcomeText: "Welcome to Tolvic Desktop"
    property string companyName: "Tolvic Messaging"

    color: Theme.colors.primaryContainer

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 24

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 96
            implicitHeight: 96
            radius: 24
            color: Theme.colors.primary
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("Tolvic logo")

            Icon {
                anchors.centerIn: parent
                glyph: Icons.chat
                size: 56
                color: Theme.colors.textOnPrimary
            }
        }

        PlainLabel {
            Layout.fillWidth: true
            text: root.welcomeText
            font.pixelSize: Theme.typography.titleLarge
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            color: Theme.colors.textOnPrimaryContainer
        }
    }

    PlainLabel {
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottomMargin: 16
        width: parent.width - 32
        horizontalAlignment: Text.AlignHCenter
        text: "\u00A9 " + new Date().getFullYear() + " " + root.companyName + ". " + qsTr("All rights reserved.")
        font.pixelSize: Theme.typography.bodySmall
        color: Theme.colors.textOnPrimaryContainer
    }
}
