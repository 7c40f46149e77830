#pragma once

#include <QString>

namespace tolvic {

// The desktop's folders for the user's own files, where file dialogs start.
enum class UserFolder { home, pictures, videos, documents, downloads };

// The folder of `kind` as the desktop names it (its user-folder settings, else the usual name in
// the home folder) when it exists; the user's home folder otherwise, and for `home`. Never the
// program's working directory.
QString userFolder(UserFolder kind);

} // namespace tolvic
