import QtQuick
import QtQuick.Controls
import Tolvic.Components

// Two panes above `breakpoint` (master `masterWidth` wide, a 1-wide divider, the detail taking the
// rest); at or below it the master alone, or the detail page with a back arrow while a detail is
// shown. The detail is the controller's Component; `emptyDetail` fills the two-pane detail pane
// while there is none. The master and the detail are made once and only placed anew when the
// width crosses `breakpoint`: what they hold (a draft, an open dialog) stays.
Item {
    id: root

    property Component master
    required property MasterDetailController controller
    property real breakpoint: Theme.breakpoint
    property real masterWidth: Theme.masterWidth
    property Component emptyDetail
    // Back action of the one-pane detail page; when unset the controller's detail is cleared.
    property var onBack: null
    // The detail shows its own bar with a back control while `twoPane` is false (and calls
    // goBack()): the one-pane page then adds no bar of its own above it.
    property bool detailHasOwnBar: false

    readonly property bool twoPane: width > breakpoint
    readonly property bool hasDetail: controller.detail !== null
    // The one-pane form shows the detail page in place of the master.
    readonly property bool detailAlone: !twoPane && hasDetail

    function goBack() {
        const back = root.onBack
        if (typeof back === "function")
            back()
        else
            root.controller.clearDetail()
    }

    Loader {
        objectName: "masterPane"
        width: root.twoPane ? root.masterWidth : root.width
        height: root.height
        visible: !root.detailAlone
        sourceComponent: root.master
    }

    Rectangle {
        objectName: "divider"
        x: root.masterWidth
        width: 1
        height: root.height
        visible: root.twoPane
        color: Theme.colors.outlineVariant
    }

    // The one-pane detail page's bar, unless the detail brings its own.
    Loader {
        id: detailBar
        width: root.width
        active: root.detailAlone && !root.detailHasOwnBar
        visible: active
        // Qt 6.4's Loader cannot create a component bound to this file: the name is looked up.
        // qmllint disable unqualified
        sourceComponent: TopBar {
            title: ""
            onBackClicked: root.goBack()
        }
        // qmllint enable unqualified
    }

    Loader {
        objectName: "detailPane"
        x: root.twoPane ? root.masterWidth + 1 : 0
        y: detailBar.active ? detailBar.height : 0
        width: root.twoPane ? root.width - root.masterWidth - 1 : root.width
        height: root.height - y
        // Kept while a detail is shown, in either form.
        active: root.twoPane || root.hasDetail
        visible: active
        sourceComponent: root.hasDetail ? root.controller.detail as Component : root.emptyDetail
    }
}
