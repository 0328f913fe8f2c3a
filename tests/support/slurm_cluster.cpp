/*
 * Runs a private Slurm cluster for as long as one object lives. The constructor writes a key and a
 * slurm.conf into the scratch folder, points SLURM_CONF at that file, starts munged, slurmctld and
 * slurmd in this order and polls until the node is idle; the destructor stops them in reverse and
 * puts the variable back. SLURM_CONF belongs to the whole process, so while two clusters live, new
 * clients find the one made last.
 */
#include "tests/support/slurm_cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fixture {

namespace {

// A TCP port on the loopback that nothing listens on now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, which makes bind pick a free one; getsockname then reads the choice
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error("no free port on the loopback");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The program's path: on PATH, or in the system folders the daemons are installed in; empty when it is in none.
std::string program_path(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  // Walks the entries between colons and skips empty ones. With PATH=/bin the text is
  // /bin:/usr/sbin:/sbin, 20 characters, and at takes the values 0, 5 and 15; after the last entry
  // find gives npos, min cuts it to 20, and at = 21 ends the loop.
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find(':', at), path.size());
    std::string candidate = path.substr(at, end - at) + "/" + name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

constexpr const char* programs[] = {"munged", "slurmctld", "slurmd", "sbatch", "scontrol", "sinfo"};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::string SlurmCluster::missing() {
  std::string out;
  for (const char* p : programs)
    if (program_path(p).empty()) out += std::string(out.empty() ? "" : ", ") + p;
  if (!out.empty()) return out + " not installed (scripts/install-deps installs slurm-wlm and munge)";
  if (::geteuid() != 0) return "starting the Slurm daemons (munged, slurmctld, slurmd) takes root";
  return {};
}

SlurmCluster::SlurmCluster(unsigned cpus) {
  const std::string& d = folder_;
  for (const char* sub : {"munge", "state", "spool"}) std::filesystem::create_directories(d + "/" + sub);
  ::chmod((d + "/munge").c_str(), 0700);
  {
    // The inner scope closes the key file, and so flushes it, before its mode changes and munged
    // reads it.
    std::random_device random;
    std::ofstream key(d + "/munge/munge.key", std::ios::binary);
    for (int i = 0; i < 1024; ++i) key.put(static_cast<char>(random()));
  }
  ::chmod((d + "/munge/munge.key").c_str(), 0400);

  const std::string socket = d + "/munge/munge.sock";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before a daemon opens it. AuthInfo names the socket in the scratch folder, which keeps the
  // cluster apart from a munged the machine may already run.
  std::ofstream(d + "/slurm.conf") << "ClusterName=flashuptest\n"
                                   << "SlurmctldHost=localhost(127.0.0.1)\n"
                                   << "SlurmctldPort=" << free_port() << "\n"
                                   << "SlurmdPort=" << free_port() << "\n"
                                   << "SlurmUser=root\nSlurmdUser=root\n"
                                   << "AuthType=auth/munge\nCredType=cred/munge\n"
                                   << "AuthInfo=socket=" << socket << "\n"
                                   << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                                   << "SwitchType=switch/none\nMpiDefault=none\n"
                                   << "JobAcctGatherType=jobacct_gather/none\n"
                                   << "AccountingStorageType=accounting_storage/none\n"
                                   << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
                                   << "ReturnToService=2\nSlurmdTimeout=300\nInactiveLimit=0\nMinJobAge=300\n"
                                   << "StateSaveLocation=" << d << "/state\n"
                                   << "SlurmdSpoolDir=" << d << "/spool\n"
                                   << "SlurmctldPidFile=" << d << "/slurmctld.pid\n"
                                   << "SlurmdPidFile=" << d << "/slurmd.pid\n"
                                   << "SlurmctldLogFile=" << d << "/slurmctld.log\n"
                                   << "SlurmdLogFile=" << d << "/slurmd.log\n"
                                   << "NodeName=flashup0 NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=" << cpus
                                   << " State=UNKNOWN\n"
                                   << "PartitionName=test Nodes=flashup0 Default=YES MaxTime=INFINITE State=UP\n";
  // The value is copied because getenv's pointer may not survive the setenv below; had_conf_ tells
  // an unset variable from one set to an empty string.
  if (const char* before = std::getenv("SLURM_CONF")) {
    had_conf_ = true;
    conf_before_ = before;
  }
  ::setenv("SLURM_CONF", (d + "/slurm.conf").c_str(), 1);

  try {
    // munged comes first because both Slurm daemons authenticate through its socket. The
    // foreground options keep each daemon in the process that was spawned, so the pid start()
    // records is the one to watch and to signal.
    start({"munged", "--foreground", "--force", "--key-file", d + "/munge/munge.key", "--socket", socket,
           "--pid-file", d + "/munge/munged.pid", "--log-file", d + "/munged.log", "--seed-file",
           d + "/munge/munge.seed"});
    start({"slurmctld", "-D", "-c", "-f", d + "/slurm.conf"});
    start({"slurmd", "-D", "-N", "flashup0", "-f", d + "/slurm.conf"});
    // Daemons take a moment to come up; a bounded poll, not a timing assertion.
    for (int attempt = 0;; ++attempt) {
      if (answers()) return;
      // With WNOHANG, waitpid gives 0 for a daemon still running and its pid for one that has
      // ended, so a failed start is reported at once and not after the whole wait.
      for (pid_t pid : pids_)
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
          throw std::runtime_error("a Slurm daemon ended at its start:\n" + logs());
      if (attempt == 300) throw std::runtime_error("the Slurm cluster did not come up in 30 s:\n" + logs());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
    stop();  // the destructor does not run for a constructor that throws
    restore_conf();
    throw;
  }
}

SlurmCluster::~SlurmCluster() {
  stop();
  restore_conf();
}

void SlurmCluster::stop() {
  // Each daemon is waited for before the next is signalled, so slurmd and slurmctld are gone
  // before munged, which they authenticate through, gets its signal.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
  pids_.clear();
}

void SlurmCluster::restore_conf() const {
  if (had_conf_)
    ::setenv("SLURM_CONF", conf_before_.c_str(), 1);
  else
    ::unsetenv("SLURM_CONF");
}

void SlurmCluster::start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = folder_ + "/" + argv[0] + ".out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This has to follow the open above: descriptor 2 copies what 1 is by then, so both streams land
  // in the one .out file that logs() reads.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  std::string program = program_path(argv[0]);
  // posix_spawn returns its error number, so a program that was not found can share the check
  // below. The child inherits environ, with SLURM_CONF already set to this cluster's file.
  int rc = program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(argv[0] + ": cannot start it (scripts/install-deps installs it)");
  pids_.push_back(pid);
}

bool SlurmCluster::answers() const {
  ToolResult ping = run_tool({"scontrol", "ping"});
  if (ping.status != 0 || ping.out.find("UP") == std::string::npos) return false;
  // The controller can answer before the node has registered with it, so the node's own state is
  // asked for as well.
  ToolResult node = run_tool({"sinfo", "-h", "-n", "flashup0", "-o", "%t"});
  return node.status == 0 && node.out.find("idle") != std::string::npos;
}

std::string SlurmCluster::logs() const {
  std::string out;
  for (const char* name : {"munged.log", "munged.out", "slurmctld.log", "slurmctld.out", "slurmd.log", "slurmd.out"})
    out += std::string("--- ") + name + "\n" + slurp(folder_ + "/" + name);
  return out;
}

}  // namespace fixture
