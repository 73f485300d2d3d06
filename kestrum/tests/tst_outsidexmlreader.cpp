/*
 * Tests OutsideXmlReader, a QXmlStreamReader that refuses documents holding a DTD or exceeding
 * limits on attributes, names, namespace declarations and URIs, depth and NUL characters. Many
 * cases run a plain QXmlStreamReader beside it as a baseline: the plain reader shows whether a DTD
 * or an entity expansion ("LAUGH") is there to refuse, and on honest documents it gives the tokens
 * the guarded reader must match. Input arrives as text, UTF-8 bytes, UTF-16 bytes and bytes in
 * declared encodings. HostileDeclarations supplies the hostile documents and their many byte
 * forms. Byte input is decoded once by the reader, and its checks look at that text.
 */
#include "kestrum/outsidexmlreader.h"
#include "kestrum/tests/hostiledeclarations.h"

#include <QTextCodec>
#include <QtTest>

using Kestrum::OutsideXmlReader;

namespace {

// Every token the reader gives, by kind and text, up to its end or first error.
QStringList tokens(QXmlStreamReader& reader)
{
    // Reads to the end or the first error, which also sets atEnd. Start elements appear as
    // "<name", character data as its text, DTD tokens as "DTD"; other tokens are left out.
    QStringList seen;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement())
            seen << QStringLiteral("<") + reader.name().toString();
        else if (reader.isCharacters())
            seen << reader.text().toString();
        else if (reader.tokenType() == QXmlStreamReader::DTD)
            seen << QStringLiteral("DTD");
    }
    return seen;
}

// Why the reader, reading what it was given, breaks the guard; empty when it does not. `text`
// is the text it reads: where Qt's own reader meets a DTD in it, holdsDtd() must say so, of the
// text and of the reader.
QString breach(OutsideXmlReader& reader, const QString& text)
{
    // The plain reader runs on the same text as a baseline. Where it meets a DTD, both the static
    // check on the text and the guarded reader must report one.
    QXmlStreamReader plain(text);
    const bool plainMeetsDtd = tokens(plain).contains(QStringLiteral("DTD"));
    if (plainMeetsDtd && !OutsideXmlReader::holdsDtd(text))
        return QStringLiteral("Qt's reader meets a DTD that holdsDtd() does not see");
    if (plainMeetsDtd && !reader.holdsDtd())
        return QStringLiteral("Qt's reader meets a DTD that the reader was not refused for");
    // Only then is the guarded reader read. It must give neither a DTD token nor "LAUGH", the
    // replacement text of every entity in these documents.
    const QStringList seen = tokens(reader);
    if (seen.contains(QStringLiteral("DTD")))
        return QStringLiteral("the reader reports a DTD token");
    if (seen.join(QString()).contains(QStringLiteral("LAUGH")))
        return QStringLiteral("the reader gives entity text");
    return QString();
}

} // namespace

class TestOutsideXmlReader : public QObject
{
    Q_OBJECT
private slots:
    void refusesDocumentTypeDeclarations_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<bool>("refused");

