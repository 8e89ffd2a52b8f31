// fetch_url against a stub web server on 127.0.0.1: pages become readable text, other bodies are cut in the
// middle, the body is capped, and the client's failures come back as the tool's errors.
#include "agent/content/web_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/content/html_text.h"
#include "agent/generated_pages.h"
#include "agent/stub_web_server.h"
#include "agent/tools/web_tools.h"
#include "common/text_encoding.h"
#include "fixtures/error_of.h"

// The second loopback address stands for an address on the internet: redirects from it are held to the rule for
// public addresses (common/http_client.h's test seam).
constexpr char public_stand_in[] = "127.0.0.2";
extern "C" bool mivra_public_address_hook(const char* address) { return std::string(address) == public_stand_in; }

namespace {

constexpr size_t fetch_cap = 3 * 1024 * 1024;

std::string letters(size_t count) {
    std::string out(count, ' ');
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

const std::string shop_page =
    "<!DOCTYPE html>\n<html><head><title>Shop</title><style>b{}</style></head>\n<body><h1>Fish &amp; chips</h1>"
    "<p>Open &lt;daily&gt;</p><script>var t = '<p>';</script><ul><li>cod</li><li>haddock</li></ul></body></html>";

std::string big_script_page() {
    const std::string head = "<html><body><p>before</p><script>";
    const std::string tail = "</script><p>after</p></body></html>";
    return head + std::string(3000000 - head.size() - tail.size(), 'v') + tail;
}

std::string blank_page() {
    std::string page = "<html><body>start";
    for (size_t i = 0; i < 2000000; ++i) page += " \t\r\n"[i % 4];
    return page + "end</body></html>";
}

// A page whose first 24 bytes end inside its price.
const std::string priced_page = "<html><body><p>Price: 100 EUR</p>" + std::string(4967, ' ') + "</body></html>";

class WebFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN); // the client stops reading at the cap
        for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(proxy);
        }
        server_ = new stub_web_server();
        httplib::Server& r = server_->routes();
        r.Get("/shop.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(shop_page, "text/html");
        });
        r.Get("/data.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(letters(50000), "application/json");
        });
        r.Get("/plain.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(letters(50000), "text/plain");
        });
        r.Get("/short.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("just <b>this</b> &amp; that", "text/plain");
        });
        r.Get("/code.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("To start a page, write <!DOCTYPE html> then <b>tags</b>.", "text/plain");
        });
        r.Get("/huge.bin", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(letters(4000000), "application/octet-stream");
        });
        r.Get("/big-script.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(big_script_page(), "text/html");
        });
        r.Get("/blank.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(blank_page(), "text/html");
        });
        r.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[1]);
            if (left == 0) return res.set_content("end of the chain", "text/plain");
            res.set_redirect("/chain/" + std::to_string(left - 1), 302);
        });
        // One byte every half second for a minute: never a stall long enough for the client's receive limit.
        r.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t sent, httplib::DataSink& sink) {
                if (sent > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                if (sent == 120) {
                    sink.done();
                    return true;
                }
                return sink.write("x", 1);
            });
        });
        // Bodies that end before their declared length or their last chunk (the provider gives up: the connection
        // closes), one that stalls after its first byte until the test ends, and one cut only past the cap.
        r.Get("/cut.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(5000, "text/html", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write(priced_page.data(), 24);
                return false;
            });
        });
        r.Get("/cut-chunked.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
                sink.write(priced_page.data(), 24);
                return false;
            });
        });
        r.Get("/stall.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("x", 1);
                while (!stalls_released_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            });
        });
        r.Get("/huge-cut.bin", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(4000000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= 3500000) return false;
                                         const std::string block = letters(4000000).substr(offset, 500000);
                                         return sink.write(block.data(), block.size());
                                     });
        });
        r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("nothing here", "text/plain");
        });
        r.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("it broke", "text/plain");
        });
        server_->start();
    }
    static void TearDownTestSuite() {
        stalls_released_ = true;
        delete server_;
        server_ = nullptr;
    }

    static std::string url(const std::string& path) { return server_->url(path); }

    static std::string fetch_error(const nlohmann::json& arguments) {
        return error_of([&] { fetch_url_tool(arguments); });
    }

    static inline stub_web_server* server_ = nullptr;
    static inline std::atomic<bool> stalls_released_{false};
};

} // namespace

