#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

// Where an enrolment's face data is stored: the signed-in user's row. The user repository of the
// engine provides this one method (updateCurrentUserFaceData, which also sets the row's update
// time); the face layer names only what it needs so that it does not depend on the engine.
class FaceDataRepository {
public:
    virtual ~FaceDataRepository() = default;
    // Fails with "No logged in user found." when nobody is signed in.
    virtual QCoro::Task<> updateCurrentUserFaceData(QString faceData) = 0;
};

} // namespace tolvic
