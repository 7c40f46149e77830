#pragma once

#include <QString>

namespace tolvic {

// The whole text of a shipped asset, by its name under the assets folder ("env/prod.json").
// The assets are compiled into the application library. Fails with TextException when missing.
QString loadAssetText(const QString &name);

} // namespace tolvic
