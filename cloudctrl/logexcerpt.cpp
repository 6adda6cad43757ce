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

static_assert(MaxLogEscapeSize <= minijson::kMaxQuoteSize);

} // namespace

QByteArray logExcerpt(const minijson::CEntity &entity, qsizetype limit)
{
    minijson::BoundedOptions options;
    options.unit = std::string(IndentUnit, ' ');
    options.budget = size_t(std::max<qsizetype>(limit, 0));
    options.quote = escapeCharacter;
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
    for (qsizetype at = 0, end = 0; at < text.size(); at = end) {
        // A character is not split between two pieces, each of which would show its part as
        // bytes that are not UTF-8. Past a lead byte at most three continuation bytes follow.
        end = std::min(at + Piece, text.size());
        for (int i = 0; i < 3 && end < text.size() && (quint8(text[end]) & 0xC0) == 0x80; ++i)
            ++end;
        const QByteArray piece = escapeControlBytes(QByteArrayView(text).sliced(at, end - at));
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
