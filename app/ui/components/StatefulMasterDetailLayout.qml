import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// Two panes above `breakpoint` (master `masterWidth` wide, a 1-wide divider, the detail taking the
// rest); at or below it the master alone, or the detail page with a back arrow while a detail is
// shown. The detail is the controller's Component; `emptyDetail` fills the two-pane detail pane
// while there is none.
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

    function goBack() {
        const back = root.onBack
        if (typeof back === "function")
            back()
        else
            root.controller.clearDetail()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        visible: root.twoPane

        Loader {
            objectName: "masterPane"
            Layout.preferredWidth: root.masterWidth
            Layout.maximumWidth: root.masterWidth
            Layout.fillHeight: true
            active: root.twoPane
            sourceComponent: root.master
        }
        Rectangle {
            objectName: "divider"
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Theme.colors.outlineVariant
        }
        Loader {
            objectName: "detailPane"
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: root.twoPane
            sourceComponent: root.hasDetail ? root.controller.detail as Component : root.emptyDetail
        }
    }

    Loader {
        objectName: "singlePane"
        anchors.fill: parent
        active: !root.twoPane
        visible: active
        sourceComponent: root.hasDetail ? (root.detailHasOwnBar ? bareDetailPage : detailPage) : root.master
    }

    // The one-pane Loader makes these: Qt 6.4's Loader cannot create a component bound to this
    // file, so their names are looked up.
    // qmllint disable unqualified
    Component {
        id: detailPage
        Page {
            header: TopBar {
                title: ""
                onBackClicked: root.goBack()
            }
            background: Rectangle { color: Theme.colors.surface }
            Loader {
                anchors.fill: parent
                sourceComponent: root.controller.detail
            }
        }
    }
    Component {
        id: bareDetailPage
        Rectangle {
            color: Theme.colors.surface
            Loader {
                anchors.fill: parent
                sourceComponent: root.controller.detail
            }
        }
    }
    // qmllint enable unqualified
}