TEST_F(WebFetch, PageBecomesReadableText) {
    const nlohmann::json result = fetch_url_tool({{"url", url("/shop.html")}});
    EXPECT_EQ(result, nlohmann::json({{"url", url("/shop.html")},
                                      {"text", " \n\nFish & chips\n\nOpen <daily>\n\n- cod\n\n- haddock\n\n"}}));
    const auto seen = server_->requests().back();
    EXPECT_EQ(header_of(seen, "Accept"), "text/html,application/json,text/plain,*/*");
}

TEST_F(WebFetch, OtherBodiesAreCutInTheMiddle) {
    const std::string body = letters(50000);
    const std::string cut = body.substr(0, 10000) + "\n[... 30000 characters cut ...]\n" + body.substr(40000);
    EXPECT_EQ(fetch_url_text(url("/data.json")).at("text"), cut);
    EXPECT_EQ(fetch_url_text(url("/plain.txt")).at("text"), cut);
    // Not HTML: returned as it is, tags and entities included.
    EXPECT_EQ(fetch_url_text(url("/short.txt")).at("text"), "just <b>this</b> &amp; that");
    // A mention of <!DOCTYPE anywhere makes the body HTML, whatever its content type.
    EXPECT_EQ(fetch_url_text(url("/code.txt")).at("text"), html_to_text("To start a page, write <!DOCTYPE html> then <b>tags</b>.", 20000));
    // The body is read up to 3 MiB only; the cut then shows the last bytes before the cap.
    const std::string huge = letters(4000000);
    EXPECT_EQ(fetch_url_text(url("/huge.bin")).at("text"),
              huge.substr(0, 10000) + "\n[... " + std::to_string(fetch_cap - 20000) + " characters cut ...]\n" +
                  huge.substr(fetch_cap - 10000, 10000));
}

TEST_F(WebFetch, FailuresAreTheClientsTexts) {
    struct row {
        nlohmann::json arguments;
        std::string error;
    };
    const std::string scheme = "the address must start with http:// or https://";
    const row rows[] = {
        {{{"url", url("/chain/10")}}, "too many redirects"},
        {{{"url", url("/missing")}}, "HTTP 404, not found: " + url("/missing")},
        {{{"url", url("/broken")}}, "HTTP 500 from 127.0.0.1: it broke"},
        {{{"url", "HTTP://x"}}, scheme},
        {{{"url", "Https://127.0.0.1/"}}, scheme},
        {{{"url", "ftp://127.0.0.1/"}}, scheme},
        {{{"url", "127.0.0.1/page"}}, scheme},
        {{{"url", ""}}, scheme},
        {{{"url", "http://"}}, "bad URL http://"},
        {nlohmann::json::object(), "missing \"url\""},
        {{{"url", 7}}, "missing \"url\""},
        {nlohmann::json::array(), "missing \"url\""},
    };
    for (const row& r : rows) EXPECT_EQ(fetch_error(r.arguments), r.error) << r.arguments.dump();
    // Nine redirects are followed.
    EXPECT_EQ(fetch_url_text(url("/chain/9")).at("text"), "end of the chain");
}

// Pages that would overflow the stack of a regular-expression engine: the text comes back, cut as usual.
TEST_F(WebFetch, LongScriptAndLongWhitespace) {
    EXPECT_EQ(fetch_url_text(url("/big-script.html")).at("text"), " before\n\nafter\n\n");
    EXPECT_EQ(visible(fetch_url_text(url("/blank.html")).at("text")), visible(" start \n\nend "));
}

