/*
 * Passes page lookups on to PdfAttachmentPageMemory and builds local file URLs.
 */
#include "ui/media/attachment_preview_support.h"

#include "ui/media/attachment_preview.h"

namespace tolvic {

int PreviewSupport::initialPageFor(const QString &messageId) const
{
    return PdfAttachmentPageMemory::initialPageFor(messageId);
}

void PreviewSupport::rememberPage(int page, const QString &messageId)
{
    PdfAttachmentPageMemory::rememberPage(page, messageId);
}

QUrl PreviewSupport::localFileUrl(const QString &path) const
{
    // No path gives an empty URL, not one made from an empty name.
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

} // namespace tolvic
