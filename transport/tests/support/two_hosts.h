// Two network namespaces joined by a veth pair, standing for two hosts with
// nothing but each other (and their own loopback) to talk to. Both are removed
// with their link when the object goes, whatever happened in between.
#pragma once

#include <string>
#include <vector>

namespace cvt_multiprocess {

class TwoHosts {
 public:
  // Host 0 holds 198.18.0.1/24, host 1 198.18.0.2/24 (a benchmarking range
  // no real network uses).
  static constexpr const char* kAddress[2] = {"198.18.0.1", "198.18.0.2"};

  TwoHosts();
  ~TwoHosts();
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  // Empty once both hosts are up; otherwise why this machine cannot make them.
  const std::string& problem() const { return problem_; }

  // argv that runs the given argv on host i.
  std::vector<std::string> on_host(int i, const std::vector<std::string>& argv) const;

 private:
  bool ip(const std::vector<std::string>& arguments);
  // Removes the namespaces that runs of this test left behind when killed.
  void remove_hosts_of_dead_runs();

  std::string ip_program_;
  std::string names_[2];
  bool created_[2] = {false, false};
  std::string problem_;
};

}  // namespace cvt_multiprocess
