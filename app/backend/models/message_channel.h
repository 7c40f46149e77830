#pragma once

namespace tolvic {

// Where a message was sent: the face-verified channel, the ordinary one, or a system notice.
// The payload writes `system` as -1, the database as 2; convert only at those boundaries.
enum class MessageChannel { tolvicOn = 0, tolvicOff = 1, system = 2 };

} // namespace tolvic
