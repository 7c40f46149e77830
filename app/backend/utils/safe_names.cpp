#include "backend/utils/safe_names.h"

#include <QRegularExpression>

namespace tolvic {

// One compiled pattern per thread: the checks run on the UI thread and on the database worker.
// anchoredPattern matches the whole text only ("^…$" would also accept a trailing line break).

bool isPlainId(const QString &id)
{
    thread_local const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,64}")));
    return pattern.match(id).hasMatch();
}

bool isPlainExtension(const QString &extension)
{
    thread_local const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]{1,16}")));
    return pattern.match(extension).hasMatch();
}

} // namespace tolvic
