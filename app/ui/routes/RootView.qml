import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvic.Components
import Tolvic.Login
import Tolvic.ForgotPassword
import Tolvic.ForgotPasswordNewPassword
import Tolvic.ForgotPasswordCode
import Tolvic.Update
import Tolvic.Contacts
import Tolvic.Messages
import Tolvic.Settings
import Tolvic.Call
import Tolvic.Routes

// The application shell: the routes in a stack, the call overlay over them, the toasts above, the
// update dialog that is offered once per version, and the forced-update screen over everything.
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

    readonly property var pages: ({
        "/login": loginPage,
        "/forgotPasswordEmail": forgotPasswordPage,
        "/forgotPasswordPasswords": newPasswordPage,
        "/forgotPasswordCode": codePage,
        "/messages": messagesPage,
        "/contacts": contactsPage,
        "/settings": settingsPage
    })

    // Pushes the page of `route` with its view model; the stack owns and destroys the page.
    function pushPage(route, viewModel) {
        const component = window.pages[route]
        if (component === undefined)
            return
        const page = stack.push(component, { viewModel: viewModel }, StackView.Immediate)
        page.backRequested.connect(() => window.router.back())
    }

    Component { id: loginPage; LoginRoute {} }
    Component { id: forgotPasswordPage; ForgotPasswordRoute {} }
    Component { id: newPasswordPage; ForgotPasswordNewPasswordRoute {} }
    Component { id: codePage; ForgotPasswordCodeRoute {} }
    Component { id: messagesPage; MessagesRoute {} }
    Component { id: contactsPage; ContactsRoute {} }
    Component { id: settingsPage; SettingsRoute {} }

    ToastHost {
        id: toastHost
        Component.onCompleted: makeActive()
    }

    UpdatePrompt {
        id: prompt
        viewModel: window.updateViewModel
        onOpenDialog: updateDialog.open()
        onForcedUpdateShownChanged: {
            if (forcedUpdateShown)
                updateDialog.close()
        }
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

    // Incoming and outgoing calls float above every screen.
    IncomingCallOverlay {
        anchors.fill: parent
        viewModel: window.callViewModel
        z: 5
    }

    ToastLayer {
        objectName: "toastLayer"
        anchors.fill: parent
        host: toastHost
        // A page with a bar at its foot (the navigation bar) keeps it free of toasts.
        bottomInset: stack.currentItem && stack.currentItem.toastBottomInset !== undefined ? stack.currentItem.toastBottomInset : 0
        z: 10
    }

    UpdateDialog {
        id: updateDialog
        objectName: "updateDialog"
        viewModel: window.updateViewModel
        onClosed: prompt.dialogClosed()
    }

    ForceUpdateScreen {
        objectName: "forceUpdateScreen"
        anchors.fill: parent
        visible: prompt.forcedUpdateShown
        z: 100
    }
}
