#include "cloudctrl/logexcerpt.h"

#include "logging/logging.h"
#include "json/entity.h"
#include "json/writer.h"

#include <algorithm>

namespace cci {

namespace {

// Blanks per step of indentation.
constexpr int IndentUnit = 2;

// The note that follows a cut excerpt.
QByteArray cutNote(quint64 total, qsizetype shown)
{
    return "... [" + QByteArray::number(total - quint64(shown)) + " more bytes]";
}

} // namespace

QByteArray logExcerpt(const minijson::CEntity &entity, qsizetype limit)
{
    minijson::BoundedOptions options;
    options.unit = std::string(IndentUnit, ' ');
    options.budget = size_t(std::max<qsizetype>(limit, 0));
    options.hexControlBytes = true;
    std::uint64_t total = 0;
    const std::string text = minijson::ToBoundedString(entity, options, &total);
    const QByteArray excerpt(text.data(), qsizetype(text.size()));
    return total > text.size() ? excerpt + cutNote(total, excerpt.size()) : excerpt;
}

QByteArray logExcerpt(const QByteArray &text, qsizetype limit)
{
    const qsizetype shown = std::max<qsizetype>(limit, 0);
    // Escaped in pieces: past the excerpt a long text is only measured.
    constexpr qsizetype Piece = 4096;
    QByteArray excerpt;
    quint64 total = 0;
    for (qsizetype at = 0; at < text.size(); at += Piece) {
        const QByteArray piece = escapeControlBytes(
            QByteArrayView(text).sliced(at, std::min(Piece, text.size() - at)));
        total += quint64(piece.size());
        if (excerpt.size() <= shown)
            excerpt += piece.left(shown + 1 - excerpt.size());
    }
    if (total <= quint64(shown))
        return excerpt;
    // Back to the lead byte of a UTF-8 sequence that the cut would split.
    qsizetype cut = shown;
    for (int i = 0; i < 3 && cut > 0 && (quint8(excerpt[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    excerpt.truncate(cut);
    return excerpt + cutNote(total, cut);
}

} // namespace cci
