#pragma once

#include <QString>

#include <stdexcept>

namespace tolvic {

// Base of exceptions whose what() is a fixed, user-safe text.
class TextException : public std::runtime_error {
public:
    explicit TextException(const QString &text)
        : std::runtime_error(text.toStdString())
        , m_text(text)
    {
    }
    const QString &text() const { return m_text; }

private:
    QString m_text;
};

} // namespace tolvic
