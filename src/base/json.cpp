/*
 * Parses JSON text into a tree of Value nodes, writes JSON text, and copies members of a parsed
 * object into typed variables. parse() runs a Parser over its own copy of the text; the nodes keep
 * views into that copy and share its ownership, so numbers are converted later from their source
 * text. Writer appends to out_ and places the commas itself, provided its calls come in document
 * order. Reader keeps its first error, after which its getters change nothing, so a caller can
 * chain them and ask status() once at the end.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.hpp"

namespace ovrin::base::json {

namespace {
// Bounds the recursion of value(), object() and array(), so deep input ends in an error and not in
// a stack overflow. The top-level value has depth 0; a value at depth 512 still parses and one at
// 513 fails.
constexpr int kMaxDepth = 512;

// Folds only A to Z, independent of the locale; bytes of non-ASCII characters must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Spreads the bits of cp over one to four bytes, six per continuation byte. U+20AC takes the
// three-byte branch: 0xe0 | 2, 0x80 | 0x02 and 0x80 | 0x2c give e2 82 ac. Surrogates are not
// checked here; string() replaces them before the call.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
        n = 2;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Has to come before the loop, which reads up to s[i + n - 1].
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3f);
    }
    // Well-formed bits are not enough: overlong forms, surrogates and values above U+10FFFF are
    // refused too. The bytes c0 80 decode to 0 with n == 2, which is below 0x80, so the result is
    // 0.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// U+FFFD in UTF-8. The callers put it in for one bad byte and move on by one, so a sequence cut
// off after two bytes gives two of them.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";
}  // namespace

Error decodeError(std::string_view what) {
    return Error("json: " + std::string(what));
}

// Recursive descent over s_, with pos_ as the only cursor. The parsing methods return false on
// failure and have set err_ by then, which document() relies on when it dereferences err_. After a
// failure pos_ is not restored, and the half-filled Value is dropped.
class Parser {
  public:
    // The text is copied once, so the caller's buffer may go away after parsing while the raw_
    // views in the tree stay valid.
    explicit Parser(std::string_view s) : src_(std::make_shared<const std::string>(s)), s_(*src_) {}

    Result<Value> document() {
        Value v;
        skipSpace();
        if (!value(v, 0)) return std::unexpected(*err_);
        skipSpace();
        // A complete value must be followed by nothing but space: "1 2" parses the 1 and fails
        // here at offset 2.
        if (pos_ != s_.size()) return std::unexpected(error("data after the top-level value"));
        return v;
    }

  private:
    Error error(std::string_view what) {
        return decodeError(std::string(what) + " at offset " + std::to_string(pos_));
    }
    // Returns false so that a caller can record the error and leave in one statement. The offset
    // in the text is pos_ at this moment, so pos_ must not be moved on before the call.
    bool failed(std::string_view what) {
        err_ = error(what);
        return false;
    }
    void skipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool literal(std::string_view word) {
        // substr stops at the end of the input, so a cut-off "tru" simply compares unequal. What
        // follows the word is not looked at: in "truex" the x is left for the caller to refuse.
        if (s_.substr(pos_, word.size()) != word) return failed("invalid literal");
        pos_ += word.size();
        return true;
    }

    bool value(Value& v, int depth) {
        if (depth > kMaxDepth) return failed("nested too deeply");
        if (pos_ >= s_.size()) return failed("unexpected end of input");
        size_t start = pos_;
        bool ok;
        switch (s_[pos_]) {
            case '{':
                ok = object(v, depth);
                break;
            case '[':
                ok = array(v, depth);
                break;
            case '"':
                v.type_ = Type::String;
                ok = string(v.text_);
                break;
            case 't':
                v.type_ = Type::Bool;
                v.flag_ = true;
                ok = literal("true");
                break;
            case 'f':
                v.type_ = Type::Bool;
                ok = literal("false");
                break;
            case 'n':
                v.type_ = Type::Null;
                ok = literal("null");
                break;
            // Any other first character is tried as a number, so stray input such as "?" or the
            // ']' in "[1,]" is reported by number() as an invalid character.
            default:
                v.type_ = Type::Number;
                ok = number();
        }
        if (ok) {
            // raw_ runs from the first to the last byte of the value, without the space around it;
            // for containers it includes the inner space as written. Sharing src_ with each node
            // lets a copied-out member outlive the root.
            v.raw_ = s_.substr(start, pos_ - start);
            v.src_ = src_;
        }
        return ok;
    }

    bool object(Value& v, int depth) {
        v.type_ = Type::Object;
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            // Also what refuses a trailing comma: after the ',' in {"a":1,} the loop comes back
            // here and finds '}'.
            if (pos_ >= s_.size() || s_[pos_] != '"') return failed("expected a member name");
            std::string name;
            if (!string(name)) return false;
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':') return failed("expected ':'");
            ++pos_;
            skipSpace();
            Value member;
            if (!value(member, depth + 1)) return false;
            // Duplicate names are all kept in source order; Value::find decides which one counts.
            v.members_.emplace_back(std::move(name), std::move(member));
            skipSpace();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return failed("expected ',' or '}'");
        }
    }

    bool array(Value& v, int depth) {
        v.type_ = Type::Array;
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            Value item;
            if (!value(item, depth + 1)) return false;
            v.items_.push_back(std::move(item));
            skipSpace();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return failed("expected ',' or ']'");
        }
    }

    bool hex4(uint32_t& out) {
        if (pos_ + 4 > s_.size()) return failed("short \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_ + i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return failed("bad \\u escape");
            v = v << 4 | static_cast<uint32_t>(d);
        }
        pos_ += 4;
        out = v;
        return true;
    }

    bool string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            if (pos_ >= s_.size()) return failed("unterminated string");
            // Unsigned, so that bytes from 0x80 up do not compare as negative and pass for control
            // characters below.
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return failed("control character in string");
            if (c == '\\') {
                if (++pos_ >= s_.size()) return failed("unterminated string");
                char e = s_[pos_++];
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        uint32_t cp = 0;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xd800 && cp < 0xdc00) {
                            // A high surrogate pairs with a following \u low surrogate.
                            uint32_t lo = 0;
                            // Marks the place just after the high surrogate, to come back to when
                            // no low one follows.
                            size_t save = pos_;
                            if (s_.substr(pos_, 2) == "\\u") {
                                pos_ += 2;
                                if (!hex4(lo)) return false;
                            }
                            if (lo >= 0xdc00 && lo < 0xe000) {
                                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                            } else {
                                pos_ = save;
                                cp = 0xfffd;
                            }
                        } else if (cp >= 0xdc00 && cp < 0xe000) {
                            // A low surrogate with no high one before it has no character of its
                            // own.
                            cp = 0xfffd;
                        }
                        appendUtf8(out, cp);
                        break;
                    }
                    default:
                        // Steps back so that the reported offset is that of the character after
                        // the backslash.
                        --pos_;
                        return failed("bad escape");
                }
                continue;
            }
            size_t n = utf8Len(s_, pos_);
            if (n == 0) {
                out += kReplacement;
                ++pos_;
            } else {
                out.append(s_.substr(pos_, n));
                pos_ += n;
            }
        }
    }

    bool number() {
        auto isDigit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (!isDigit(pos_)) return failed("invalid character");
        // A leading zero stands alone: "01" ends after the 0, and the 1 is then refused by the
        // caller.
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (isDigit(pos_)) ++pos_;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!isDigit(pos_)) return failed("bad number");
            while (isDigit(pos_)) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!isDigit(pos_)) return failed("bad number");
            while (isDigit(pos_)) ++pos_;
        }
        return true;
    }

    // Must stay declared before s_, which is initialised from *src_; members are initialised in
    // order of declaration.
    std::shared_ptr<const std::string> src_;
    std::string_view s_;
    size_t pos_ = 0;
    std::optional<Error> err_;
};

Result<Value> parse(std::string_view text) {
    return Parser(text).document();
}

// Searches from the back, so the last of several duplicates wins. An exact match anywhere beats
// one that differs in case: with {"a":1,"A":2}, find("a") gives 1, while with {"Name":1,"NAME":2},
// find("name") gives 2. The pointer is into this Value and lasts no longer than its members. Null
// when nothing matches.
const Value* Value::find(std::string_view name) const {
    const Value* folded = nullptr;
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->first == name) return &it->second;
        if (!folded && asciiEqualFold(it->first, name)) folded = &it->second;
    }
    return folded;
}

std::optional<int64_t> Value::toInt64() const {
    if (type_ != Type::Number) return std::nullopt;
    int64_t v;
    auto [p, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
    // The whole source text has to be used up, so 1.5 and 1e3 are not integers here, even though
    // 1e3 has a whole value. Overflow comes back in ec.
    if (ec != std::errc() || p != raw_.data() + raw_.size()) return std::nullopt;
    return v;
}

std::optional<uint64_t> Value::toUint64() const {
    if (type_ != Type::Number || raw_.starts_with('-')) return std::nullopt;
    uint64_t v;
    auto [p, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
    if (ec != std::errc() || p != raw_.data() + raw_.size()) return std::nullopt;
    return v;
}

std::optional<double> Value::toDouble() const {
    if (type_ != Type::Number) return std::nullopt;
    // strtod needs a terminating NUL, and raw_ is a view into the middle of the text, so it is
    // copied.
    std::string s(raw_);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // 1e999 is valid JSON but converts to infinity, which is turned down here.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Gives a complete JSON string, quotes included. Invalid UTF-8 is replaced as in the parser, so
// the output is valid UTF-8 whatever the input.
std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8Len(s, i);
            if (n == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

// Called before each key and value to put a comma where one is due. first_ has one flag per open
// container, true until something is written in it. For {"a":1,"b":2}, key a finds true and writes
// no comma, the 1 only clears afterKey_, and key b finds false and writes the comma. Outside any
// container first_ is empty and nothing is added.
void Writer::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::beginObject() {
    separate();
    out_ += '{';
    first_.push_back(true);
    return *this;
}
// Needs a matching beginObject, since pop_back on an empty first_ is undefined. The parent's flag
// was already cleared when the object began, so the next sibling gets its comma.
Writer& Writer::endObject() {
    out_ += '}';
    first_.pop_back();
    return *this;
}
Writer& Writer::beginArray() {
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}
Writer& Writer::endArray() {
    out_ += ']';
    first_.pop_back();
    return *this;
}
Writer& Writer::key(std::string_view k) {
    separate();
    out_ += quote(k);
    out_ += ':';
    // Makes the next separate() skip the comma, so exactly one value has to follow.
    afterKey_ = true;
    return *this;
}
Writer& Writer::string(std::string_view s) {
    separate();
    out_ += quote(s);
    return *this;
}
Writer& Writer::number(int64_t v) {
    separate();
    out_ += std::to_string(v);
    return *this;
}
Writer& Writer::unsignedNumber(uint64_t v) {
    separate();
    out_ += std::to_string(v);
    return *this;
}
Writer& Writer::number(double v) {
    separate();
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // and it ignores the locale.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, ec == std::errc() ? p : buf);
    return *this;
}
Writer& Writer::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
}
Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}
// An empty vector still writes the member, as [].
Writer& Writer::member(std::string_view k, const std::vector<std::string>& v) {
    key(k).beginArray();
    for (const auto& s : v) string(s);
    return endArray();
}

Writer& Writer::member(std::string_view k, const Time& t) {
    return key(k).string(formatRFC3339(t));
}

// Leaves the member out altogether when the time is zero.
Writer& Writer::memberIfSet(std::string_view k, const Time& t) {
    return t.isZero() ? *this : member(k, t);
}

// The text goes in as one value and is not checked, so the caller must pass complete, valid JSON.
Writer& Writer::raw(std::string_view json) {
    separate();
    out_ += compact(json);
    return *this;
}

// Drops space between tokens and copies strings byte for byte. escaped covers just the character
// after a backslash, so in "a\" b" the inner quote does not end the string and the space stays.
std::string compact(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool inString = false, escaped = false;
    for (char c : json) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        } else if (c == '"') {
            inString = true;
        }
        out += c;
    }
    return out;
}

// Keeps a pointer to v, which therefore has to outlive the Reader. A null sets neither obj_ nor
// err_, so it is not an error; any other non-object is, and its first 16 bytes go into the
// message.
Reader::Reader(const Value& v) {
    if (v.isObject()) {
        obj_ = &v;
    } else if (!v.isNull()) {
        err_ =
            decodeError("cannot decode " + std::string(v.raw().substr(0, 16)) + " into a record");
    }
}

Status Reader::status() const {
    if (err_) return std::unexpected(*err_);
    return {};
}

// Lets a caller report a failure of its own under a member's name. An earlier error is kept, and
// the wrapped one can still be found with is().
void Reader::fail(std::string_view name, const Error& e) {
    if (!err_) err_ = Error::wrap("\"" + std::string(name) + "\"", e);
}

Reader& Reader::typeError(std::string_view name, std::string_view want) {
    if (!err_)
        err_ = decodeError("member \"" + std::string(name) + "\" is not " + std::string(want));
    return *this;
}

// The shared start of the getters. After an error, or when the member is absent or null, the
// getter returns with out untouched, so a default set beforehand survives.
#define OVRIN_JSON_MEMBER(v)       \
    if (err_) return *this;        \
    const Value* v = member(name); \
    if (!v || v->isNull()) return *this;

Reader& Reader::get(std::string_view name, std::string& out) {
    OVRIN_JSON_MEMBER(v)
    if (!v->isString()) return typeError(name, "a string");
    out = v->str();
    return *this;
}

Reader& Reader::get(std::string_view name, bool& out) {
    OVRIN_JSON_MEMBER(v)
    if (v->type() != Type::Bool) return typeError(name, "a boolean");
    out = v->boolean();
    return *this;
}

Reader& Reader::get(std::string_view name, int64_t& out) {
    OVRIN_JSON_MEMBER(v)
    auto n = v->toInt64();
    if (!n) return typeError(name, "a 64-bit integer");
    out = *n;
    return *this;
}

Reader& Reader::get(std::string_view name, int& out) {
    OVRIN_JSON_MEMBER(v)
    auto n = v->toInt64();
    // Fractions and exponents already fail in toInt64; the range check then stops 2147483648 from
    // being cut down by the cast.
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return typeError(name, "an integer");
    out = static_cast<int>(*n);
    return *this;
}

Reader& Reader::get(std::string_view name, uint16_t& out) {
    OVRIN_JSON_MEMBER(v)
    auto n = v->toUint64();
    // toUint64 refuses a minus sign, so -1 fails here just as 65536 does.
    if (!n || *n > 65535) return typeError(name, "a 16-bit unsigned integer");
    out = static_cast<uint16_t>(*n);
    return *this;
}

Reader& Reader::get(std::string_view name, double& out) {
    OVRIN_JSON_MEMBER(v)
    auto n = v->toDouble();
    if (!n) return typeError(name, "a number");
    out = *n;
    return *this;
}

Reader& Reader::get(std::string_view name, std::vector<std::string>& out) {
    OVRIN_JSON_MEMBER(v)
    if (!v->isArray()) return typeError(name, "an array");
    // Filled aside and moved at the end, so a wrong item halfway leaves out as it was.
    std::vector<std::string> list;
    list.reserve(v->items().size());
    for (const auto& item : v->items()) {
        if (item.isNull()) {
            list.emplace_back();
        } else if (item.isString()) {
            list.push_back(item.str());
        } else {
            return typeError(name, "an array of strings");
        }
    }
    out = std::move(list);
    return *this;
}

Reader& Reader::get(std::string_view name, std::map<std::string, std::string>& out) {
    OVRIN_JSON_MEMBER(v)
    if (!v->isObject()) return typeError(name, "an object");
    std::map<std::string, std::string> m;
    for (const auto& [k, item] : v->members()) {
        if (item.isNull()) {
            // The lookup alone creates the key with an empty string, so a null item is still
            // present in the map.
            m[k];
        } else if (item.isString()) {
            m[k] = item.str();
        } else {
            return typeError(name, "an object of strings");
        }
    }
    out = std::move(m);
    return *this;
}

Reader& Reader::get(std::string_view name, Time& out) {
    OVRIN_JSON_MEMBER(v)
    if (!v->isString()) return typeError(name, "a time");
    auto t = parseRFC3339(v->str());
    if (!t) return typeError(name, "an RFC 3339 time");
    out = *t;
    return *this;
}

Reader& Reader::getBytes(std::string_view name, std::vector<uint8_t>& out) {
    OVRIN_JSON_MEMBER(v)
    if (!v->isString()) return typeError(name, "a base64 string");
    auto b = base64Decode(v->str());
    if (!b) return typeError(name, "standard base64");
    // Replaces the old content of out, and only after the whole text has decoded.
    out = std::move(*b);
    return *this;
}

// Does without the shared start because null counts as a value here: out becomes "null". Only an
// absent member leaves it alone. The text is the source's own, inner space included, and is a copy
// that does not depend on the parsed tree.
Reader& Reader::getRaw(std::string_view name, std::string& out) {
    if (err_) return *this;
    const Value* v = member(name);
    if (!v) return *this;
    out = std::string(v->raw());
    return *this;
}

#undef OVRIN_JSON_MEMBER

}  // namespace ovrin::base::json
