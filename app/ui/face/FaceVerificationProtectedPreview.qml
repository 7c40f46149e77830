import QtQuick
import Qt5Compat.GraphicalEffects

// The content of a protected preview: drawn through a Gaussian blur (sigma 32) and cut off from
// every input while `verified` is false; untouched while it is true. The content keeps running
// underneath (a video keeps playing, with its sound).
Item {
    id: root

    property bool verified: false
    default property alias content: holder.data
    readonly property real blurSigma: verified ? 0 : 32

    Item {
        id: holder
        objectName: "protectedPreviewContent"
        anchors.fill: parent
        enabled: root.verified
    }

    // Blurred at an eighth of the size with sigma 4 and drawn eight times as large: the same
    // picture as sigma 32 at full size, for a fraction of the work. (The blur measures its
    // deviation in its own pixels, whatever the size of its source.)
    ShaderEffectSource {
        id: snapshot
        anchors.fill: parent
        sourceItem: root.verified ? null : holder
        hideSource: !root.verified
        live: true
        visible: false
        smooth: true
        textureSize.width: Math.max(1, Math.ceil(root.width / 8))
        textureSize.height: Math.max(1, Math.ceil(root.height / 8))
    }

    GaussianBlur {
        id: blur
        objectName: "previewBlur"
        width: snapshot.textureSize.width
        height: snapshot.textureSize.height
        transform: Scale {
            xScale: root.width / blur.width
            yScale: root.height / blur.height
        }
        visible: !root.verified
        source: snapshot
        radius: 12
        samples: 25
        // Fixed (the blur is hidden while verified): a change would rebuild its shaders.
        deviation: 32 / 8
    }

    // Swallows pointer input while blurred.
    MouseArea {
        objectName: "previewInputBlocker"
        anchors.fill: parent
        enabled: !root.verified
        visible: enabled
        hoverEnabled: true
        preventStealing: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }
}
