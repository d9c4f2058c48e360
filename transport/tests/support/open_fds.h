// The descriptors this process holds, for tests that check what a
// connection leaves open or hands on to a program it execs.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace cvt_test {

// How many entries /proc/self/fd lists: the descriptors this process holds,
// the listing's own among them, and "." and "..". Only differences between
// two counts mean anything.
std::size_t open_fd_count();

// Descriptor number -> what /proc/self/fd links it to ("socket:[1234]",
// "pipe:[99]", a path...). The target tells a descriptor from another that
// took the same number.
using Descriptors = std::map<int, std::string>;

// What fd links to; empty when this process does not hold it.
std::string link_target(int fd);

// Every descriptor this process holds but the one the listing itself opens;
// empty when /proc/self/fd cannot be read.
Descriptors open_descriptors();

// "FD TARGET, ..." or "none", for failure messages.
std::string listed(const Descriptors& descriptors);

}  // namespace cvt_test
