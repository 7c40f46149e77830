import QtQuick
import QtQuick.Controls
import Tolvic.Components

// A list in sections whose current section's header stays at the top while the list scrolls: the
// list's own sections over the model's "section" role. `delegate` draws a row (a list delegate,
// given the row's roles) and `groupHeader` a header (given `section`), both as wide as the list.
// Each section opens with its header; once the list has left its start, the header of the section
// at the top stays there until the next section's header pushes it out.
Item {
    id: root

    property alias model: list.model
    property alias delegate: list.delegate
    property Component groupHeader
    // The space above the first row. A header of the list rather than its margin: the list keeps
    // the current section's header below it, so that header rests where the first row's own one
    // lies and slides up with it (over a margin the two would show apart while scrolling into it).
    property real topMargin: 0
    property alias bottomMargin: list.bottomMargin
    property alias boundsBehavior: list.boundsBehavior
    readonly property alias listView: list

    // One Tab stop: the keys move from row to row (`ListRow`).
    RowList {
        id: list
        objectName: "groupedList"
        anchors.fill: parent
        clip: true
        // Pooled delegates stay in the item tree (only culled): a filtered-out row would still
        // read as shown to anything that walks the items, such as accessibility.
        reuseItems: false
        Accessible.role: Accessible.List
        ScrollBar.vertical: ScrollBar {}

        // Qt 6.4's list cannot create a header bound to this file: its names are looked up.
        header: Item {
            width: list.width // qmllint disable unqualified
            height: root.topMargin // qmllint disable unqualified
        }
        section.property: "section"
        section.criteria: ViewSection.FullString
        section.labelPositioning: ViewSection.InlineLabels | ViewSection.CurrentLabelAtStart
        section.delegate: root.groupHeader
    }
}
