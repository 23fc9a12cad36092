// JSON for the system's records.
//
// Reading: parse() builds a small tree whose every value keeps its source bytes
// (raw()), so "raw JSON values" can be passed on byte for byte. Every value of
// the tree shares one copy of the parsed text, so any value stays valid on its
// own, whatever happens to the text it was parsed from. Decoding follows the records'
// rules: unknown members are ignored, a missing member leaves the zero value, a
// null leaves the field as it is (and makes an optional record absent), and a
// member name is matched exactly first and then without regard to ASCII case.
// Duplicate names: an exact match beats a case-insensitive one; among several of
// the same sort the last one wins, as a streaming decoder would leave it.
//
// Writing: Writer emits compact JSON in the order the caller writes members;
// strings are escaped and raw values compacted, so that no raw line feed ever
// appears in the output, and invalid UTF-8 is replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace ovrin::base::json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value {
  public:
    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isObject() const { return type_ == Type::Object; }
    bool isArray() const { return type_ == Type::Array; }
    bool isString() const { return type_ == Type::String; }
    // The value's bytes as they stood in the source.
    std::string_view raw() const { return raw_; }

    bool boolean() const { return flag_; }
    const std::string& str() const { return text_; }  // decoded string
    std::string_view numberText() const { return raw_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

    // The member for `name` by the matching rule above, or null.
    const Value* find(std::string_view name) const;

    // Number conversions in the strict manner of a typed decoder: an integer
    // type takes only an integer literal in range.
    std::optional<int64_t> toInt64() const;
    std::optional<uint64_t> toUint64() const;
    std::optional<double> toDouble() const;

  private:
    friend class Parser;
    std::shared_ptr<const std::string> src_;  // what raw_ points into
    Type type_ = Type::Null;
    bool flag_ = false;
    std::string_view raw_;
    std::string text_;
    std::vector<Value> items_;
    std::vector<std::pair<std::string, Value>> members_;
};

// Parses one document; trailing whitespace is allowed, anything else after it is not.
Result<Value> parse(std::string_view text);

// The JSON text of a string (with quotes).
std::string quote(std::string_view s);
// Valid JSON without the whitespace between tokens.
std::string compact(std::string_view json);

class Writer {
  public:
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& number(int64_t v);
    Writer& unsignedNumber(uint64_t v);
    Writer& number(double v);
    Writer& boolean(bool v);
    Writer& null();
    // Inserts already-encoded JSON, compacted: the whitespace between its
    // tokens is dropped (so no line feed can slip in), everything else is kept
    // byte for byte.
    Writer& raw(std::string_view json);

    // member(k, v) = key(k) then the value.
    Writer& member(std::string_view k, std::string_view v) { return key(k).string(v); }
    Writer& member(std::string_view k, const std::string& v) { return key(k).string(v); }
    Writer& member(std::string_view k, const char* v) { return key(k).string(v); }
    Writer& member(std::string_view k, bool v) { return key(k).boolean(v); }
    Writer& member(std::string_view k, int v) { return key(k).number(static_cast<int64_t>(v)); }
    Writer& member(std::string_view k, int64_t v) { return key(k).number(v); }
    // An array of strings.
    Writer& member(std::string_view k, const std::vector<std::string>& v);
    // A time as RFC 3339 text.
    Writer& member(std::string_view k, const Time& t);
    // The same, leaving a zero time out.
    Writer& memberIfSet(std::string_view k, const Time& t);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void separate();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool afterKey_ = false;
};

// The shared error of decoders: "json: <what>".
Error decodeError(std::string_view what);

// Field decoding over an object, recording the first failure. Each get() leaves
// `out` unchanged when the member is missing or null.
class Reader {
  public:
    // Fails unless v is an object (a null is taken as an empty object).
    explicit Reader(const Value& v);

    bool ok() const { return !err_; }
    Status status() const;
    const Value* member(std::string_view name) const { return obj_ ? obj_->find(name) : nullptr; }

    Reader& get(std::string_view name, std::string& out);
    Reader& get(std::string_view name, bool& out);
    Reader& get(std::string_view name, int64_t& out);
    Reader& get(std::string_view name, int& out);
    Reader& get(std::string_view name, uint16_t& out);
    Reader& get(std::string_view name, double& out);
    Reader& get(std::string_view name, std::vector<std::string>& out);
    Reader& get(std::string_view name, std::map<std::string, std::string>& out);
    Reader& get(std::string_view name, Time& out);  // RFC 3339 text
    // Standard base64 text.
    Reader& getBytes(std::string_view name, std::vector<uint8_t>& out);
    // The member's bytes exactly as received.
    Reader& getRaw(std::string_view name, std::string& out);
    // A record or a list of records through the record's own decoder.
    template <typename T, typename F>
    Reader& getWith(std::string_view name, T& out, F&& decode) {
        if (err_) return *this;
        const Value* v = member(name);
        if (!v || v->isNull()) return *this;
        auto r = decode(*v);
        if (!r) {
            fail(name, r.error());
        } else {
            out = std::move(*r);
        }
        return *this;
    }
    template <typename T, typename F>
    Reader& getList(std::string_view name, std::vector<T>& out, F&& decode) {
        if (err_) return *this;
        const Value* v = member(name);
        if (!v || v->isNull()) return *this;
        if (!v->isArray()) return typeError(name, "array");
        std::vector<T> list;
        list.reserve(v->items().size());
        for (const auto& item : v->items()) {
            auto r = decode(item);
            if (!r) {
                fail(name, r.error());
                return *this;
            }
            list.push_back(std::move(*r));
        }
        out = std::move(list);
        return *this;
    }

  private:
    Reader& typeError(std::string_view name, std::string_view want);
    void fail(std::string_view name, const Error& e);
    const Value* obj_ = nullptr;
    std::optional<Error> err_;
};

}  // namespace ovrin::base::json
