#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvix::testing {

// A symbolic link standing in for a stable device name (a udev by-id link):
// the code under test opens path(), and the test points it at one device
// after another, or at nothing, as a device that is unplugged and plugged in
// again. Every change is one rename of a new link over the old one, so an
// open never finds the path missing in between.
class PortLink {
public:
    PortLink() {
        char dir[] = "/tmp/orvix-port-XXXXXX";
        if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/port";
        point_nowhere();
    }
    ~PortLink() {
        ::unlink(path_.c_str());
        ::unlink((path_ + ".new").c_str());
        ::rmdir(dir_.c_str());
    }

    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    const std::string& path() const { return path_; }

    void point_at(const std::string& target) {
        const std::string next = path_ + ".new";
        ::unlink(next.c_str());
        if (::symlink(target.c_str(), next.c_str()) != 0) fail("symlink");
        if (::rename(next.c_str(), path_.c_str()) != 0) fail("rename");
    }

    // A dangling link: opening it fails with ENOENT.
    void point_nowhere() { point_at(dir_ + "/absent"); }

private:
    [[noreturn]] static void fail(const char* what) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }

    std::string dir_;
    std::string path_;
};

}  // namespace orvix::testing
