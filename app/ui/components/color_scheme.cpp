#include "ui/components/color_scheme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

namespace tolvic {

namespace {

std::optional<bool> &forced()
{
    static std::optional<bool> value;
    return value;
}

QList<QPointer<ColorScheme>> &instances()
{
    static QList<QPointer<ColorScheme>> list;
    return list;
}

} // namespace

ColorScheme::ColorScheme(QObject *parent)
    : QObject(parent)
{
    instances().append(this);
    if (qApp)
        qApp->installEventFilter(this);
    refresh();
}

ColorScheme::~ColorScheme()
{
    instances().removeAll(this);
}

bool ColorScheme::dark() const
{
    return m_dark;
}

void ColorScheme::setForced(std::optional<bool> dark)
{
    forced() = dark;
    for (const auto &instance : instances()) {
        if (instance)
            instance->refresh();
    }
}

bool ColorScheme::isDarkPalette(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

bool ColorScheme::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
        refresh();
    return QObject::eventFilter(watched, event);
}

void ColorScheme::refresh()
{
    const bool dark = forced() ? *forced() : isDarkPalette(QGuiApplication::palette());
    if (dark == m_dark)
        return;
    m_dark = dark;
    emit darkChanged();
}

} // namespace tolvic
