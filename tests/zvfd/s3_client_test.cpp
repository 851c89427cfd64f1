// The S3 client's parts that need no server: the canonical query text that request
// signing depends on, digests and dates in the store's formats, answers worth a
// retry, and the checks on the credentials file; and, against stores of a few lines,
// that a connection whose request was answered before its body is not used again,
// and that an answer larger than its request takes ends the request at once.
#include "support/scratch_dir.h"
#include "zvfd/loopback_socket.h"
#include "zvfd/s3_client.h"
#include "zvfd/s3_error_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using zvfd::S3Error;
namespace s3 = zvfd::s3;

TEST(S3Request, QueryIsSortedAndEncoded) {
    // libcurl signs the query as given, and the store sorts it: unsorted or
    // unencoded queries fail with SignatureDoesNotMatch.
    EXPECT_EQ(s3::query_text({{"retention", ""}}), "retention=");
    EXPECT_EQ(s3::query_text({{"versions", ""}, {"prefix", "repo/a b"}}), "prefix=repo%2Fa%20b&versions=");
    EXPECT_EQ(s3::query_text({{"list-type", "2"}, {"prefix", "p"}, {"continuation-token", "x+y=/"}}),
              "continuation-token=x%2By%3D%2F&list-type=2&prefix=p");
    EXPECT_EQ(s3::query_text({}), "");
}

TEST(S3Request, KeysKeepSlashesOnly) {
    EXPECT_EQ(s3::uri_encode("repo/packs/ab_c-1.x~", true), "repo/packs/ab_c-1.x~");
    EXPECT_EQ(s3::uri_encode("a/b c*", false), "a%2Fb%20c%2A");
    EXPECT_EQ(s3::uri_encode("\xff", true), "%FF");
}

