/*
 * Recovers what it can from the beginning of a sync events answer. readCutSyncAnswer walks to the
 * event list with a CutJsonReader, which finds where values end, and gives the bytes of each whole
 * element to the JSON parser. It copies the reader before skipping an element, so that
 * readCutEvent can start again at that element when the text ends inside it. The readers point
 * into the received bytes, which must outlive them.
 */
#include "backend/repository/sync/cut_sync_answer.h"

#include "backend/graphql/graphql_json.h"
#include "backend/graphql/type_failure.h"

#include <string>
#include <string_view>

namespace tolvic {

namespace {

// `whole` means the end of the value was seen, `cut` that the text ended first, `invalid` that the
// text cannot be the expected value.
enum class Scan { whole, cut, invalid };

// A reader of JSON text that may end anywhere.
class CutJsonReader {
public:
    explicit CutJsonReader(const QByteArray &text)
        : m_text(text.constData())
        , m_end(text.constData() + text.size())
        , m_at(m_text)
    {
    }

    const char *at() const { return m_at; }

    void skipSpace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }

    // The next character after white space; 0 at the end of the text.
    char peek()
    {
        skipSpace();
        return m_at < m_end ? *m_at : '\0';
    }

    // On a mismatch nothing but white space is consumed, so the caller can still test for another
    // character.
    bool take(char expected)
    {
        if (peek() != expected)
            return false;
        ++m_at;
        return true;
    }

    // A string value; `out` gets its decoded text when it is whole.
    Scan string(std::string *out)
    {
        if (peek() != '"')
            return m_at < m_end ? Scan::invalid : Scan::cut;
        const char *start = m_at++;
        while (m_at < m_end) {
            // The escaped character is passed over together with its backslash, so the inner quote
            // of "a\"b" does not end the string. A backslash as the last byte counts as a cut.
            if (*m_at == '\\') {
                if (m_end - m_at < 2)
                    break;
                m_at += 2;
                continue;
            }
            if (*m_at == '"') {
                ++m_at;
                if (out) {
                    // The parser gets the literal with its quotes and resolves the escapes. It is
                    // told not to throw, so a bad literal shows up as a value that is not a
                    // string.
                    const graphql::Json decoded = graphql::Json::parse(start, m_at, nullptr, false);
                    if (!decoded.is_string())
                        return Scan::invalid;
                    *out = decoded.get<std::string>();
                }
                return Scan::whole;
            }
            ++m_at;
        }
        m_at = m_end;
        return Scan::cut;
    }

    // Any value, not decoded.
    Scan skipValue()
    {
        const char first = peek();
        if (first == '\0')
            return Scan::cut;
        if (first == '"')
            return string(nullptr);
        if (first != '{' && first != '[') {
            // A number or word needs a delimiter after it to count as whole: 12 at the end of the
            // text may be the start of 123.
            while (m_at < m_end && std::string_view(",}] \t\r\n").find(*m_at) == std::string_view::npos)
                ++m_at;
            return m_at < m_end ? Scan::whole : Scan::cut;
        }
        // One counter serves both kinds of bracket, and strings are skipped as a unit so that
        // brackets inside them don't count. {"a":[1,"]"]} goes 1, 2, 1, 0. Mismatched pairs pass
        // here; for an event, the full parse in readCutSyncAnswer rejects them.
        int depth = 0;
        while (m_at < m_end) {
            const char c = *m_at;
            if (c == '"') {
                const Scan inner = string(nullptr);
                if (inner != Scan::whole)
                    return inner;
                continue;
            }
            ++m_at;
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return Scan::whole;
            }
        }
        return Scan::cut;
    }

private:
    const char *m_text;
    const char *m_end;
    const char *m_at;
};

// Moves `reader` into the value of `wanted` in the object that begins there; false when the
// object ends (or the text does) before it.
bool enterMember(CutJsonReader &reader, const char *wanted)
{
    if (!reader.take('{'))
        return false;
    for (;;) {
        std::string key;
        if (reader.string(&key) != Scan::whole || !reader.take(':'))
            return false;
        if (key == wanted)
            return true;
        if (reader.skipValue() != Scan::whole || !reader.take(','))
            return false;
    }
}

// The id and type of the event whose text was cut off, as far as they arrived.
void readCutEvent(CutJsonReader &reader, CutSyncAnswer &answer)
{
    if (!reader.take('{'))
        return;
    QString id;
    QString type;
    for (;;) {
        std::string key;
        if (reader.string(&key) != Scan::whole || !reader.take(':'))
            break;
        if (key == "id" || key == "type") {
            std::string value;
            // A value counts only once its closing quote has arrived: {"id":"ab","type":"cr gives
            // the id ab and an empty type, not half a type.
            if (reader.string(&value) != Scan::whole)
                break;
            (key == "id" ? id : type) = QString::fromStdString(value);
        } else if (reader.skipValue() != Scan::whole) {
            break;
        }
        if (!reader.take(','))
            break;
    }
    answer.cutEventId = id;
    answer.cutEventType = type;
}

} // namespace

CutSyncAnswer readCutSyncAnswer(const QByteArray &received)
{
    CutSyncAnswer answer;
    CutJsonReader reader(received);
    if (!enterMember(reader, "data") || !enterMember(reader, "syncEvents") || !reader.take('['))
        return answer;
    for (;;) {
        // If the text ends here instead, skipValue reports a cut and readCutEvent finds no object,
        // which leaves the cut event's id and type empty.
        if (reader.peek() == ']')
            return answer;
        CutJsonReader atEvent = reader;
        const char *start = reader.at();
        const Scan scan = reader.skipValue();
        if (scan == Scan::invalid)
            return answer;
        if (scan == Scan::cut) {
            readCutEvent(atEvent, answer);
            return answer;
        }
        const graphql::Json element = graphql::Json::parse(start, reader.at(), nullptr, false);
        if (element.is_discarded())
            return answer;
        try {
            answer.events.push_back(Query$SyncEventsQuery$syncEvents::fromJson(element));
        } catch (const TypeFailure &failure) {
            // As the reader of a whole answer does: logged, and the events after it are read.
            graphql::logSkippedElement("Query$SyncEventsQuery", "syncEvents", std::size_t(answer.events.size() + answer.skipped), element,
                                       failure);
            // Raised after the log call, so that events plus skipped is the element's own index
            // there: 4 after three events and one skip.
            ++answer.skipped;
        } catch (...) {
            return answer;
        }
        // The list normally ends here, as a closing bracket is no comma.
        if (!reader.take(','))
            return answer;
    }
}

} // namespace tolvic