        // A DOCTYPE anywhere outside a comment, CDATA section or instruction is refused, in any
        // case of letters. Inside those, and behind an unclosed comment, it is only text.
        QTest::newRow("plain") << "<a x=\"1\">t&amp;u</a>" << false;
        QTest::newRow("declaration and comment before the root")
            << "<?xml version=\"1.0\"?><!-- c --><?pi d?><a/>" << false;
        QTest::newRow("entity") << "<!DOCTYPE a [<!ENTITY e \"LAUGH\">]><a>&e;</a>" << true;
        QTest::newRow("after declaration, comment and instruction")
            << "<?xml version=\"1.0\"?>\n<!-- c --><?pi d?><!DOCTYPE a><a/>" << true;
        QTest::newRow("parameter entities")
            << "<!DOCTYPE a [<!ENTITY % p \"<!ENTITY e 'LAUGH'>\">%p;%p;]><a>&e;</a>" << true;
        QTest::newRow("external") << "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>" << true;
        QTest::newRow("inside an element")
            << "<a>t<!DOCTYPE b [<!ENTITY e \"LAUGH\">]>&e;</a>" << true;
        QTest::newRow("other case") << "<!doctype a><a/>" << true;
        QTest::newRow("as text of a comment") << "<a><!-- <!DOCTYPE b> --></a>" << false;
        QTest::newRow("as text of a CDATA section") << "<a><![CDATA[<!DOCTYPE b>]]></a>" << false;
        QTest::newRow("as text of an instruction") << "<a><?pi <!DOCTYPE b>?></a>" << false;
        QTest::newRow("behind an unclosed comment") << "<a><!-- <!DOCTYPE b></a>" << false;
        // The reader takes text as UTF-8, where a lone surrogate turns into "?": in front of
        // ">" it ends the instruction there.
        QTest::newRow("behind a lone surrogate that ends an instruction")
            << QString::fromUtf16(u"<?pi \xD800><!DOCTYPE a [<!ENTITY e \"LAUGH\">]><a>&e;</a>")
            << true;
    }

    // Text, UTF-8 bytes and UTF-16 bytes with a byte order mark alike: a refused reader gives
    // nothing, so no entity text ever appears.
    void refusesDocumentTypeDeclarations()
    {
        QFETCH(QString, document);
        QFETCH(bool, refused);

        // The FF FE byte order mark followed by the QString's UTF-16 code units copied as raw
        // bytes.
        QByteArray utf16("\xFF\xFE");
        utf16 += QByteArray(reinterpret_cast<const char*>(document.utf16()), document.size() * 2);

        OutsideXmlReader fromText(document);
        OutsideXmlReader fromUtf8(document.toUtf8());
        OutsideXmlReader fromUtf16(utf16);
        // All three ways of handing over the same document must give the same result.
        for (OutsideXmlReader* reader : {&fromText, &fromUtf8, &fromUtf16}) {
            QCOMPARE(reader->holdsDtd(), refused);
            const QStringList seen = tokens(*reader);
            if (refused) {
                // A refused reader gives no token at all and reports CustomError.
                QCOMPARE(seen, QStringList());
                QCOMPARE(reader->error(), QXmlStreamReader::CustomError);
            } else {
                // An accepted document must give tokens, so the reader did read it, and none of
                // them a DTD.
                QVERIFY2(!seen.isEmpty() && !seen.contains(QStringLiteral("DTD")),
                         qPrintable(seen.join(QLatin1Char(' '))));
            }
            QVERIFY(!seen.join(QString()).contains(QStringLiteral("LAUGH")));
        }
    }

    void noFormOfADtdIsRead_data()
    {
        QTest::addColumn<QString>("document");
        // Each entry pairs a row name with a document.
        for (const auto& document : HostileDeclarations::dtdDocuments())
            QTest::newRow(qPrintable(document.first)) << document.second;
    }

    // Whatever a peer makes of a document that declares entities (see byteForms), handed over as
    // bytes, as characters that are those bytes, or as their text in UTF-8 or as the reader
    // decodes them, it is refused or read without a DTD token and without entity text.
    void noFormOfADtdIsRead()
    {
        QFETCH(QString, document);
        QStringList breaches;
        // Breaches are collected rather than failing at the first, so the report lists up to 20 of
        // them.
        const auto check = [&breaches](const QString& name, OutsideXmlReader& reader,
                                       const QString& text) {
            const QString found = breach(reader, text);
            if (!found.isEmpty())
                breaches << name + QStringLiteral(": ") + found;
        };
        const QVector<HostileDeclarations::Form> forms = HostileDeclarations::byteForms(document);
        // Guards against an empty or short list, which would let the test pass without checking
        // anything.
        QVERIFY(forms.size() > 100);
        for (const HostileDeclarations::Form& form : forms) {
            // The text the reader itself makes of the bytes. breach() runs the plain reader on it,
            // so both readers see the same characters.
            const QString decoded = OutsideXmlReader::decoded(form.bytes);
            OutsideXmlReader fromBytes(form.bytes);
            check(form.name + QStringLiteral(" as bytes"), fromBytes, decoded);
            // Each byte form is also handed over as text in three ways, and each must hold up as
            // well.
            for (const auto& text :
                 {qMakePair(QStringLiteral("as characters"),
                            HostileDeclarations::asCharacters(form.bytes)),
                  qMakePair(QStringLiteral("as UTF-8"),
                            QString::fromUtf8(form.bytes.constData(), form.bytes.size())),
                  qMakePair(QStringLiteral("decoded"), decoded)}) {
                OutsideXmlReader fromText(text.second);
                check(form.name + QLatin1Char(' ') + text.first, fromText, text.second);
            }
        }
        QVERIFY2(breaches.isEmpty(), qPrintable(breaches.mid(0, 20).join(QLatin1Char('\n'))));
    }

    void refusesWhatWouldCostTheReaderDear_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<int>("refusal");

        // Builds an unclosed start tag "<a" with `count` attributes named name0, name1 and so on,
        // each with value "v".
        const auto attributes = [](int count, const QString& name) {
            QString tag = QStringLiteral("<a");
            for (int i = 0; i < count; ++i)
                tag += QStringLiteral(" %1%2=\"v\"").arg(name).arg(i);
            return tag;
        };
        const int none = int(OutsideXmlReader::Refusal::None);
        const int tooMany = int(OutsideXmlReader::Refusal::Attributes);
        const int scope = int(OutsideXmlReader::Refusal::NamespaceDeclarations);
        const int nul = int(OutsideXmlReader::Refusal::NullCharacter);
        // Attributes: 64 are accepted and 65 refused, whether on the root, on an inner tag, or on
        // a tag that never closes.
        QTest::newRow("64 attributes") << attributes(64, "x") + "/>" << none;
        QTest::newRow("65 attributes") << attributes(65, "x") + "/>" << tooMany;
        QTest::newRow("100,000 attributes") << attributes(100000, "x") + "/>" << tooMany;
        QTest::newRow("65 attributes on an inner tag")
            << "<r>" + attributes(65, "x") + "/></r>" << tooMany;
        QTest::newRow("65 attributes, the tag never closed") << attributes(65, "x") << tooMany;
        // Quoted ">" and "=" do not end the tag or start an attribute: 40 + 22 attributes plus y
        // and z make exactly 64. mid(2) drops the second "<a".
        QTest::newRow("\">\" and \"=\" inside quoted values")
            << attributes(40, "x") + " y='a>b=c' z=\"=>=\"" + attributes(22, "w").mid(2) + "/>"
            << none;
        // The quoted "<!--" opens no comment, so the 65-attribute tag after it is still counted.
        QTest::newRow("\"<\" inside a quoted value hides no tag")
            << "<r><a x=\"<!--\"/>" + attributes(65, "x") + "/>--></r>" << tooMany;
        // 64 attributes plus 32 namespace declarations: each is counted against its own limit, and
        // neither is exceeded.
        QTest::newRow("namespace declarations are no attributes")
            << attributes(64, "x") + attributes(32, "xmlns:p").mid(2) + "/>" << none;
        // Tags with 300 attributes inside a comment, CDATA or an instruction are not counted.
        QTest::newRow("tags inside comments, CDATA and instructions")
            << "<r><!--" + attributes(300, "x") + "/>--><![CDATA[" + attributes(300, "x") +
                   "]]><?pi " + attributes(300, "x") + "?></r>"
            << none;
        QTest::newRow("32 namespace declarations") << attributes(32, "xmlns:p") + "/>" << none;
        QTest::newRow("33 namespace declarations") << attributes(33, "xmlns:p") + "/>" << scope;
        // 33 nested elements with one declaration each: declarations in scope add up across the
        // levels.
        QString nested;
        for (int i = 0; i < 33; ++i)
            nested += QStringLiteral("<a xmlns:p%1=\"u\">").arg(i);
        QTest::newRow("33 namespace declarations in nested scopes") << nested << scope;
        QString siblings = QStringLiteral("<r>");
        // Each sibling's declarations leave the scope when it closes, so 100 siblings stay within
        // the limit.
        for (int i = 0; i < 100; ++i)
            siblings += QStringLiteral("<a xmlns=\"u\" xmlns:p=\"v\"><b/></a><c xmlns:q=\"w\"/>");
        QTest::newRow("declarations of siblings leave the scope") << siblings + "</r>" << none;
        const int name = int(OutsideXmlReader::Refusal::NameLength);
        const QString longest(256, QLatin1Char('n'));
        // The limit is 256 characters for the whole name. "xmlns:" plus 250 characters is 256 and
        // passes; with 251 characters (row below) it is 257 and is refused.
        QTest::newRow("names of 256 characters")
            << "<" + longest + " " + longest + "='1' xmlns:" + longest.mid(6) + "='u'></" +
                   longest + ">"
            << none;
        QTest::newRow("element name of 257 characters") << "<" + longest + "n/>" << name;
        QTest::newRow("attribute name of 257 characters") << "<a " + longest + "n='1'/>" << name;
        QTest::newRow("prefix of 251 characters")
            << "<a xmlns:" + longest.mid(5) + "='u'/>" << name;
        QTest::newRow("end tag name of 257 characters") << "<a></" + longest + "n>" << name;
        QTest::newRow("long names inside comments, CDATA and instructions")
            << "<r><!--<" + longest + "n/>--><![CDATA[<" + longest + "n/>]]><?pi <" + longest +
                   "n/>?></r>"
            << none;
        // Builds one attribute " xmlns:prefix='uuu…'" with a URI of `length` characters.
        const auto uri = [](int length, const QString& prefix = QStringLiteral("p")) {
            return QStringLiteral(" xmlns:%1='%2'").arg(prefix, QString(length, QLatin1Char('u')));
        };
        const int uriLength = int(OutsideXmlReader::Refusal::NamespaceUriLength);
        const int scopeLength = int(OutsideXmlReader::Refusal::NamespaceCharacters);
        QTest::newRow("namespace URI of 1024 characters") << "<a" + uri(1024) + "/>" << none;
        QTest::newRow("namespace URI of 1025 characters") << "<a" + uri(1025) + "/>" << uriLength;
        QTest::newRow("default namespace URI of 1025 characters")
            << "<a xmlns=\"" + QString(1025, QLatin1Char('u')) + "\"/>" << uriLength;
        // 1020 characters plus the 5 of "&amp;" make 1025 as written, and that is refused although
        // the value resolves to fewer characters.
        QTest::newRow("a URI counted as written, references included")
            << "<a xmlns:p='" + QString(1020, QLatin1Char('u')) + "&amp;'/>" << uriLength;
        // Four URIs of 1024 in scope make 4096 and pass. One more character in the next row makes
        // 4097 and is refused.
        QTest::newRow("namespace URIs of 4096 characters in scope")
            << "<a" + uri(1024, "p") + uri(1024, "q") + "><b" + uri(1024, "r") + "><c" +
                   uri(1024, "s") + "/></b></a>"
            << none;
        QTest::newRow("namespace URIs of 4097 characters in scope")
            << "<a" + uri(1024, "p") + uri(1024, "q") + "><b" + uri(1024, "r") + "><c" +
                   uri(1024, "s") + uri(1, "t") + "/></b></a>"
            << scopeLength;
        // Each sibling holds 2048 URI characters only while it is open.
        QTest::newRow("URIs of siblings leave the scope")
            << "<r>" + QString("<a" + uri(1024, "p") + uri(1024, "q") + "/>").repeated(100) + "</r>"
            << none;
        const int deep = int(OutsideXmlReader::Refusal::Depth);
        QTest::newRow("256 levels")
            << QString("<a>").repeated(256) + QString("</a>").repeated(256) << none;
        QTest::newRow("257 levels")
            << QString("<a>").repeated(257) + QString("</a>").repeated(257) << deep;
        // The empty element counts as a level: 256 open levels plus <b/> make 257.
        QTest::newRow("256 levels, then an empty element")
            << QString("<a>").repeated(256) + "<b/>" + QString("</a>").repeated(256) << deep;
        QTest::newRow("levels closed again do not count")
            << "<r>" + QString("<a><b/></a>").repeated(1000) + "</r>" << none;
        QTest::newRow("U+0000 in text") << QStringLiteral("<a>x") + QChar(0) + "</a>" << nul;
        QTest::newRow("U+0000 as the last character") << QStringLiteral("<a/>") + QChar(0) << nul;
    }

    // Refused before the reader reads any of it, with the reason; the DOM path's check refuses
    // the same text alike.
    void refusesWhatWouldCostTheReaderDear()
    {
        QFETCH(QString, document);
        QFETCH(int, refusal);

        OutsideXmlReader reader(document);
        QCOMPARE(int(reader.refusal()), refusal);
        // The static check on the text must give the same reason as the reader.
        QCOMPARE(int(OutsideXmlReader::refusal(document)), refusal);
        if (refusal != int(OutsideXmlReader::Refusal::None)) {
            // A refused reader gives Invalid at the first readNext, with CustomError and a
            // nonempty text for the reason.
            QCOMPARE(reader.readNext(), QXmlStreamReader::Invalid);
            QCOMPARE(reader.error(), QXmlStreamReader::CustomError);
            QVERIFY(!OutsideXmlReader::refusalText(reader.refusal()).isEmpty());
        }
    }

    // Bytes are looked at in the encoding the reader reads them in: UTF-16 without a byte order
    // mark, and whatever the declaration names, also an encoding where "<" is another byte.
    void looksAtBytesInTheReadersEncoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("refused");

        const QString dtd = QStringLiteral("<!DOCTYPE a [<!ENTITY e \"LAUGH\">]><a>&e;</a>");
        const auto encoded = [](const char* codec, const QString& text) {
            return QTextCodec::codecForName(codec)->fromUnicode(text);
        };
        const QByteArray declaration = "<?xml version=\"1.0\" encoding=\"%1\"?>";
        // \xE4 is a single byte valid in ISO-8859-1 but not in UTF-8, and the DOCTYPE stands
        // inside a comment, so nothing is refused.
        QTest::newRow("ISO-8859-1") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                                  "<a>\xE4<!-- <!DOCTYPE a> --></a>")
                                    << false;
        QTest::newRow("UTF-16 without byte order mark") << encoded("UTF-16LE", dtd) << true;
        QTest::newRow("UTF-16 declared in UTF-16")
            << encoded("UTF-16BE", QString::fromLatin1(declaration).arg("UTF-16BE") + dtd) << true;
        // The declaration stays ASCII bytes, while the body is in IBM037, where "<" is another
        // byte. A search for "<!DOCTYPE" in the raw bytes would not find it.
        QTest::newRow("EBCDIC") << QByteArray(declaration).replace("%1", "IBM037") +
                                       encoded("IBM037", dtd)
                                << true;
    }

    void looksAtBytesInTheReadersEncoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, refused);

        // What the plain reader makes of the bytes: the row is worth its place only when the
        // reader would expand the entity.
        QXmlStreamReader plain(bytes);
        // The row proves itself first: the plain reader expands the entity exactly in the rows
        // that must be refused.
        QCOMPARE(tokens(plain).contains(QStringLiteral("LAUGH")), refused);

        OutsideXmlReader reader(bytes);
        QCOMPARE(reader.holdsDtd(), refused);
        const QStringList seen = tokens(reader);
        QVERIFY(!seen.contains(QStringLiteral("LAUGH")));
        // Refused means no tokens at all; accepted means some.
        QCOMPARE(seen.isEmpty(), refused);
    }

    // Declarations that would have the reader decode the bytes a second time and skip what a
    // check read: the bytes are decoded once, so the reader reads what the check read, and
    // nothing of the entity reaches it however the declarations are written.
    void readsBytesDecodedOnce_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("plainExpands");

        using namespace HostileDeclarations;
        const QString dtd = QStringLiteral("<!DOCTYPE a [<!ENTITY e \"LAUGH\">]><a>&e;</a>");
        QTest::newRow("declaration naming UTF-16, a comment where the reader skips")
            << namingUtf16(dtd) << true;
        QTest::newRow("declaration naming UTF-32, a comment where the reader skips")
            << namingUtf32(dtd) << true;
        QTest::newRow("declaration naming the encoding twice")
            << namingTheEncodingTwice(dtd) << true;
        // The plain reader refuses a declaration past the start itself.
        QTest::newRow("second declaration") << secondDeclaration(namingUtf16(dtd)) << false;
    }

    void readsBytesDecodedOnce()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, plainExpands);

        QXmlStreamReader plain(bytes);
        QCOMPARE(tokens(plain).contains(QStringLiteral("LAUGH")), plainExpands);

        OutsideXmlReader reader(bytes);
        const QStringList seen = tokens(reader);
        QVERIFY2(!seen.contains(QStringLiteral("LAUGH")) && !seen.contains(QStringLiteral("DTD")),
                 qPrintable(seen.join(QLatin1Char(' '))));
        // The guarded reader ends in an error in every row.
        QVERIFY(reader.hasError());
    }

    void countsInvalidSequencesAsItDecodes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("invalid");

        QTest::newRow("valid UTF-8") << QByteArray("<a>\xC3\xA4</a>") << false;
        // A byte order mark at the start is not an invalid sequence.
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF<a/>") << false;
        // FF FE in the middle of UTF-8 is invalid, not a byte order mark.
        QTest::newRow("invalid in the middle") << QByteArray("<a>\xFF\xFE x</a>") << true;
        QTest::newRow("cut off at the end") << QByteArray("<a/>\xC3") << true;
        QTest::newRow("UTF-16 cut off at the end")
            << QByteArray("\xFF\xFE<\0a\0/\0>\0x", 11) << true;
    }

    // Counting the invalid sequences gives the same text as decoding without.
    void countsInvalidSequencesAsItDecodes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, invalid);

        // Starts at -1 so that the call must write it. Decoding with and without the counter must
        // give the same text, and the count is positive exactly for the invalid rows.
        int counted = -1;
        QCOMPARE(OutsideXmlReader::decodedByFirstBytes(bytes, &counted),
                 OutsideXmlReader::decodedByFirstBytes(bytes));
        QCOMPARE(counted > 0, invalid);
    }

    // Honest documents read as the plain reader reads their bytes, whichever encoding their
    // first bytes show and their declaration names.
    void readsHonestDocumentsAsThePlainReader_data()
    {
        QTest::addColumn<QByteArray>("bytes");

        // ä and € are encoded differently in each encoding below, so a wrong decoding would change
        // the text.
        const QString document = QStringLiteral("<a x=\"\u00e4\">t\u20ac<b/><!-- c --></a>");
        const auto declared = [](const char* encoding) {
            return QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>")
                .arg(QLatin1String(encoding));
        };
        const auto in = [](const char* codec, const QString& text) {
            return QTextCodec::codecForName(codec)->fromUnicode(text);
        };
        QTest::newRow("UTF-8") << document.toUtf8();
        QTest::newRow("UTF-8 with byte order mark")
            << QByteArray("\xEF\xBB\xBF" + document.toUtf8());
        QTest::newRow("UTF-8 declared") << (declared("UTF-8") + document).toUtf8();
        QTest::newRow("ISO-8859-15 declared")
            << in("ISO-8859-15", declared("ISO-8859-15") + document);
        QTest::newRow("UTF-16 with byte order mark, declared")
            << in("UTF-16", declared("UTF-16") + document);
        // The declaration names UTF-16LE, and no byte order mark precedes it.
        QTest::newRow("UTF-16LE without byte order mark, declared")
            << HostileDeclarations::encoded(declared("UTF-16LE") + document, 2);
        QTest::newRow("UTF-16BE declared") << in("UTF-16BE", declared("UTF-16BE") + document);
        QTest::newRow("UTF-32LE without byte order mark")
            << HostileDeclarations::encoded(document, 4);
        QTest::newRow("UTF-32 with byte order mark, declared")
            << in("UTF-32", declared("UTF-32") + document);
    }

    void readsHonestDocumentsAsThePlainReader()
    {
        QFETCH(QByteArray, bytes);

        QXmlStreamReader plain(bytes);
        const QStringList expected = tokens(plain);
        // The baseline must read cleanly and contain "t€", so an empty or broken baseline cannot
        // make the comparison pass.
        QVERIFY2(!plain.hasError(), qPrintable(plain.errorString()));
        QVERIFY(expected.contains(QStringLiteral("t\u20ac")));
        OutsideXmlReader reader(bytes);
        // The guarded reader must give the same tokens without error.
        QCOMPARE(tokens(reader), expected);
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    }
};

QTEST_GUILESS_MAIN(TestOutsideXmlReader)
#include "tst_outsidexmlreader.moc"