TEST(S3Request, DigestsMatchPublishedVectors) {
    EXPECT_EQ(s3::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s3::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(s3::md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(s3::md5_base64("abc"), "kAFQmDzST7DWlj99KOF/cg==");
    // A lock's Content-MD5 taken from the hex digest a put compares with the ETag.
    EXPECT_EQ(s3::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(s3::md5_base64_of_hex("900150983cd24fb0d6963f7d28e17f72"), "kAFQmDzST7DWlj99KOF/cg==");
    EXPECT_EQ(s3::md5_base64_of_hex("D41D8CD98F00B204E9800998ECF8427E"), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_THROW(s3::md5_base64_of_hex("900150983cd24fb0"), zvfd::S3Error);
    EXPECT_THROW(s3::md5_base64_of_hex("g00150983cd24fb0d6963f7d28e17f72"), zvfd::S3Error);
}

TEST(S3Request, RetentionDates) {
    EXPECT_EQ(s3::iso8601(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(s3::iso8601(1797006455), "2026-12-11T16:27:35Z");
    EXPECT_EQ(s3::parse_iso8601("2026-12-11T16:27:35Z"), 1797006455);
    EXPECT_EQ(s3::parse_iso8601("2026-12-11T16:27:35.123Z"), 1797006455);
    EXPECT_FALSE(s3::parse_iso8601("2026-12-11T16:27:35"));
    EXPECT_FALSE(s3::parse_iso8601("2026-12-11T16:27:35+01:00"));
    EXPECT_FALSE(s3::parse_iso8601("tomorrow"));
}

TEST(S3Request, WhatIsRetried) {
    struct Case {
        long status;
        const char* code;
        bool retried;
    } cases[] = {
        {500, "InternalError", true}, {502, "", true},       {503, "SlowDown", true}, {504, "", true},
        {429, "", true},              {400, "RequestTimeout", true},                   {403, "AccessDenied", false},
        {403, "SignatureDoesNotMatch", false},              {404, "NoSuchBucket", false},
        {412, "PreconditionFailed", false},                 {400, "InvalidRequest", false},
        {501, "NotImplemented", false},
    };
    for (const Case& c : cases) EXPECT_EQ(s3::retryable_status(c.status, c.code), c.retried) << c.status << " " << c.code;
}

TEST(S3Request, ErrorDocumentFields) {
    zvfd::S3Response response;
    response.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchBucket</Code>"
        "<Message>it &amp; is gone</Message><BucketName>b</BucketName></Error>";
    EXPECT_EQ(response.error_code(), "NoSuchBucket");
    EXPECT_EQ(response.error_message(), "it & is gone");
    response.body = "\r\n  <Error><Code>SlowDown</Code></Error>";
    EXPECT_EQ(response.error_code(), "SlowDown");
    response.body = "not xml <Code>SlowDown</Code>";
    EXPECT_EQ(response.error_code(), "");
    EXPECT_EQ(s3::xml_texts("<a><Key>x</Key><b><Key>y</Key></b><Key>z</Key></a>", "Key"),
              (std::vector<std::string>{"x", "y", "z"}));
}

TEST(S3Client, RefusesMalformedLocations) {
    const char* endpoints[] = {"127.0.0.1:7480", "ftp://host", "http://", "http://host/path"};
    for (const char* endpoint : endpoints)
        EXPECT_THROW(zvfd::S3Client({endpoint, "bucket", "default", true}, {"a", "b"}), S3Error) << endpoint;
    EXPECT_THROW(zvfd::S3Client({"http://h:1", "", "default", true}, {"a", "b"}), S3Error);
    EXPECT_THROW(zvfd::S3Client({"http://h:1", "a/b", "default", true}, {"a", "b"}), S3Error);
    EXPECT_THROW(zvfd::S3Client({"http://h:1", "b", "", true}, {"a", "b"}), S3Error);
    zvfd::S3Client client({"http://h:1/", "b", "default", true}, {"a", "b"});
    EXPECT_EQ(client.describe("PUT", "r/k"), "PUT http://h:1/b/r/k");
    zvfd::S3Client hosted({"https://s3.example.org", "b", "eu", false}, {"a", "b"});
    EXPECT_EQ(hosted.describe("GET", "k"), "GET https://b.s3.example.org/k");
}

using zv_test::loopback_listener;
using zv_test::read_head;
using zv_test::send_all;

// A store that refuses the first PUT as soon as its body has arrived, without reading
// that body, and keeps the connection, as radosgw may do with an error; every other
// request it reads whole and answers 200, a GET with `object` whole whatever range it
// asks for (or with `status` and `object` as its body). A request that does not start
// with a method (the leftover body of the refused one in front of it) gets 405
// MethodNotAllowed.
class EarlyAnsweringStore {
public:
    explicit EarlyAnsweringStore(std::string object = {}, std::string status = "200 OK")
        : object_(std::move(object)), status_(std::move(status)) {
        listener_ = loopback_listener(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~EarlyAnsweringStore() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned connections() const { return connections_; }
    unsigned requests() const { return requests_; }

private:
    // Waits (for a minute at most) until `fd` holds at least `count` unread bytes.
    static bool bytes_waiting(int fd, std::size_t count) {
        std::string buffer(count, '\0');
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) < 0) return false;
            const ssize_t got = ::recv(fd, buffer.data(), count, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0) return false;
            if (got >= static_cast<ssize_t>(count)) return true;
        }
        return false;
    }
    static void answer(int fd, const std::string& status, const std::string& body) {
        const std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nETag: \"0\"\r\n\r\n" + body;
        (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    void serve() {
        bool refused = false;
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++connections_;
            for (std::string head; !(head = read_head(fd)).empty();) {
                ++requests_;
                std::size_t length = 0;
                const auto at = head.find("Content-Length: ");
                if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
                if (head.rfind("PUT ", 0) == 0 && !refused) {
                    refused = true;
                    if (length > 0 && !bytes_waiting(fd, length)) break;
                    answer(fd, "400 Bad Request", "<Error><Code>InvalidArgument</Code></Error>");
                    continue;  // the body stays in the connection
                }
                if (!std::isupper(static_cast<unsigned char>(head[0])) || head.find(' ') > 7) {
                    answer(fd, "405 Method Not Allowed", "<Error><Code>MethodNotAllowed</Code></Error>");
                    break;
                }
                std::string body(length, '\0');
                if (length > 0 && ::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) break;
                if (head.rfind("GET ", 0) == 0)
                    answer(fd, status_, object_);
                else
                    answer(fd, "200 OK", "");
            }
            ::close(fd);
        }
    }

    const std::string object_, status_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> connections_{0}, requests_{0};
    std::thread thread_;
};

TEST(S3Client, ConnectionOfARequestAnsweredBeforeItsBodyIsNotUsedAgain) {
    EarlyAnsweringStore store;
    zvfd::S3Client client({store.endpoint(), "bucket", "default", true}, {"access", "secret"});
    EXPECT_THROW(client.put_object("r/refused", std::string(100, 'x'), nullptr), S3Error);
    // On the refused request's connection this would be read behind its body.
    EXPECT_TRUE(client.put_object("r/next", "y", nullptr));
    EXPECT_EQ(store.connections(), 2u);
}

TEST(S3Client, RangeOfAStoreThatSendsTheWholeObject) {
    EarlyAnsweringStore store("0123456789");
    zvfd::S3Client client({store.endpoint(), "bucket", "default", true}, {"access", "secret"});
    struct Case {
        std::uint64_t offset;
        std::size_t length;
        const char* bytes;
    } cases[] = {{0, 10, "0123456789"}, {0, 11, "0123456789"}, {2, 3, "234"}, {7, 10, "789"}, {10, 1, ""}, {12, 1, ""}};
    for (const Case& c : cases) EXPECT_EQ(client.get_range("k", "", c.offset, c.length), c.bytes) << c.offset << "+" << c.length;
}

// The region a bucket is in, as S3 names it: a bucket of the first region has an
// empty location, and an old one in Ireland says "EU". A store that does not have the
// call, or refuses it, does not tell: it is asked once.
TEST(S3Client, RegionOfTheBucket) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
                             "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
    struct Case {
        std::string answer;
        std::optional<std::string> region;
        std::string status = "200 OK";
    } cases[] = {
        {head + ">default</LocationConstraint>", "default"},
        {head + ">eu-central-1</LocationConstraint>", "eu-central-1"},
        {head + "></LocationConstraint>", "us-east-1"},
        {head + "/>", "us-east-1"},
        {head + ">EU</LocationConstraint>", "eu-west-1"},
        {"<ListBucketResult/>", std::nullopt},
        {"not a document", std::nullopt},
        {"<Error><Code>NotImplemented</Code></Error>", std::nullopt, "501 Not Implemented"},
        {"<Error><Code>AccessDenied</Code></Error>", std::nullopt, "403 Forbidden"},
    };
    zvfd::S3RetryPolicy policy;
    policy.window = std::chrono::seconds(2);  // what a retry would wait for, were there one
    for (const Case& c : cases) {
        EarlyAnsweringStore store(c.answer, c.status);
        zvfd::S3Client client({store.endpoint(), "bucket", "default", true}, {"access", "secret"}, policy);
        EXPECT_EQ(client.bucket_region(), c.region) << c.status << " " << c.answer;
        EXPECT_EQ(store.requests(), 1u) << c.status << " " << c.answer;
    }
}

// A store that has stopped: it takes connections and answers none. With `keep_first`
// it keeps the first connection open once the request's head has come, as a store that
// hung in the middle of a request does; every other one it closes at once, as a store
// going down does.
class StoppedStore {
public:
    explicit StoppedStore(bool keep_first) : keep_first_(keep_first) {
        listener_ = loopback_listener(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~StoppedStore() {
        ::shutdown(listener_, SHUT_RDWR);
        drop_kept();
        thread_.join();
        ::close(listener_);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned connections() const { return connections_; }
    // Whether the kept connection's request has come, waiting for it with a generous deadline.
    bool wait_kept() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(300), [this] { return kept_ >= 0; });
    }
    // Closes the kept connection: what hung on it ends.
    void drop_kept() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_ >= 0) ::shutdown(kept_, SHUT_RDWR);
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            ++connections_;
            if (!keep_first_ || connections_ > 1) {
                ::close(fd);
                continue;
            }
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
            std::lock_guard<std::mutex> lock(mutex_);
            kept_ = fd;
            changed_.notify_all();
        }
        if (kept_ >= 0) ::close(kept_);
    }

    const bool keep_first_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<unsigned> connections_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    int kept_ = -1;
    std::thread thread_;
};

// With a window of each request's own, a run that goes on making requests after the
// store stopped answering would wait a window for each in turn: once one request has
// given the store up, the others fail at once, without a connection.
TEST(S3Client, RequestsAfterTheStoreIsGivenUpAreNotSent) {
    StoppedStore store(false);
    zvfd::S3RetryPolicy policy;
    policy.window = std::chrono::seconds(2);
    zvfd::S3Client client({store.endpoint(), "bucket", "default", true}, {"access", "secret"}, policy);
    std::string text = message_of([&] { client.get_object("r/first", 1024); });
    EXPECT_NE(text.find("GET " + store.endpoint() + "/bucket/r/first gave up after"), std::string::npos) << text;
    const unsigned tried = store.connections();
    EXPECT_GT(tried, 1u) << "retried within the window";
    text = message_of([&] { client.put_object("r/next", "data", nullptr); });
    EXPECT_NE(text.find("PUT " + store.endpoint() + "/bucket/r/next gave up: the store at " + store.endpoint() +
                        " answered no request for "),
              std::string::npos)
        << text;
    text = message_of([&] { client.head_object("r/last"); });
    EXPECT_NE(text.find("/bucket/r/last gave up: "), std::string::npos) << text;
    EXPECT_EQ(store.connections(), tried);
}

// A request in flight that the store never answers would wait for its stall time-out;
// once another request has given the store up, it ends as well.
TEST(S3Client, RequestInFlightEndsWhenTheStoreIsGivenUp) {
    StoppedStore store(true);
    zvfd::S3RetryPolicy policy;
    policy.window = std::chrono::seconds(2);
    policy.stall = std::chrono::hours(1);
    zvfd::S3Client client({store.endpoint(), "bucket", "default", true}, {"access", "secret"}, policy);
    auto waiting = std::async(std::launch::async, [&] { return message_of([&] { client.get_object("r/waits", 1024); }); });
    ASSERT_TRUE(store.wait_kept());
    const std::string text = message_of([&] { client.get_object("r/fails", 1024); });
    EXPECT_NE(text.find("/bucket/r/fails gave up after"), std::string::npos) << text;
    const bool ended = waiting.wait_for(std::chrono::seconds(300)) == std::future_status::ready;
    store.drop_kept();  // so that a request still waiting ends with the test
    EXPECT_TRUE(ended) << "the request in flight went on waiting for the store";
    const std::string waited = waiting.get();
    if (ended) {
        EXPECT_NE(waited.find("/bucket/r/waits gave up: the store at "), std::string::npos) << waited;
    }
}

// A store whose answers the test writes, as a broken or hostile store sends them:
// each request's head goes to the script, which gives the answer's head (status line
// and headers) and the start of its body; an endless answer goes on with filler bytes
// until the client hangs up. The filler stops at kFillerEnd all the same, so that a
// client that takes everything ends as well, and fails its test.
class ScriptedStore {
public:
    struct Answer {
        std::string head;  // "HTTP/1.1 200 OK\r\nContent-Length: 5", without the blank line
        std::string body;
        bool endless = false;
    };
    static constexpr std::uint64_t kFillerEnd = 128u << 20;

    explicit ScriptedStore(std::function<Answer(const std::string& request)> script) : script_(std::move(script)) {
        listener_ = loopback_listener(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedStore() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned requests() const { return requests_; }
    // The bytes of bodies that went out, filler included: the most a client could take.
    std::uint64_t body_bytes() const { return body_bytes_; }

private:
    void serve() {
        const std::string filler(64u << 10, 'x');
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    ::close(fd);
                    return;
                }
                current_ = fd;
            }
            for (std::string head; !(head = read_head(fd)).empty();) {
                ++requests_;
                const Answer answer = script_(head);
                const std::string text = answer.head + "\r\n\r\n" + answer.body;
                if (!send_all(fd, text.data(), text.size())) break;
                body_bytes_ += answer.body.size();
                if (!answer.endless) continue;
                for (std::uint64_t sent = 0; sent < kFillerEnd && send_all(fd, filler.data(), filler.size());
                     sent += filler.size())
                    body_bytes_ += filler.size();
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                current_ = -1;
            }
            ::close(fd);
        }
    }

    const std::function<Answer(const std::string&)> script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<unsigned> requests_{0};
    std::atomic<std::uint64_t> body_bytes_{0};
    std::mutex mutex_;
    bool stopping_ = false;
    int current_ = -1;
    std::thread thread_;
};

// A line of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
std::uint64_t memory_of(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

// How far the process's resident memory rose while `call` ran: its high-water mark
// is set back to what is resident before it ("5" to clear_refs).
std::uint64_t peak_rise(const std::function<void()>& call) {
    std::ofstream("/proc/self/clear_refs") << "5" << std::flush;
    const std::uint64_t before = memory_of("VmRSS:");
    call();
    const std::uint64_t peak = memory_of("VmHWM:");
    return peak > before ? peak - before : 0;
}

// What a store can send beyond what the client has taken: the socket buffers of a
// loopback connection (a receive buffer grows up to 32 MiB here) and libcurl's own.
constexpr std::uint64_t kInFlight = 64u << 20;

// A store that sends more than it was asked for, declares more than a request takes,
// or never ends an answer ends the request at once: the request fails naming what it
// asked for and the most it takes, is not retried, and the process's memory rises by
// little more than that most.
TEST(S3BodyCap, AnswerLargerThanTheRequestTakesFailsAtOnce) {
    using A = ScriptedStore::Answer;
    const std::string listing = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>true"
                                "</IsTruncated><Contents><Key>r/a</Key></Contents><Contents><Key>";
    struct Case {
        const char* what;
        A answer;
        std::function<void(zvfd::S3Client&)> call;
        std::string target;  // after the endpoint
        std::uint64_t most;
    } cases[] = {
        {"a range answered with more bytes, declared", {"HTTP/1.1 206 Partial Content\r\nContent-Length: 1048576",
                                                        std::string(1u << 20, 'r')},
         [](zvfd::S3Client& c) { c.get_range("r/pack", "", 0, 1024); }, "/bucket/r/pack", 1024},
        {"a range answered with bytes without end", {"HTTP/1.1 206 Partial Content\r\nConnection: close", "", true},
         [](zvfd::S3Client& c) { c.get_range("r/pack", "", 4096, 1024); }, "/bucket/r/pack", 1024},
        {"a tail answered with a whole object without end", {"HTTP/1.1 200 OK\r\nConnection: close", "", true},
         [](zvfd::S3Client& c) { c.get_tail("r/pack", "", 16, 1u << 20); }, "/bucket/r/pack", 1u << 20},
        {"an object that declares 256 MiB and sends a few bytes",
         {"HTTP/1.1 200 OK\r\nContent-Length: 268435456", "short"},
         [](zvfd::S3Client& c) { c.get_object("r/record", 4096); }, "/bucket/r/record", 4096},
        {"a listing page without end", {"HTTP/1.1 200 OK\r\nConnection: close", listing, true},
         [](zvfd::S3Client& c) { c.list_keys("r/"); }, "/bucket/?list-type=2&prefix=r%2F", zvfd::kMaxS3Document},
        {"an error without end", {"HTTP/1.1 503 Slow Down\r\nConnection: close", "<Error><Code>SlowDown", true},
         [](zvfd::S3Client& c) { c.get_object("r/pack", 1u << 30); }, "/bucket/r/pack", zvfd::kMaxS3Document},
        {"an error that declares 1 GiB", {"HTTP/1.1 404 Not Found\r\nContent-Length: 1073741824", "<Error>"},
         [](zvfd::S3Client& c) { c.get_range("r/pack", "", 0, 1u << 20); }, "/bucket/r/pack", zvfd::kMaxS3Document},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedStore store([&](const std::string&) { return c.answer; });
        zvfd::S3Client client({store.endpoint(), "bucket", "default", true}, {"access", "secret"});
        std::string text;
        const std::uint64_t rise = peak_rise([&] { text = message_of([&] { c.call(client); }); });
        EXPECT_NE(text.find("S3 request GET " + store.endpoint() + c.target + " failed: "), std::string::npos) << text;
        EXPECT_NE(text.find("holds more than " + std::to_string(c.most) + " bytes, the most this request takes"),
                  std::string::npos)
            << text;
        EXPECT_EQ(store.requests(), 1u) << "a store that sends too much is asked again";
        EXPECT_LT(store.body_bytes(), c.most + kInFlight) << "the transfer went on";
        EXPECT_LT(rise, c.most + kInFlight) << "memory rose with what the store sent";
    }
}

// A store that ignores a range and sends the whole object: only the range is kept,
// room is made for it and not for the object the store declares, and the transfer
// ends once the range is there; the tail of an object is its end, however long.
TEST(S3BodyCap, WholeObjectInPlaceOfARange) {
    ScriptedStore endless([](const std::string&) {
        return ScriptedStore::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 1073741824", "0123456789", true};
    });
    zvfd::S3Client client({endless.endpoint(), "bucket", "default", true}, {"access", "secret"});
    const auto range = client.get_range("k", "", 2, 3);
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, "234");
    EXPECT_LT(range->capacity(), 1u << 20) << "room was made for what the store declared";
    EXPECT_LT(endless.body_bytes(), kInFlight) << "the transfer went on past the range";

    std::string object(3u << 20, '\0');
    for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + (i * 7) % 26);
    ScriptedStore whole([&](const std::string&) {
        return ScriptedStore::Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()), object};
    });
    zvfd::S3Client other({whole.endpoint(), "bucket", "default", true}, {"access", "secret"});
    for (const std::size_t length : {1u, 1000u, 65536u, 3u << 20, 4u << 20})
        EXPECT_EQ(other.get_tail("k", "", length, 64u << 20), object.substr(object.size() - std::min(length, object.size())))
            << length;
}

