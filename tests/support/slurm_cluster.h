// A one-node Slurm cluster of this machine's own for a test: munged, slurmctld and slurmd started from Debian's
// packages with every file in a scratch folder and ports of their own on the loopback, stopped by their pids.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/tool_run.h"

namespace fixture {

class SlurmCluster {
 public:
  // What is missing to start one here (the daemons and clients of slurm-wlm and munge, root to run them); empty
  // when nothing is.
  static std::string missing();
  // Starts the daemons and waits until the controller answers and the node takes jobs; std::runtime_error with
  // the daemons' logs when they do not come up. Clients started after it find the cluster through SLURM_CONF.
  explicit SlurmCluster(unsigned cpus);
  ~SlurmCluster();  // stops the daemons it started: SIGTERM to each pid, then waits for it
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  std::string logs() const;  // the daemons' log files, for a failure message

 private:
  void start(const std::vector<std::string>& argv);
  void stop();                // SIGTERM to each daemon started, in reverse order, then waits for it
  void restore_conf() const;  // SLURM_CONF as it was before
  bool answers() const;  // the controller pings and the node is idle

  ScratchDir dir_{"slurm"};
  std::string folder_ = dir_.path().string();
  std::string conf_before_;
  bool had_conf_ = false;
  std::vector<pid_t> pids_;  // in the order started; stopped in reverse
};

}  // namespace fixture
