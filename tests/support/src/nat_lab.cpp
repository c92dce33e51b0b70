/*
 * Builds a network lab of namespaces by running the nat-lab script and reads the nodes it made.
 * The constructor calls the script with "up", this process's pid and one word group per router and
 * host. It then maps each reported node name to its namespace and address, and throws unless every
 * router, host and the public segment was reported. The destructor calls "down" with the same pid.
 * in() and run() put a command inside a node's network namespace through nsenter.
 */
#include "drovane/testing/nat_lab.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "drovane/base/process.h"

#ifndef DROVANE_NAT_LAB
#error "DROVANE_NAT_LAB must name tests/tools/nat-lab"
#endif

namespace drovane::testing {

namespace {

// Turns a NatKind into the word the script expects for it.
const char* kind_word(NatKind k) {
  switch (k) {
    case NatKind::Cone:
      return "cone";
    case NatKind::Symmetric:
      return "symmetric";
    case NatKind::FullCone:
      return "full-cone";
    case NatKind::DropUdp:
      return "drop-udp";
  }
  return "?";
}

// Runs the script with `args` after the script path as argv[0]. It throws only when the script
// cannot start; a non-zero exit is left to the caller.
base::CapturedRun run_script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DROVANE_NAT_LAB};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::run_captured(DROVANE_NAT_LAB, argv);
  if (!r) throw std::runtime_error("nat-lab did not start: " + r.error().message());
  return std::move(*r);
}

}  // namespace

NatLab::NatLab(std::vector<NatRouter> routers, std::vector<NatHost> hosts) {
  // Example: router r1 of kind Cone and host h1 behind it give "up <pid> router r1 cone host h1
  // r1". A router with a rate adds "rate r1 <rate>".
  std::vector<std::string> args = {"up", std::to_string(getpid())};
  for (const auto& r : routers) {
    args.insert(args.end(), {"router", r.name, kind_word(r.kind)});
    if (!r.rate.empty()) args.insert(args.end(), {"rate", r.name, r.rate});
  }
  for (const auto& h : hosts) args.insert(args.end(), {"host", h.name, h.router});
  const auto r = run_script(args);
  if (!r.exited_zero())
    throw std::runtime_error("nat-lab up failed (" + base::describe_wait_status(r.status) + "): " + r.err);

  // One line per node: "net NS ADDRESS", "router NAME NS WAN LAN", "host NAME NS ADDRESS ROUTER".
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what, name, ns, address;
    words >> what;
    // The public segment's line carries no name, so it is stored under kPublicSegment.
    if (what == "net")
      name = kPublicSegment;
    else
      words >> name;
    words >> ns >> address;
    // Lines without a namespace are skipped. A repeated name overwrites the earlier entry, which
    // makes the size check below fail.
    if (!ns.empty()) nodes_[name] = {ns, address};
  }
  // One router and one host give an expected size of 1 + 1 + 1 = 3.
  if (nodes_.size() != routers.size() + hosts.size() + 1) throw std::runtime_error("nat-lab said: " + r.out);
}

// Errors are swallowed because a destructor must not throw.
NatLab::~NatLab() {
  try {
    run_script({"down", std::to_string(getpid())});
  } catch (...) {
    // The guard removes the lab once this process has gone.
  }
}

// Throws std::invalid_argument for a name the script did not report.
const NatLab::Node& NatLab::node(const std::string& name) const {
  auto it = nodes_.find(name);
  if (it == nodes_.end()) throw std::invalid_argument("no node " + name + " in the lab");
  return it->second;
}

// Prefix that runs the rest of argv inside the node's network namespace.
std::vector<std::string> NatLab::in(const std::string& name) const {
  return {"/usr/bin/nsenter", "--net=/run/netns/" + node(name).ns, "--"};
}

const std::string& NatLab::address(const std::string& name) const { return node(name).address; }

// Returns the command's stdout, or an empty string when it could not start or exited non-zero.
std::string NatLab::run(const std::string& name, const std::vector<std::string>& command) const {
  auto argv = in(name);
  argv.insert(argv.end(), command.begin(), command.end());
  auto r = base::run_captured(argv.front(), argv);
  return r && r->exited_zero() ? r->out : std::string();
}

}  // namespace drovane::testing
