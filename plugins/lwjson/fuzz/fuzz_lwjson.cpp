// Feeds arbitrary byte streams, cut into arbitrary pieces, through the brace-counting framer, the
// JSON parser and the machine JSON conversion, and checks what the framer promises.

#include "charcountstreamsplitter.h"
#include "datasets/datasets.h"
#include "jsonparser.h"

#include <QByteArray>
#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>

namespace {
// Small, so that the overflow path is reached often.
constexpr int c_maxSize = 512;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// The rule the one-pass backslash repair must match: one fix at a time from the start.
QString escapeOneAtATime(QString text)
{
    static const QRegularExpression pattern(JsonParser::mc_singleBackslash);
    for (QRegularExpressionMatch m = pattern.match(text); m.hasMatch(); m = pattern.match(text))
        // Beside the matched backslash: the character before it may take two UTF-16 units.
        text.insert(text.indexOf(QLatin1Char('\\'), m.capturedStart()), QLatin1Char('\\'));
    return text;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    registerDatasetTypes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: mode and piece size; the rest is the stream.
    const bool stopAfterFirst = data[0] & 1;
    const int piece = 1 + (data[0] >> 1);
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), int(size - 1));

    int messages = 0;
    CharCountStreamsplitter splitter(
        '{', '}', c_maxSize, stopAfterFirst, [&](const QByteArray& message) {
            ++messages;
            check(!stopAfterFirst || messages == 1);
            check(message.size() <= c_maxSize);
            if (!message.isEmpty())
                check(message.startsWith('{') && message.endsWith('}'));
            bool ok = false;
            const MappedJsonData result = lwJsonToStruct(JsonParser::parse(message), &ok);
            check(ok == result.error.isNull());
            // A successful conversion always carries a time, the
            // current one at the least.
            check(!ok || result.timestamp.isValid());
        });

    for (int pos = 0; pos < stream.size(); pos += piece)
        splitter.receiveData(stream.mid(pos, piece));

    if (stream.size() <= 256) {
        const QString text = QString::fromUtf8(stream);
        QString repaired = text;
        JsonParser::escapeSingleBackslashes(repaired);
        check(repaired == escapeOneAtATime(text));
    }
    return 0;
}
