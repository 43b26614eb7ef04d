// The streaming decoder of POST /download bodies against the JSON-tree decoding of
// common/json (the oracle: the same lenient rules applied to a parsed tree), and its
// memory budget.

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <random>
#include <cstring>
#include <fstream>

#include <boost/json/value.hpp>

#include "common/json.h"
#include "download/chunk_server.h"
#include "support/fixtures.h"
#include "server/download_messages.h"

namespace tolvane {
namespace {

Status treeDecode(std::string_view body, DownloadRequest& out) {
    boost::json::value v;
    if (auto err = json::parseFirst(body, v)) return err;
    json::ObjectDecoder d(v, "DownloadRequest");
    d.field("token", out.Token)
        .field("manifest", out.Manifest)
        .field("downloadPath", out.DownloadPath)
        .field("apiBaseURL", out.ApiBaseURL);
    return d.status();
}

std::string describe(const Status& status, const DownloadRequest& r) {
    if (status) return "error: " + status->message;
    return json::ObjectEncoder()
        .field("token", r.Token)
        .raw("manifest", test::manifestJson(r.Manifest))
        .field("downloadPath", r.DownloadPath)
        .field("apiBaseURL", r.ApiBaseURL)
        .str();
}

// Lists long enough to get their room from the body's length: one whose chunks grow longer
// after the first thousands (more room than guessed is needed), one whose chunks grow shorter
// (the guess leaves room over), with repeated members and nulls among them.
std::string longLists() {
    std::string files;
    for (int f = 0; f < 2; ++f) {
        std::string chunks;
        for (int i = 0; i < 9000; ++i) {
            const bool longer = (i >= 5000) == (f == 0);
            if (i > 0) chunks += ',';
            if (i % 997 == 5) {
                chunks += "null";
                continue;
            }
            chunks += "{\"off\":" + std::to_string(i) + ",\"len\":1,\"sha256\":\"" + std::to_string(i * 7) + "\",";
            if (i % 1009 == 3) chunks += "\"url\":\"first\",\"sha256\":null,\"URL\":\"other\",";
            chunks += "\"url\":\"u" + std::string(longer ? 300 : 3, 'x') + std::to_string(i) + "\"}";
        }
        files += std::string(f > 0 ? "," : "") + "{\"path\":\"f" + std::to_string(f) + "\",\"chunks\":[" + chunks + "]}";
    }
    return "{\"manifest\":{\"files\":[" + files + "]}}";
}

const std::vector<std::string>& sampleBodies() {
    static const std::string longText(5000, 'x');
    static const std::vector<std::string> bodies = {
        "", "  \n", "not json", "{\"a\":", "{\"token\":\"x\"", "[]", "\"x\"", "5", "true", "null", "{}", "{}}",
        "{\"manifest\":\"x\"}", "{\"manifest\":[]}", "{\"token\":5}", "{\"token\":null,\"apiBaseURL\":\"u\"}",
        "{\"manifest\":{\"files\":{}}}", "{\"manifest\":{\"files\":[{\"size\":1.5}]}}",
        "{\"manifest\":{\"files\":[{\"size\":1e3}]}}", "{\"manifest\":{\"files\":[{\"size\":-0}]}}",
        "{\"manifest\":{\"files\":[{\"size\":9223372036854775807},{\"size\":-9223372036854775808}]}}",
        "{\"manifest\":{\"files\":[{\"chunks\":[{\"off\":18446744073709551615}]}]}}",
        "{\"manifest\":{\"files\":[{\"chunks\":[{\"off\":1e400}]}]}}",
        "{\"manifest\":{\"files\":[{\"path\":true}]}}",
        "{\"manifest\":{\"files\":[null,{\"chunks\":[null,{\"off\":1,\"len\":2,\"sha256\":\"s\",\"url\":\"u\"}]},5]}}",
        "{\"manifest\":{\"files\":[{\"chunks\":[{\"len\":\"x\"},{\"off\":\"y\"}]}]}}",
        // Field order decides which failure is reported, not the order in the text.
        "{\"manifest\":{\"files\":[{\"size\":\"x\"}],\"productId\":5}}",
        "{\"manifest\":{\"files\":[{\"chunks\":5,\"path\":6}]}}",
        // Exact names first, the last of duplicates, else the first case-insensitive spelling.
        "{\"MANIFEST\":{\"productid\":\"a\",\"ProductId\":\"b\",\"productid\":\"c\"}}",
        "{\"manifest\":{\"productId\":\"x\",\"productId\":\"y\"}}",
        "{\"manifest\":{\"PRODUCTID\":5,\"productId\":\"ok\"}}",
        "{\"manifest\":{\"productId\":\"ok\",\"PRODUCTID\":5}}",
        "{\"manifest\":{\"Version\":2,\"VERSION\":\"x\"}}",
        "{\"manifest\":{\"Files\":[{\"size\":\"x\"}],\"files\":null}}",
        "{\"manifest\":{\"files\":[{\"size\":\"x\"}],\"files\":[{\"size\":3}]}}",
        "{\"Manifest\":{\"files\":[{\"path\":\"a\"}]},\"manifest\":null,\"Token\":\"t\"}",
        "{\"token\":\"t\",\"unknown\":{\"deep\":[1,2,{\"x\":[true,null,\"s\"]}]},\"apiBaseURL\":\"http://a\"} tail",
        "{\"token\":\"a\\u00e9\\n\\\"" + longText + "\",\"downloadPath\":\"" + longText + "\"}",
        "{\"x\":" + std::string(70, '[') + std::string(70, ']') + "}",
        "{\"manifest\":{\"productId\":\"p\",\"version\":\"1\",\"vendorId\":\"v\",\"productHash\":\"h\",\"files\":[{"
        "\"path\":\"a/b.bin\",\"size\":10,\"sha256\":\"ff\",\"chunks\":[{\"off\":0,\"len\":10,\"sha256\":\"ee\","
        "\"url\":\"https://c.example/a\"}]},{\"path\":\"whole.bin\"}]}}",
        longLists(),
    };
    return bodies;
}

TEST(DownloadRequestDecoderTest, AgreesWithTheTreeDecoder) {
    for (const auto& body : sampleBodies()) {
        DownloadRequest expected;
        const Status expectedStatus = treeDecode(body, expected);
        DownloadRequest got;
        const Status gotStatus = decodeDownloadRequest(body, got);
        EXPECT_EQ(describe(gotStatus, got), describe(expectedStatus, expected)) << body.substr(0, 200);
    }
}

Status decodeInParts(std::string_view body, const std::vector<std::size_t>& cuts, DownloadRequest& out) {
    DownloadRequestDecoder decoder(downloadRequestBudget(body.size()), body.size());
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        decoder.write(body.substr(at, cut - at));
        at = cut;
    }
    decoder.write(body.substr(at));
    return decoder.finish(out);
}

// Fed as it arrives, in parts cut anywhere (inside names, strings, escapes, numbers and
// literals), the decoder gives what the whole body gives, errors included.
TEST(DownloadRequestDecoderTest, PartsCutAnywhereDecodeLikeTheWholeBody) {
    std::mt19937 random(22);
    for (const auto& body : sampleBodies()) {
        DownloadRequest whole;
        const Status wholeStatus = decodeDownloadRequest(body, whole);
        const std::string expected = describe(wholeStatus, whole);
        std::vector<std::vector<std::size_t>> splits;
        if (body.size() <= 400) {
            for (std::size_t cut = 0; cut <= body.size(); ++cut) splits.push_back({cut});
            std::vector<std::size_t> everyByte;
            for (std::size_t cut = 1; cut < body.size(); ++cut) everyByte.push_back(cut);
            splits.push_back(everyByte);
        }
        for (int round = 0; round < 20 && !body.empty(); ++round) {
            std::vector<std::size_t> cuts;
            for (int i = 0; i < 6; ++i) cuts.push_back(random() % (body.size() + 1));
            std::sort(cuts.begin(), cuts.end());
            splits.push_back(cuts);
        }
        for (const auto& cuts : splits) {
            DownloadRequest got;
            const Status status = decodeInParts(body, cuts, got);
            ASSERT_EQ(describe(status, got), expected)
                << body.substr(0, 200) << " cut at " << (cuts.empty() ? 0 : cuts[0]) << " and " << cuts.size() - 1
                << " more";
        }
    }
}

TEST(DownloadRequestDecoderTest, RecordsBeyondTheBudgetRefuseTheBody) {
    std::string body = "{\"manifest\":{\"files\":[{}";
    size_t entries = 1;
    for (; body.size() < (4u << 20); ++entries) body += ",{}";
    body += "]}}";
    DownloadRequest out;
    const Status err = decodeDownloadRequest(body, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("request too large: ", 0), 0u) << err->message;

    // The same entries with room for them decode.
    DownloadRequest roomy;
    EXPECT_FALSE(decodeDownloadRequest(body, roomy, std::size_t{4} << 30));
    EXPECT_EQ(roomy.Manifest.Files.size(), entries);
}

// What decoding adds to the resident memory of the process while a body is held, measured
// from the kernel's peak counter (reset just before).
long decodePeakKiB(const std::string& body, Status& status) {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = test::procStatusKiB("VmRSS:");
    DownloadRequest out;
    status = decodeDownloadRequest(body, out);
    return test::procStatusKiB("VmHWM:") - before;
}

TEST(DownloadRequestDecoderTest, PeakMemoryStaysWithinAFewTimesTheBody) {
    std::string real;
    {
        Manifest big;
        big.ProductId = "big";
        big.Version = "1";
        FileEntry file{"big.bin", 100000ll * 65536, std::string(64, 'a'), {}};
        for (int i = 0; i < 100000; ++i) {
            file.Chunks.push_back(ChunkEntry{static_cast<std::int64_t>(i) * 65536, 65536, std::string(64, 'c'),
                                             "https://cdn.tolvane.example/products/big/versions/1/chunks/big.bin/" +
                                                 std::to_string(i) + "?sig=0123456789abcdef"});
        }
        big.Files.push_back(std::move(file));
        real = "{\"manifest\":" + test::manifestJson(big) + "}";
    }
    std::string empties = "{\"manifest\":{\"files\":[{}";
    while (empties.size() < (30u << 20)) empties += ",{}";
    empties += "]}}";

    const struct {
        const char* name;
        const std::string& body;
        bool accepted;
    } cases[] = {{"100,000-chunk manifest", real, true}, {"30 MiB of empty file entries", empties, false}};
    for (const auto& c : cases) {
        Status status;
        const long peak = decodePeakKiB(c.body, status);
        const double ratio = (static_cast<double>(c.body.size()) / 1024 + static_cast<double>(peak)) /
                             (static_cast<double>(c.body.size()) / 1024);
        std::printf("%s: body %zu bytes, decoding added %ld KiB at its peak: %.2f times the body\n", c.name,
                    c.body.size(), peak, ratio);
        EXPECT_EQ(!status, c.accepted) << c.name << ": " << (status ? status->message : "");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(ratio, 4.5) << c.name;
#endif
    }
}

}  // namespace
}  // namespace tolvane
