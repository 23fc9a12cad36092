// HTTP/1.1 over a stream: the request is written as text, the answer is read
// with Beast's incremental parser, fed from our own stream.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

#include "net/http.hpp"

namespace ovrin::net::detail {

using base::Result;
namespace http = boost::beast::http;

namespace {

// The cap on the header bytes of one message, 1,048,576. Each message gets its own Parser, so an
// informational answer does not use up the final one's share; past the cap the put fails and
// roundTrip1 reports a malformed answer.
constexpr size_t kHeaderLimit = 1 << 20;

class Parser final : public http::basic_parser<false> {
  public:
    HttpHead head;
    const OnHead* onHead = nullptr;
    bool informational = false;  // a 1xx head: no body, another message follows
    BodySink sink;
    // Beast's callbacks can only report an error_code, so the caller's own error waits here;
    // roundTrip1 looks at it before the code.
    std::optional<base::Error> sinkError;

  protected:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::beast::error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view, int,
                          boost::beast::error_code&) override {
        head.Status = code;
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code&) override {
        headerAdd(head.Header, std::string_view(name.data(), name.size()),
                  std::string(value.data(), value.size()));
    }
    // The body may follow in the same buffer, so its destination is settled here.
    void on_header_impl(boost::beast::error_code& ec) override {
        // 101 is left out because no further HTTP answer follows it, so it goes to onHead like a
        // final head; 100 or 103 never do.
        if (head.Status >= 100 && head.Status < 200 && head.Status != 101) {
            informational = true;
            return;
        }
        auto s = (*onHead)(head);
        if (!s) {
            sinkError = s.error();
            // Only a way to stop the parser: the code itself is not reported, since sinkError is
            // set first and takes its place.
            ec = http::error::body_limit;
            return;
        }
        sink = std::move(*s);
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body,
                             boost::beast::error_code& ec) override {
        return deliver(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override {
        return deliver(body, ec);
    }
    void on_finish_impl(boost::beast::error_code&) override {}

  private:
    std::size_t deliver(boost::beast::string_view body, boost::beast::error_code& ec) {
        if (sink) {
            auto st = sink(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
            if (!st) {
                sinkError = st.error();
                ec = http::error::body_limit;
                return 0;
            }
        }
        return body.size();
    }
};

// Names and values are copied as they stand, so they must be checked beforehand: a CR LF inside
// one would start a header of its own.
std::string requestText(const HttpRequest& req) {
    std::string out;
    out.reserve(256 + req.Header.size() * 32);
    out += req.Method + " " + req.Path + " HTTP/1.1\r\nHost: " + req.Authority + "\r\n";
    for (const auto& [k, v] : req.Header) {
        std::string name = canonicalHeaderKey(k);
        // Framing is ours to decide; the caller's Host is the authority above.
        if (name == "Host" || name == "Connection" || name == "Transfer-Encoding") continue;
        if (name == "Content-Length") continue;
        out += name + ": " + v + "\r\n";
    }
    // A POST, PUT or PATCH with no body still says Content-Length: 0; a GET with none sends no
    // length at all.
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")
        out += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
}

}  // namespace

Result<HttpHead> roundTrip1(Conn& conn, const HttpRequest& req, const OnHead& onHead) {
    std::string head = requestText(req);
    // Small bodies go in the same write as the head.
    if (req.Body.size() <= 16384) {
        head += req.Body;
        if (auto st = conn.write(head); !st) return base::failWrap("http: write", st.error());
    } else {
        if (auto st = conn.write(head); !st) return base::failWrap("http: write", st.error());
        if (auto st = conn.write(req.Body); !st) return base::failWrap("http: write", st.error());
    }

    std::vector<uint8_t> buf(65536);
    size_t have = 0;  // unparsed bytes at the front of buf
    bool eof = false;
    for (;;) {  // one message per turn; informational answers are skipped
        Parser p;
        p.onHead = &onHead;
        p.header_limit(kHeaderLimit);
        // Lifts Beast's default body limit; the sink decides how much it takes.
        p.body_limit(boost::none);
        // Without eager, a put stops after the header and leaves the body for another call.
        p.eager(true);
        // An answer to HEAD may name a Content-Length yet carries no body; the parser would wait
        // for it.
        if (req.Method == "HEAD") p.skip(true);
        for (;;) {
            boost::beast::error_code ec;
            size_t used = 0;
            if (eof) {
                // Beast takes an end before the first byte as a complete,
                // empty message with status 0; for us it is no answer at all.
                if (!p.got_some()) return base::fail("http: connection closed before an answer");
                // The end completes a body that had no stated length; one cut short gives an
                // error.
                p.put_eof(ec);
            } else if (have > 0) {
                used = p.put(boost::asio::buffer(buf.data(), have), ec);
                // What is left may be the start of the next message, as when 100 Continue and the
                // final head arrive together, so it must outlive this Parser.
                std::memmove(buf.data(), buf.data() + used, have - used);
                have -= used;
            }
            if (ec == http::error::need_more) ec = {};
            if (ec) {
                if (p.sinkError) return base::fail(*p.sinkError);
                if (eof) return base::fail("http: unexpected EOF");
                return base::fail("http: malformed answer: " + ec.message());
            }
            // Has to come before the next test, as a finished 1xx is done as well; the break
            // starts a new Parser on the bytes still in buf.
            if (p.informational && p.is_done()) break;
            if (p.is_done()) return std::move(p.head);
            if (eof) return base::fail("http: unexpected EOF");
            // Progress was made and bytes remain, so parse again first; with nothing used the
            // parser needs more input than buf holds.
            if (used > 0 && have > 0) continue;
            // Keeps at least 4096 bytes free for the read: with 62,000 of 65,536 held, 3,536 are
            // left and buf grows to 131,072.
            if (buf.size() - have < 4096) buf.resize(buf.size() * 2);
            auto n = conn.read(std::span(buf).subspan(have));
            if (!n) {
                if (!n.error().is(base::kEndOfStream))
                    return base::failWrap("http: read", n.error());
                eof = true;
                continue;
            }
            have += *n;
        }
    }
}

}  // namespace ovrin::net::detail
