#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// Text a user or a server wrote, made safe to show where its look must not lie: bidirectional
// formatting characters (embeddings, overrides, isolates and the direction marks) could make a
// name or an address read as something else ("abc.exe" shown as "exe.cba"). Here they are shown
// as U+FFFD and the text is set apart from what surrounds it (an isolate).
namespace display_text {

// The bidirectional formatting characters: U+061C, U+200E, U+200F, U+202A to U+202E and U+2066
// to U+2069.
bool isBidiControl(char16_t c);
// Whether the text holds any of them, or a right-to-left letter (which an isolate keeps from
// reordering what surrounds it).
bool needsIsolating(QStringView text);
// The text with every bidirectional formatting character shown as U+FFFD (one for one).
QString showBidiControls(QString text);
// A name as it is shown: unchanged when it holds no bidirectional formatting character and no
// right-to-left letter; otherwise its formatting characters shown and the whole set apart in a
// first-strong isolate (U+2068 ... U+2069).
QString isolatedName(const QString &name);

} // namespace display_text

// The screens' access to display_text: `DisplayText.fileName(name)`.
class DisplayText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit DisplayText(QObject *parent = nullptr);

    Q_INVOKABLE QString fileName(const QString &name) const;
};

} // namespace tolvic