// The Hub token goes only to the Hub's own https address, and never with fetch_url: not to a Hub address over plain
// http (it would travel in clear), not to the Hub's own https address, not after a redirect.
TEST_F(WebFetch, HubTokenIsNeverSent) {
    setenv("HF_TOKEN", "hf_secret", 1);
    for (const std::string& endpoint : {server_->url(""), "https://127.0.0.1:" + std::to_string(server_->port())}) {
        setenv("HF_ENDPOINT", endpoint.c_str(), 1);
        for (const std::string& start : {url("/short.txt"), url("/chain/2")}) {
            server_->forget_requests();
            fetch_url_tool({{"url", start}});
            const auto seen = server_->requests();
            ASSERT_FALSE(seen.empty());
            for (const auto& request : seen) {
                bool present = true;
                header_of(request, "Authorization", &present);
                EXPECT_FALSE(present) << endpoint << " " << request.target;
            }
        }
    }
    unsetenv("HF_TOKEN");
    unsetenv("HF_ENDPOINT");
}

// A server that sends a byte every half second never stalls long enough for the client's receive limit; the call's
// own deadline ends it, and the page as far as it came is not taken for the page: the call fails. So does a server
// that sends the first byte of a hundred and then nothing.
TEST_F(WebFetch, OneDeadlinePerCall) {
    for (const std::string path : {"/trickle", "/stall.txt"}) {
        const auto start = std::chrono::steady_clock::now();
        const std::string error = error_of([&] { fetch_url_text(url(path), std::chrono::seconds(2)); });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(20)) << path;  // the whole answer takes a minute, or never comes
        EXPECT_GE(took, std::chrono::seconds(2)) << path;
        EXPECT_EQ(error, "request to " + url(path) + " failed (error 28)");
    }
}

// A page cut before its declared length or its last chunk is an error with the client's text, never a page: the
// first 24 bytes of this one name a price of 10 where the page says 100. A body cut only past the cap is the cap's
// whole body.
TEST_F(WebFetch, ABodyCutShortIsAnError) {
    for (const std::string path : {"/cut.html", "/cut-chunked.html"}) {
        EXPECT_EQ(fetch_error({{"url", url(path)}}), "request to " + url(path) + " failed (error 18)");
    }
    const std::string huge = letters(4000000);
    EXPECT_EQ(fetch_url_text(url("/huge-cut.bin")).at("text"),
              huge.substr(0, 10000) + "\n[... " + std::to_string(fetch_cap - 20000) + " characters cut ...]\n" +
                  huge.substr(fetch_cap - 10000, 10000));
}

// A page on a public address may redirect to other public addresses, but not onto this machine or a private
// network: the refused hop's connection carries no request. A page on this machine may redirect anywhere.
TEST_F(WebFetch, RedirectsFromPublicAddressesStayPublic) {
    stub_web_server outside(public_stand_in);
    outside.routes().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("u"), 302);
    });
    outside.routes().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("public page", "text/plain");
    });
    outside.start();
    const auto via = [&](const std::string& target) { return outside.url("/to?u=" + query_encode(target)); };

    server_->forget_requests();
    for (const std::string& local : {url("/short.txt"), server_->url("/short.txt", "localhost")}) {
        EXPECT_EQ(fetch_error({{"url", via(local)}}), "refusing redirect to a private address " + local);
        EXPECT_EQ(fetch_error({{"url", via(via(local))}}), "refusing redirect to a private address " + local);
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(fetch_url_text(via(outside.url("/page"))).at("text"), "public page");
    EXPECT_EQ(fetch_url_text(via("/page")).at("text"), "public page");
    // From this machine, the same redirects are followed.
    server_->forget_requests();
    EXPECT_EQ(fetch_url_text(url("/chain/1")).at("text"), "end of the chain");
}
