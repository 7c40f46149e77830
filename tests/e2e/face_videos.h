#pragma once

#include <QImage>
#include <QString>

#include <vector>

namespace tolvic::test {

// Camera videos for the screens' face flows, made at test time from the face photos of
// tests/fixtures/faces (in TOLVIC_SOURCE_DIR, else the source tree it was built from): what a file camera shows when the user, somebody
// else or nobody sits before it. Every frame is 512 × 512 on a grey background.

// The photo tests/fixtures/faces/`name`; a null image when it cannot be read.
QImage facePhoto(const QString &name);
// The enrolled user (astronaut.jpg) moving a little: turning, nearing, leaning, lit differently.
std::vector<QImage> enrolledUserFrames(int count);
// Another person (messi_face.jpg), moving a little the same way.
std::vector<QImage> otherPersonFrames(int count);
// Nobody: the empty background with a soft shade moving over it.
std::vector<QImage> emptyRoomFrames(int count);

// Encodes the frames as an MPEG-4 video (4:2:0) in a Matroska file at `fps`; false on failure.
bool writeCameraVideo(const QString &path, const std::vector<QImage> &frames, int fps);

} // namespace tolvic::test
