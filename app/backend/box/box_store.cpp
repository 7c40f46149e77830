#include "backend/box/box_store.h"

#include "backend/box/box_exception.h"

#include <QDir>

namespace tolvic {

BoxStore &BoxStore::instance()
{
    static BoxStore store;
    return store;
}

void BoxStore::setHomeDirectory(const QString &directory)
{
    QString home = directory;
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
    if (it != m_boxes.end() && it->second->isOpen())
        return it->second;
    if (!QDir().mkpath(m_home))
        throw BoxException(QStringLiteral("Cannot create the box directory %1.").arg(m_home));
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
