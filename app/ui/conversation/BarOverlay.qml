import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// The burn timer: a slider over the twelve timers, opened at the read-once one every time;
// "Save Timer" hands the chosen one over, the cross closes without a choice.
AlertDialog {
    id: root

    // The timers' labels, in their order.
    property var labels: []
    property int selectedIndex: 0

    // `index` of the chosen timer.
    signal selected(int index)

    objectName: "burnTimerDialog"
    title: "Burn after reading"
    width: Math.min(420, (parent ? parent.width : 420) - 32)

    onAboutToShow: {
        root.selectedIndex = 0
        slider.value = 0
    }

    header: RowLayout {
        spacing: 8
        PlainLabel {
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.leftMargin: 24
            text: root.title
            wrapMode: Text.NoWrap
            font.pixelSize: Theme.typography.titleLarge
            Accessible.role: Accessible.Heading
        }
        IconButton {
            objectName: "closeBurnTimer"
            Layout.topMargin: 12
            Layout.rightMargin: 12
            glyph: Icons.close
            Accessible.name: qsTr("Close")
            onClicked: root.close()
        }
    }

    // The slider's id is needed from outside it, so the content is made with the dialog.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 12

        PlainLabel {
            objectName: "burnTimerText"
            Layout.fillWidth: true
            text: "Message will delete after " + (root.labels[root.selectedIndex] || "")
        }
        Slider {
            id: slider
            objectName: "burnTimerSlider"
            Layout.fillWidth: true
            from: 0
            to: 11
            stepSize: 1
            snapMode: Slider.SnapAlways
            Accessible.name: qsTr("Burn timer")
            Accessible.description: root.labels[root.selectedIndex] || ""
            onMoved: root.selectedIndex = Math.round(value)
            onValueChanged: root.selectedIndex = Math.round(value)

            ToolTip {
                parent: slider.handle
                visible: slider.pressed
                text: root.labels[root.selectedIndex] || ""
            }
        }
    }

    actions: [
        FilledButton {
            objectName: "saveTimer"
            text: "Save Timer"
            onClicked: {
                const index = root.selectedIndex
                root.close()
                root.selected(index)
            }
        }
    ]
}
