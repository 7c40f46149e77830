// The tray of pending attachments in QML: tile sizes, fallbacks, Remove and the tap on a document.
#include "qml_harness.h"

#include "ui/components/toast_host.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QQmlProperty>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> found;
    for (QQuickItem *item : allItems(root)) {
        if (item->objectName() == name && item->isVisible())
            found << item;
    }
    std::sort(found.begin(), found.end(), [](QQuickItem *a, QQuickItem *b) {
        return a->mapToScene({0, 0}).x() < b->mapToScene({0, 0}).x();
    });
    return found;
}

TEST(AttachmentTrayTest, TilesTakeTheirThumbnailsAspectAndRemoveTheirOwnAttachment)
{
    QTemporaryDir dir;
    const auto picture = [&dir](const QString &name, QSize size) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::blue);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    };
    const QString square = picture(QStringLiteral("square.png"), QSize(300, 300));
    const QString wide = picture(QStringLiteral("wide.jpg"), QSize(1600, 900));
    const QString panorama = picture(QStringLiteral("panorama.png"), QSize(2000, 200));
    const QString notes = dir.filePath(QStringLiteral("notes.txt"));
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();

    const QString qml = QStringLiteral(R"(
import QtQuick
import Tolvic.Composer
AttachmentPreview {
    width: 900
    property var removed: []
    attachments: [
        {filename: "square.png", path: "%1", thumbPath: "", type: "image"},
        {filename: "wide.jpg", path: "%2", thumbPath: "", type: "image"},
        {filename: "panorama.png", path: "%3", thumbPath: "", type: "image"},
        {filename: "clip.mp4", path: "%4/clip.mp4", thumbPath: "", type: "video"},
        {filename: "note.m4a", path: "%4/note.m4a", thumbPath: "", type: "audio"},
        {filename: "notes.txt", path: "%5", thumbPath: "", type: "document"}
    ]
    onRemoveRequested: attachment => removed = removed.concat([attachment.filename])
}
)")
                            .arg(square, wide, panorama, dir.path(), notes);
    QtWarningCapture warnings;
    ScreenUnderTest screen(qml.toUtf8(), QSize(2000, 96));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    const QList<double> expectedWidths{72, 128, 400, 72, 72, 72};
    const auto tileWidths = [&screen] {
        QList<double> widths;
        for (QQuickItem *tile : itemsNamed(screen.root(), QStringLiteral("tileThumbnail")))
            widths << tile->width();
        return widths;
    };
    const QStringList expectedFallbacks{QStringLiteral("Video"), QStringLiteral("Audio"), QStringLiteral("Document")};
    const auto fallbacks = [&screen] {
        QStringList texts;
        for (QQuickItem *label : itemsNamed(screen.root(), QStringLiteral("tileFallback")))
            texts << label->property("text").toString();
        return texts;
    };
    // Each tile loads its thumbnail on its own: wait for all of them. The square's tile is as wide
    // before its thumbnail as after, so its fallback label tells when it has loaded.
    EXPECT_TRUE(processEventsUntil(
        [&] {
            settle(screen.window());
            return tileWidths() == expectedWidths && fallbacks() == expectedFallbacks;
        },
        30000));
    const QList<QQuickItem *> tiles = itemsNamed(screen.root(), QStringLiteral("tileThumbnail"));
    ASSERT_EQ(tiles.size(), 6);
    const QList<double> widths = tileWidths();
    EXPECT_EQ(widths, expectedWidths);
    EXPECT_EQ(tiles[0]->height(), 72);
    EXPECT_EQ(tiles[1]->mapToScene({0, 0}).x() - (tiles[0]->mapToScene({0, 0}).x() + 72), 8);
    EXPECT_EQ(tiles[0]->mapToScene({0, 0}).x(), 4);

    EXPECT_EQ(fallbacks(), expectedFallbacks);

    const QList<QQuickItem *> removes = itemsNamed(screen.root(), QStringLiteral("tileRemove"));
    ASSERT_EQ(removes.size(), 6);
    QMetaObject::invokeMethod(removes[1], "clicked");
    EXPECT_EQ(screen.root()->property("removed").toStringList(), QStringList{QStringLiteral("wide.jpg")});
    EXPECT_TRUE(controlsWithoutAccessibleName(screen.root()).isEmpty())
        << qPrintable(controlsWithoutAccessibleName(screen.root()).join(", "));
    EXPECT_TRUE(richTextItems(screen.root()).isEmpty());
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join("\n"));
}

} // namespace
} // namespace tolvic::test
