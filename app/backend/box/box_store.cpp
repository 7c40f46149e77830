/*
 * Hands out shared boxes by lowercased name from one home directory, which must be set before
 * openBox() is called.
 */
#include "backend/box/box_store.h"

#include "backend/box/box_exception.h"
#include "backend/platform/private_files.h"

namespace tolvic {

BoxStore &BoxStore::instance()
{
    static BoxStore store;
    return store;
}

void BoxStore::setHomeDirectory(const QString &directory)
{
    QString home = directory;
    // Repeated separators go too, so "/data//" becomes "/data", while the root "/" stays because
    // one character is kept.
    while (home.size() > 1 && (home.endsWith(QLatin1Char('\\')) || home.endsWith(QLatin1Char('/'))))
        home.chop(1);
    m_home = home;
}

std::shared_ptr<Box> BoxStore::openBox(const QString &name)
{
    if (m_home.isEmpty())
        throw BoxException(QStringLiteral("The box store has no home directory."));
    const QString key = name.toLower();
    auto it = m_boxes.find(key);
    // A box that was closed elsewhere stays in the map; it is opened anew below and its entry
    // replaced.
    if (it != m_boxes.end() && it->second->isOpen())
        return it->second;
    QString reason;
    if (!PrivateFiles::ensureDirectory(m_home, &reason))
        throw BoxException(QStringLiteral("Cannot prepare the box directory %1: %2").arg(m_home, reason));
    auto box = Box::open(m_home, key);
    m_boxes[key] = box;
    return box;
}

bool BoxStore::isBoxOpen(const QString &name) const
{
    auto it = m_boxes.find(name.toLower());
    return it != m_boxes.end() && it->second->isOpen();
}

void BoxStore::closeAll()
{
    for (auto &[name, box] : m_boxes)
        box->close();
    m_boxes.clear();
}

} // namespace tolvic
