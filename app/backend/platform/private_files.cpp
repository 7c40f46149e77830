/*
 * Narrows a chain of directories from the root down, one ensureDirectory call per level.
 */
#include "backend/platform/private_files.h"

#include <QDir>

namespace tolvic {

bool PrivateFiles::ensureDirectoryTree(const QString &base, const QString &path, QString *error)
{
    if (base.isEmpty())
        return ensureDirectory(path, error);
    const QString root = QDir::cleanPath(QDir(base).absolutePath());
    const QString leaf = QDir::cleanPath(QDir(path).absolutePath());
    // The added slash keeps siblings out: /a/bc is not inside /a/b.
    if (leaf != root && !leaf.startsWith(root + QLatin1Char('/')))
        return ensureDirectory(leaf, error);
    if (!ensureDirectory(root, error))
        return false;
    QString current = root;
    // For root /a and leaf /a/b/c this makes /a/b, then /a/b/c.
    for (const QString &part : leaf.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        if (!ensureDirectory(current, error))
            return false;
    }
    return true;
}

} // namespace tolvic
