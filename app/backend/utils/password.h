#pragma once

#include <QString>

namespace tolvic {

// At least 8 UTF-16 units with an upper-case and a lower-case ASCII letter, a digit and one of
// ! @ # $ % ^ & * ( ) , . ? " : { } | < >
bool isValidPassword(const QString &password);

} // namespace tolvic