// The length a HEAD declares is the object's, not a body's: an object far beyond any
// cap has its size told.
TEST(S3BodyCap, HeadOfALargeObject) {
    ScriptedStore store([](const std::string&) {
        return ScriptedStore::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 21474836480", ""};
    });
    zvfd::S3Client client({store.endpoint(), "bucket", "default", true}, {"access", "secret"});
    EXPECT_EQ(client.head_object("r/large"), 21474836480u);
}

// A store that does not take the continuation of a listing sends its first page again
// and again: the listing fails at the second page instead of growing without end.
TEST(S3Client, ListingThatDoesNotAdvanceFails) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string keys = head + "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t1"
                                    "</NextContinuationToken><Contents><Key>r/a</Key></Contents></ListBucketResult>";
    const std::string versions =
        head + "<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>r/a</NextKeyMarker>"
               "<NextVersionIdMarker>v1</NextVersionIdMarker><Version><Key>r/a</Key><VersionId>v1</VersionId>"
               "</Version></ListVersionsResult>";
    struct Case {
        std::string page;
        std::function<void(zvfd::S3Client&)> call;
        std::string says;
    } cases[] = {
        {keys, [](zvfd::S3Client& c) { c.list_keys("r/"); }, "a listing of r/ that does not advance"},
        {versions, [](zvfd::S3Client& c) { c.list_versions("r/"); }, "a version listing of r/ that does not advance"},
    };
    for (const Case& c : cases) {
        // Ends after a while all the same, so that a client that goes on ends too.
        ScriptedStore store([&, pages = 0](const std::string&) mutable {
            const std::string page = ++pages < 50 ? c.page : head + "<ListBucketResult/>";
            return ScriptedStore::Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()), page};
        });
        zvfd::S3Client client({store.endpoint(), "bucket", "default", true}, {"access", "secret"});
        const std::string text = message_of([&] { c.call(client); });
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(store.requests(), 2u);
    }
}

