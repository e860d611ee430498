// Per-download options on a torrent's parameters (file priorities, trackers,
// index-out), the torrent's description and magnet link, and renamed paths
// in stored resume data.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <nlohmann/json.hpp>

#include "bt/bt_test_support.h"
#include "support/bencode.h"
#include "support/failure.h"
#include "core/select_file.h"
#include "bt/torrent_file.h"
#include "bt/torrent_options.h"
#include "bt/torrent_params_lt.h"
#include "core/error.h"
#include "core/options.h"

namespace tulvo::bt {
namespace {

namespace lt = libtorrent;

using tulvo::test::bstr;

// A v1 torrent of five files under "pack", with two tracker tiers.
std::string multiFileTorrent()
{
    // Each entry is a bencoded dictionary with a length of 1000 and a path list of "sub" plus the
    // file name. Five of them give the total of 5000 that the JSON test expects.
    std::string files;
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"})
        files += "d6:lengthi1000e4:pathl" + bstr("sub") + bstr(name) + "ee";
    // With a piece length of 16384 the 5000 bytes fit in one piece, so "pieces" holds a single
    // 20-byte SHA-1. Its filler bytes are good enough because these tests read only metadata and
    // hash no file data.
    const std::string info = "d5:filesl" + files + "e4:name" + bstr("pack") + "12:piece lengthi16384e6:pieces" +
                             bstr(std::string(20, 'x')) + "e";
    // The announce-list is a list of tiers, each itself a list. One tracker per inner list puts t0
    // in tier 0 and t1 in tier 1, the numbers the tracker cases start from.
    return "d13:announce-listll" + bstr("http://t0/announce") + "el" + bstr("http://t1/announce") + "ee4:info" +
           info + "e";
}

// Here the length sits directly in the info dictionary and there is no "files" list, which is what
// makes this a single-file torrent.
std::string singleFileTorrent()
{
    return "d4:infod6:lengthi10e4:name" + bstr("one.bin") + "12:piece lengthi16384e6:pieces" +
           bstr(std::string(20, 'x')) + "ee";
}

using test::optionsOf;
using tulvo::test::failureOf;
using tulvo::test::Failure;

TEST(FilePriorities, SelectFileAndPriorityEntries)
{
    // An empty failure text means the options must be accepted, and only then are the priorities
    // compared.
    struct Case {
        const char* name;
        OptionPairs options;
        std::vector<uint8_t> priorities;
        const char* failure;
    };
    // File numbers in the options count from 1. Files start at 4 (normal); off is 0 and top is 7.
    // With select-file "1-3,2,5" the overlap on 2 is harmless and only file 4 drops to 0. In
    // "2=high, 2= off ,3=normal" the second entry for file 2 replaces the first, so its slot ends
    // at 0.
    const Case cases[] = {
        {"all normal by default", {}, {4, 4, 4, 4, 4}, ""},
        {"select-file keeps only its files", {{"select-file", "1-3,2,5"}}, {4, 4, 4, 0, 4}, ""},
        {"a priority turns a left-out file back on", {{"select-file", "1"}, {"bt-file-priority", "2=top"}},
         {4, 7, 0, 0, 0}, ""},
        {"later entries win and values are trimmed", {{"bt-file-priority", "2=high, 2= off ,3=normal"}},
         {4, 0, 4, 4, 4}, ""},
        {"index beyond the files", {{"bt-file-priority", "2=top, 9=off"}}, {}, "Invalid bt-file-priority entry 9=off"},
        {"unknown priority name", {{"bt-file-priority", "1=low"}}, {}, "Invalid file priority low"},
        {"blank before the equals sign", {{"bt-file-priority", "2 =top"}}, {}, "Invalid bt-file-priority entry 2 =top"},
        {"missing equals sign", {{"bt-file-priority", "2"}}, {}, "Invalid bt-file-priority entry 2"},
        {"reversed select-file range", {{"select-file", "3-1"}}, {}, "Invalid select-file entry 3-1 for 5 file(s)"},
        {"blanks around the dash", {{"select-file", "1 - 3"}}, {}, "Invalid select-file entry 1 - 3 for 5 file(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Options options = optionsOf(c.options);
        std::vector<uint8_t> got;
        const Failure outcome = failureOf([&] { got = filePriorities(options, 5); });
        // This looks at the first character, not at the pointer: an empty text is not null but
        // still selects the success branch.
        if (*c.failure) {
            EXPECT_EQ(outcome.code, ErrorCode::BadInput);
            EXPECT_EQ(outcome.message, c.failure);
        } else {
            EXPECT_EQ(outcome.message, "");
            EXPECT_EQ(got, c.priorities);
        }
    }
}

TEST(FilePriorities, BeforeTheMetadataAsFarAsTheOptionsNameFiles)
{
    // Without metadata the number of files is unknown, so the list reaches only as far as the
    // highest file number the options name. There is no failure field: input that cannot be used
    // must give an empty list, not an error.
    struct Case {
        const char* name;
        OptionPairs options;
        std::vector<uint8_t> priorities;
    };
    // With "1" selected and "3=high" the list has three slots: file 1 is selected (4), file 2 is
    // left out (0) and file 3 is raised to 6. The name "low", which filePriorities refuses with an
    // error, and the huge range both give an empty list here.
    const Case cases[] = {
        {"no file named", {}, {}},
        {"select-file up to its highest file", {{"select-file", "2,4-5"}}, {0, 4, 0, 4, 4}},
        {"priorities up to the highest entry", {{"select-file", "1"}, {"bt-file-priority", "3=high"}}, {4, 0, 6}},
        {"an entry the list cannot hold", {{"bt-file-priority", "2=low"}}, {}},
        {"a number beyond any torrent", {{"select-file", "1-99999999999"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(provisionalPriorities(optionsOf(c.options)), c.priorities);
    }
}

TEST(TrackerOptions, ExclusionThenOneTierPerAddedTracker)
{
    // The two lists run in parallel: tiers[i] belongs to trackers[i], so they must stay the same
    // length and in the same order.
    struct Case {
        const char* name;
        OptionPairs options;
        std::vector<std::string> trackers;
        std::vector<int> tiers;
    };
    // Added trackers take the tiers after those already present: with 0 and 1 in use, x gets 2 and
    // y gets 3, while after a star they start at 0. Excluding t0 does not renumber the rest, so t1
    // stays in tier 1.
    const Case cases[] = {
        {"added trackers follow the torrent's tiers", {{"bt-tracker", "http://x/a, http://y/a"}},
         {"http://t0/announce", "http://t1/announce", "http://x/a", "http://y/a"}, {0, 1, 2, 3}},
        {"star removes the torrent's trackers", {{"bt-exclude-tracker", "*"}, {"bt-tracker", "http://x/a,http://y/a"}},
         {"http://x/a", "http://y/a"}, {0, 1}},
        {"one tracker excluded by its exact URL", {{"bt-exclude-tracker", " http://t0/announce "}},
         {"http://t1/announce"}, {1}},
        {"a tracker already listed is not added twice", {{"bt-tracker", "http://t1/announce"}},
         {"http://t0/announce", "http://t1/announce"}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options change the record in place, so each case loads its own copy.
        TorrentParams params = loadTorrent(multiFileTorrent());
        applyTrackerOptions(params, optionsOf(c.options));
        EXPECT_EQ(params.impl().params.trackers, c.trackers);
        EXPECT_EQ(params.impl().params.tracker_tiers, c.tiers);
    }
}

TEST(IndexOut, RenamesStayInsideTheDownloadDirectory)
{
    struct Case {
        const char* name;
        const char* value;
        const char* failure;
    };
    // Two kinds of refusal are told apart by their text. A number outside 1 to 5 or a missing
    // equals sign spoils the whole entry, while a good number with a path that leaves the
    // directory is reported by its path.
    const Case cases[] = {
        {"going up", "2=../escape.bin", "index-out path ../escape.bin must stay inside the download directory"},
        {"absolute", "2=/etc/passwd", "index-out path /etc/passwd must stay inside the download directory"},
        {"drive letter", "2=C:/x.bin", "index-out path C:/x.bin must stay inside the download directory"},
        {"index 0", "0=x.bin", "Invalid index-out entry 0=x.bin"},
        {"index beyond the files", "6=x.bin", "Invalid index-out entry 6=x.bin"},
        {"no equals sign", "x.bin", "Invalid index-out entry x.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TorrentParams params = loadTorrent(multiFileTorrent());
        const Failure outcome = failureOf([&] { applyIndexOut(params, optionsOf({{"index-out", c.value}})); });
        EXPECT_EQ(outcome.code, ErrorCode::BadInput);
        EXPECT_EQ(outcome.message, c.failure);
    }

    TorrentParams params = loadTorrent(multiFileTorrent());
    // Two values under one option name, both for file 2: the later one must replace the earlier
    // one rather than add a second rename.
    Options options;
    options.append("index-out", "2=first.bin");
    options.append("index-out", "2=renamed/b.bin");
    applyIndexOut(params, options);
    ASSERT_EQ(params.impl().params.renamed_files.size(), 1u);
    // The option counts files from 1 and libtorrent from 0, so entry 2 lands at index 1.
    EXPECT_EQ(params.impl().params.renamed_files.at(lt::file_index_t(1)), "renamed/b.bin");

    // A magnet link before its metadata has nothing to rename.
    TorrentParams magnet;
    // With metadata, both the number 9 and the path going up would be refused; here neither may
    // raise an error.
    EXPECT_NO_THROW(applyIndexOut(magnet, optionsOf({{"index-out", "9=../x"}})));
}

TEST(ResumeData, PlantedRenamesAreDropped)
{
    // The names go straight into libtorrent's record, past the checks of applyIndexOut, so the
    // bytes written below carry paths that the option would have refused.
    TorrentParams params = loadTorrent(multiFileTorrent());
    lt::add_torrent_params& p = params.impl().params;
    p.renamed_files[lt::file_index_t(0)] = "../../outside.bin";
    p.renamed_files[lt::file_index_t(1)] = "/etc/cron.d/x";
    p.renamed_files[lt::file_index_t(2)] = "kept/c.bin";
    const std::vector<char> bytes = lt::write_resume_data_buf(p);

    TorrentParams read;
    std::string message;
    // Bad names are dropped one by one and do not make the read fail. The assertion also stops the
    // test before it looks at a record that was not filled.
    ASSERT_TRUE(readResumeData(std::string(bytes.begin(), bytes.end()), read, message)) << message;
    const auto& renamed = read.impl().params.renamed_files;
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed.at(lt::file_index_t(2)), "kept/c.bin");
}

TEST(TorrentInfoJson, DescribesModeHashesAndFiles)
{
    // Lengths and indexes are strings in this JSON, hence "5000" for five files of 1000 bytes. The
    // 40 characters are the 20 bytes of a SHA-1 in hexadecimal.
    const nlohmann::ordered_json multi = torrentInfoJson(loadTorrent(multiFileTorrent()));
    EXPECT_EQ(multi["name"], "pack");
    EXPECT_EQ(multi["mode"], "multi");
    EXPECT_EQ(multi["infoHashV1"].get<std::string>().size(), 40u);
    EXPECT_EQ(multi["infoHashV2"], "");
    EXPECT_EQ(multi["totalLength"], "5000");
    ASSERT_EQ(multi["files"].size(), 5u);
    // Comparing the dumped text also pins the order of the keys, which ordered_json keeps as
    // inserted. The second file has index "2", and its path starts with the torrent's name.
    EXPECT_EQ(multi["files"][1].dump(), R"({"index":"2","path":"pack/sub/b.bin","length":"1000"})");

    // A single file has no enclosing directory, so its path is the bare name.
    const nlohmann::ordered_json single = torrentInfoJson(loadTorrent(singleFileTorrent()));
    EXPECT_EQ(single["mode"], "single");
    EXPECT_EQ(single["files"].dump(), R"([{"index":"1","path":"one.bin","length":"10"}])");
}

TEST(MagnetLink, CarriesOnlyHashesNameTrackersAndWebSeeds)
{
    TorrentParams params = loadTorrent(multiFileTorrent());
    params.addWebSeed("http://seed/pack");
    // The reference reaches into params itself, so the peer and the DHT node added through it are
    // there when the link is built, and their absence from the link means something.
    lt::add_torrent_params& p = params.impl().params;
    p.peers.emplace_back(boost::asio::ip::make_address("10.0.0.1"), 6881);
    p.dht_nodes.emplace_back("router.example", 6881);
    const std::string link = params.magnetUri();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(link.rfind("magnet:?xt=urn:btih:" + infoHashHex(params), 0), 0u) << link;
    EXPECT_NE(link.find("&dn=pack"), std::string::npos) << link;
    // The escapes are matched in lower case, so a link written with %3A and %2F would fail here.
    EXPECT_NE(link.find("&tr=http%3a%2f%2ft1%2fannounce"), std::string::npos) << link;
    EXPECT_NE(link.find("&ws=http%3a%2f%2fseed%2fpack"), std::string::npos) << link;
    EXPECT_EQ(link.find("x.pe="), std::string::npos) << link;
    EXPECT_EQ(link.find("dht="), std::string::npos) << link;
}

}  // namespace
}  // namespace tulvo::bt
