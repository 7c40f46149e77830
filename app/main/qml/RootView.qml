import QtQuick

// The application's window until the screens take it over: the brand's name on its colour.
Window {
    id: root
    title: "Tolvic Desktop"
    width: 1280
    height: 720
    minimumWidth: 600
    minimumHeight: 600
    visible: false
    color: "#F8F9FF"

    Column {
        anchors.centerIn: parent
        spacing: 12

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 96
            height: 96
            radius: 24
            color: "#2E71F2"
            Text {
                anchors.centerIn: parent
                text: "T"
                color: "white"
                font.pixelSize: 56
                font.bold: true
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Welcome to Tolvic Desktop"
            textFormat: Text.PlainText
            color: "#191C20"
            font.pixelSize: 28
        }
    }
}
