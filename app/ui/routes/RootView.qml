import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvic.Account
import Tolvic.Call
import Tolvic.Components
import Tolvic.Routes
import Tolvic.Update

// The application shell: the routes in a stack, the call overlay over them, the toasts above them
// and above the dialogs, the update dialog that is offered once per version, and the forced-update
// screen over everything.
ApplicationWindow {
    id: window

    required property AppRouter router
    property UpdateViewModel updateViewModel: null
    property CallViewModel callViewModel: null
    property bool startVisible: true

    title: "Tolvic Desktop"
    width: 1280
    height: 720
    minimumWidth: 600
    minimumHeight: 600
    visible: startVisible
    color: Theme.colors.surface

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.colors.primary
    Material.accent: Theme.colors.primary
    Material.background: Theme.colors.surface
    Material.foreground: Theme.colors.textOnSurface
    font.family: Theme.fontFamily

    // The sign-in pages are compiled with the window. The signed-in ones (and all they use) are
    // compiled the first time one of them is shown: a signed-out start does not pay for them.
    readonly property var pages: ({
        "/login": loginPage,
        "/forgotPasswordEmail": forgotPasswordPage,
        "/forgotPasswordPasswords": newPasswordPage,
        "/forgotPasswordCode": codePage
    })
    readonly property var laterPages: ({
        "/messages": "qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml",
        "/contacts": "qrc:/qt/qml/Tolvic/Contacts/ContactsRoute.qml",
        "/settings": "qrc:/qt/qml/Tolvic/Settings/SettingsRoute.qml"
    })
    property var loadedPages: ({})

    function pageComponent(route) {
        const early = window.pages[route]
        if (early !== undefined)
            return early
        const url = window.laterPages[route]
        if (url === undefined)
            return undefined
        if (window.loadedPages[route] === undefined) {
            const component = Qt.createComponent(url)
            if (component.status !== Component.Ready) {
                console.error("The page of " + route + " could not be compiled: " + component.errorString())
                return undefined
            }
            window.loadedPages[route] = component
        }
        return window.loadedPages[route]
    }

    // Pushes the page of `route` with its view model; the stack owns and destroys the page.
    function pushPage(route, viewModel) {
        const component = window.pageComponent(route)
        if (component === undefined)
            return
        const page = stack.push(component, { viewModel: viewModel }, StackView.Immediate)
        page.backRequested.connect(() => window.router.back())
    }

    Component { id: loginPage; LoginRoute {} }
    Component { id: forgotPasswordPage; ForgotPasswordRoute {} }
    Component { id: newPasswordPage; ForgotPasswordNewPasswordRoute {} }
    Component { id: codePage; ForgotPasswordCodeRoute {} }

    ToastHost {
        id: toastHost
        Component.onCompleted: makeActive()
    }

    UpdatePrompt {
        id: prompt
        viewModel: window.updateViewModel
        onOpenDialog: window.openUpdateDialog()
        onForcedUpdateShownChanged: {
            if (forcedUpdateShown && window.updateDialog !== null)
                window.updateDialog.close()
        }
    }

    // The update dialog is made the first time a version is offered.
    property var updateDialog: null
    function openUpdateDialog() {
        if (window.updateDialog === null) {
            const component = Qt.createComponent("qrc:/qt/qml/Tolvic/Update/UpdateDialog.qml")
            if (component.status !== Component.Ready) {
                console.error("The update dialog could not be compiled: " + component.errorString())
                return
            }
            const dialog = component.createObject(window, { objectName: "updateDialog" })
            dialog.viewModel = Qt.binding(() => window.updateViewModel)
            dialog.closed.connect(prompt.dialogClosed)
            window.updateDialog = dialog
        }
        window.updateDialog.open()
    }

    StackView {
        id: stack
        objectName: "routeStack"
        anchors.fill: parent
        focus: true
        // No transitions: a route's view model is released as soon as its page is gone.
        pushEnter: null
        pushExit: null
        popEnter: null
        popExit: null
        replaceEnter: null
        replaceExit: null
    }

    Connections {
        target: window.router
        function onPushed(route, viewModel) {
            window.pushPage(route, viewModel)
        }
        function onPopped() {
            stack.pop(StackView.Immediate)
        }
        function onReplaced(route, viewModel) {
            stack.clear(StackView.Immediate)
            window.pushPage(route, viewModel)
        }
    }

    // Incoming and outgoing calls float above every screen. The overlay is made with the first
    // call and kept from then on.
    readonly property bool callRunning: window.callViewModel !== null && window.callViewModel.state.hasSession
    property bool callSeen: false
    onCallRunningChanged: {
        if (callRunning)
            callSeen = true
    }
    Loader {
        id: callOverlay
        anchors.fill: parent
        z: 5
        active: window.callSeen || window.callRunning
        // Loaded by its address so that a signed-out start does not compile it: its type is not
        // named here.
        focus: item !== null && item.shown // qmllint disable type
        source: "qrc:/qt/qml/Tolvic/Call/IncomingCallOverlay.qml"
        onLoaded: item.viewModel = Qt.binding(() => window.callViewModel)
    }

    // The toasts stand above the dialogs (on the popup layer), below the forced-update screen.
    ToastLayer {
        anchors.fill: parent
        host: toastHost
        // A page with a bar at its foot (the navigation bar) keeps it free of toasts. The pages
        // have no common type: those without the property leave the inset at 0.
        bottomInset: stack.currentItem && stack.currentItem.toastBottomInset !== undefined ? stack.currentItem.toastBottomInset : 0 // qmllint disable type
        layerZ: 1000
    }

    // The forced-update screen lies over everything, open dialogs and toasts included, and keeps
    // every click and key from what lies below.
    Popup {
        objectName: "forceUpdateLayer"
        parent: Overlay.overlay
        z: 2000
        visible: prompt.forcedUpdateShown
        modal: true
        dim: false
        focus: true
        closePolicy: Popup.NoAutoClose
        padding: 0
        background: null
        enter: null
        exit: null
        x: 0
        y: 0
        width: window.width
        height: window.height

        contentItem: ForceUpdateScreen {
            objectName: "forceUpdateScreen"
        }
    }
}
