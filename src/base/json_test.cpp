/*
 * Pins down the JSON rules that the records depend on, in both directions. Source text goes
 * through parse() into a Value tree, which the cases inspect directly or decode through a Reader;
 * on the way out, quote() and Writer turn values back into text. The cases share no state and can
 * run in any order.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

using namespace ovrin::base;
using namespace ovrin::base::json;

TEST(Json, ParsesAndKeepsRawBytes) {
    std::string text = R"( {"a" : [1, 2.50, {"x":"\u00e9"}], "b":true, "c":null} )";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->find("a")->raw(), R"([1, 2.50, {"x":"\u00e9"}])");
    EXPECT_EQ(v->find("a")->items()[2].find("x")->str(), "\xc3\xa9");
    EXPECT_EQ(v->find("a")->items()[1].numberText(), "2.50");
    EXPECT_TRUE(v->find("c")->isNull());
}

TEST(Json, ValuesOutliveTheirText) {
    Value kept;
    {
        std::string text = R"({"a":{"b":[1,2]}})";
        // find() points into a tree that dies at the end of this statement, so the assignment has
        // to copy the member out; the copy keeps the source text alive through its own share of
        // it.
        kept = *parse(std::string(text))->find("a");
    }
    EXPECT_EQ(kept.raw(), R"({"b":[1,2]})");
    EXPECT_EQ(kept.find("b")->items()[1].raw(), "2");
}

TEST(Json, MemberMatching) {
    // The exact name stands between two folded ones, so neither a first-wins nor a last-wins
    // lookup would pass.
    auto v = *parse(R"({"OP":"folded","op":"exact","Op":"later folded"})");
    EXPECT_EQ(v.find("op")->str(), "exact") << "an exact match beats a folded one";
    auto w = *parse(R"({"OP":"first","Op":"second"})");
    EXPECT_EQ(w.find("op")->str(), "second") << "the last of several folded matches wins";
    auto x = *parse(R"({"op":"first","op":"second"})");
    EXPECT_EQ(x.find("op")->str(), "second");
}

TEST(Json, RefusesMalformed) {
    for (auto bad : {"", "{", "{\"a\"}", "{\"a\":1,}", "[1,]", "01", "1.", "-", "\"\\x\"",
                     "\"a\nb\"", "tru", "{} {}", "[1] x", "{\"a\":1}}", "\"\\ud800\\u12\""}) {
        EXPECT_FALSE(parse(bad)) << bad;
    }
    EXPECT_FALSE(parse(std::string(100000, '['))) << "depth is limited";
}

TEST(Json, StringsAreSanitised) {
    // Invalid UTF-8 and lone surrogates become U+FFFD, both ways.
    EXPECT_EQ(parse("\"\xff\"")->str(), "\xef\xbf\xbd");
    EXPECT_EQ(parse(R"("\udc00x")")->str(), "\xef\xbf\xbdx");
    // The pair gives 0x10000 + (0x3d << 10) + 0x200 = U+1F600, one character of four UTF-8 bytes.
    EXPECT_EQ(parse(R"("\ud83d\ude00")")->str(), "\xf0\x9f\x98\x80");
    EXPECT_EQ(quote("a\nb\"\\\x01\xff"), "\"a\\nb\\\"\\\\\\u0001\xef\xbf\xbd\"");
}

TEST(Json, NumbersConvertStrictly) {
    EXPECT_EQ(parse("9223372036854775807")->toInt64(), INT64_MAX);
    EXPECT_FALSE(parse("9223372036854775808")->toInt64());
    EXPECT_FALSE(parse("1.0")->toInt64());
    EXPECT_FALSE(parse("1e2")->toInt64());
    EXPECT_FALSE(parse("-1")->toUint64());
    EXPECT_EQ(parse("1e2")->toDouble(), 100.0);
}

TEST(Json, WriterIsCompactAndOrdered) {
    Writer w;
    // The literal takes the const char* overload of member(); without it, conversion to bool would
    // win over string_view and write true.
    w.beginObject().member("v", 1).member("op", "state");
    // The int64_t is spelled out because a plain int converts equally well to int64_t and double,
    // which makes number() ambiguous.
    w.key("list").beginArray().string("a").number(int64_t{-2}).boolean(false).null().endArray();
    // The escaped quote must not end the string, or the blanks after it would be dropped as
    // whitespace between tokens.
    w.key("raw").raw("{\"k\": 1.50,\n \"s\":\" a\\\" b \"}");
    w.key("empty").beginObject().endObject();
    w.endObject();
    EXPECT_EQ(
        w.str(),
        R"({"v":1,"op":"state","list":["a",-2,false,null],"raw":{"k":1.50,"s":" a\" b "},"empty":{}})");
}

TEST(Json, ReaderRules) {
    struct Rec {
        std::string s = "keep";
        int64_t n = 7;
        bool b = false;
        std::vector<std::string> list;
        std::string raw;
        Time t;
    };
    auto decode = [](std::string_view text) -> Result<Rec> {
        auto v = parse(text);
        if (!v) return fail(v.error());
        Rec r;
        Reader rd(*v);
        rd.get("s", r.s)
            .get("n", r.n)
            .get("b", r.b)
            .get("list", r.list)
            .getRaw("raw", r.raw)
            .get("t", r.t);
        // Reader records the first failure, so one check after the whole chain is enough.
        if (auto st = rd.status(); !st) return fail(st.error());
        return r;
    };
    auto r = decode(
        R"({"S":"x","unknown":{"deep":[1]},"n":null,"LIST":["a",null],"raw":{ "z" :1 },"t":"2026-01-02T03:04:05.5+01:00"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->s, "x");
    EXPECT_EQ(r->n, 7) << "null leaves the field";
    EXPECT_EQ(r->list, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(r->raw, R"({ "z" :1 })");
    EXPECT_EQ(formatRFC3339(r->t), "2026-01-02T03:04:05.5+01:00");
    EXPECT_TRUE(decode("null")) << "a null record decodes as empty";
    for (auto bad : {R"({"s":1})", R"({"n":"1"})", R"({"n":1.5})", R"({"b":"true"})",
                     R"({"list":"a"})", R"({"list":[1]})", R"({"t":"yesterday"})", "[]"})
        EXPECT_FALSE(decode(bad)) << bad;
}
