import QtQuick
import QtQuick.Controls
import Tolvic.Components

// A list in sections whose current section's header floats at the top while the list scrolls.
// The model's rows carry their "section" and whether they "startsSection"; `delegate` draws a
// row (given its model data) and `groupHeader` a header (given `section`). The first row's own
// header is kept transparent: the floating header lies over it.
Item {
    id: root

    property alias model: list.model
    property Component delegate
    property Component groupHeader
    property alias topMargin: list.topMargin
    property alias bottomMargin: list.bottomMargin
    property alias boundsBehavior: list.boundsBehavior
    readonly property alias listView: list
    // The row whose section the floating header shows: the one reaching below the header.
    readonly property int topIndex: {
        void (root.revision + list.count + list.contentHeight)
        const y = list.contentY + floating.height + 1
        const index = list.indexAt(list.width / 2, y)
        return index >= 0 ? index : (list.count > 0 && y < list.originY + list.topMargin ? 0 : -1)
    }
    readonly property string floatingSection: list.count > 0 && root.model ? root.model.sectionAt(Math.max(0, topIndex)) : ""

    // Bumped by every change of the rows, so that the floating header follows them.
    property int revision: 0
    Connections {
        target: root.model
        ignoreUnknownSignals: true
        function onRowsInserted() { root.revision++ }
        function onRowsRemoved() { root.revision++ }
        function onRowsMoved() { root.revision++ }
        function onDataChanged() { root.revision++ }
        function onModelReset() { root.revision++ }
    }

    ListView {
        id: list
        objectName: "groupedList"
        anchors.fill: parent
        clip: true
        // Pooled delegates stay in the item tree (only culled): a filtered-out row would still
        // read as shown to anything that walks the items, such as accessibility.
        reuseItems: false
        Accessible.role: Accessible.List
        ScrollBar.vertical: ScrollBar {}

        delegate: Column {
            id: row
            required property var model
            required property int index
            required property string section
            required property bool startsSection
            width: ListView.view.width
            // The list lays its rows out after the model has changed: a row that lands somewhere
            // new makes the floating header look again.
            onYChanged: root.revision++
            Component.onCompleted: root.revision++

            Loader {
                width: parent.width
                active: row.startsSection
                visible: active
                opacity: row.index === 0 ? 0 : 1
                sourceComponent: root.groupHeader
                property string section: row.section
                Accessible.ignored: row.index === 0
            }
            Loader {
                width: parent.width
                sourceComponent: root.delegate
                property var rowData: row.model
                property int rowIndex: row.index
            }
        }
    }

    Loader {
        id: floating
        objectName: "floatingHeader"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.topMargin: Math.max(0, -list.contentY - list.originY)
        active: list.count > 0
        sourceComponent: root.groupHeader
        property string section: root.floatingSection
    }
}
