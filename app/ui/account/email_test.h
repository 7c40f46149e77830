#pragma once

#include <QString>

namespace tolvic {

// The e-mail test of the account screens: the whole text, untrimmed and case-sensitive, is a
// local part (dot-separated runs, or any quoted text), "@", and a bracketed dotted quad or a
// domain ending in a label of at least two ASCII letters.
bool isValidEmail(const QString &text);

} // namespace tolvic
