/*
 * Explains a failed read by checking the path again, from the file's type to a trial open, and
 * puts system errors in the same lower-case form as its own texts.
 */
#include "core/unreadable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace tulvo {

namespace {

std::string systemText(int error)
{
    std::string text = std::system_category().message(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::string unreadableReason(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return systemText(errno);
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    // O_NONBLOCK keeps the open from hanging if a FIFO has replaced the file since the stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return systemText(errno);
    ::close(fd);
    return "reading it failed";
}

}  // namespace tulvo
