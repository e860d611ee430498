// An SFTP server's host key is checked before any credential is sent: a
// pinned digest first, else the user's known hosts and our own list, where a
// new host's key is recorded on first sight.
#include <curl/curl.h>

#include <filesystem>

#include "servers.h"
#include "transfer_fixture.h"

namespace tulvo::test {
namespace {

// Starts one real sshd and runs an SFTP transfer against it for each table row, then compares the
// curl result code and the contents of our own known-hosts file with what the row expects. The
// server, its key and a second, foreign key are made once; each row gets a new temporary folder as
// HOME, with its state folder inside, so nothing recorded in one row is seen by the next. HOME
// belongs to the whole process, so the fixture saves it before the rows change it and puts it back
// at the end.
class SftpHostKeyTest : public CurlTest {
protected:
    SftpHostKeyTest()
    {
        const char* home = std::getenv("HOME");
        // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
        // A null pointer must not reach std::string, hence the test.
        savedHome = home != nullptr ? home : "";
    }
    // A failed ASSERT only leaves the test body, so the destructor restores HOME on that path too.
    ~SftpHostKeyTest() override { setenv("HOME", savedHome.c_str(), 1); }

    std::string savedHome;
};

TEST_F(SftpHostKeyTest, TheServerMustProveItsKeyBeforeTheLogin)
{
    TempDir dir;
    Sshd sshd(dir);
    // OpenSSH writes a host on a port other than 22 as [host]:port in known_hosts; the refusal
    // text is searched for the same form below.
    std::string hostName = "[127.0.0.1]:" + std::to_string(sshd.port());
    // Another server's key under this server's name: a man in the middle.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir.file("other") + " >/dev/null 2>&1").c_str()), 0);
    std::string otherKey = readFile(dir.file("other.pub"));
    // Keeps the type and the base64 key and drops the comment: the inner find gives the first
    // space, the outer one the second, so "ssh-ed25519 AAAA user@box" becomes "ssh-ed25519 AAAA".
    otherKey = otherKey.substr(0, otherKey.find(' ', otherKey.find(' ') + 1));

    ASSERT_EQ(std::system(("ssh-keygen -lf " + dir.file("other.pub") + " >" + dir.file("other.print")).c_str()), 0);
    const std::string listing = readFile(dir.file("other.print"));  // "256 SHA256:<digest> comment (ED25519)"
    const size_t at = listing.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << listing;
    // The slice keeps its "SHA256:" prefix, as the later search in the error text expects;
    // hostKeySha256() comes without it.
    const std::string otherPrint = listing.substr(at, listing.find(' ', at) - at);
    const std::string serverLine = hostName + " " + sshd.publicKey() + "\n";
    const std::string otherLine = hostName + " " + otherKey + "\n";
    // Same address but port 1: a lookup that ignored the port would find a wrong key here and
    // refuse the server.
    const std::string unrelated = "[127.0.0.1]:1 " + otherKey + "\n";

    struct Case {
        const char* name;
        const char* pinned;       // "right", "wrong" or ""
        const char* userFile;     // "none", "listed", "missing" or "other": the user's ~/.ssh/known_hosts
        const char* ownFile;      // "none", "listed" or "other": our own list
        int code;                 // 67: the key was accepted and the (bad) login refused
        bool recorded;            // our own list gained the server's key
    };
    // A refused login is the good outcome here: CURLE_LOGIN_DENIED can only come after the key was
    // accepted, while CURLE_PEER_FAILED_VERIFICATION means the transfer ended at the key.
    const Case cases[] = {
        {"the pinned digest matches", "right", "none", "none", CURLE_LOGIN_DENIED, false},
        {"the pinned digest differs", "wrong", "none", "none", CURLE_PEER_FAILED_VERIFICATION, false},
        {"the pinned digest wins over known hosts", "right", "other", "other", CURLE_LOGIN_DENIED, false},
        {"the user's known hosts list the server", "", "listed", "none", CURLE_LOGIN_DENIED, false},
        {"the user's known hosts hold another key", "", "other", "none", CURLE_PEER_FAILED_VERIFICATION, false},
        {"the user's known hosts win over our list", "", "other", "listed", CURLE_PEER_FAILED_VERIFICATION, false},
        {"a host known nowhere is recorded", "", "missing", "none", CURLE_LOGIN_DENIED, true},
        {"without any known hosts the host is recorded", "", "none", "none", CURLE_LOGIN_DENIED, true},
        {"our list has the server", "", "none", "listed", CURLE_LOGIN_DENIED, false},
        {"our list has the server beside the user's", "", "missing", "listed", CURLE_LOGIN_DENIED, false},
        {"our list holds another key", "", "missing", "other", CURLE_PEER_FAILED_VERIFICATION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        setenv("HOME", home.path().c_str(), 1);
        const std::string user = c.userFile;
        if (user != "none") {
            std::filesystem::create_directories(home.file(".ssh"));
            // A "missing" row still gets a file, holding just the unrelated entry; a "none" row
            // gets neither the file nor the .ssh folder.
            writeFile(home.file(".ssh/known_hosts"), unrelated + (user == "listed"  ? serverLine
                                                                  : user == "other" ? otherLine
                                                                                    : std::string()));
        }
        // Must stay in step with the state-dir option set below. The folder is made here just for
        // rows that start with a list, so in the recording rows the client has to create it.
        const std::string ownPath = home.file("state/stream/known_hosts");
        const std::string own = c.ownFile;
        std::string ownBefore;
        if (own != "none") {
            std::filesystem::create_directories(home.file("state/stream"));
            ownBefore = unrelated + (own == "listed" ? serverLine : otherLine);
            writeFile(ownPath, ownBefore);
        }
        Options options(global);
        options.set("state-dir", home.file("state"));
        options.set("sftp-user", "nobody-here");
        options.set("sftp-passwd", "wrong");
        std::string pinned = c.pinned;
        if (pinned == "right") {
            options.set("ssh-host-key-sha256", sshd.hostKeySha256());
        } else if (pinned == "wrong") {
            std::string digest = sshd.hostKeySha256();
            // Changes one character and stays within the base64 alphabet, so the digest is wrong
            // in value but still right in length and form.
            digest[0] = digest[0] == 'A' ? 'B' : 'A';
            options.set("ssh-host-key-sha256", digest);
        }
        std::string url = "sftp://127.0.0.1:" + std::to_string(sshd.port()) + "/etc/hostname";
        auto transfer = request(url, &options);
        transfer->start();
        ASSERT_TRUE(runToEnd({transfer}));
        EXPECT_EQ(transfer->code, c.code) << transfer->errorBuffer();
        const std::string ownAfter = std::filesystem::exists(ownPath) ? readFile(ownPath) : std::string();
        // Compares the whole file: a recorded key must appear once, as exactly one line, and every
        // other row must leave the list as it was. A file that does not exist counts as empty.
        EXPECT_EQ(ownAfter, c.recorded ? ownBefore + serverLine : ownBefore);
        // Rows with a wrong pin are left out: there the expected key is just a digest, and the
        // foreign key plays no part.
        if (pinned.empty() && c.code == CURLE_PEER_FAILED_VERIFICATION) {
            // The refusal names both keys, so the user can tell which one to trust.
            const std::string text = transfer->errorBuffer();
            EXPECT_NE(text.find("SHA256:" + sshd.hostKeySha256()), std::string::npos) << text;
            EXPECT_NE(text.find(otherPrint), std::string::npos) << text;
            EXPECT_NE(text.find(hostName), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace tulvo::test
