// The photo dialog's camera work when the dialog goes (closed, or destroyed) while the camera
// opens or takes a picture: a camera opened late is released, a photo taken late is removed, and
// nothing reaches the dialog that went.
#include "ui/composer/camera_capture_view_model.h"

#include "backend/face/camera_service.h"
#include "backend/service_registry.h"
#include "ui/components/toast_host.h"

#include "support/gate.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

struct CameraWork {
    std::shared_ptr<Gate> opening;  // initialize() waits here when set
    std::shared_ptr<Gate> shooting; // takePicture() waits here when set
    QString still;                  // the file a picture is written to
    int made = 0;
    int pictures = 0;
    int disposed = 0;
};

class GatedCamera final : public CameraController {
public:
    explicit GatedCamera(std::shared_ptr<CameraWork> work)
        : m_work(std::move(work))
    {
    }
    QCoro::Task<> initialize() override { return open(m_work); }
    QCoro::Task<> startImageStream(ImageHandler) override { co_return; }
    QCoro::Task<> stopImageStream() override { co_return; }
    bool isStreamingImages() const override { return false; }
    QCoro::Task<QString> takePicture() override { return shoot(m_work); }
    QCoro::Task<> dispose() override
    {
        ++m_work->disposed;
        co_return;
    }

private:
    static QCoro::Task<> open(std::shared_ptr<CameraWork> work)
    {
        if (work->opening)
            co_await work->opening->wait();
    }
    static QCoro::Task<QString> shoot(std::shared_ptr<CameraWork> work)
    {
        if (work->shooting)
            co_await work->shooting->wait();
        QFile still(work->still);
        if (still.open(QIODevice::WriteOnly))
            still.write("the camera's bytes");
        still.close();
        ++work->pictures;
        QString path = work->still;
        co_return path;
    }

    std::shared_ptr<CameraWork> m_work;
};

class GatedCameras final : public CameraService {
public:
    explicit GatedCameras(std::shared_ptr<CameraWork> work)
        : m_work(std::move(work))
    {
    }
    QCoro::Task<std::vector<CameraDescription>> availableCameras() override
    {
        std::vector<CameraDescription> cameras{CameraDescription{QStringLiteral("gated"), QStringLiteral("Gated camera")}};
        co_return cameras;
    }
    std::unique_ptr<CameraController> createController(const CameraDescription &, ResolutionPreset, bool) override
    {
        ++m_work->made;
        return std::make_unique<GatedCamera>(m_work);
    }

private:
    std::shared_ptr<CameraWork> m_work;
};

enum class Leaving { stays, closes, isDestroyed };

const char *nameOf(Leaving leaving)
{
    switch (leaving) {
    case Leaving::stays:
        return "stays";
    case Leaving::closes:
        return "closes";
    case Leaving::isDestroyed:
        return "is destroyed";
    }
    return "";
}

class CameraCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.isValid());
        // The photos are written to the temporary directory: this test's own, to see what stays.
        m_previousTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_temp.path().toLocal8Bit());
        ASSERT_EQ(QDir::tempPath(), QDir::cleanPath(m_temp.path()));
        m_toasts.makeActive();
        m_work->still = QDir(m_temp.path()).filePath(QStringLiteral("still.jpg"));
        ServiceRegistry::instance().put<CameraService>(std::make_shared<GatedCameras>(m_work));
    }
    void TearDown() override
    {
        ServiceRegistry::instance().remove<CameraService>();
        qputenv("TMPDIR", m_previousTemp);
    }

    static void leave(std::unique_ptr<CameraCaptureViewModel> &model, Leaving leaving)
    {
        if (leaving == Leaving::closes)
            model->close();
        else if (leaving == Leaving::isDestroyed)
            model.reset();
    }
    QStringList tempFiles() const { return QDir(m_temp.path()).entryList(QDir::Files); }

    QTemporaryDir m_temp;
    QByteArray m_previousTemp;
    ToastHost m_toasts;
    std::shared_ptr<CameraWork> m_work = std::make_shared<CameraWork>();
};

TEST_F(CameraCaptureTest, ACameraThatOpensAfterTheDialogWentIsReleased)
{
    for (Leaving leaving : {Leaving::stays, Leaving::closes, Leaving::isDestroyed}) {
        SCOPED_TRACE(nameOf(leaving));
        *m_work = CameraWork{std::make_shared<Gate>(), nullptr, m_work->still};
        auto model = std::make_unique<CameraCaptureViewModel>();
        model->startCamera();
        ASSERT_TRUE(processEventsUntil([&] { return m_work->made == 1 && m_work->opening->waiting() == 1; }));
        leave(model, leaving);
        m_work->opening->open();
        if (leaving == Leaving::stays) {
            ASSERT_TRUE(processEventsUntil([&] { return model->isCameraReady(); }));
            EXPECT_EQ(m_work->disposed, 0) << "the dialog's camera stays open while the dialog does";
            model.reset();
        }
        ASSERT_TRUE(processEventsUntil([&] { return m_work->disposed == 1; }));
        if (model)
            EXPECT_FALSE(model->isCameraReady()) << "a closed dialog shows no camera";
    }
}

TEST_F(CameraCaptureTest, APhotoTakenAfterTheDialogWentIsRemoved)
{
    for (Leaving leaving : {Leaving::stays, Leaving::closes, Leaving::isDestroyed}) {
        SCOPED_TRACE(nameOf(leaving));
        *m_work = CameraWork{nullptr, std::make_shared<Gate>(), m_work->still};
        auto model = std::make_unique<CameraCaptureViewModel>();
        model->startCamera();
        ASSERT_TRUE(processEventsUntil([&] { return model->canCapture(); }));
        QSignalSpy captured(model.get(), &CameraCaptureViewModel::captured);
        model->capture();
        ASSERT_TRUE(processEventsUntil([&] { return m_work->shooting->waiting() == 1; }));
        leave(model, leaving);
        m_work->shooting->open();
        // The picture is read, its file removed and the photo written in one go.
        ASSERT_TRUE(processEventsUntil([&] { return m_work->pictures == 1 && !QFileInfo::exists(m_work->still); }));
        if (leaving == Leaving::stays) {
            ASSERT_EQ(captured.count(), 1);
            const QString path = captured.at(0).at(0).toMap().value(QStringLiteral("path")).toString();
            EXPECT_EQ(tempFiles(), QStringList{QFileInfo(path).fileName()});
            EXPECT_FALSE(model->state().isCapturing);
            QFile::remove(path);
        } else {
            EXPECT_EQ(captured.count(), 0);
            EXPECT_EQ(tempFiles(), QStringList()) << "the photo of a dialog that went is removed";
        }
        model.reset();
        ASSERT_TRUE(processEventsUntil([&] { return m_work->disposed == 1; }));
    }
}

} // namespace
} // namespace tolvic::test
