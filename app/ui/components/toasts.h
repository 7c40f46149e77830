#pragma once

#include <QString>

namespace tolvic {

// A toast titled "Error" / "Success" over the running application; returns at once. Without an
// active toast host it shows nothing and logs a warning.
void showErrorToast(const QString &message);
void showSuccessToast(const QString &message);

} // namespace tolvic
