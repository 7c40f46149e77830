#pragma once

#include "backend/box/box.h"

#include <QString>

#include <map>
#include <memory>

namespace tolvic {

// The key-value box store: the boxes of one home directory, each opened once and shared.
class BoxStore {
public:
    // The store of the application, whose home is the application-support directory.
    static BoxStore &instance();

    // Makes `directory` the home of the boxes opened from now on. A trailing separator is dropped.
    void setHomeDirectory(const QString &directory);
    const QString &homeDirectory() const { return m_home; }

    // The open box of that (lowercased) name, or a new opening of it; the home directory is
    // created with its parents when missing, and kept for its owner alone (0700).
    std::shared_ptr<Box> openBox(const QString &name);
    bool isBoxOpen(const QString &name) const;
    // Closes every box this store opened.
    void closeAll();

private:
    QString m_home;
    std::map<QString, std::shared_ptr<Box>> m_boxes;
};

} // namespace tolvic
