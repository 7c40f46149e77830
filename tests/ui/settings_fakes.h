/*
 * Stands in for the user store and the face engine behind the settings view model, so that a test
 * decides what they answer and when. The test pushes user rows through the captured watcher, and
 * queues or flags the outcome of each face operation. Calls are recorded as they are made, while
 * task results wait at a gate, so a test can close the gate and look at the state in between. The
 * closures handed out point back at their fake, which has to outlive the view model.
 */
#pragma once

#include "backend/repository/session/user_repository.h"
#include "ui/face/face_operations.h"
#include "ui_fakes.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

// The settings screen's fakes: the current user's row, its writes and the face operations.
namespace tolvic::test {

// Without face data (std::nullopt) the row is that of a user who has no registered face.
inline User userRow(std::optional<QString> faceData, QString first = QStringLiteral("Alice"), QString last = QStringLiteral("Ames"))
{
    User user;
    user.id = QStringLiteral("alice");
    user.firstName = std::move(first);
    user.lastName = std::move(last);
    user.email = QStringLiteral("alice@acme.test");
    user.faceData = std::move(faceData);
    return user;
}

// The current user's row, pushed by the test; writes are recorded and may fail.
class FakeUserRepository : public UserRepository {
public:
    // Holds the callback of the latest subscriber: a second view model on the same fake replaces
    // the first one's.
    std::function<void(std::optional<User>)> watcher;
    QStringList calls;
    QList<QByteArray> pictures;
    bool failFaceData = false;
    bool failPicture = false;
    bool failClear = false;
    Gate gate;

    void push(std::optional<User> user)
    {
        // The assertion fails when no view model has subscribed yet. It leaves only this function,
        // so the calling test runs on.
        ASSERT_TRUE(watcher);
        watcher(std::move(user));
    }

    SelectQuery<User> getUser(QString) override { throw std::logic_error("not used"); }
    SelectQuery<User> getAllUsers() override { throw std::logic_error("not used"); }
    SelectQuery<User> getFirstUsers(int) override { throw std::logic_error("not used"); }
    SelectQuery<User> getOtherUserInConversation(QString) override { throw std::logic_error("not used"); }
    QCoro::Task<QStringList> getActiveDeviceIdsForUser(QString) override { throw std::logic_error("not used"); }
    LiveQuery watchCurrentUser(std::function<void(std::optional<User>)> onData, Database::ErrorHandler) override
    {
        // The returned query is empty; rows reach the view model only through the stored callback.
        watcher = std::move(onData);
        return LiveQuery();
    }
    QCoro::Task<> updateUserProfilePicture(QByteArray bytes) override
    {
        calls.append(QStringLiteral("updateUserProfilePicture"));
        pictures.append(bytes);
        // The flag is passed by value, so it counts as it stood at the call, even if the test
        // changes it while the gate is closed.
        return finish(failPicture);
    }
    QCoro::Task<> updateCurrentUserFaceData(QString faceData) override
    {
        calls.append(QStringLiteral("updateCurrentUserFaceData ") + faceData);
        return finish(failFaceData);
    }
    QCoro::Task<> clearCurrentUserFaceRegistrationData() override
    {
        calls.append(QStringLiteral("clearCurrentUserFaceRegistrationData"));
        return finish(failClear);
    }

private:
    QCoro::Task<> finish(bool fail)
    {
        // The failure comes after the wait, so a held write looks the same to the caller whether
        // it will fail or not.
        co_await gate.wait();
        if (fail)
            throw std::runtime_error("write failed");
    }
};

// Face operations answered from queues, each held at a gate; every call is recorded.
struct ScriptedFace {
    QStringList calls;
    std::deque<EnrollResult> enrollResults;
    std::deque<FaceVerificationStatus> verifyResults;
    bool failInit = false;
    bool failVerify = false;
    bool failReset = false;
    Gate gate;

    FaceOperations operations()
    {
        FaceOperations ops;
        // Runs and throws synchronously, without passing the gate.
        ops.init = [this] {
            calls.append(QStringLiteral("init"));
            if (failInit)
                throw std::runtime_error("no models");
        };
        ops.resetEnrollment = [this] {
            calls.append(QStringLiteral("resetEnrollment"));
            if (failReset)
                throw std::runtime_error("worker gone");
        };
        ops.enroll = [this](CameraImage) -> QCoro::Task<EnrollResult> {
            calls.append(QStringLiteral("enroll"));
            // Taken at the call and not at the gate. There is no default answer as in verify, so a
            // test queues one result for each enroll call it causes.
            EnrollResult result = enrollResults.front();
            enrollResults.pop_front();
            return answerEnroll(result);
        };
        ops.verify = [this](CameraImage, QString faceData) -> QCoro::Task<FaceVerificationResult> {
            calls.append(QStringLiteral("verify ") + faceData);
            // An empty queue answers noFace, which lets a running camera deliver more frames than
            // the test has scripted.
            const FaceVerificationStatus status = verifyResults.empty() ? FaceVerificationStatus::noFace : verifyResults.front();
            if (!verifyResults.empty())
                verifyResults.pop_front();
            return answerVerify(status);
        };
        return ops;
    }

private:
    QCoro::Task<EnrollResult> answerEnroll(EnrollResult result)
    {
        co_await gate.wait();
        co_return result;
    }
    QCoro::Task<FaceVerificationResult> answerVerify(FaceVerificationStatus status)
    {
        co_await gate.wait();
        // Unlike the status, this flag is read after the gate, so a test can still set it while
        // the check is held.
        if (failVerify)
            throw std::runtime_error("engine failed");
        co_return FaceVerificationResult{status};
    }
};

// A 2x2 BGRA frame, which encodes as PNG; without planes it does not.
inline CameraImage frame(bool encodable = true)
{
    CameraImage image;
    image.formatRaw = QStringLiteral("BGRA");
    image.width = 2;
    image.height = 2;
    // Two pixels of 4 bytes make a row of 8, and two rows make the 16 bytes.
    if (encodable)
        image.planes.push_back({QByteArray(16, '\x7f'), 4, 8});
    return image;
}

} // namespace tolvic::test