class S3Credentials : public zv_test::ScratchDirTest {
protected:
    std::string file(const std::string& text, mode_t mode = 0600, uid_t owner = 0) {
        const std::string path = write("keys", text);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    }
    // The message of the refusal, which must never repeat the secret.
    std::string refusal(const std::string& path) {
        try {
            zvfd::read_s3_credentials(path);
        } catch (const S3Error& e) {
            EXPECT_EQ(std::string(e.what()).find("S3CRET"), std::string::npos) << e.what();
            return e.what();
        }
        ADD_FAILURE() << "accepted " << path;
        return {};
    }
};

TEST_F(S3Credentials, ReadsBothKeys) {
    // Read-only for root is as safe as read-write for root.
    for (const mode_t mode : {0600, 0400}) {
        const auto keys = zvfd::read_s3_credentials(
            file("# keys of media server one\n\naccess_key_id AK1\nsecret_access_key  S3CRET/x+y==\n", mode));
        EXPECT_EQ(keys.access_key, "AK1") << mode;
        EXPECT_EQ(keys.secret_key, "S3CRET/x+y==") << mode;
    }
}

TEST_F(S3Credentials, RefusesUnsafeOrMalformedFiles) {
    ASSERT_EQ(::geteuid(), 0u) << "ownership checks need root";
    const std::string good = "access_key_id AK1\nsecret_access_key S3CRET\n";
    EXPECT_NE(refusal(file(good, 0644)).find("must have mode 0600 or 0400 (it has 0644)"), std::string::npos);
    EXPECT_NE(refusal(file(good, 0440)).find("(it has 0440)"), std::string::npos);
    EXPECT_NE(refusal(file(good, 0600, 65534)).find("must be owned by root"), std::string::npos);
    EXPECT_NE(refusal(file("access_key_id AK1\n")).find("must set access_key_id and secret_access_key"),
              std::string::npos);
    EXPECT_NE(refusal(file("access_key_id AK1\nS3CRET\n")).find("line 2 of"), std::string::npos);
    EXPECT_NE(refusal(file("access_key_id AK1\nsecret_access_key S3CRET extra\n")).find("line 2"),
              std::string::npos);
    EXPECT_NE(refusal((dir_ / "absent").string()).find("cannot open"), std::string::npos);
    EXPECT_NE(refusal(dir_.string()).find("not a regular file"), std::string::npos);
}

}  // namespace
