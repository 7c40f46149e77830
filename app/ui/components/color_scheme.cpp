/*
 * Derives a dark flag from the application palette, read once at construction and again at each
 * palette or theme event that the filter sees on the application.
 */
#include "ui/components/color_scheme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace tolvic {

ColorScheme::ColorScheme(QObject *parent)
    : QObject(parent)
{
    if (qApp)
        qApp->installEventFilter(this);
    refresh();
}

ColorScheme::~ColorScheme() = default;

bool ColorScheme::dark() const
{
    return m_dark;
}

bool ColorScheme::isDarkPalette(const QPalette &palette)
{
    // Strictly darker: equal lightness counts as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

bool ColorScheme::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
        refresh();
    // The base returns false, so the event still goes on to the application.
    return QObject::eventFilter(watched, event);
}

void ColorScheme::refresh()
{
    const bool dark = isDarkPalette(QGuiApplication::palette());
    if (dark == m_dark)
        return;
    m_dark = dark;
    emit darkChanged();
}

} // namespace tolvic
