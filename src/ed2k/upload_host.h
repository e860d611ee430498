// What the upload queue needs of the node that owns it.
#pragma once

#include <string>

namespace tulvo::ed2k {

class UploadHost {
public:
    virtual const std::string& userHash() const = 0;
    // After shutdown no slot is given.
    virtual bool stopped() const = 0;

protected:
    ~UploadHost() = default;
};

}  // namespace tulvo::ed2k
