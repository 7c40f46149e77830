/*
 * Checks a password's length, then scans it once, collecting which character classes occur.
 */
#include "backend/utils/password.h"

namespace tolvic {

bool isValidPassword(const QString &password)
{
    static const QString kSpecials = QStringLiteral("!@#$%^&*(),.?\":{}|<>");
    if (password.size() < 8)
        return false;
    bool upper = false, lower = false, digit = false, special = false;
    for (const QChar ch : password) {
        // Only ASCII ranges count: "É" adds to the length but is no upper-case letter. "Abcdef1!"
        // just passes.
        const char16_t u = ch.unicode();
        upper |= (u >= u'A' && u <= u'Z');
        lower |= (u >= u'a' && u <= u'z');
        digit |= (u >= u'0' && u <= u'9');
        special |= kSpecials.contains(ch);
    }
    return upper && lower && digit && special;
}

} // namespace tolvic
