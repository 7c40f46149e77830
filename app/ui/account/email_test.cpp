#include "ui/account/email_test.h"

#include <QRegularExpression>

namespace tolvic {

bool isValidEmail(const QString &text)
{
    // Anchored with \A and \z: a plain "$" would also accept a trailing line break. Unicode
    // white space counts as white space, as in the pattern's original dialect.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(
            R"((([^<>()[\]\\.,;:\s@"]+(\.[^<>()[\]\\.,;:\s@"]+)*)|(".+"))@((\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\])|(([a-zA-Z\-0-9]+\.)+[a-zA-Z]{2,})))")),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(text).hasMatch();
}

} // namespace tolvic
