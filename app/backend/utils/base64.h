#pragma once

#include "backend/text_exception.h"

#include <QByteArray>
#include <QString>

namespace tolvic {

class FormatException : public TextException {
public:
    using TextException::TextException;
};

// Decodes base64 text; "-" and "_" count as "+" and "/", and missing "=" padding is added.
// Any other character outside the alphabet fails with FormatException.
QByteArray bytesFromBase64(const QString &text);
QByteArray bytesFromBase64(const QByteArray &text);

// bytesFromBase64, then UTF-8; invalid UTF-8 fails with FormatException.
QString stringFromBase64(const QString &text);

// Standard alphabet without padding, the form libolm reads and writes.
QByteArray toUnpaddedBase64(const QByteArray &bytes);

} // namespace tolvic
