// An SFTP server's host key is checked before any credential is sent: a
// pinned digest first, else the user's known hosts when they exist.
#include <curl/curl.h>

#include <filesystem>

#include "servers.h"
#include "transfer_fixture.h"

namespace tulvo::test {
namespace {

class SftpHostKeyTest : public CurlTest {
protected:
    SftpHostKeyTest()
    {
        const char* home = std::getenv("HOME");
        savedHome = home != nullptr ? home : "";
    }
    ~SftpHostKeyTest() override { setenv("HOME", savedHome.c_str(), 1); }

    std::string savedHome;
};

TEST_F(SftpHostKeyTest, TheServerMustProveItsKeyBeforeTheLogin)
{
    TempDir dir;
    Sshd sshd(dir);
    std::string hostName = "[127.0.0.1]:" + std::to_string(sshd.port());
    // Another server's key under this server's name: a man in the middle.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir.file("other") + " >/dev/null 2>&1").c_str()), 0);
    std::string otherKey = readFile(dir.file("other.pub"));
    otherKey = otherKey.substr(0, otherKey.find(' ', otherKey.find(' ') + 1));

    enum class Known { NoFile, Listed, Missing, OtherKey };
    struct Case {
        const char* name;
        const char* pinned;  // "right", "wrong" or ""
        Known known;
        int code;  // 67: the key was accepted and the (bad) login refused
    };
    const Case cases[] = {
        {"the pinned digest matches", "right", Known::NoFile, CURLE_LOGIN_DENIED},
        {"the pinned digest differs", "wrong", Known::NoFile, CURLE_PEER_FAILED_VERIFICATION},
        {"the pinned digest wins over known hosts", "right", Known::Missing, CURLE_LOGIN_DENIED},
        {"known hosts list the server", "", Known::Listed, CURLE_LOGIN_DENIED},
        {"known hosts do not list the server", "", Known::Missing, CURLE_PEER_FAILED_VERIFICATION},
        {"known hosts hold another key for the server", "", Known::OtherKey, CURLE_PEER_FAILED_VERIFICATION},
        {"without known hosts the key is not checked", "", Known::NoFile, CURLE_LOGIN_DENIED},
    };
    for (const Case& c : cases) {
        TempDir home;
        setenv("HOME", home.path().c_str(), 1);
        if (c.known != Known::NoFile) {
            std::filesystem::create_directories(home.file(".ssh"));
            std::string lines = "[127.0.0.1]:1 " + otherKey + "\n";
            if (c.known == Known::Listed) {
                lines += hostName + " " + sshd.publicKey() + "\n";
            } else if (c.known == Known::OtherKey) {
                lines += hostName + " " + otherKey + "\n";
            }
            writeFile(home.file(".ssh/known_hosts"), lines);
        }
        Options options(global);
        options.set("sftp-user", "nobody-here");
        options.set("sftp-passwd", "wrong");
        std::string pinned = c.pinned;
        if (pinned == "right") {
            options.set("ssh-host-key-sha256", sshd.hostKeySha256());
        } else if (pinned == "wrong") {
            std::string digest = sshd.hostKeySha256();
            digest[0] = digest[0] == 'A' ? 'B' : 'A';
            options.set("ssh-host-key-sha256", digest);
        }
        std::string url = "sftp://127.0.0.1:" + std::to_string(sshd.port()) + "/etc/hostname";
        auto transfer = request(url, &options);
        transfer->start();
        ASSERT_TRUE(runToEnd({transfer})) << c.name;
        EXPECT_EQ(transfer->code, c.code) << c.name << ": " << transfer->errorBuffer();
    }
}

}  // namespace
}  // namespace tulvo::test
