/*
 * Replaces the camera with one driven by the test. The service and every controller it creates
 * hold the same Shared state: starting a stream stores the frame handler there, and send calls it
 * directly. The test can thus push frames and read the counters without reaching the controller,
 * which belongs to the code that asked for it.
 */
#pragma once

#include "backend/face/camera_service.h"
#include "settings_fakes.h"

#include <memory>
#include <vector>

namespace tolvic::test {

// A camera whose frames the test sends; opening may fail.
class PushCameraService : public CameraService {
public:
    // Held through shared pointers, so the counters can still be read after a controller is gone.
    struct Shared {
        int opened = 0;
        int disposed = 0;
        bool failOpen = false;
        // Set only while a stream runs. There is one slot, so a later start replaces the handler
        // of an earlier one.
        CameraController::ImageHandler handler;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    class Controller : public CameraController {
    public:
        explicit Controller(std::shared_ptr<Shared> shared)
            : m_shared(std::move(shared))
        {
        }
        QCoro::Task<> initialize() override { return open(m_shared); }
        QCoro::Task<> startImageStream(ImageHandler onImage) override
        {
            m_shared->handler = std::move(onImage);
            m_streaming = true;
            co_return;
        }
        QCoro::Task<> stopImageStream() override
        {
            m_shared->handler = nullptr;
            m_streaming = false;
            co_return;
        }
        bool isStreamingImages() const override { return m_streaming; }
        QCoro::Task<QString> takePicture() override { co_return QString(); }
        QCoro::Task<> dispose() override
        {
            // Frames sent after disposal reach nobody, even if the stream was not stopped first.
            m_shared->handler = nullptr;
            ++m_shared->disposed;
            co_return;
        }

    private:
        // Static, with the state passed by value, so the coroutine does not depend on the
        // controller itself.
        static QCoro::Task<> open(std::shared_ptr<Shared> shared)
        {
            // A refused opening throws before the count, so opened counts successes only.
            if (shared->failOpen)
                throw CameraException(QStringLiteral("CameraAccessDenied"), QStringLiteral("refused"));
            ++shared->opened;
            co_return;
        }
        std::shared_ptr<Shared> m_shared;
        bool m_streaming = false;
    };

    QCoro::Task<std::vector<CameraDescription>> availableCameras() override
    {
        std::vector<CameraDescription> cameras;
        cameras.push_back(CameraDescription{QStringLiteral("push"), QStringLiteral("Push camera")});
        co_return cameras;
    }
    std::unique_ptr<CameraController> createController(const CameraDescription &, ResolutionPreset, bool) override
    {
        return std::make_unique<Controller>(shared);
    }

    bool streaming() const { return static_cast<bool>(shared->handler); }
    void send() const
    {
        // Without a running stream the frame is dropped.
        if (shared->handler)
            shared->handler(frame());
    }
};

} // namespace tolvic::test
