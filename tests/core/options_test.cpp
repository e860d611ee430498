/*
 * Exercises option sets whose values are texts checked against the rows of one table. A write
 * finds the row for the name, validates the value and stores it in one canonical spelling, or
 * throws and leaves the set as it was. A read takes the set's own value, then its parent's, then
 * the row's default, and the typed reads convert that text when asked. The later tests cover
 * lists, applying several pairs in order, flattening layers into one set, and the table lookups by
 * name and by short letter.
 */
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/option_table.h"
#include "core/options.h"

namespace tulvo {
namespace {

// What set stores, or the refusal text.
struct SetCase {
    const char* name;
    const char* value;
    // An empty string here is an accepted empty value, as for seed-ratio and checksum, and differs
    // from null.
    const char* stored;  // null: refused
    const char* error;   // the refusal text when refused
};

// Numbers and sizes lose the blanks around them and are stored in plain decimal: " 007 " becomes
// "7", and " 1.5m " becomes 1.5 * 1048576 = 1572864. Fixed choices are compared as given, so "
// required" is refused. A size out of range gets the same text as an unreadable one. Of a port
// list or range the first port is kept, and ",6881" fails on the empty piece before the comma,
// which is why its message quotes ''. header accepts "\n" because that byte separates the items of
// a list.
constexpr SetCase kSetCases[] = {
    {"max-concurrent-downloads", " 007 ", "7", nullptr},
    {"max-concurrent-downloads", "0", nullptr, "Invalid value for --max-concurrent-downloads: '0' (expected 1..1000)"},
    {"max-concurrent-downloads", "1001", nullptr, "Invalid value for --max-concurrent-downloads: '1001' (expected 1..1000)"},
    {"max-concurrent-downloads", "5x", nullptr, "Invalid value for --max-concurrent-downloads: '5x' (not an integer)"},
    {"max-concurrent-downloads", "+5", nullptr, "Invalid value for --max-concurrent-downloads: '+5' (not an integer)"},
    {"max-concurrent-downloads", "", nullptr, "Invalid value for --max-concurrent-downloads: '' (not an integer)"},
    {"max-concurrent-downloads", "99999999999999999999", nullptr,
     "Invalid value for --max-concurrent-downloads: '99999999999999999999' (not an integer)"},
    {"retry-wait", "-0", "0", nullptr},
    {"lowest-speed-limit", "8000000000000000000", "8000000000000000000", nullptr},
    {"min-split-size", "1M", "1048576", nullptr},
    {"min-split-size", " 1.5m ", "1572864", nullptr},
    {"min-split-size", "1K", nullptr, "Invalid value for --min-split-size: '1K' (expected a size such as 1M)"},
    {"min-split-size", "2G", nullptr, "Invalid value for --min-split-size: '2G' (expected a size such as 1M)"},
    {"min-split-size", "M", nullptr, "Invalid value for --min-split-size: 'M' (expected a size such as 1M)"},
    {"max-download-limit", "-1K", nullptr, "Invalid value for --max-download-limit: '-1K' (expected a size such as 1M)"},
    {"seed-ratio", "", "", nullptr},
    {"seed-ratio", " 1.5 ", "1.5", nullptr},
    {"seed-ratio", "-1", nullptr, "Invalid value for --seed-ratio: '-1' (expected a non-negative number)"},
    {"seed-ratio", "abc", nullptr, "Invalid value for --seed-ratio: 'abc' (expected a non-negative number)"},
    {"continue", "true", "true", nullptr},
    {"continue", "TRUE", nullptr, "Invalid value for --continue: 'TRUE' (expected true or false)"},
    {"continue", "", nullptr, "Invalid value for --continue: '' (expected true or false)"},
    {"incomplete-suffix", ".part", ".part", nullptr},
    {"incomplete-suffix", "a/b", nullptr, "Invalid value for --incomplete-suffix: 'a/b' (expected a file name suffix such as .part)"},
    {"incomplete-suffix", "x|y", nullptr, "Invalid value for --incomplete-suffix: 'x|y' (expected a file name suffix such as .part)"},
    {"checksum", "", "", nullptr},
    {"checksum", "MD5=0123456789abcdefABCDEF0123456789", "MD5=0123456789abcdefABCDEF0123456789", nullptr},
    {"checksum", "md5=AAECAwQFBgcICQoLDA0ODw==", "md5=AAECAwQFBgcICQoLDA0ODw==", nullptr},
    {"checksum", "sha256:abc", nullptr,
     "Invalid value for --checksum: 'sha256:abc' (expected TYPE=DIGEST with TYPE one of md5, sha-1, sha-224, "
     "sha-256, sha-384, sha-512)"},
    {"checksum", "sha-256=abc", nullptr, "Invalid value for --checksum: 'sha-256=abc' (expected 64 hexadecimal digits for sha-256)"},
    {"checksum", "md5=0123456789abcdef0123456789abcdef00", nullptr,
     "Invalid value for --checksum: 'md5=0123456789abcdef0123456789abcdef00' (expected 32 hexadecimal digits for md5)"},
    {"checksum", "SHA-1", nullptr, "Invalid value for --checksum: 'SHA-1' (expected 40 hexadecimal digits for sha-1)"},
    {"user-agent", " spaced | any/thing ", " spaced | any/thing ", nullptr},
    {"user-agent", "a\rX-Inject: 1", nullptr,
     "Invalid value for --user-agent: line breaks and NUL characters are not allowed"},
    {"referer", "http://a/\nX-Inject: 1", nullptr,
     "Invalid value for --referer: line breaks and NUL characters are not allowed"},
    {"out", "a\nb", nullptr, "Invalid value for --out: line breaks and NUL characters are not allowed"},
    {"dir", "d\rx", nullptr, "Invalid value for --dir: line breaks and NUL characters are not allowed"},
    {"header", "A: 1\rB: 2", nullptr, "Invalid value for --header: line breaks and NUL characters are not allowed"},
    {"header", "A: 1\nB: 2", "A: 1\nB: 2", nullptr},
    {"min-tls-version", "TLSv1.2", "TLSv1.2", nullptr},
    {"min-tls-version", "tlsv1.2", nullptr, "Invalid value for --min-tls-version: 'tlsv1.2' (expected TLSv1.1|TLSv1.2|TLSv1.3)"},
    {"bt-encryption", "Required", nullptr, "Invalid value for --bt-encryption: 'Required' (expected preferred|required|disabled)"},
    {"bt-encryption", " required", nullptr, "Invalid value for --bt-encryption: ' required' (expected preferred|required|disabled)"},
    {"listen-port", "6881,6891", "6881", nullptr},
    {"listen-port", "6881-6999", "6881", nullptr},
    {"listen-port", ",6881", nullptr, "Invalid value for --listen-port: '' (not an integer)"},
    {"log-level", "warning", "warn", nullptr},
    {"log-level", "trace", "debug", nullptr},
    {"console-log-level", "WARN", nullptr, "Invalid value for --console-log-level: 'WARN' (expected debug|info|notice|warn|error)"},
    {"dir", "", "", nullptr},
    {"Dir", "x", nullptr, "Unknown option --Dir"},
    {"no-such-option", "x", nullptr, "Unknown option --no-such-option"},
};

TEST(Options, SetValidatesAndCanonicalisesByTheTableRow)
{
    for (const auto& c : kSetCases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // A new set without a parent for each row, so hasLocal and own() show the effect of this
        // one call.
        Options options;
        try {
            options.set(c.name, c.value);
            // ASSERT leaves the test here when a value that should be refused is accepted; going
            // on would compare a std::string with a null pointer.
            ASSERT_NE(c.stored, nullptr) << "accepted";
            EXPECT_TRUE(options.hasLocal(c.name));
            EXPECT_EQ(options.get(c.name), c.stored);
        } catch (const Error& e) {
            ASSERT_EQ(c.stored, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_TRUE(options.own().empty()) << "a refused set changed the set";
        }
    }
}

TEST(Options, OldNamesAreRewrittenAndRetiredNamesIgnored)
{
    struct Case {
        const char* name;
        const char* value;
        std::map<std::string, std::string, std::less<>> own;
    };
    // One old name can set two options, and "8" for stream-max-connections goes to both. A rewrite
    // may also depend on the value: bt-require-crypto sets something for "true" and nothing for
    // "false", while bt-force-encryption ignores what it is given. Retired names are accepted
    // without a throw and store nothing.
    const Case cases[] = {
        {"bt-require-crypto", "true", {{"bt-encryption", "required"}}},
        {"bt-force-encryption", "anything", {{"bt-encryption", "required"}}},
        {"bt-require-crypto", "false", {}},
        {"stream-max-connections", "8", {{"max-connection-per-server", "8"}, {"split", "8"}}},
        {"auto-save-interval", "30", {{"state-save-interval", "30"}}},
        {"ftp-user", "someone", {}},
        {"async-dns", "true", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        Options options;
        options.set(c.name, c.value);
        EXPECT_EQ(options.own(), c.own);
    }
    Options options;
    // The value is refused by the rules of the options it is rewritten to, and neither of the two
    // may be left set.
    EXPECT_THROW(options.set("stream-max-connections", "0"), Error);
    EXPECT_TRUE(options.own().empty());
}

TEST(Options, ReadsFallBackThroughParentsToTheTableDefault)
{
    auto global = std::make_shared<Options>();
    auto task = std::make_shared<Options>(global);
    EXPECT_EQ(task->get("split"), "16");
    // Reading an unknown name gives an empty text, whereas setting one throws.
    EXPECT_EQ(task->get("not-an-option"), "");
    global->set("split", "4");
    EXPECT_EQ(task->get("split"), "4");
    EXPECT_FALSE(task->hasLocal("split"));
    task->set("split", "2");
    // The parent is read at the time of the call, not copied. While the task has its own "2" this
    // change stays hidden, and after the erase the task answers "8", the parent's current value,
    // rather than the "4" it saw before.
    global->set("split", "8");
    EXPECT_EQ(task->get("split"), "2");
    task->erase("split");
    EXPECT_EQ(task->get("split"), "8");

    // An own empty value hides the parent's value.
    global->set("dir", "/downloads");
    task->set("dir", "");
    // Being set to empty is different from not being set: isEmpty is true although the parent has
    // "/downloads".
    EXPECT_TRUE(task->isEmpty("dir"));
}

// Text rows of the whole table, set in a task, in its global set, in both or
// in neither: every read answers from the nearest set that holds the row,
// for rows anywhere in the table, also after erases and in copies.
TEST(Options, EveryRowReadsFromTheNearestSetThatHoldsIt)
{
    auto global = std::make_shared<Options>();
    auto task = std::make_shared<Options>(global);
    std::map<std::string, std::string> taskValues;
    std::map<std::string, std::string> globalValues;
    size_t index = 0;
    for (const auto& row : optionTable()) {
        // The counter advances for rows of other types too, so a row's group follows from its
        // place in the whole table. Path rows are used because they store such text unchanged.
        const size_t where = index++ % 4;  // 0 neither, 1 task, 2 global, 3 both
        if (row.type != OptionType::Path || where == 0)
            continue;
        const std::string name(row.name);
        // The inner assignment records the value in the reference map and passes the same text to
        // set, so the two can't drift apart.
        if (where != 1)
            global->set(name, globalValues[name] = "/g/" + name);
        if (where != 2)
            task->set(name, taskValues[name] = "/t/" + name);
    }
    // Guards against a hollow pass: with few Path rows in the table the comparisons below would
    // prove little.
    ASSERT_GE(taskValues.size(), 6u);
    ASSERT_GE(globalValues.size(), 6u);
    // Works out the answer independently of the parent chain: default first, then overwritten by
    // the global value, then by the task's, so the nearest one stands. The maps are captured by
    // reference, and changing taskValues changes what later calls expect.
    const auto expect = [&](const Options& set, const char* what) {
        for (const auto& row : optionTable()) {
            const std::string name(row.name);
            std::string wanted(row.defaultValue);
            if (globalValues.contains(name))
                wanted = globalValues[name];
            if (taskValues.contains(name))
                wanted = taskValues[name];
            EXPECT_EQ(set.get(name), wanted) << what << ": " << name;
            EXPECT_EQ(set.isEmpty(name), wanted.empty()) << what << ": " << name;
        }
    };
    expect(*task, "layered");

    // A copy reads its own values, not the original's, and outlives it.
    auto copy = std::make_unique<Options>(*task);
    Options assigned;
    assigned = *task;
    const auto whole = taskValues;
    bool drop = true;
    // Drops every second value, starting with the first, so erased rows have surviving neighbours.
    // The set is erased before the map because it->first is gone once the map entry is, and the
    // map's erase returns the next position.
    for (auto it = taskValues.begin(); it != taskValues.end(); drop = !drop) {
        if (!drop) {
            ++it;
            continue;
        }
        task->erase(it->first);
        it = taskValues.erase(it);
    }
    expect(*task, "after erases");
    // The original is destroyed before the copies are read, so a copy that still pointed into it
    // would show. The copies were made before the erases and must answer with the values saved in
    // whole.
    task.reset();
    taskValues = whole;
    expect(*copy, "copy");
    expect(assigned, "assigned");
}

TEST(Options, TypedReads)
{
    Options options;
    options.set("min-split-size", "2M");
    options.set("seed-ratio", "2.5");
    options.set("continue", "true");
    // The stored text is already "2097152"; a default keeps its table spelling and is converted on
    // reading, so "10M" gives 10 * 1048576 = 10485760.
    EXPECT_EQ(options.getInt("min-split-size"), 2097152);
    EXPECT_EQ(options.getInt("log-max-size"), 10485760);  // default "10M"
    EXPECT_EQ(options.getInt("dir"), 0);                  // unreadable reads as 0
    EXPECT_DOUBLE_EQ(options.getDouble("seed-ratio"), 2.5);
    EXPECT_DOUBLE_EQ(options.getDouble("seed-time"), 0.0);
    EXPECT_TRUE(options.getBool("continue"));
    EXPECT_FALSE(options.getBool("check-integrity"));
    EXPECT_TRUE(options.getBool("http-accept-gzip"));
}

TEST(Options, ListOptionsAccumulateAndAPerTaskListReplacesTheGlobalOne)
{
    auto global = std::make_shared<Options>();
    // apply adds up repeated list options instead of letting the last one win: the two header
    // pairs become one value joined by a line feed.
    global->apply({{"header", "A: 1"}, {"header", "B: 2"}, {"split", "3"}});
    EXPECT_EQ(global->get("header"), "A: 1\nB: 2");
    auto task = std::make_shared<Options>(global);
    // append starts from the task's own list, which is empty here, and not from the inherited one.
    // The result is "C: 3" alone, without the global A and B.
    task->append("header", "C: 3");
    EXPECT_EQ(task->get("header"), "C: 3");
    // append of a non-list option validates like set.
    EXPECT_THROW(task->append("split", "0"), Error);
    // One item is one header line: a line break inside it is refused, and
    // the list keeps what it had.
    const std::string items[] = {"D: 4\r\nE: 5", "D: 4\nE: 5", std::string("D: 4\0E: 5", 9)};
    // The third item gives its length, 9, because a string built from the literal alone would end
    // at the NUL and be the acceptable "D: 4". A line feed that set takes as a separator is
    // refused here, where the value is a single item.
    for (const std::string& item : items)
        EXPECT_THROW(task->append("header", item), Error);
    EXPECT_EQ(task->get("header"), "C: 3");
}

TEST(Options, ApplyStopsAtTheFirstRefusalKeepingWhatCameBefore)
{
    Options options;
    try {
        // The pairs are applied in order and without undo: split is stored, timeout throws, and
        // retry-wait is not reached. A caller that catches the error is left with a partly changed
        // set.
        options.apply({{"split", "3"}, {"timeout", "0"}, {"retry-wait", "5"}});
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Invalid value for --timeout: '0' (expected 1..600)");
    }
    EXPECT_EQ(options.get("split"), "3");
    EXPECT_FALSE(options.hasLocal("retry-wait"));
}

TEST(Options, FlattenAnswersLikeTheLayeredSet)
{
    auto global = std::make_shared<Options>();
    global->set("split", "4");
    global->set("dir", "/g");
    auto task = std::make_shared<Options>(global);
    task->set("dir", "/t");
    auto flat = task->flatten();
    EXPECT_EQ(flat->parent(), nullptr);
    for (const auto& row : optionTable())
        EXPECT_EQ(flat->get(row.name), task->get(row.name)) << row.name;
    // Two entries from three set calls: the task's "/t" replaces the global "/g" for dir, and
    // split comes from the parent.
    EXPECT_EQ(flat->own().size(), 2u);  // defaults are not copied
    // The flat set has no parent and is a snapshot, so it keeps "4" when the global value moves to
    // "9".
    global->set("split", "9");
    EXPECT_EQ(flat->get("split"), "4");
}

TEST(OptionTable, EveryRowIsFoundByItsNameAndOnlyByIt)
{
    // Near misses that share most bytes with a name, where a lookup that
    // compares less than the whole name would answer with its row.
    struct Miss {
        const char* what;
        std::string (*make)(std::string);
    };
    // Flipping 0x20 changes the case of an ASCII letter, and flipping 0x01 gives a neighbouring
    // character such as 'h' for 'i'. The length stays the same in these three, so a lookup that
    // trusts length and a few bytes is caught.
    const Miss misses[] = {
        {"last byte changed", [](std::string n) { n.back() ^= 0x20; return n; }},
        {"first byte changed", [](std::string n) { n.front() ^= 0x20; return n; }},
        {"middle byte changed", [](std::string n) { n[n.size() / 2] ^= 0x01; return n; }},
        {"one byte longer", [](std::string n) { return n + "s"; }},
        {"one byte shorter", [](std::string n) { n.pop_back(); return n; }},
        {"doubled", [](std::string n) { return n + n; }},
    };
    for (const auto& row : optionTable()) {
        // Compares addresses: the lookup has to return the row inside the table, not a copy of it.
        EXPECT_EQ(findOption(row.name), &row) << row.name;
        for (const Miss& miss : misses) {
            const std::string name = miss.make(std::string(row.name));
            const OptionDef* found = findOption(name);
            // An altered name may happen to be the name of another row, so finding something is
            // not an error in itself. The row found must carry exactly the name that was asked
            // for.
            if (found)
                EXPECT_EQ(found->name, name) << miss.what << " of " << row.name;
        }
    }
    EXPECT_EQ(findOption(""), nullptr);
}

TEST(OptionTable, LookupsAreExact)
{
    // Adding or removing a row means changing this number, and a new first or last row means
    // changing the names below it.
    ASSERT_EQ(optionTable().size(), 164u);
    EXPECT_EQ(optionTable().front().name, "dir");
    EXPECT_EQ(optionTable().back().name, "on-bt-download-complete");
    EXPECT_EQ(findOption("Dir"), nullptr);
    ASSERT_NE(findOption("dir"), nullptr);
    EXPECT_EQ(findOption("dir"), &optionTable().front());
    ASSERT_NE(findShortOption('Z'), nullptr);
    EXPECT_EQ(findShortOption('Z')->name, "force-sequential");
    EXPECT_EQ(findShortOption('z'), nullptr);
    // Short letters are case-sensitive too: 'V' and 'v' lead to different options.
    EXPECT_EQ(findShortOption('V')->name, "check-integrity");
    EXPECT_EQ(findShortOption('v')->name, "version");
    // Short letters are unique and every default of a checked type passes its own row.
    std::set<int> letters;
    for (const auto& row : optionTable()) {
        // A name can't be both a live row and a retired one, since retired names are ignored when
        // set.
        EXPECT_FALSE(isRetiredOption(row.name)) << row.name;
        // Zero means the row has no short letter; such rows are skipped, or the second of them
        // would count as a duplicate.
        if (row.shortName) {
            EXPECT_TRUE(letters.insert(row.shortName).second) << row.name;
        }
        // Setting the default on a fresh set runs it through the row's own check, so a default
        // outside its range or choices fails here under its option's name. String rows are left
        // out.
        if (row.type != OptionType::String) {
            Options options;
            EXPECT_NO_THROW(options.set(row.name, row.defaultValue)) << row.name;
        }
    }
}

}  // namespace
}  // namespace tulvo
