#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// Text a user or a server wrote, made safe to show where its look must not lie: bidirectional
// formatting characters could make a name or an address read as something else ("abc.exe" shown
// as "exe.cba"). A name shows every one of them as U+FFFD and is set apart from what surrounds it
// (an isolate).
namespace display_text {

// The controls that set the direction of a whole run: the embeddings and overrides U+202A to
// U+202E and the isolates U+2066 to U+2069.
bool isBidiControl(char16_t c);
// The direction marks U+200E, U+200F and U+061C: invisible letters of one direction. Even inside
// a link laid out left to right on its own, a right-to-left mark before "100_200" shows it as
// "200_100", and in a name a mark beside each dot turns "pdf.invoice.exe" into
// "exe.invoice.pdf": links and names show them. After an address, where right-to-left writing
// puts one, a mark is text after the link.
bool isDirectionMark(char16_t c);
// Whether the text holds any control or mark, or a right-to-left letter (which an isolate keeps
// from reordering what surrounds it).
bool needsIsolating(QStringView text);
// The text with every control and mark shown as U+FFFD (one for one).
QString showBidiControls(QString text);
// A name as it is shown: unchanged when it holds no control, no mark and no right-to-left letter;
// otherwise its controls and marks shown and the whole set apart in a first-strong isolate
// (U+2068 ... U+2069).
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
